/*
** A hosting process in C: links the installed data layer with change-hook bodies of its own,
** opens a configuration database in a directory given on the command line, sets the listen
** port and checks that its hooks saw both changes.  Exit status 0 when everything held.
*/
#include <stdio.h>
#include <unistd.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/dbhook.h"

static int g_admin_inserted;
static int g_param_updated;

int dbhook_changed(int id, int table_type, int op) {
  if (table_type == TT_USER && op == DBHOOK_OP_INSERT && id == 1) g_admin_inserted++;
  if (table_type == TT_PARAM && op == DBHOOK_OP_UPDATE) g_param_updated++;
  return 1;
}
void dbhook_id_map_update(int table_type, int kind, int old_id, int new_id) {
  (void)table_type, (void)kind, (void)old_id, (void)new_id;
}
int dbhook_resolve_row_id(int table_type, int id) {
  (void)table_type, (void)id;
  return 0;
}
int dbhook_before_commit(void) { return 0; }
void dbhook_transaction_ended(void) {}

int main(int argc, char **argv) {
  int port = 0;
  if (argc != 2 || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: host <empty directory>\n");
    return 2;
  }
  if (cfgdb_open(1, 0) != 0) {
    fprintf(stderr, "cfgdb_open failed: %s\n", cfgdb_last_error());
    return 1;
  }
  if (cfgdb_set_listen_port(7123) != 0 || cfgdb_get_listen_port(&port) != 0 || port != 7123) {
    fprintf(stderr, "listen port not set\n");
    return 1;
  }
  cfgdb_close();
  if (g_admin_inserted != 1 || g_param_updated != 1) {
    fprintf(stderr, "hooks: Admin inserted %d times, parameter updated %d times\n",
            g_admin_inserted, g_param_updated);
    return 1;
  }
  printf("host: configuration database opened, hooks called\n");
  return 0;
}

/*
** A hosting process in C: links the installed data layer with change-hook bodies of its own,
** opens a configuration database in a directory given on the command line, sets the listen
** port and checks that its hooks saw both changes.  Then a few threads write rows at once, in
** transactions that commit or roll back and without one, and the rows kept are counted.  Exit
** status 0 when everything held.
*/
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/dbhook.h"

#define WRITER_THREADS 4
#define WRITER_ROUNDS 20

static pthread_mutex_t g_hook_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_admin_inserted;
static int g_param_updated;

int dbhook_changed(int id, int table_type, int op) {
  pthread_mutex_lock(&g_hook_mutex);
  if (table_type == TT_USER && op == DBHOOK_OP_INSERT && id == 1) g_admin_inserted++;
  if (table_type == TT_PARAM && op == DBHOOK_OP_UPDATE && id == PARAM_CODE_LISTEN_PORT)
    g_param_updated++;
  pthread_mutex_unlock(&g_hook_mutex);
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

/* Inserts one new PLAN row: 1 done, 0 not. */
static int insert_plan(void) {
  uint32_t size = cfgdb_row_size(TT_PLAN);
  int id = 0, rc;
  unsigned char *row = calloc(1, size);
  if (row == NULL) return 0;
  memcpy(row, &size, sizeof size); /* the row_size word; the id that follows stays 0 */
  rc = cfgdb_insert_row(TT_PLAN, row, &id);
  free(row);
  return rc;
}

/* A writer of a hosting server: each round a row without transaction, a row in a transaction
** that commits or, every other round, rolls back, and a parameter.  Returns the number of rows
** it was told are kept, or -1 when an operation failed. */
static void *writer(void *arg) {
  int round, kept = 0, failed = 0;
  (void)arg;
  for (round = 0; round < WRITER_ROUNDS; round++) {
    if (insert_plan())
      kept++;
    else
      failed = 1;
    if (cfgdb_begin() != 0) {
      failed = 1;
      continue;
    }
    if (!insert_plan()) failed = 1;
    if (round % 2 == 0) {
      if (cfgdb_commit() == 0)
        kept++;
      else
        failed = 1;
    } else if (cfgdb_rollback() != 0) {
      failed = 1;
    }
    if (cfgdb_set_log_level(round % 6) != 0) failed = 1;
  }
  return (void *)(intptr_t)(failed ? -1 : kept);
}

/* Runs the writers at once; 0 when every row they were told is kept is there. */
static int write_from_threads(void) {
  pthread_t threads[WRITER_THREADS];
  int i, started = 0, kept = 0, failed = 0, before = -1, after = -1;
  cfgdb_count_rows(TT_PLAN, &before);
  for (i = 0; i < WRITER_THREADS; i++) {
    if (pthread_create(&threads[i], NULL, writer, NULL) != 0) break;
    started++;
  }
  for (i = 0; i < started; i++) {
    void *result = NULL;
    pthread_join(threads[i], &result);
    if ((intptr_t)result < 0)
      failed = 1;
    else
      kept += (int)(intptr_t)result;
  }
  cfgdb_count_rows(TT_PLAN, &after);
  if (started != WRITER_THREADS || failed || after - before != kept) {
    fprintf(stderr, "threads: %d of %d started, %s; %d rows kept, %d rows found\n", started,
            WRITER_THREADS, failed ? "an operation failed" : "every operation done", kept,
            after - before);
    return 1;
  }
  return 0;
}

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
  if (write_from_threads() != 0) return 1;
  cfgdb_close();
  if (g_admin_inserted != 1 || g_param_updated != 1) {
    fprintf(stderr, "hooks: Admin inserted %d times, parameter updated %d times\n",
            g_admin_inserted, g_param_updated);
    return 1;
  }
  printf("host: configuration database opened, hooks called, rows of %d threads kept\n",
         WRITER_THREADS);
  return 0;
}

/*
** Helpers shared by the typed row access, users, roles and clean-up of the configuration
** database; not part of its public interface.  Row offsets come from the schema's tables.
*/
#ifndef ORVO_CFGDB_ROWS_PRIVATE_H
#define ORVO_CFGDB_ROWS_PRIVATE_H

#include <stdint.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_schema_private.h"
#include "rowdb/rowdb_private.h"

/* cfgdb_ensure_roles that tells in *not_added whether a role was missing and could not be added
** (1, the last error then saying why).  Updates of the roles that exist are refused by a
** read-only config.db at every open: they are not told. */
int cfgdb_ensure_roles_checked(int *not_added);

/* Whether cfgdb_tx_lock exists: from an open that left the handle open to cfgdb_close. */
bool cfgdb_tx_lock_exists();

/* Holds cfgdb_tx_lock for one operation on cfgdb_handle, so that an operation called outside a
** transaction waits while another thread's is open (and never becomes part of it), and on the
** owning thread runs at once, the lock being recursive.  Takes nothing when not `wanted` (an
** operation on another handle) or while the lock does not exist (the open's first steps). */
class CfgdbTxGuard {
 public:
  explicit CfgdbTxGuard(bool wanted = true) : held_(wanted && cfgdb_tx_lock_exists()) {
    if (held_) libwrap_mutex_lock(&cfgdb_tx_lock);
  }
  ~CfgdbTxGuard() {
    if (held_) libwrap_mutex_unlock(&cfgdb_tx_lock);
  }
  CfgdbTxGuard(const CfgdbTxGuard &) = delete;
  CfgdbTxGuard &operator=(const CfgdbTxGuard &) = delete;

 private:
  bool held_;
};

/* The table name of a configuration code, NULL for any other value. */
const char *cfgdb_config_table_name(int code);

/* The columns of USER, LIFT and ROLE that this module reads or writes. */
constexpr int CFGDB_USER_ROW_SIZE = cfgdb_table_user.row_size;
constexpr int CFGDB_USER_USERNAME = rowdb_column_of(cfgdb_table_user, "username").offset;
constexpr int CFGDB_USER_USERNAME_SIZE = rowdb_column_of(cfgdb_table_user, "username").size;
constexpr int CFGDB_USER_PASSWORD = rowdb_column_of(cfgdb_table_user, "password").offset;
constexpr int CFGDB_USER_PASSWORD_SIZE = rowdb_column_of(cfgdb_table_user, "password").size;
constexpr int CFGDB_USER_FLAGS = rowdb_column_of(cfgdb_table_user, "user_flags").offset;
constexpr int CFGDB_USER_ROLE = rowdb_column_of(cfgdb_table_user, "role").offset;
constexpr int CFGDB_LIFT_ROW_SIZE = cfgdb_table_lift.row_size;
constexpr int CFGDB_ROLE_ROW_SIZE = cfgdb_table_role.row_size;
constexpr int CFGDB_ROLE_NAME = rowdb_column_of(cfgdb_table_role, "name").offset;
constexpr int CFGDB_ROLE_NAME_SIZE = rowdb_column_of(cfgdb_table_role, "name").size;
static_assert(rowdb_column_of(cfgdb_table_user, "user_flags").size == 4 &&
                  rowdb_column_of(cfgdb_table_user, "role").size == 4,
              "USER.user_flags and USER.role are read and written as 32-bit words");

/* The built-in user "Admin": the USER row of this id and username. */
constexpr int32_t CFGDB_ADMIN_ID = 1;
inline constexpr char CFGDB_ADMIN_USERNAME[] = "Admin";
static_assert(sizeof CFGDB_ADMIN_USERNAME <= CFGDB_USER_USERNAME_SIZE, "USER.username holds it");

/* Makes `row`, a USER row buffer, the built-in user "Admin": row_size, id CFGDB_ADMIN_ID, the
** username, the default password (CFGDB_ADMIN_DEFAULT_PASSWORD, as it is: the callers check it
** first) and user_flags 1 (the whole word); every other column keeps what it holds.  With `row`
** NULL a new zero-filled row is made first, which the caller frees.  Returns the row; NULL only
** when the new row cannot be allocated. */
void *cfgdb_admin_row(void *row);

/* Inserts a new row of cfgdb_admin_row under its own id, then calls dbhook_changed with the
** row's id, TT_USER and DBHOOK_OP_INSERT whatever the insert gave.  0 inserted, 1 not. */
int cfgdb_insert_admin_row(void *row);

/* More than this many rows in a table refuses an insert (compared unsigned). */
#define CFGDB_MAX_ROWS 0x7ffffffeu

#endif /* ORVO_CFGDB_ROWS_PRIVATE_H */

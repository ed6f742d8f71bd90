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

/* ---- the referential clean-up's rules ----
** One table of rules per entry of cfgdb_cleanup_table: the references its handler examines, in
** the order they are looked up.  The handlers and the scan that narrows their rows both walk
** these tables, and so do the tests.  Columns are found by the compiler (cfgdb_cleanup.cpp), so
** the code that runs never looks a name up, and a misspelt one fails the build. */

/* How a handler treats the references of its row. */
enum CfgdbRuleKind {
  /* cfgdb_fix_references: each reference as its on_missing says.  0 is "no reference" in a
  ** clearing reference and missing in a deleting one. */
  CFGDB_RULES_GENERIC,
  /* The row is deleted unless every reference names a row; 0 names none. */
  CFGDB_RULES_DELETE_UNLESS_ALL_EXIST,
  /* Every reference that names no row, 0 included, is cleared, and the row is written with its
  ** change hook in a transaction of its own (the shaft's rule). */
  CFGDB_RULES_CLEAR_AND_NOTIFY,
};

/* What a reference that names no row does to the row holding it. */
enum CfgdbOnMissing { CFGDB_CLEAR_COLUMN, CFGDB_DELETE_ROW };

struct CfgdbRefRule {
  const char *column; /* a 4-byte INT column of the examined table, as the schema spells it */
  int32_t offset;     /* its offset in the examined table's row buffer */
  int32_t table_type; /* the table whose row it names */
  CfgdbOnMissing on_missing;
};

struct CfgdbCleanupRules {
  int32_t table_type; /* the examined table: that of the entry */
  CfgdbRuleKind kind;
  int n;
  CfgdbRefRule refs[3];
};

/* Whether a reference that holds 0 counts as naming a missing row. */
constexpr bool cfgdb_zero_is_missing(const CfgdbCleanupRules &rules, const CfgdbRefRule &ref) {
  return rules.kind != CFGDB_RULES_GENERIC || ref.on_missing == CFGDB_DELETE_ROW;
}

/* The rules of each entry of cfgdb_cleanup_table, in its order. */
extern const CfgdbCleanupRules *const cfgdb_cleanup_rules[CFGDB_CLEANUP_ENTRIES];

#endif /* ORVO_CFGDB_ROWS_PRIVATE_H */

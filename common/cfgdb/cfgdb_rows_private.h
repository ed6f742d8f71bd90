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

/* ---- the configuration's open state and the life of cfgdb_tx_lock (cfgdb_tx.cpp) ----
** The configuration is open from the point where a cfgdb_open that left the handle open is done
** with its creation and upgrade, to the start of the next close.  Outside that, every operation on
** cfgdb_handle and every begin of any thread refuses with the last error "database closed" and
** touches nothing; one that waited for the lock asks again once it has it.  Only the thread whose
** cfgdb_open is under way uses the handle then, without the lock; and the owner of a transaction
** that was open when the close began may still end it, which the close waits for.  The lock is
** made when the configuration is marked open, unless it still lives, and destroyed once the
** configuration is closed and no thread holds or waits for it, by the last one to give it up. */

/* Marks this thread's cfgdb_open as under way (on) or done (off): until the configuration is
** marked open, its own operations on cfgdb_handle take no lock, and every other thread's refuse. */
void cfgdb_tx_opening(bool on);
/* Marks the configuration open, making cfgdb_tx_lock unless it still lives; ends this thread's
** opening. */
void cfgdb_tx_mark_open();
/* Marks the configuration closed, then, when the lock lives, takes it, waiting for the operations
** under way and for another thread's transaction (only its owner ends it): true then, and the
** caller gives it back with cfgdb_tx_leave once the handle is closed; false when there is none. */
bool cfgdb_tx_mark_closed();

enum class CfgdbTxEntry {
  kHeld,   /* cfgdb_tx_lock is held once more: give it back with cfgdb_tx_leave */
  kFree,   /* nothing held and nothing refused: the thread of an open under way */
  kRefused /* the configuration is not open: nothing held, the last error "database closed" */
};
/* Takes cfgdb_tx_lock for an operation on cfgdb_handle, waiting for another thread's transaction
** (on the thread that owns it, at once: the lock is recursive).  Whether the configuration is
** open is asked before the wait and again once the lock is had. */
CfgdbTxEntry cfgdb_tx_enter();
/* Gives back one hold taken by cfgdb_tx_enter or cfgdb_tx_mark_closed. */
void cfgdb_tx_leave();

/* Test knob, never used by the product: the holds of cfgdb_tx_lock that threads have or wait for,
** one for each cfgdb_tx_enter or cfgdb_tx_mark_closed not yet given back.  A test waits for it to
** know that a thread of its own is waiting for the lock. */
int cfgdb_test_tx_lock_users();

/* Holds cfgdb_tx_lock for one operation on cfgdb_handle, so that an operation called outside a
** transaction waits while another thread's is open (and never becomes part of it), and on the
** owning thread runs at once, the lock being recursive.  Takes nothing when not `wanted` (an
** operation on another handle) or on the thread of an open under way (its first steps).  While
** the configuration is not open it is refused: the operation then returns at once the failure its
** contract gives for a failed statement, calling no hook. */
class CfgdbTxGuard {
 public:
  explicit CfgdbTxGuard(bool wanted = true)
      : entry_(wanted ? cfgdb_tx_enter() : CfgdbTxEntry::kFree) {}
  ~CfgdbTxGuard() {
    if (entry_ == CfgdbTxEntry::kHeld) cfgdb_tx_leave();
  }
  CfgdbTxGuard(const CfgdbTxGuard &) = delete;
  CfgdbTxGuard &operator=(const CfgdbTxGuard &) = delete;

  bool refused() const { return entry_ == CfgdbTxEntry::kRefused; }

 private:
  CfgdbTxEntry entry_;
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

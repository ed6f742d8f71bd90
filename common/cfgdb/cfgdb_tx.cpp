/*
** Configuration transactions: one process-wide SQLite transaction on cfgdb_handle, held under
** cfgdb_tx_lock by the thread that began it until its commit or rollback (the lock's place
** among the others: the THREAD SAFETY NOTES of cfgdb.h).  A nested begin on the owning thread
** re-enters the lock, is refused by cfgdb_tx_active and gives its extra hold back at once.  The
** ending hooks run under the lock, before the statement that ends the transaction.  The lock
** exists only while the handle is open: outside that the operations refuse.  Only the thread
** that began the transaction ends it; another thread's commit or rollback changes nothing.
*/
#include "cfgdb/cfgdb.h"

#include <stdint.h>

#include "cfgdb/cfgdb_rows_private.h"
#include "cfgdb/dbhook.h"

namespace {

/* The lock is made by an open once the handle is open and its upgrade is done, and destroyed
** by the close: a handle open without it is an open still under way. */
bool database_open() { return cfgdb_handle.db != nullptr && cfgdb_tx_lock_exists(); }

/* The transaction this thread began and has not ended: its number (0: none) and which ending
** hooks were called for it.  A hook may end the transaction itself (dbhook.h lets it call the
** configuration database); the number tells the commit that called it that what it began to end
** is gone, also when the hook began another, and the flags keep a hook from being called twice. */
struct OwnTransaction {
  uint64_t number = 0;
  bool before_commit_called = false;
  bool ended_called = false;
};
thread_local OwnTransaction t_own;
std::atomic<uint64_t> g_transactions{0};

bool owns_open_transaction() {
  return t_own.number != 0 && cfgdb_tx_active == 1 && database_open();
}

/* Gives up the transaction's flag and lock; the caller has ended SQLite's transaction. */
void release_transaction() {
  t_own = OwnTransaction();
  cfgdb_tx_active = 0;
  libwrap_mutex_unlock(&cfgdb_tx_lock);
}

}  // namespace

int cfgdb_begin(void) {
  if (!database_open()) return 1;
  libwrap_mutex_lock(&cfgdb_tx_lock);
  if (cfgdb_tx_active != 0) {
    libwrap_mutex_unlock(&cfgdb_tx_lock);
    return 1;
  }
  rowdb_exec(&cfgdb_handle, "BEGIN TRANSACTION", nullptr, nullptr);
  cfgdb_tx_active = 1;
  t_own = OwnTransaction();
  t_own.number = ++g_transactions;
  return 0;
}

int cfgdb_commit(void) {
  if (!owns_open_transaction()) return 1;
  const uint64_t mine = t_own.number;
  if (!t_own.before_commit_called) {
    t_own.before_commit_called = true;
    dbhook_before_commit();
    if (t_own.number != mine) return 1;  // the hook ended it
  }
  if (!t_own.ended_called) {
    t_own.ended_called = true;
    dbhook_transaction_ended();
    if (t_own.number != mine) return 1;
  }
  int rc = rowdb_end_transaction(&cfgdb_handle);
  release_transaction();
  return rc;
}

int cfgdb_rollback(void) {
  if (!owns_open_transaction()) return 1;
  const uint64_t mine = t_own.number;
  if (!t_own.ended_called) {
    t_own.ended_called = true;
    dbhook_transaction_ended();
    if (t_own.number != mine) return 1;  // the hook ended it
  }
  rowdb_exec(&cfgdb_handle, "ROLLBACK TRANSACTION", nullptr, nullptr);
  release_transaction();
  return 0;
}

int cfgdb_in_transaction(void) { return cfgdb_tx_active; }

int cfgdb_delete_row_tx(int code, int id) {
  int rc = cfgdb_begin();
  if (rc != 0) return rc;
  cfgdb_delete_row(code, id);
  return cfgdb_commit();
}

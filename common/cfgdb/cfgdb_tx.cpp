/*
** Configuration transactions: one process-wide SQLite transaction on cfgdb_handle, held under
** cfgdb_tx_lock by the thread that began it until its commit or rollback (the lock's place
** among the others: the THREAD SAFETY NOTES of cfgdb.h).  A nested begin on the owning thread
** re-enters the lock, is refused by cfgdb_tx_active and gives its extra hold back at once.  The
** ending hooks run under the lock, before the statement that ends the transaction.  Only the
** thread that began the transaction ends it; another thread's commit or rollback changes nothing.
**
** Also the configuration's open state and the life of the lock (cfgdb_rows_private.h): a close
** may come from one thread while others wait for the lock, so the lock lives on until the last
** of them has given it up, and each of them, once it has the lock, finds the configuration
** closed and refuses.
*/
#include "cfgdb/cfgdb.h"

#include <stdint.h>

#include <mutex>

#include "cfgdb/cfgdb_rows_private.h"
#include "cfgdb/dbhook.h"

libwrap_mutex cfgdb_tx_lock;
std::atomic<int32_t> cfgdb_tx_active{0};

namespace {

/* Guards the three below; held only for a test or a count, never over a wait. */
std::mutex g_state;
bool g_open = false;      /* the configuration is open */
bool g_lock_made = false; /* cfgdb_tx_lock is initialised */
int g_users = 0;          /* holds of cfgdb_tx_lock that threads have or wait for */

/* This thread's cfgdb_open is under way and has not marked the configuration open yet. */
thread_local bool t_opening = false;

CfgdbTxEntry refuse_closed() {
  rowdb_set_error("database closed");
  return CfgdbTxEntry::kRefused;
}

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

bool owns_open_transaction() { return t_own.number != 0 && cfgdb_tx_active == 1; }

/* Gives up the transaction's flag and lock; the caller has ended SQLite's transaction. */
void release_transaction() {
  t_own = OwnTransaction();
  cfgdb_tx_active = 0;
  cfgdb_tx_leave();
}

}  // namespace

void cfgdb_tx_opening(bool on) { t_opening = on; }

void cfgdb_tx_mark_open() {
  std::lock_guard<std::mutex> state(g_state);
  if (!g_lock_made) libwrap_mutex_init(&cfgdb_tx_lock);
  g_lock_made = true;
  g_open = true;
  t_opening = false;
}

bool cfgdb_tx_mark_closed() {
  {
    std::lock_guard<std::mutex> state(g_state);
    g_open = false;
    if (!g_lock_made) return false;
    g_users++;
  }
  libwrap_mutex_lock(&cfgdb_tx_lock);
  return true;
}

CfgdbTxEntry cfgdb_tx_enter() {
  {
    std::lock_guard<std::mutex> state(g_state);
    if (!g_open) return t_opening ? CfgdbTxEntry::kFree : refuse_closed();
    g_users++;
  }
  libwrap_mutex_lock(&cfgdb_tx_lock);
  {
    std::lock_guard<std::mutex> state(g_state);
    if (g_open) return CfgdbTxEntry::kHeld;
  }
  // Closed while this thread waited.
  cfgdb_tx_leave();
  return refuse_closed();
}

void cfgdb_tx_leave() {
  libwrap_mutex_unlock(&cfgdb_tx_lock);
  std::lock_guard<std::mutex> state(g_state);
  if (--g_users == 0 && !g_open && g_lock_made) {
    libwrap_mutex_destroy(&cfgdb_tx_lock);
    g_lock_made = false;
  }
}

int cfgdb_test_tx_lock_users() {
  std::lock_guard<std::mutex> state(g_state);
  return g_users;
}

int cfgdb_begin(void) {
  CfgdbTxEntry entry = cfgdb_tx_enter();
  // An open under way begins no transaction before its handle is the configuration's.
  if (entry == CfgdbTxEntry::kFree) refuse_closed();
  if (entry != CfgdbTxEntry::kHeld) return 1;
  if (cfgdb_tx_active != 0) {
    cfgdb_tx_leave();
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

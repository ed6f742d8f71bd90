/*
** Tests of the configuration database's typed row access, transactions, users and lifts,
** built-in roles and referential clean-up.  Each test opens config.db in a temporary
** directory of its own, with the change hooks recorded (hooks_recorder.cpp).
*/
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_cleanup_private.h"
#include "cfgdb/cfgdb_rows_private.h"
#include "hooks_recorder.h"
#include "test_support.h"

namespace {

int store_first_value(void *arg, int ncols, char **values, char **) {
  auto *out = static_cast<std::string *>(arg);
  *out = ncols > 0 && values[0] ? values[0] : "<null>";
  return 0;
}

/* First value of the first row of a query, "<none>" when no row came back. */
std::string sql_text(const std::string &sql) {
  std::string out = "<none>";
  EXPECT_EQ(0, rowdb_exec(&cfgdb_handle, sql.c_str(), store_first_value, &out)) << sql;
  return out;
}
long long sql_int(const std::string &sql) { return atoll(sql_text(sql).c_str()); }
void sql_run(const std::string &sql) {
  EXPECT_EQ(0, rowdb_exec(&cfgdb_handle, sql.c_str(), nullptr, nullptr)) << sql;
}

/* A zero-filled row buffer of a table with its row_size word set. */
std::vector<char> new_row(int code) {
  std::vector<char> row(cfgdb_row_size(code), 0);
  rowdb_put32(row.data(), ROWDB_ROW_SIZE_OFFSET, (int32_t)row.size());
  return row;
}
void put_text(std::vector<char> &row, int offset, const std::string &text) {
  memcpy(row.data() + offset, text.c_str(), text.size() + 1);
}
/* Offset of the column `column` of the table of configuration code `code` in its row buffer,
** from cfgdb_description; -1 when the table or the column is unknown. */
int cfgdb_column_offset(int code, const char *column) {
  const rowdb_column *col = rowdb_find_column(cfgdb_config_table(code), column);
  return col ? col->offset : -1;
}
int col(int code, const char *name) {
  int off = cfgdb_column_offset(code, name);
  EXPECT_GE(off, 0) << name;
  return off;
}

std::vector<HookCall> changed_calls_of(int code) {
  std::vector<HookCall> out;
  for (const HookCall &c : hooks_calls_named("changed"))
    if (c.args[1] == code) out.push_back(c);
  return out;
}

class CfgdbRows : public orvo_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir().string();
    hooks_reset();
    ASSERT_EQ(0, cfgdb_open(1, 0));
    hooks_clear();
  }
  void TearDown() override {
    if (cfgdb_handle.db) cfgdb_close();
    hooks_reset();
    TempDirTest::TearDown();
  }
  void reopen() {
    cfgdb_close();
    hooks_clear();
    cfgdb_open(1, 0);
  }

  std::string dir_;
};

/* ---- typed row access ---- */

TEST(CfgdbRowSize, CodesOfBothDatabasesAndOthers) {
  EXPECT_EQ(8452u, cfgdb_row_size(TT_REPORT));
  EXPECT_EQ(24u, cfgdb_row_size(TT_NOTIFICATION));
  EXPECT_EQ(738u, cfgdb_row_size(TT_FS_STORAGE));
  EXPECT_EQ(0u, cfgdb_row_size(32));
  EXPECT_EQ(0u, cfgdb_row_size(39));
  EXPECT_EQ(0u, cfgdb_row_size(-1));
}

TEST(CfgdbRowSize, ConfigurationCodesMatchTheDescription) {
  int config_tables = 0;
  for (int code = -1; code <= 40; code++) {
    const char *name = cfgdb_config_table_name(code);
    if (!name) continue;
    config_tables++;
    const rowdb_table *found = nullptr;
    for (int t = 0; cfgdb_description.tables[t]; t++)
      if (strcmp(cfgdb_description.tables[t]->name, name) == 0) found = cfgdb_description.tables[t];
    ASSERT_NE(nullptr, found) << name;
    EXPECT_EQ(found->row_size, cfgdb_row_size(code)) << name;
    EXPECT_EQ(4, cfgdb_column_offset(code, "id")) << name;
  }
  EXPECT_EQ(30, config_tables);
  for (int code : {7, 11, 12, 14, 16, 17, 20, 32, 37, 39, -1})
    EXPECT_EQ(nullptr, cfgdb_config_table_name(code)) << code;
}

TEST_F(CfgdbRows, CountRows) {
  int count = 77;
  EXPECT_EQ(1, cfgdb_count_rows(TT_NOTIFICATION, &count));
  EXPECT_EQ(77, count);
  EXPECT_EQ(0, cfgdb_count_rows(TT_PLAN, nullptr));
  EXPECT_EQ(0, cfgdb_count_rows(TT_ROLE, &count));
  EXPECT_EQ(4, count);
}

TEST_F(CfgdbRows, SelectWhereGivesRowsCountTotalAndRowSize) {
  void *rows = nullptr;
  int count = 0, total = 0, row_size = 0;
  EXPECT_EQ(1, cfgdb_select_rows_where(TT_ROLE, "name='DB_ADMIN'", 0, 0, &rows, &count, &total,
                                       &row_size));
  ASSERT_NE(nullptr, rows);
  EXPECT_EQ(1, count);
  EXPECT_EQ(4, total);
  EXPECT_EQ(232, row_size);
  EXPECT_EQ(232, rowdb_get32(rows, ROWDB_ROW_SIZE_OFFSET));
  EXPECT_STREQ("DB_ADMIN", (char *)rows + CFGDB_ROLE_NAME);
  free(rows);

  /* rows without count (or the reverse): no SELECT, but row size and total. */
  rows = nullptr;
  total = row_size = 0;
  EXPECT_EQ(1, cfgdb_select_rows(TT_ROLE, 0, 0, &rows, nullptr, &total, &row_size));
  EXPECT_EQ(nullptr, rows);
  EXPECT_EQ(4, total);
  EXPECT_EQ(232, row_size);
  count = -5;
  EXPECT_EQ(1, cfgdb_select_rows(TT_ROLE, 0, 0, nullptr, &count, nullptr, &row_size));
  EXPECT_EQ(-5, count);

  /* Paging and a runtime code. */
  EXPECT_EQ(1, cfgdb_select_rows(TT_ROLE, 2, 1, &rows, &count, nullptr, &row_size));
  ASSERT_EQ(2, count);
  EXPECT_EQ(2, rowdb_get32(rows, ROWDB_ID_OFFSET));
  EXPECT_EQ(3, rowdb_get32((char *)rows + cfgdb_row_size(TT_ROLE), ROWDB_ID_OFFSET));
  free(rows);
  row_size = -9;
  EXPECT_EQ(0, cfgdb_select_rows(TT_CONNECTION, 0, 0, &rows, &count, &total, &row_size));
  EXPECT_EQ(-9, row_size);
}

TEST_F(CfgdbRows, SelectById) {
  void *rows = nullptr;
  int row_size = -9;
  EXPECT_EQ(0, cfgdb_select_by_id(TT_ROLE, 0, &rows, &row_size));
  EXPECT_EQ(-9, row_size);
  EXPECT_EQ(0, cfgdb_select_by_id(TT_TUNNEL, 1, &rows, &row_size));
  EXPECT_EQ(1, cfgdb_select_by_id(TT_ROLE, 99, &rows, &row_size));
  EXPECT_EQ(nullptr, rows);
  EXPECT_EQ(232, row_size);
  EXPECT_EQ(1, cfgdb_select_by_id(TT_ROLE, 3, &rows, &row_size));
  ASSERT_NE(nullptr, rows);
  EXPECT_EQ(232, rowdb_get32(rows, ROWDB_ROW_SIZE_OFFSET));
  EXPECT_EQ(3, cfgdb_row_get_id(TT_ROLE, rows));
  cfgdb_row_set_id(TT_ROLE, rows, -4);
  EXPECT_EQ(-4, rowdb_get32(rows, ROWDB_ID_OFFSET));
  free(rows);
}

TEST_F(CfgdbRows, InsertAssignsTheIdAndCallsHooksInOrder) {
  std::vector<char> plan = new_row(TT_PLAN);
  rowdb_put32(plan.data(), ROWDB_ID_OFFSET, 17);
  put_text(plan, col(TT_PLAN, "name"), "ground floor");
  int new_id = 0;
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan.data(), &new_id));
  EXPECT_EQ(1, new_id); /* the database's id, not 17 */
  EXPECT_EQ(new_id, rowdb_get32(plan.data(), ROWDB_ID_OFFSET));
  EXPECT_EQ("ground floor", sql_text("SELECT name FROM PLAN WHERE id=1"));
  EXPECT_EQ((std::vector<HookCall>{hook_id_map(TT_PLAN, DBHOOK_ID_INSERTED, 17, 1),
                                   hook_changed(1, TT_PLAN, DBHOOK_OP_INSERT)}),
            hooks_take());

  /* USER and LIFT: dbhook_changed first, then the id map. */
  std::vector<char> lift = new_row(TT_LIFT);
  rowdb_put32(lift.data(), ROWDB_ID_OFFSET, 9);
  ASSERT_EQ(1, cfgdb_insert_row(TT_LIFT, lift.data(), &new_id));
  EXPECT_EQ((std::vector<HookCall>{hook_changed(new_id, TT_LIFT, DBHOOK_OP_INSERT),
                                   hook_id_map(TT_LIFT, DBHOOK_ID_INSERTED, 9, new_id)}),
            hooks_take());

  /* Refusals: wrong row_size word (id already cleared), runtime code, unassigned code. */
  std::vector<char> bad = new_row(TT_PLAN);
  rowdb_put32(bad.data(), ROWDB_ROW_SIZE_OFFSET, 0);
  rowdb_put32(bad.data(), ROWDB_ID_OFFSET, 5);
  EXPECT_EQ(0, cfgdb_insert_row(TT_PLAN, bad.data(), &new_id));
  EXPECT_EQ(0, rowdb_get32(bad.data(), ROWDB_ID_OFFSET));
  std::vector<char> user = new_row(TT_USER);
  rowdb_put32(user.data(), ROWDB_ROW_SIZE_OFFSET, cfgdb_row_size(TT_LIFT));
  EXPECT_EQ(0, cfgdb_insert_row(TT_USER, user.data(), &new_id));
  std::vector<char> notification(cfgdb_row_size(TT_NOTIFICATION), 0);
  rowdb_put32(notification.data(), ROWDB_ROW_SIZE_OFFSET, cfgdb_row_size(TT_NOTIFICATION));
  EXPECT_EQ(0, cfgdb_insert_row(TT_NOTIFICATION, notification.data(), &new_id));
  EXPECT_EQ(0, cfgdb_insert_row(32, notification.data(), &new_id));
  EXPECT_TRUE(hooks_calls().empty());
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM PLAN"));
}

// Like its twins rowdb_insert and rtdb_insert_row, the insert takes NULL for new_id: the row
// still carries its new id, and the hooks still see it.
TEST_F(CfgdbRows, InsertWithoutANewIdPointer) {
  for (int code : {TT_PLAN, TT_LIFT, TT_USER}) {
    SCOPED_TRACE(code);
    std::vector<char> row = new_row(code);
    rowdb_put32(row.data(), ROWDB_ID_OFFSET, 17);
    if (code == TT_USER) {
      put_text(row, CFGDB_USER_USERNAME, "carol");
      put_text(row, CFGDB_USER_PASSWORD, "secret");
    }
    ASSERT_EQ(1, cfgdb_insert_row(code, row.data(), nullptr));
    int id = rowdb_get32(row.data(), ROWDB_ID_OFFSET);
    EXPECT_GT(id, 0);
    std::vector<HookCall> calls = hooks_take();
    EXPECT_NE(calls.end(),
              std::find(calls.begin(), calls.end(), hook_id_map(code, DBHOOK_ID_INSERTED, 17, id)));
    EXPECT_NE(calls.end(),
              std::find(calls.begin(), calls.end(), hook_changed(id, code, DBHOOK_OP_INSERT)));
  }
}

TEST_F(CfgdbRows, InsertRefusedWhenTheRowCountCannotBeRead) {
  sql_run("DROP TABLE PLAN");
  std::vector<char> plan = new_row(TT_PLAN);
  int new_id = 0;
  EXPECT_EQ(0, cfgdb_insert_row(TT_PLAN, plan.data(), &new_id));
  sql_run("DROP TABLE LIFT");
  std::vector<char> lift = new_row(TT_LIFT);
  EXPECT_EQ(-1, cfgdb_add_lift(lift.data()));
  EXPECT_TRUE(hooks_calls().empty());
}

TEST_F(CfgdbRows, UpdateNotifyAndUserRowsAlwaysNotify) {
  std::vector<char> plan = new_row(TT_PLAN);
  int id = 0;
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan.data(), &id));
  hooks_clear();
  put_text(plan, col(TT_PLAN, "name"), "roof");
  EXPECT_EQ(1, cfgdb_update_row(TT_PLAN, plan.data(), 2));
  EXPECT_EQ("roof", sql_text("SELECT name FROM PLAN WHERE id=" + std::to_string(id)));
  EXPECT_EQ(1, cfgdb_update_row_quiet(TT_PLAN, plan.data()));
  EXPECT_TRUE(hooks_calls().empty());
  EXPECT_EQ(1, cfgdb_update_row_notify(TT_PLAN, plan.data()));
  EXPECT_EQ((std::vector<HookCall>{hook_changed(id, TT_PLAN, DBHOOK_OP_UPDATE)}), hooks_take());

  void *admin = nullptr;
  int row_size = 0;
  cfgdb_select_by_id(TT_USER, 1, &admin, &row_size);
  ASSERT_NE(nullptr, admin);
  EXPECT_EQ(1, cfgdb_update_row_quiet(TT_USER, admin));
  EXPECT_EQ((std::vector<HookCall>{hook_changed(1, TT_USER, DBHOOK_OP_UPDATE)}), hooks_take());
  rowdb_put32(admin, ROWDB_ROW_SIZE_OFFSET, cfgdb_row_size(TT_USER) - 1);
  EXPECT_EQ(0, cfgdb_update_row_notify(TT_USER, admin));
  free(admin);

  rowdb_put32(plan.data(), ROWDB_ROW_SIZE_OFFSET, cfgdb_row_size(TT_PLAN) - 1);
  EXPECT_EQ(0, cfgdb_update_row_notify(TT_PLAN, plan.data()));
  EXPECT_EQ(0, cfgdb_update_row_notify(TT_LINE_STATE, plan.data()));
  EXPECT_TRUE(hooks_calls().empty());
}

TEST_F(CfgdbRows, NegativeIdsAreOfferedToTheResolver) {
  std::vector<char> plan = new_row(TT_PLAN);
  int id = 0;
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan.data(), &id));
  hooks_clear();

  /* Nothing resolved: the update and the delete match no row and still succeed. */
  rowdb_put32(plan.data(), ROWDB_ID_OFFSET, -5);
  EXPECT_EQ(1, cfgdb_update_row_notify(TT_PLAN, plan.data()));
  EXPECT_EQ(-5, rowdb_get32(plan.data(), ROWDB_ID_OFFSET));
  EXPECT_EQ((std::vector<HookCall>{hook_resolve(TT_PLAN, -5),
                                   hook_changed(-5, TT_PLAN, DBHOOK_OP_UPDATE)}),
            hooks_take());
  EXPECT_EQ(1, cfgdb_delete_row(TT_PLAN, -5));
  EXPECT_EQ((std::vector<HookCall>{hook_resolve(TT_PLAN, -5),
                                   hook_id_map(TT_PLAN, DBHOOK_ID_DELETED, -5, 0),
                                   hook_changed(-5, TT_PLAN, DBHOOK_OP_DELETE)}),
            hooks_take());
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM PLAN"));

  /* Resolved: the row holds the real id afterwards and the real row is changed. */
  hooks_set_resolve_result(id);
  put_text(plan, col(TT_PLAN, "name"), "resolved");
  EXPECT_EQ(1, cfgdb_update_row_notify(TT_PLAN, plan.data()));
  EXPECT_EQ(id, rowdb_get32(plan.data(), ROWDB_ID_OFFSET));
  EXPECT_EQ("resolved", sql_text("SELECT name FROM PLAN"));
  EXPECT_EQ(1, cfgdb_delete_row(TT_PLAN, -5));
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));

  /* A provisional id that resolves to "Admin" does not delete it either. */
  hooks_set_resolve_result(1);
  hooks_clear();
  EXPECT_EQ(0, cfgdb_delete_row(TT_USER, -3));
  EXPECT_EQ((std::vector<HookCall>{hook_resolve(TT_USER, -3)}), hooks_take());
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM USER WHERE id=1"));
}

TEST_F(CfgdbRows, DeleteNeverTouchesAdmin) {
  EXPECT_EQ(0, cfgdb_delete_row(TT_USER, 1));
  EXPECT_EQ(0, cfgdb_delete_row(TT_PLAN, 0));
  EXPECT_EQ(0, cfgdb_delete_row(TT_FS_ROOT, 1));
  EXPECT_TRUE(hooks_calls().empty());
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM USER WHERE id=1"));

  sql_run("INSERT INTO LIFT (id, name) VALUES (1, 'L1')");
  EXPECT_EQ(1, cfgdb_delete_row(TT_LIFT, 1));
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM LIFT"));
  EXPECT_EQ((std::vector<HookCall>{hook_id_map(TT_LIFT, DBHOOK_ID_DELETED, 1, 0),
                                   hook_changed(1, TT_LIFT, DBHOOK_OP_DELETE)}),
            hooks_take());
}

/* ---- transactions ---- */

TEST_F(CfgdbRows, NestedBeginIsRefusedAndAnotherThreadWaits) {
  ASSERT_EQ(0, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_in_transaction());

  std::atomic<int> stage{0};
  std::thread other([&] {
    stage = 1;
    int rc = cfgdb_begin(); /* waits for the commit below */
    stage = rc == 0 ? 2 : 3;
    if (rc == 0) cfgdb_rollback();
  });
  while (stage == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1, stage.load());

  /* The refused nested begin gave its hold back: one commit frees the lock. */
  hooks_clear();
  EXPECT_EQ(0, cfgdb_commit());
  other.join();
  EXPECT_EQ(2, stage.load());
  EXPECT_EQ(0, cfgdb_in_transaction());
  std::vector<HookCall> calls = hooks_take();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(hook_before_commit(), calls[0]);
  EXPECT_EQ(hook_transaction_ended(), calls[1]);

  EXPECT_EQ(1, cfgdb_commit());
  EXPECT_EQ(1, cfgdb_rollback());
  EXPECT_TRUE(hooks_calls().empty());
}

TEST_F(CfgdbRows, RollbackDiscardsAndCallsOnlyTheEndedHook) {
  ASSERT_EQ(0, cfgdb_begin());
  std::vector<char> plan = new_row(TT_PLAN);
  int id = 0;
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan.data(), &id));
  hooks_clear();
  EXPECT_EQ(0, cfgdb_rollback());
  EXPECT_EQ((std::vector<HookCall>{hook_transaction_ended()}), hooks_take());
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
}

TEST_F(CfgdbRows, BeginWhoseStatementFailsStillOpens) {
  sql_run("BEGIN TRANSACTION"); /* makes the BEGIN of cfgdb_begin fail in SQLite */
  EXPECT_EQ(0, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_in_transaction());
  EXPECT_EQ(0, cfgdb_commit());
}

TEST_F(CfgdbRows, CommitRefusedByABusyDatabaseIsReportedAndEnded) {
  // A reader in another connection keeps the commit from getting its exclusive lock.
  sqlite3 *reader = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open("config.db", &reader));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM PLAN;", nullptr, nullptr, nullptr));
  int saved_sleep = rowdb_busy_sleep_ms;
  rowdb_busy_sleep_ms = 1;
  ASSERT_EQ(0, cfgdb_begin());
  std::vector<char> plan = new_row(TT_PLAN);
  int id = 0;
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan.data(), &id));
  EXPECT_EQ(1, cfgdb_commit());
  rowdb_busy_sleep_ms = saved_sleep;
  EXPECT_EQ(0, cfgdb_in_transaction());
  EXPECT_NE(0, sqlite3_get_autocommit(cfgdb_handle.db)); /* no transaction left behind */
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
  EXPECT_EQ(0, cfgdb_begin()); /* the lock was given back */
  EXPECT_EQ(0, cfgdb_commit());
}

/* SQLite rolls the transaction back by itself: in the middle (a full disk, an I/O error, here a
** trigger's RAISE(ROLLBACK)) or at the END (a commit hook that turns it into a rollback).  The
** changes are gone, so the commit must not report them kept. */
TEST_F(CfgdbRows, CommitThatSqliteRolledBackIsReported) {
  sql_run(
      "CREATE TRIGGER tr BEFORE INSERT ON PLAN WHEN NEW.name='bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
  for (int at_end = 0; at_end <= 1; at_end++) {
    SCOPED_TRACE(at_end ? "at the END" : "in the middle");
    ASSERT_EQ(0, cfgdb_begin());
    std::vector<char> plan = new_row(TT_PLAN);
    int id = 0;
    ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan.data(), &id));
    if (at_end) {
      sqlite3_commit_hook(
          cfgdb_handle.db, [](void *) { return 1; }, nullptr);
    } else {
      put_text(plan, col(TT_PLAN, "name"), "bad");
      EXPECT_EQ(0, cfgdb_insert_row(TT_PLAN, plan.data(), &id));
    }
    hooks_clear();
    EXPECT_EQ(1, cfgdb_commit());
    sqlite3_commit_hook(cfgdb_handle.db, nullptr, nullptr);
    EXPECT_EQ((std::vector<HookCall>{hook_before_commit(), hook_transaction_ended()}),
              hooks_take());
    EXPECT_EQ(0, cfgdb_in_transaction());
    EXPECT_NE(0, sqlite3_get_autocommit(cfgdb_handle.db));
    EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
    EXPECT_EQ(0, cfgdb_begin()); /* the lock was given back */
    EXPECT_EQ(0, cfgdb_commit());
  }
}

TEST_F(CfgdbRows, DeleteRowInItsOwnTransaction) {
  sql_run("INSERT INTO PLAN (id, name) VALUES (4, 'p')");
  ASSERT_EQ(0, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_delete_row_tx(TT_PLAN, 4));
  EXPECT_EQ(1, cfgdb_in_transaction());
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM PLAN"));
  EXPECT_EQ(0, cfgdb_commit());

  hooks_clear();
  EXPECT_EQ(0, cfgdb_delete_row_tx(TT_USER, 1));
  EXPECT_EQ((std::vector<HookCall>{hook_before_commit(), hook_transaction_ended()}), hooks_take());
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM USER WHERE id=1"));
  EXPECT_EQ(0, cfgdb_delete_row_tx(TT_PLAN, 4));
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
}

TEST_F(CfgdbRows, TransactionsRefusedWhileClosedAndCloseRollsBack) {
  ASSERT_EQ(0, cfgdb_begin());
  sql_run("INSERT INTO PLAN (id, name) VALUES (4, 'p')");
  cfgdb_close();
  EXPECT_EQ(0, cfgdb_in_transaction());
  EXPECT_EQ(1, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_commit());
  EXPECT_EQ(1, cfgdb_rollback());
  cfgdb_open(1, 0);
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
  EXPECT_EQ(0, cfgdb_begin());
  EXPECT_EQ(0, cfgdb_commit());
}

/* ---- threads of a hosting process ----
** The tool runs on one thread; a server hosting the data layer calls it from several.  These
** tests order two threads with signals.  Where a fault would show as one thread's operation
** running inside another's transaction, the transaction's owner gives the other thread a short
** while to get through before it ends: without the fault the other thread is still waiting when
** that while runs out, so the outcome never depends on how busy the machine is. */

/* A one-way signal between threads. */
class Signal {
 public:
  void post() {
    std::lock_guard<std::mutex> guard(mutex_);
    posted_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return posted_; });
  }
  /* Whether it was posted within `limit`. */
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return posted_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;
};

/* How long another thread is given to get its operation into an open transaction. */
constexpr std::chrono::milliseconds kIntrusionWindow(300);
/* Bound of a wait that only a thread hanging for good exceeds. */
constexpr std::chrono::milliseconds kHangBound(60000);

/* Runs `work` on a thread of its own and waits for it at most kHangBound.  false (the thread
** left behind, waiting) when it did not end by then. */
bool run_on_thread_unless_hung(std::function<void()> work) {
  auto done = std::make_shared<Signal>();
  std::thread t([done, work] {
    work();
    done->post();
  });
  if (!done->wait_for(kHangBound)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

/* Whether another thread can begin a transaction (and commit it): the lock is free. */
::testing::AssertionResult another_thread_begins() {
  int rc = -1;
  if (!run_on_thread_unless_hung([&rc] {
        rc = cfgdb_begin();
        if (rc == 0) cfgdb_commit();
      }))
    return ::testing::AssertionFailure() << "another thread's begin hangs";
  if (rc != 0) return ::testing::AssertionFailure() << "another thread's begin gave " << rc;
  return ::testing::AssertionSuccess();
}

/* One operation that another thread runs while this one holds a transaction open. */
struct PlainOperation {
  const char *name;
  const char *prepare_sql;             /* committed before the transaction, or NULL */
  std::function<int()> run;            /* the operation; its result */
  int expected;                        /* what it must return */
  const char *check_sql, *check_value; /* what the database holds after the rollback */
};

/* A PLAN row of that id and name. */
std::vector<char> plan_row(int id, const char *name) {
  std::vector<char> row = new_row(TT_PLAN);
  rowdb_put32(row.data(), ROWDB_ID_OFFSET, id);
  put_text(row, col(TT_PLAN, "name"), name);
  return row;
}

std::vector<char> user_row(const char *username, const char *password) {
  std::vector<char> row = new_row(TT_USER);
  put_text(row, CFGDB_USER_USERNAME, username);
  put_text(row, CFGDB_USER_PASSWORD, password);
  return row;
}

TEST_F(CfgdbRows, PlainOperationsOfAnotherThreadWaitForATransactionAndSurviveItsRollback) {
  const PlainOperation cases[] = {
      {"insert", nullptr,
       [] {
         std::vector<char> row = new_row(TT_COMPANY);
         put_text(row, col(TT_COMPANY, "name"), "plain");
         int id = 0;
         return cfgdb_insert_row(TT_COMPANY, row.data(), &id);
       },
       1, "SELECT COUNT(*) FROM COMPANY WHERE name='plain'", "1"},
      {"update", "INSERT INTO PLAN (id, name) VALUES (7, 'old')",
       [] { return cfgdb_update_row_quiet(TT_PLAN, plan_row(7, "new").data()); }, 1,
       "SELECT name FROM PLAN WHERE id=7", "new"},
      {"delete", "INSERT INTO PLAN (id, name) VALUES (8, 'gone')",
       [] { return cfgdb_delete_row(TT_PLAN, 8); }, 1, "SELECT COUNT(*) FROM PLAN WHERE id=8", "0"},
      {"count", nullptr,
       [] {
         int n = -1;
         cfgdb_count_rows(TT_PLAN, &n);
         return n; /* the transaction's own row must not be counted: it is rolled back */
       },
       0, nullptr, nullptr},
      {"parameter", nullptr, [] { return cfgdb_set_log_level(5); }, 0,
       "SELECT value FROM PARAM WHERE name='log_level'", "5"},
      {"user", nullptr,
       [] {
         int id = 0;
         return cfgdb_insert_row(TT_USER, user_row("bob", "secret").data(), &id);
       },
       1, "SELECT COUNT(*) FROM USER WHERE username='bob'", "1"},
      {"reset of Admin", "UPDATE USER SET user_flags=6 WHERE id=1",
       [] { return cfgdb_reset_admin(); }, 0, "SELECT user_flags FROM USER WHERE id=1", "1"},
  };
  for (const PlainOperation &c : cases) {
    SCOPED_TRACE(c.name);
    sql_run("DELETE FROM PLAN");
    if (c.prepare_sql) sql_run(c.prepare_sql);

    ASSERT_EQ(0, cfgdb_begin());
    ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan_row(0, "in the transaction").data(), nullptr));
    Signal began, done;
    int result = -1;
    std::thread other([&] {
      began.wait();
      result = c.run();
      done.post();
    });
    began.post();
    bool got_in = done.wait_for(kIntrusionWindow);
    EXPECT_EQ(0, cfgdb_rollback());
    other.join();
    EXPECT_FALSE(got_in) << "ran inside the other thread's transaction";
    EXPECT_EQ(c.expected, result);
    if (c.check_sql) {
      EXPECT_EQ(c.check_value, sql_text(c.check_sql));
    }
    EXPECT_EQ("0", sql_text("SELECT COUNT(*) FROM PLAN WHERE name='in the transaction'"));
    EXPECT_EQ(0, cfgdb_in_transaction());
  }
}

TEST_F(CfgdbRows, OnlyTheOwnerEndsATransaction) {
  ASSERT_EQ(0, cfgdb_begin());
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan_row(0, "half done").data(), nullptr));
  hooks_clear();
  int commit_rc = -1, rollback_rc = -1;
  std::thread other([&] {
    commit_rc = cfgdb_commit();
    rollback_rc = cfgdb_rollback();
  });
  other.join();
  EXPECT_EQ(1, commit_rc);
  EXPECT_EQ(1, rollback_rc);
  EXPECT_TRUE(hooks_calls().empty());
  EXPECT_EQ(1, cfgdb_in_transaction());
  EXPECT_EQ(0, sqlite3_get_autocommit(cfgdb_handle.db)); /* still open in SQLite */

  EXPECT_EQ(0, cfgdb_rollback());
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
  /* The lock was given back by its owner: another thread begins, and so does this one. */
  EXPECT_TRUE(another_thread_begins());
  EXPECT_EQ(0, cfgdb_begin());
  EXPECT_EQ(0, cfgdb_commit());
}

TEST_F(CfgdbRows, CloseOnAnotherThreadWaitsForTheTransaction) {
  ASSERT_EQ(0, cfgdb_begin());
  ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan_row(0, "kept").data(), nullptr));
  Signal closed;
  std::thread other([&] {
    cfgdb_close();
    closed.post();
  });
  bool got_in = closed.wait_for(kIntrusionWindow);
  EXPECT_EQ(0, cfgdb_commit());
  other.join();
  EXPECT_FALSE(got_in) << "closed under the other thread's transaction";
  EXPECT_EQ(nullptr, cfgdb_handle.db);
  ASSERT_EQ(0, cfgdb_open(1, 0));
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM PLAN WHERE name='kept'"));
}

/* Waits until the threads of a test hold or wait for the transaction lock `n` times, or `done`
** is set; false when only a hung thread would keep them from it. */
bool wait_for_lock_users(int n, const std::atomic<bool> &done = std::atomic<bool>(false)) {
  auto until = std::chrono::steady_clock::now() + kHangBound;
  while (cfgdb_test_tx_lock_users() != n && !done) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

/* A host's threads at its close: this thread has a transaction open; another thread's operation
** and a third thread's close come in either order, the operation waiting for the transaction or,
** once the close has begun, refused at once; then the transaction commits.  Whichever thread
** gets the lock first, the operation must be refused: from the close on, the configuration is
** closed for every thread, also for one that was already waiting, and even for the owner of the
** transaction, which may still end it. */
TEST_F(CfgdbRows, AThreadWaitingWhileAnotherClosesIsRefused) {
  struct Case {
    const char *name;
    std::function<int()> run;
    int refused; /* what the operation returns when it is refused */
  };
  const Case cases[] = {
      {"insert", [] { return cfgdb_insert_row(TT_PLAN, plan_row(0, "B").data(), nullptr); }, 0},
      {"begin",
       [] {
         int rc = cfgdb_begin();
         if (rc == 0) {
           cfgdb_insert_row(TT_PLAN, plan_row(0, "B").data(), nullptr);
           cfgdb_commit();
         }
         return rc;
       },
       1},
      {"parameter", [] { return cfgdb_set_log_level(5); }, 1},
      {"select",
       [] {
         void *rows = nullptr;
         int count = -1, row_size = 0;
         cfgdb_select_rows(TT_PLAN, 0, 0, &rows, &count, nullptr, &row_size);
         free(rows);
         return count;
       },
       -1},
  };
  for (bool close_first : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (close_first ? ", the close first" : ""));
      if (cfgdb_handle.db == nullptr) {
        ASSERT_EQ(0, cfgdb_open(1, 0));
      }
      sql_run("DELETE FROM PLAN");
      ASSERT_EQ(0, cfgdb_begin());
      ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan_row(0, "A").data(), nullptr));
      int b_rc = -2;
      std::string b_why;
      std::atomic<bool> b_done{false};
      auto operation = [&] {
        b_rc = c.run();
        b_why = cfgdb_last_error();
        b_done = true;
      };
      std::thread first, second;
      if (close_first) {
        first = std::thread(cfgdb_close);
        EXPECT_TRUE(wait_for_lock_users(2)) << "the close does not wait for the transaction";
        second = std::thread(operation);
        EXPECT_TRUE(wait_for_lock_users(3, b_done));
      } else {
        first = std::thread(operation);
        EXPECT_TRUE(wait_for_lock_users(2)) << "the operation does not wait for the transaction";
        second = std::thread(cfgdb_close);
        EXPECT_TRUE(wait_for_lock_users(3)) << "the close does not wait for the transaction";
      }
      EXPECT_EQ(0, cfgdb_insert_row(TT_PLAN, plan_row(0, "A after the close").data(), nullptr));
      EXPECT_STREQ("database closed", cfgdb_last_error());
      EXPECT_EQ(0, cfgdb_commit());
      first.join();
      second.join();
      EXPECT_EQ(c.refused, b_rc);
      EXPECT_EQ("database closed", b_why);
      EXPECT_EQ(0, cfgdb_in_transaction());
      EXPECT_EQ(nullptr, cfgdb_handle.db);
      EXPECT_EQ(0, cfgdb_test_tx_lock_users());

      ASSERT_EQ(0, cfgdb_open(1, 0));
      EXPECT_EQ("A", sql_text("SELECT group_concat(name) FROM PLAN"));
      EXPECT_EQ("3", sql_text("SELECT value FROM PARAM WHERE name='log_level'"));
      EXPECT_EQ(0, cfgdb_begin());
      EXPECT_EQ(0, cfgdb_commit());
    }
  }
}

/* A hook of the commit ends the transaction itself (dbhook.h lets it call the configuration
** database): another thread, waiting to begin, then opens its own before the commit goes on.  The
** commit must end nothing more, neither that thread's transaction nor the lock it now holds, and
** call no ending hook a second time; the other thread's rollback then discards its row. */
TEST_F(CfgdbRows, ACommitWhoseHookEndedTheTransactionEndsNothingMore) {
  for (const char *hook : {"before_commit", "transaction_ended"}) {
    SCOPED_TRACE(hook);
    sql_run("DELETE FROM PLAN");
    const std::thread::id owner = std::this_thread::get_id();
    Signal other_began;
    bool rolled_back = false;
    int owner_ended = 0; /* dbhook_transaction_ended on this thread */
    auto end_in_hook = [&] {
      if (rolled_back) return;
      rolled_back = true;
      EXPECT_EQ(0, cfgdb_rollback());
      other_began.wait();
    };
    hooks_set_action("transaction_ended", [&] {
      if (std::this_thread::get_id() != owner) return;
      owner_ended++;
      if (strcmp(hook, "transaction_ended") == 0) end_in_hook();
    });
    hooks_set_action("before_commit", [&] {
      if (strcmp(hook, "before_commit") == 0) end_in_hook();
    });
    ASSERT_EQ(0, cfgdb_begin());
    ASSERT_EQ(1, cfgdb_insert_row(TT_PLAN, plan_row(0, "first").data(), nullptr));
    hooks_clear();
    Signal committed;
    int begin_rc = -1, rollback_rc = -1, in_transaction = -1;
    std::thread other([&] {
      begin_rc = cfgdb_begin(); /* waits until the hook rolled back */
      if (begin_rc == 0) cfgdb_insert_row(TT_PLAN, plan_row(0, "second").data(), nullptr);
      other_began.post();
      committed.wait();
      in_transaction = cfgdb_in_transaction();
      if (begin_rc == 0) rollback_rc = cfgdb_rollback();
    });
    EXPECT_EQ(1, cfgdb_commit());
    committed.post();
    other.join();
    hooks_set_action("transaction_ended", nullptr);
    hooks_set_action("before_commit", nullptr);
    EXPECT_EQ(0, begin_rc);
    EXPECT_EQ(1, in_transaction) << "the other thread's transaction was ended";
    EXPECT_EQ(0, rollback_rc);
    EXPECT_EQ(0, cfgdb_in_transaction());
    EXPECT_EQ(1u, hooks_calls_named("before_commit").size());
    EXPECT_EQ(1, owner_ended) << "the ending hooks ran twice";
    EXPECT_EQ(2u, hooks_calls_named("transaction_ended").size()) << "one for each transaction";
    EXPECT_EQ("0", sql_text("SELECT COUNT(*) FROM PLAN"));
    /* The lock was given back by each owner. */
    EXPECT_TRUE(another_thread_begins());
  }
}

TEST_F(CfgdbRows, ResetAdminCountsOnlyItsOwnChange) {
  /* Another thread keeps writing while "Admin" is reset again and again; each reset must judge
  ** by its own statement's count.  Checked over many rounds, as the other thread's statement
  ** must end between the reset's statement and its reading of the count to show the fault. */
  constexpr int kResets = 2000;
  struct Case {
    const char *name;
    const char *prepare_sql;
    void (*other_statement)(); /* run again and again by the other thread */
    int expected;              /* what every reset returns */
  };
  const Case cases[] = {
      {"updates that change nothing, through the typed rows", nullptr,
       [] { cfgdb_update_row_quiet(TT_PLAN, plan_row(99999, "none").data()); }, 0},
      /* "Admin" under another id: the reset's UPDATE of id 1 changes nothing */
      {"inserts of the record store, under its insert lock alone",
       "UPDATE USER SET id=5 WHERE id=1",
       [] {
         static std::atomic<int> next_id{1000}; /* one statement each: no id to pick */
         rowdb_insert(&cfgdb_handle, "PLAN", plan_row(next_id++, "more").data(), nullptr);
       },
       1},
  };
  /* Without waits for the disk the other thread's statements end sooner, and more often inside
  ** a reset's. */
  sql_run("PRAGMA synchronous = OFF");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare_sql) sql_run(c.prepare_sql);
    std::atomic<bool> stop{false};
    std::thread other([&stop, &c] {
      while (!stop) c.other_statement();
    });
    int wrong = 0;
    for (int i = 0; i < kResets; i++)
      if (cfgdb_reset_admin() != c.expected) wrong++;
    stop = true;
    other.join();
    EXPECT_EQ(0, wrong) << "of " << kResets << " resets";
  }
}

TEST_F(CfgdbRows, HooksMayCallBackIntoTheDatabase) {
  /* Hooks run under the transaction lock: a hook that reads rows on the same thread must not
  ** wait for itself, on the thread that has a transaction open nor on any other. */
  sql_run("INSERT INTO PLAN (id, name) VALUES (3, 'p')");
  hooks_set_resolver([](int code, int id) {
    int n = 0;
    cfgdb_count_rows(code, &n);
    void *rows = nullptr;
    int row_size = 0;
    cfgdb_select_by_id(code, -id, &rows, &row_size);
    free(rows);
    return n > 0 ? -id : 0;
  });
  int updated = -1;
  EXPECT_TRUE(run_on_thread_unless_hung(
      [&updated] { updated = cfgdb_update_row_quiet(TT_PLAN, plan_row(-3, "q").data()); }));
  EXPECT_EQ(1, updated);
  EXPECT_EQ("q", sql_text("SELECT name FROM PLAN WHERE id=3"));
  /* and on the thread that has the transaction open */
  ASSERT_EQ(0, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_delete_row(TT_PLAN, -3));
  EXPECT_EQ(0, cfgdb_commit());
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM PLAN"));
}

/* ---- users and lifts ---- */

struct UserCase {
  int id;
  std::string username;
  std::string password;
  int flags;
  int expected;
};

TEST_F(CfgdbRows, UserRules) {
  const std::string p32(32, 'x'), p33(33, 'x');
  const UserCase cases[] = {
      {0, "a", "ab", 0, 0},
      {0, std::string(16, 'b'), "ab", 0, 0},
      {0, "c", p32, 0, 0},
      {0, "d", "a-_Z09", 0, 0},
      {0, std::string(17, 'e'), "ab", 0, 272},
      {0, std::string(17, 'e'), "!", 0, 272}, /* the username is tested first */
      {0, "", "ab", 0, 272},
      {0, "f", "a", 0, 1025},
      {0, "f", p33, 0, 1025},
      {0, "f", "a b", 0, 1025},
      {0, "f", "ab!", 0, 1025},
      {0, "f", "ab\x80", 0, 1025},
      {0, "f", "ab\xff", 0, 1025},
      {1, "admin", "ab", 1, 258},
      {1, "Admin", "ab", 2, 258},
      {1, "Admin", "ab", 3, 257}, /* passes the rule; row 1 exists, so the INSERT fails */
      {0, "a", "ab", 0, 257},     /* duplicate username */
  };
  for (const UserCase &c : cases) {
    std::vector<char> row = new_row(TT_USER);
    rowdb_put32(row.data(), ROWDB_ID_OFFSET, c.id);
    put_text(row, CFGDB_USER_USERNAME, c.username);
    put_text(row, CFGDB_USER_PASSWORD, c.password);
    rowdb_put32(row.data(), CFGDB_USER_FLAGS, c.flags);
    EXPECT_EQ(c.expected, cfgdb_add_user(row.data()))
        << "'" << c.username << "' '" << c.password << "'";
  }
  EXPECT_EQ(5, sql_int("SELECT COUNT(*) FROM USER"));
  EXPECT_EQ(-1, cfgdb_add_user(nullptr));
  EXPECT_EQ(-1, cfgdb_update_user(nullptr));
  EXPECT_EQ(-1, cfgdb_add_lift(nullptr));
  EXPECT_EQ(-1, cfgdb_update_lift(nullptr));

  /* Renaming a user to a taken username fails in the UPDATE: 258. */
  int id = (int)sql_int("SELECT id FROM USER WHERE username='c'");
  void *rows = nullptr;
  int count = 0;
  ASSERT_EQ(0, cfgdb_get_user_by_id(id, &rows, &count));
  ASSERT_EQ(1, count);
  EXPECT_EQ(1248, rowdb_get32(rows, ROWDB_ROW_SIZE_OFFSET));
  EXPECT_EQ(p32, std::string((char *)rows + CFGDB_USER_PASSWORD)); /* deciphered */
  strcpy((char *)rows + CFGDB_USER_USERNAME, "a");
  EXPECT_EQ(258, cfgdb_update_user(rows));
  strcpy((char *)rows + CFGDB_USER_USERNAME, "c2");
  hooks_clear();
  EXPECT_EQ(0, cfgdb_update_user(rows));
  EXPECT_EQ((std::vector<HookCall>{hook_changed(id, TT_USER, DBHOOK_OP_UPDATE)}), hooks_take());
  free(rows);
  count = -1;
  EXPECT_EQ(0, cfgdb_get_user_by_id(id, nullptr, &count));
  EXPECT_EQ(1, count);

  /* "Admin" rules on update, and an insert under id 1 where no row 1 exists. */
  void *admin = nullptr;
  ASSERT_EQ(0, cfgdb_get_user_by_id(1, &admin, &count));
  rowdb_put32(admin, CFGDB_USER_FLAGS, 3);
  EXPECT_EQ(0, cfgdb_update_user(admin));
  rowdb_put32(admin, CFGDB_USER_FLAGS, 2);
  EXPECT_EQ(258, cfgdb_update_user(admin));
  free(admin);
  sql_run("DELETE FROM USER WHERE id=1");
  std::vector<char> row = new_row(TT_USER);
  rowdb_put32(row.data(), ROWDB_ID_OFFSET, 1);
  put_text(row, CFGDB_USER_USERNAME, "Admin");
  put_text(row, CFGDB_USER_PASSWORD, "ab");
  rowdb_put32(row.data(), CFGDB_USER_FLAGS, 1);
  EXPECT_EQ(0, cfgdb_add_user(row.data()));
  EXPECT_EQ(1, rowdb_get32(row.data(), ROWDB_ID_OFFSET));
  EXPECT_EQ("Admin", sql_text("SELECT username FROM USER WHERE id=1"));
}

TEST_F(CfgdbRows, UsersInsertedThroughTheTypedRowsGetNewIds) {
  std::vector<char> row = new_row(TT_USER);
  /* the id is cleared: the "Admin" rules do not apply */
  rowdb_put32(row.data(), ROWDB_ID_OFFSET, 1);
  put_text(row, CFGDB_USER_USERNAME, "bob");
  put_text(row, CFGDB_USER_PASSWORD, "secret");
  int new_id = 0;
  ASSERT_EQ(1, cfgdb_insert_row(TT_USER, row.data(), &new_id));
  EXPECT_EQ(2, new_id);
  EXPECT_EQ((std::vector<HookCall>{hook_changed(2, TT_USER, DBHOOK_OP_INSERT),
                                   hook_id_map(TT_USER, DBHOOK_ID_INSERTED, 1, 2)}),
            hooks_take());
  std::string stored = sql_text("SELECT password FROM USER WHERE id=2");
  EXPECT_EQ(0u, stored.find("PWD:"));
  EXPECT_EQ(std::string::npos, stored.find("secret"));
  put_text(row, CFGDB_USER_USERNAME, "");
  EXPECT_EQ(0, cfgdb_insert_row(TT_USER, row.data(), &new_id));
  EXPECT_EQ(0, cfgdb_update_row_notify(TT_USER, row.data()));
}

TEST_F(CfgdbRows, ChangePassword) {
  std::vector<char> row = new_row(TT_USER);
  put_text(row, CFGDB_USER_USERNAME, "carol");
  put_text(row, CFGDB_USER_PASSWORD, "old-pass");
  ASSERT_EQ(0, cfgdb_add_user(row.data()));
  int id = rowdb_get32(row.data(), ROWDB_ID_OFFSET);
  hooks_clear();

  EXPECT_EQ(1, cfgdb_change_password("old-pass", "bad!", 0, 2));
  EXPECT_EQ(1026, cfgdb_change_password("old-pass", "bad!", id, 3));
  EXPECT_EQ(1, cfgdb_change_password("old-pass", "newpass", id, 3));
  EXPECT_EQ(1, cfgdb_change_password("old-pass", "newpass", 999, 2));
  EXPECT_EQ(1025, cfgdb_change_password("wrong", "newpass", id, 2));
  EXPECT_TRUE(hooks_calls().empty());
  EXPECT_EQ(0, cfgdb_change_password("old-pass", "newpass", id, 2));
  EXPECT_EQ((std::vector<HookCall>{hook_changed(id, TT_USER, DBHOOK_OP_UPDATE)}), hooks_take());
  void *rows = nullptr;
  int count = 0;
  cfgdb_get_user_by_id(id, &rows, &count);
  ASSERT_NE(nullptr, rows);
  EXPECT_STREQ("newpass", (char *)rows + CFGDB_USER_PASSWORD);
  /* nothing of the longer old password is left in the field */
  EXPECT_EQ(0, memcmp((char *)rows + CFGDB_USER_PASSWORD + 8,
                      std::string(CFGDB_USER_PASSWORD_SIZE - 8, '\0').data(),
                      CFGDB_USER_PASSWORD_SIZE - 8));
  free(rows);
}

TEST_F(CfgdbRows, FindLiftBySerialNumber) {
  EXPECT_EQ(nullptr, cfgdb_find_lift_by_sn_num(nullptr));
  sql_run("INSERT INTO LIFT (id, sn_num) VALUES (3, 'SN-1'), (4, 'SN-2'), (5, 'SN-2')");
  void *lift = cfgdb_find_lift_by_sn_num("SN-1");
  ASSERT_NE(nullptr, lift);
  EXPECT_EQ(868, rowdb_get32(lift, ROWDB_ROW_SIZE_OFFSET));
  EXPECT_EQ(3, rowdb_get32(lift, ROWDB_ID_OFFSET));
  free(lift);
  EXPECT_EQ(nullptr, cfgdb_find_lift_by_sn_num("SN-2"));
  EXPECT_EQ(nullptr, cfgdb_find_lift_by_sn_num("SN-9"));
  EXPECT_EQ(nullptr, cfgdb_find_lift_by_sn_num("x' OR '1'='1"));

  std::vector<char> row = new_row(TT_LIFT);
  rowdb_put32(row.data(), ROWDB_ID_OFFSET, 3);
  hooks_clear();
  EXPECT_EQ(0, cfgdb_update_lift(row.data()));
  EXPECT_EQ((std::vector<HookCall>{hook_changed(3, TT_LIFT, DBHOOK_OP_UPDATE)}), hooks_take());
}

TEST_F(CfgdbRows, ResetAdminUpdatesTheExistingRow) {
  sql_run("UPDATE USER SET user_flags=6, role=3, firstname='Ann' WHERE id=1");
  EXPECT_EQ(0, cfgdb_reset_admin());
  EXPECT_EQ((std::vector<HookCall>{hook_changed(1, TT_USER, DBHOOK_OP_UPDATE)}), hooks_take());
  EXPECT_EQ(1, sql_int("SELECT user_flags FROM USER WHERE id=1"));
  EXPECT_EQ(1, sql_int("SELECT role FROM USER WHERE id=1"));
  EXPECT_EQ("Ann", sql_text("SELECT firstname FROM USER WHERE id=1"));
  void *rows = nullptr;
  int count = 0;
  cfgdb_get_user_by_id(1, &rows, &count);
  ASSERT_NE(nullptr, rows);
  EXPECT_STREQ("4q", (char *)rows + CFGDB_USER_PASSWORD);
  free(rows);
}

TEST_F(CfgdbRows, ResetAdminCreatesAMissingAdmin) {
  sql_run("DELETE FROM USER");
  EXPECT_EQ(0, cfgdb_reset_admin());
  EXPECT_EQ((std::vector<HookCall>{hook_changed(1, TT_USER, DBHOOK_OP_INSERT)}), hooks_take());
  EXPECT_EQ("Admin", sql_text("SELECT username FROM USER WHERE id=1"));
  EXPECT_EQ(1, sql_int("SELECT user_flags FROM USER WHERE id=1"));
  EXPECT_EQ(1, sql_int("SELECT role FROM USER WHERE id=1"));
  EXPECT_EQ("", sql_text("SELECT firstname FROM USER WHERE id=1"));
  EXPECT_GT(sql_int("SELECT timestamp FROM USER WHERE id=1"), 0);
}

TEST_F(CfgdbRows, ResetAdminReportsAWriteThatChangedNothing) {
  /* "Admin" under id 5 and no row 1: the UPDATE of id 1 matches nothing. */
  sql_run("UPDATE USER SET id=5 WHERE id=1");
  EXPECT_EQ(1, cfgdb_reset_admin());
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM USER WHERE id=1"));
  /* A row 1 of another name: the UPDATE collides with the unique "Admin". */
  sql_run("INSERT INTO USER (id, username) VALUES (1, 'root')");
  EXPECT_EQ(1, cfgdb_reset_admin());
  EXPECT_EQ("root", sql_text("SELECT username FROM USER WHERE id=1"));
}

TEST_F(CfgdbRows, ResetAdminRefusesAnUnusableDefaultPassword) {
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "no way", 1);
  std::string before = sql_text("SELECT password FROM USER WHERE id=1");
  EXPECT_EQ(1, cfgdb_reset_admin());
  EXPECT_EQ(before, sql_text("SELECT password FROM USER WHERE id=1"));
  EXPECT_TRUE(hooks_calls().empty());
}

int append_column(void *arg, int ncols, char **values, char **names) {
  for (int i = 0; i < ncols; i++)
    if (strcmp(names[i], "timestamp") != 0)
      *static_cast<std::string *>(arg) +=
          std::string(names[i]) + "=" + (values[i] ? values[i] : "<null>") + ";";
  return 0;
}

/* Every stored column of user 1 but its time. */
std::string admin_as_stored() {
  std::string out;
  EXPECT_EQ(0, rowdb_exec(&cfgdb_handle, "SELECT * FROM USER WHERE id=1", append_column, &out));
  return out;
}

TEST_F(CfgdbRows, OpenAndResetCreateTheSameAdmin) {
  /* The open creates "Admin" and the roles give it DB_ADMIN; a reset that finds no "Admin"
  ** creates it with that role at once.  Both store the same row. */
  std::string opened = admin_as_stored();
  EXPECT_NE("", opened);
  sql_run("DELETE FROM USER");
  ASSERT_EQ(0, cfgdb_reset_admin());
  EXPECT_EQ(opened, admin_as_stored());
}

/* ---- built-in roles ---- */

int ones_of_role(const char *name) {
  static const char *const kNonPermission[] = {"id", "name", "timestamp"};
  void *rows = nullptr;
  int count = 0, row_size = 0;
  std::string where = std::string("name='") + name + "'";
  cfgdb_select_rows_where(TT_ROLE, where.c_str(), 0, 0, &rows, &count, nullptr, &row_size);
  if (count != 1) {
    free(rows);
    return -1;
  }
  const rowdb_table *role = nullptr;
  for (int t = 0; cfgdb_description.tables[t]; t++)
    if (strcmp(cfgdb_description.tables[t]->name, "ROLE") == 0) role = cfgdb_description.tables[t];
  int ones = 0;
  for (int c = 0; role->columns[c].name[0]; c++) {
    bool skip = false;
    for (const char *n : kNonPermission) skip = skip || strcmp(n, role->columns[c].name) == 0;
    if (!skip) ones += rowdb_get32(rows, role->columns[c].offset);
  }
  free(rows);
  return ones;
}

TEST_F(CfgdbRows, RolesOfANewDatabase) {
  EXPECT_EQ(1, sql_int("SELECT id FROM ROLE WHERE name='DB_ADMIN'"));
  EXPECT_EQ(2, sql_int("SELECT id FROM ROLE WHERE name='DB_TECHNICIAN'"));
  EXPECT_EQ(3, sql_int("SELECT id FROM ROLE WHERE name='DB_DISPATCHER'"));
  EXPECT_EQ(4, sql_int("SELECT id FROM ROLE WHERE name='DB_SUPERUSER'"));
  EXPECT_EQ(1, sql_int("SELECT role FROM USER WHERE username='Admin'"));
  EXPECT_EQ(30, ones_of_role("DB_ADMIN"));
  EXPECT_EQ(15, ones_of_role("DB_TECHNICIAN"));
  EXPECT_EQ(10, ones_of_role("DB_DISPATCHER"));
  EXPECT_EQ(26, ones_of_role("DB_SUPERUSER"));
  EXPECT_EQ(0, sql_int("SELECT storages + checking_calls_settings + email_server + license "
                       "FROM ROLE WHERE name='DB_SUPERUSER'"));
}

TEST_F(CfgdbRows, PerOpeningColumnsAreRestoredOthersKept) {
  sql_run(
      "UPDATE ROLE SET license=0, email_server=0, is_dispatcher=0, user_management=0 "
      "WHERE name='DB_ADMIN'");
  sql_run("UPDATE ROLE SET email_server=1, storages=1 WHERE name='DB_SUPERUSER'");
  sql_run("UPDATE ROLE SET plans=1 WHERE name='DB_DISPATCHER'");
  sql_run("UPDATE ROLE SET name='Technicians' WHERE name='DB_TECHNICIAN'");
  sql_run("UPDATE USER SET role=0 WHERE id=1");
  reopen();
  EXPECT_EQ(3, sql_int("SELECT license + email_server + is_dispatcher FROM ROLE WHERE id=1"));
  EXPECT_EQ(0, sql_int("SELECT user_management FROM ROLE WHERE id=1"));
  EXPECT_EQ(0, sql_int("SELECT email_server FROM ROLE WHERE name='DB_SUPERUSER'"));
  EXPECT_EQ(1, sql_int("SELECT storages FROM ROLE WHERE name='DB_SUPERUSER'"));
  EXPECT_EQ(1, sql_int("SELECT plans FROM ROLE WHERE name='DB_DISPATCHER'"));
  EXPECT_EQ(5, sql_int("SELECT id FROM ROLE WHERE name='DB_TECHNICIAN'"));
  EXPECT_EQ(15, ones_of_role("DB_TECHNICIAN"));
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM ROLE WHERE name='Technicians'"));
  EXPECT_EQ(1, sql_int("SELECT role FROM USER WHERE id=1"));
}

TEST_F(CfgdbRows, EveryOpeningRewritesTheRolesAndAdmin) {
  reopen();
  std::vector<HookCall> roles = changed_calls_of(TT_ROLE);
  EXPECT_EQ(
      (std::vector<HookCall>{
          hook_changed(1, TT_ROLE, DBHOOK_OP_UPDATE), hook_changed(2, TT_ROLE, DBHOOK_OP_UPDATE),
          hook_changed(3, TT_ROLE, DBHOOK_OP_UPDATE), hook_changed(4, TT_ROLE, DBHOOK_OP_UPDATE)}),
      roles);
  EXPECT_EQ((std::vector<HookCall>{hook_changed(1, TT_USER, DBHOOK_OP_UPDATE)}),
            changed_calls_of(TT_USER));
  ASSERT_EQ(0, cfgdb_begin());
  EXPECT_EQ(1, cfgdb_ensure_roles());
  EXPECT_EQ(0, cfgdb_commit());
}

/* ---- referential clean-up ---- */

TEST(CfgdbCleanupTable, FourteenEntriesInOrder) {
  const int order[CFGDB_CLEANUP_ENTRIES] = {TT_LIFT,
                                            TT_USER,
                                            TT_LIFT_GROUP_PLAN,
                                            TT_SCHEDULER,
                                            TT_SHAFT,
                                            TT_USER_LIFT,
                                            TT_OUTGOING_CALL,
                                            TT_CHECKING_CALL,
                                            TT_CHECKING_CALL_LAST,
                                            TT_ALARM_CALL,
                                            TT_ALARM_CALL_LAST,
                                            TT_LIFT_GROUP,
                                            TT_LIFT_GROUP_USER,
                                            TT_ERROR_CALL};
  for (int i = 0; i < CFGDB_CLEANUP_ENTRIES; i++) {
    EXPECT_EQ(order[i], cfgdb_cleanup_table[i].table_type) << i;
    EXPECT_NE(nullptr, cfgdb_cleanup_table[i].handler) << i;
    EXPECT_EQ(order[i], cfgdb_cleanup_rules[i]->table_type) << i;
  }
  EXPECT_EQ(cfgdb_fix_lift, cfgdb_cleanup_table[0].handler);
  EXPECT_EQ(cfgdb_fix_error_call, cfgdb_cleanup_table[13].handler);
  EXPECT_EQ(704, cfgdb_column_offset(TT_LIFT, "lift_group"));
  EXPECT_EQ(-1, cfgdb_column_offset(TT_LIFT, "no_such_column"));
}

/* ---- every rule of the clean-up against a reference that names no row ---- */

/* What the clean-up is to do with a reference that names no row, written down here on its own,
** so that a rule of the code that looks in the wrong table or does the wrong thing fails. */
enum class Effect {
  kClear,         /* the column is set to 0; a 0 is no reference and is left alone */
  kDelete,        /* the row is deleted; a 0 counts as naming no row */
  kClearEvenZero, /* the column is set to 0 and the row written again, a 0 as well (shafts) */
};

struct ExpectedRef {
  const char *column;
  int target; /* the table whose row the column names */
  Effect effect;
};

struct ExpectedRules {
  int table;                     /* the examined table */
  std::vector<ExpectedRef> refs; /* in the order they are looked up */
};

/* Every reference the clean-up examines, per examined table in the order of the clean-up. */
const std::vector<ExpectedRules> &expected_rules() {
  static const std::vector<ExpectedRules> kRules = {
      {TT_LIFT,
       {{"lift_group", TT_LIFT_GROUP, Effect::kClear},
        {"plan", TT_PLAN, Effect::kClear},
        {"tel_num", TT_LIFT_TEL_NUM, Effect::kDelete}}},
      {TT_USER, {{"role", TT_ROLE, Effect::kClear}}},
      {TT_LIFT_GROUP_PLAN,
       {{"lift_group_id", TT_LIFT_GROUP, Effect::kDelete}, {"plan_id", TT_PLAN, Effect::kDelete}}},
      {TT_SCHEDULER, {{"task", TT_TASK, Effect::kDelete}}},
      {TT_SHAFT,
       {{"plan", TT_PLAN, Effect::kClearEvenZero}, {"lift", TT_LIFT, Effect::kClearEvenZero}}},
      {TT_USER_LIFT,
       {{"lift_id", TT_LIFT, Effect::kDelete}, {"user_id", TT_USER, Effect::kDelete}}},
      {TT_OUTGOING_CALL,
       {{"user", TT_USER, Effect::kClear},
        {"called_user", TT_USER, Effect::kClear},
        {"called_lift", TT_LIFT, Effect::kClear}}},
      {TT_CHECKING_CALL,
       {{"lift_tel_num", TT_LIFT_TEL_NUM, Effect::kClear}, {"lift", TT_LIFT, Effect::kClear}}},
      {TT_CHECKING_CALL_LAST,
       {{"lift_tel_num", TT_LIFT_TEL_NUM, Effect::kClear}, {"lift", TT_LIFT, Effect::kClear}}},
      {TT_ALARM_CALL,
       {{"calling_user", TT_USER, Effect::kClear},
        {"lift_tel_num", TT_LIFT_TEL_NUM, Effect::kClear},
        {"lift", TT_LIFT, Effect::kClear}}},
      {TT_ALARM_CALL_LAST,
       {{"calling_user", TT_USER, Effect::kClear},
        {"lift_tel_num", TT_LIFT_TEL_NUM, Effect::kClear},
        {"lift", TT_LIFT, Effect::kClear}}},
      {TT_LIFT_GROUP,
       {{"lift_plan", TT_PLAN, Effect::kClear}, {"lift_group", TT_LIFT_GROUP, Effect::kClear}}},
      {TT_LIFT_GROUP_USER,
       {{"user_id", TT_USER, Effect::kDelete}, {"lift_group_id", TT_LIFT_GROUP, Effect::kDelete}}},
      {TT_ERROR_CALL,
       {{"lift_tel_num", TT_LIFT_TEL_NUM, Effect::kClear}, {"lift", TT_LIFT, Effect::kClear}}},
  };
  return kRules;
}

const ExpectedRules *expected_rules_of(int code) {
  for (const ExpectedRules &r : expected_rules())
    if (r.table == code) return &r;
  return nullptr;
}

/* The row of each referenced table that the rule fixtures name where a reference must hold.  The
** ids differ between tables, so that a rule that looked in the wrong table would not find it. */
const struct {
  int code;
  int id;
} kNamedRows[] = {{TT_LIFT_GROUP, 11}, {TT_PLAN, 12}, {TT_LIFT_TEL_NUM, 13}, {TT_TASK, 14},
                  {TT_LIFT, 15},       {TT_USER, 16}, {TT_ROLE, 3}};

int named_row(int code) {
  for (const auto &n : kNamedRows)
    if (n.code == code) return n.id;
  ADD_FAILURE() << "no row to name in table " << code;
  return 0;
}

const CfgdbCleanupRules *rules_of(int code) {
  for (const CfgdbCleanupRules *r : cfgdb_cleanup_rules)
    if (r->table_type == code) return r;
  return nullptr;
}

/* The timestamp the rule fixtures start with: a row the clean-up writes gets a new one. */
const int kOldTimestamp = 1000;

/* Inserts row `id` of `code` whose every reference in expected_rules() names the fixture's row
** of its table, but `column` (when not NULL), which holds `value`.  Users go through the user
** rules, so that the clean-up can write them back. */
void insert_referring_row(int code, int id, const char *column, int32_t value) {
  const ExpectedRules *rules = expected_rules_of(code);
  std::vector<std::pair<std::string, int32_t>> refs;
  for (size_t i = 0; rules && i < rules->refs.size(); i++) {
    const ExpectedRef &ref = rules->refs[i];
    bool chosen = column && strcmp(column, ref.column) == 0;
    refs.emplace_back(ref.column, chosen ? value : named_row(ref.target));
  }
  std::string tag = "'n" + std::to_string(id) + "'";
  if (code == TT_USER) {
    std::vector<char> row = new_row(TT_USER);
    rowdb_put32(row.data(), ROWDB_ID_OFFSET, id);
    put_text(row, CFGDB_USER_USERNAME, "u" + std::to_string(id));
    put_text(row, CFGDB_USER_PASSWORD, "ab");
    for (const auto &r : refs) rowdb_put32(row.data(), col(code, r.first.c_str()), r.second);
    ASSERT_EQ(0, cfgdb_add_user(row.data()));
    sql_run("UPDATE USER SET timestamp=" + std::to_string(kOldTimestamp) +
            " WHERE id=" + std::to_string(id));
    return;
  }
  std::string cols = "id,timestamp",
              vals = std::to_string(id) + "," + std::to_string(kOldTimestamp);
  for (const auto &r : refs) {
    cols += ",\"" + r.first + "\"";
    vals += "," + std::to_string(r.second);
  }
  if (code == TT_LIFT_GROUP) cols += ",name", vals += "," + tag;
  if (code == TT_LIFT_TEL_NUM) cols += ",tel_num", vals += "," + tag;
  sql_run(std::string("INSERT INTO ") + cfgdb_config_table_name(code) + " (" + cols + ") VALUES (" +
          vals + ")");
}

/* The (examined table, column) pairs of the references, in the order they are looked up. */
std::vector<std::string> pairs_of_code() {
  std::vector<std::string> out;
  for (const CfgdbCleanupRules *r : cfgdb_cleanup_rules)
    for (int i = 0; i < r->n; i++)
      out.push_back(std::string(cfgdb_config_table_name(r->table_type)) + "." + r->refs[i].column);
  return out;
}
std::vector<std::string> pairs_expected() {
  std::vector<std::string> out;
  for (const ExpectedRules &r : expected_rules())
    for (const ExpectedRef &ref : r.refs)
      out.push_back(std::string(cfgdb_config_table_name(r.table)) + "." + ref.column);
  return out;
}

/* Each reference of each examined table meets a row where it names no row (999), and one where
** it holds 0; the other references of those rows name rows that exist, in the tables written
** above, as do all references of one more row per table, which must stay untouched.  What
** becomes of each row is taken from expected_rules(), not from the code's rules, and those list
** exactly the references the code examines. */
TEST_F(CfgdbRows, EveryRuleRepairsAReferenceToAMissingRow) {
  EXPECT_EQ(pairs_expected(), pairs_of_code());
  for (const auto &n : kNamedRows)
    if (n.code != TT_ROLE) insert_referring_row(n.code, n.id, nullptr, 0);
  struct Case {
    const ExpectedRules *rules;
    const ExpectedRef *ref; /* NULL: every reference names a row that exists */
    int32_t value;
    int id;
  };
  std::vector<Case> cases;
  int next_id = 100;
  for (const ExpectedRules &rules : expected_rules()) {
    cases.push_back({&rules, nullptr, 0, next_id++});
    for (const ExpectedRef &ref : rules.refs)
      for (int32_t value : {999, 0}) cases.push_back({&rules, &ref, value, next_id++});
  }
  for (const Case &c : cases)
    insert_referring_row(c.rules->table, c.id, c.ref ? c.ref->column : nullptr, c.value);
  hooks_clear();
  cfgdb_fix_all_references();

  int cleared = 0, deleted = 0;
  for (const Case &c : cases) {
    const char *table = cfgdb_config_table_name(c.rules->table);
    SCOPED_TRACE(std::string(table) + "." + (c.ref ? c.ref->column : "*") + " = " +
                 std::to_string(c.value));
    std::string row = std::string(" FROM ") + table + " WHERE id=" + std::to_string(c.id);
    Effect effect = c.ref ? c.ref->effect : Effect::kClear;
    bool missing = c.ref && (c.value != 0 || effect != Effect::kClear);
    if (missing && effect == Effect::kDelete) {
      EXPECT_EQ(0, sql_int("SELECT COUNT(*)" + row));
      if (c.value != 0) deleted++;
      continue;
    }
    ASSERT_EQ(1, sql_int("SELECT COUNT(*)" + row));
    if (c.ref) {
      EXPECT_EQ(missing ? 0 : c.value,
                sql_int(std::string("SELECT \"") + c.ref->column + "\"" + row));
    }
    if (missing) {
      EXPECT_NE(kOldTimestamp, sql_int("SELECT timestamp" + row)) << "not written";
    } else {
      EXPECT_EQ(kOldTimestamp, sql_int("SELECT timestamp" + row)) << "written";
    }
    if (missing && c.value != 0) cleared++;
    for (const ExpectedRef &other : c.rules->refs) {
      if (&other == c.ref) continue;
      EXPECT_EQ(named_row(other.target),
                sql_int(std::string("SELECT \"") + other.column + "\"" + row))
          << other.column;
    }
  }
  /* The 30 references of the 14 entries: 22 are cleared when they name no row, 8 delete. */
  EXPECT_EQ(22, cleared);
  EXPECT_EQ(8, deleted);
  /* The rows every fixture names stay as they were. */
  for (const auto &n : kNamedRows)
    EXPECT_EQ(1, sql_int(std::string("SELECT COUNT(*) FROM ") + cfgdb_config_table_name(n.code) +
                         " WHERE id=" + std::to_string(n.id)))
        << n.code;
}

TEST_F(CfgdbRows, RowExists) {
  EXPECT_EQ(1, cfgdb_row_exists(TT_ROLE, 2));
  EXPECT_EQ(0, cfgdb_row_exists(TT_ROLE, 99));
  EXPECT_EQ(0, cfgdb_row_exists(TT_ROLE, 0));
  EXPECT_EQ(0, cfgdb_row_exists(TT_CONNECTION, 1));
  sql_run("DROP TABLE PLAN");
  EXPECT_EQ(-1, cfgdb_row_exists(TT_PLAN, 1));
}

TEST_F(CfgdbRows, LiftsWithoutATelephoneNumberAreDeleted) {
  sql_run("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100')");
  sql_run("INSERT INTO LIFT_GROUP (id, name) VALUES (1, 'G')");
  sql_run(
      "INSERT INTO LIFT (id, lift_group, plan, tel_num, timestamp) VALUES "
      "(1, 0, 0, 0, 0),"    /* tel_num 0: deleted */
      "(2, 9, 9, 7, 0),"    /* missing group and plan cleared, then deleted for tel_num */
      "(3, 0, 0, 1, 123),"  /* untouched, not written */
      "(4, 9, 0, 1, 123),"  /* missing group cleared, written without hook */
      "(5, 1, 0, 1, 123)"); /* existing group kept */
  reopen();
  EXPECT_EQ("3,4,5", sql_text("SELECT group_concat(id) FROM (SELECT id FROM LIFT ORDER BY id)"));
  EXPECT_EQ(123, sql_int("SELECT timestamp FROM LIFT WHERE id=3"));
  EXPECT_EQ(0, sql_int("SELECT lift_group FROM LIFT WHERE id=4"));
  EXPECT_NE(123, sql_int("SELECT timestamp FROM LIFT WHERE id=4"));
  EXPECT_EQ(1, sql_int("SELECT lift_group FROM LIFT WHERE id=5"));
  /* LIFT rows reach dbhook_changed through cfgdb_update_lift; the deletes through the delete. */
  EXPECT_EQ((std::vector<HookCall>{hook_changed(1, TT_LIFT, DBHOOK_OP_DELETE),
                                   hook_changed(2, TT_LIFT, DBHOOK_OP_DELETE),
                                   hook_changed(4, TT_LIFT, DBHOOK_OP_UPDATE)}),
            changed_calls_of(TT_LIFT));
}

TEST_F(CfgdbRows, ADeletedLiftIsRepairedInTheSameOpening) {
  sql_run("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100')");
  sql_run("INSERT INTO PLAN (id, name) VALUES (1, 'P')");
  sql_run("INSERT INTO USER (id, username, password) VALUES (2, 'u2', 'ab')");
  sql_run("INSERT INTO LIFT (id, tel_num) VALUES (1, 1), (2, 55)"); /* lift 2 will go */
  sql_run("INSERT INTO USER_LIFT (id, user_id, lift_id) VALUES (1, 2, 1), (2, 2, 2)");
  sql_run("INSERT INTO SHAFT (id, plan, lift) VALUES (1, 1, 2), (2, 1, 1)");
  sql_run("INSERT INTO CHECKING_CALL (id, lift, lift_tel_num) VALUES (1, 2, 1)");
  sql_run("INSERT INTO CHECKING_CALL_LAST (id, lift, lift_tel_num) VALUES (1, 2, 1)");
  sql_run("INSERT INTO ALARM_CALL (id, lift, lift_tel_num, calling_user) VALUES (1, 2, 1, 2)");
  sql_run("INSERT INTO ALARM_CALL_LAST (id, lift, lift_tel_num) VALUES (1, 2, 1)");
  sql_run("INSERT INTO ERROR_CALL (id, lift, lift_tel_num) VALUES (1, 2, 1)");
  sql_run("INSERT INTO OUTGOING_CALL (id, user, called_lift) VALUES (1, 2, 2)");
  reopen();
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM LIFT WHERE id=2"));
  EXPECT_EQ("1", sql_text("SELECT group_concat(id) FROM USER_LIFT"));
  EXPECT_EQ(0, sql_int("SELECT lift FROM SHAFT WHERE id=1"));
  EXPECT_EQ(1, sql_int("SELECT plan FROM SHAFT WHERE id=1"));
  EXPECT_EQ(1, sql_int("SELECT lift FROM SHAFT WHERE id=2"));
  for (const char *t :
       {"CHECKING_CALL", "CHECKING_CALL_LAST", "ALARM_CALL", "ALARM_CALL_LAST", "ERROR_CALL"}) {
    EXPECT_EQ(0, sql_int(std::string("SELECT lift FROM ") + t)) << t;
    EXPECT_EQ(1, sql_int(std::string("SELECT lift_tel_num FROM ") + t)) << t;
  }
  EXPECT_EQ(2, sql_int("SELECT calling_user FROM ALARM_CALL"));
  EXPECT_EQ(0, sql_int("SELECT called_lift FROM OUTGOING_CALL"));
  EXPECT_EQ(2, sql_int("SELECT user FROM OUTGOING_CALL"));
}

TEST_F(CfgdbRows, OutgoingCallClearedInOneQuietUpdate) {
  sql_run(
      "INSERT INTO OUTGOING_CALL (id, user, called_user, called_lift, timestamp) "
      "VALUES (1, 40, 1, 41, 5)");
  reopen();
  EXPECT_EQ("0|1|0", sql_text("SELECT user || '|' || called_user || '|' || called_lift "
                              "FROM OUTGOING_CALL"));
  EXPECT_NE(5, sql_int("SELECT timestamp FROM OUTGOING_CALL"));
  EXPECT_TRUE(changed_calls_of(TT_OUTGOING_CALL).empty());
}

TEST_F(CfgdbRows, RowsDeletedByTheirOwnRules) {
  sql_run(
      "INSERT INTO LIFT_GROUP (id, name, lift_group, lift_plan, timestamp) "
      "VALUES (1, 'G', 1, 0, 7)"); /* names itself: unchanged */
  sql_run("INSERT INTO PLAN (id) VALUES (1)");
  sql_run("INSERT INTO TASK (id) VALUES (1)");
  sql_run("INSERT INTO USER (id, username, password) VALUES (2, 'u2', 'ab')");
  sql_run(
      "INSERT INTO LIFT_GROUP_USER (id, user_id, lift_group_id) VALUES "
      "(1, 0, 1), (2, 2, 8), (3, 2, 1), (4, 9, 1)");
  sql_run(
      "INSERT INTO LIFT_GROUP_PLAN (id, lift_group_id, plan_id) VALUES "
      "(1, 0, 1), (2, 1, 0), (3, 8, 1), (4, 1, 8), (5, 1, 1)");
  sql_run("INSERT INTO SCHEDULER (id, task) VALUES (1, 0), (2, 5), (3, 1)");
  sql_run("INSERT INTO USER_LIFT (id, user_id, lift_id) VALUES (1, 0, 1), (2, 2, 0)");
  sql_run("INSERT INTO REPORT (id, lift_group, def) VALUES (1, 77, 88)");
  reopen();
  EXPECT_EQ("3", sql_text("SELECT group_concat(id) FROM LIFT_GROUP_USER"));
  EXPECT_EQ("5", sql_text("SELECT group_concat(id) FROM LIFT_GROUP_PLAN"));
  EXPECT_EQ("3", sql_text("SELECT group_concat(id) FROM SCHEDULER"));
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM USER_LIFT"));
  EXPECT_EQ("1|7", sql_text("SELECT lift_group || '|' || timestamp FROM LIFT_GROUP"));
  EXPECT_EQ(77, sql_int("SELECT lift_group FROM REPORT"));
}

TEST_F(CfgdbRows, ShaftWithoutPlanIsWrittenAtEveryOpening) {
  sql_run("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100')");
  sql_run("INSERT INTO LIFT (id, tel_num) VALUES (1, 1)");
  sql_run("INSERT INTO SHAFT (id, plan, lift, timestamp) VALUES (1, 0, 1, 3)");
  for (int opening = 0; opening < 2; opening++) {
    reopen();
    EXPECT_EQ((std::vector<HookCall>{hook_changed(1, TT_SHAFT, DBHOOK_OP_UPDATE)}),
              changed_calls_of(TT_SHAFT));
    EXPECT_EQ(0, sql_int("SELECT plan FROM SHAFT"));
    EXPECT_EQ(1, sql_int("SELECT lift FROM SHAFT"));
    EXPECT_NE(3, sql_int("SELECT timestamp FROM SHAFT"));
  }
}

TEST_F(CfgdbRows, AFailedLookupDeletesAndClearsNothing) {
  sql_run("INSERT INTO LIFT (id, tel_num, plan, lift_group) VALUES (1, 5, 6, 99)");
  sql_run("INSERT INTO USER_LIFT (id, user_id, lift_id) VALUES (1, 1, 1)");
  sql_run("DROP TABLE LIFT_TEL_NUM");
  sql_run("DROP TABLE PLAN");
  cfgdb_fix_all_references();
  EXPECT_EQ(6, sql_int("SELECT plan FROM LIFT WHERE id=1"));
  /* The lookups that work still repair: the missing group is cleared. */
  EXPECT_EQ(0, sql_int("SELECT lift_group FROM LIFT WHERE id=1"));
  EXPECT_EQ(1, sql_int("SELECT COUNT(*) FROM USER_LIFT"));
}

TEST_F(CfgdbRows, LargeTablesAreWalkedWhole) {
  sql_run("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100')");
  sql_run("INSERT INTO LIFT (id, tel_num) VALUES (1, 1)");
  sql_run("BEGIN");
  for (int i = 1; i <= 2600; i++)
    sql_run("INSERT INTO USER_LIFT (id, user_id, lift_id) VALUES (" + std::to_string(i) + ", 1, " +
            (i % 2 ? "1" : "2") + ")");
  sql_run("COMMIT");
  reopen();
  EXPECT_EQ(1300, sql_int("SELECT COUNT(*) FROM USER_LIFT"));
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM USER_LIFT WHERE lift_id=2"));
}

/* ---- the clean-up's candidate queries against the whole-table walk ---- */

/* The walk exactly as the clean-up is defined: each of the 14 tables read whole, then every row
** handed to its handler in table order.  The lookups run uncached, one query each. */
void reference_walk() {
  for (const cfgdb_cleanup_entry &e : cfgdb_cleanup_table) {
    void *rows = nullptr;
    int count = 0, row_size = 0;
    cfgdb_select_rows_where(e.table_type, nullptr, 0, 0, &rows, &count, nullptr, &row_size);
    if (count > 0 && rows)
      for (int i = 0; i < count; i++) e.handler((char *)rows + (size_t)i * (size_t)row_size);
    free(rows);
  }
}

/* Every row change SQLite makes on the connection, in order ("UPDATE ALARM_CALL 7"). */
void record_write(void *arg, int op, const char *, const char *table, sqlite3_int64 rowid) {
  const char *name = op == SQLITE_DELETE ? "DELETE" : op == SQLITE_INSERT ? "INSERT" : "UPDATE";
  static_cast<std::vector<std::string> *>(arg)->push_back(std::string(name) + " " + table + " " +
                                                          std::to_string(rowid));
}

int append_row(void *arg, int ncols, char **values, char **names) {
  std::string line;
  for (int i = 0; i < ncols; i++) {
    std::string v = values[i] ? values[i] : "<null>";
    /* Every fixture row starts with timestamp 1000: a row written since shows only that it was. */
    if (strcmp(names[i], "timestamp") == 0 && v != "1000") v = "<rewritten>";
    line += std::string(names[i]) + "=" + v + ";";
  }
  static_cast<std::string *>(arg)->append(line + "\n");
  return 0;
}

/* Every row of every configuration table, in id order. */
std::string dump_tables() {
  std::string out;
  for (int i = 0; cfgdb_description.tables[i]; i++) {
    const char *name = cfgdb_description.tables[i]->name;
    out += std::string("[") + name + "]\n";
    std::string sql = std::string("SELECT * FROM ") + name + " ORDER BY id";
    EXPECT_EQ(0, rowdb_exec(&cfgdb_handle, sql.c_str(), append_row, &out));
  }
  return out;
}

/* "" for equal texts, else the first line where they differ, from each. */
std::string first_difference(const std::string &a, const std::string &b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
  if (at == a.size() && at == b.size()) return "";
  size_t start = at == 0 ? 0 : a.rfind('\n', at - 1) + 1;
  auto line = [start](const std::string &t) {
    return t.substr(start, t.find('\n', start) - start);
  };
  return "walk:  " + line(a) + "\nfast:  " + line(b);
}

struct CleanupOutcome {
  std::vector<std::string> writes;
  std::vector<HookCall> hooks;
  std::string tables;
};

CleanupOutcome run_cleanup(void (*cleanup)()) {
  CleanupOutcome out;
  hooks_clear();
  sqlite3_update_hook(cfgdb_handle.db, record_write, &out.writes);
  cleanup();
  sqlite3_update_hook(cfgdb_handle.db, nullptr, nullptr);
  out.hooks = hooks_take();
  out.tables = dump_tables();
  return out;
}

/* Deterministic fixtures (xorshift). */
struct FixtureRng {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

/* Ids the fixture gives the referenced tables before the rows that refer to them. */
struct RefIds {
  int code;
  int first, last;
};
const RefIds kRefIds[] = {{TT_LIFT_GROUP, 1, 6}, {TT_PLAN, 1, 4}, {TT_TASK, 1, 3},
                          {TT_ROLE, 1, 4},       {TT_USER, 1, 7}, {TT_LIFT_TEL_NUM, 1, 8},
                          {TT_LIFT, 1, 10}};

/* One value for a reference to `code`: mostly an id of the table, else one of the kinds of value
** a hand-edited or imported file may hold. */
std::string ref_value(FixtureRng &rng, int code) {
  static const char *const kOdd[] = {"0",    "NULL",       "999",         "'abc'",
                                     "'3x'", "5000000000", "-5000000000", "2.5",
                                     "-1",   "2147483647", "' 2'",        "X'02'"};
  if (rng.below(10) < 6) {
    for (const RefIds &r : kRefIds)
      if (r.code == code) return std::to_string(r.first + (int)rng.below(r.last - r.first + 1));
  }
  return kOdd[rng.below(sizeof kOdd / sizeof kOdd[0])];
}

const char *table_of(int code) { return cfgdb_config_table_name(code); }

/* One row of `code` with id `id`, random references, and the columns a table needs to take it. */
void insert_fixture_row(FixtureRng &rng, int code, long long id, bool valid_refs) {
  std::string cols = "id", vals = std::to_string(id);
  const CfgdbCleanupRules *rules = rules_of(code);
  for (int i = 0; rules && i < rules->n; i++) {
    const CfgdbRefRule &c = rules->refs[i];
    cols += std::string(",\"") + c.column + "\"";
    std::string v = ref_value(rng, c.table_type);
    if (valid_refs) v = std::to_string(1 + (int)rng.below(3)); /* ids 1..3 exist everywhere */
    vals += "," + v;
  }
  if (cfgdb_column_offset(code, "timestamp") >= 0) {
    cols += ",timestamp";
    vals += ",1000";
  }
  if (code == TT_USER) {
    cols += ",username,password";
    vals += ",'u" + std::to_string(id) + "'," + (rng.below(4) ? "'ab'" : "'!'");
  }
  if (code == TT_LIFT_GROUP) {
    cols += ",name";
    vals += ",'g" + std::to_string(id) + "'";
  }
  if (code == TT_LIFT_TEL_NUM) {
    cols += ",tel_num";
    vals += ",'t" + std::to_string(id) + "'";
  }
  sql_run(std::string("INSERT OR REPLACE INTO ") + table_of(code) + " (" + cols + ") VALUES (" +
          vals + ")");
}

/* Referenced tables first (their rows are examined too, and some lifts go in the first pass),
** then `rows` rows in each of the other examined tables, one of them with a negative id. */
void build_fixture(uint64_t seed, int rows, bool valid_refs) {
  FixtureRng rng{seed};
  sql_run("BEGIN");
  sql_run("UPDATE USER SET timestamp=1000");
  sql_run("UPDATE ROLE SET timestamp=1000");
  for (const RefIds &r : kRefIds) {
    if (r.code == TT_ROLE) continue; /* the built-in roles 1..4 */
    for (int id = r.first; id <= r.last; id++) {
      if (r.code == TT_USER && id == 1) continue; /* Admin */
      insert_fixture_row(rng, r.code, id, valid_refs);
    }
  }
  /* Keys past 32 bits, which a reference of 5000000000 matches in SQL but not in a row buffer,
  ** where it reads back as 2147483647. */
  for (int code : {TT_PLAN, TT_TASK, TT_LIFT_TEL_NUM})
    insert_fixture_row(rng, code, 5000000000LL, false);
  const int examined[] = {TT_LIFT_GROUP_PLAN,    TT_SCHEDULER,     TT_SHAFT,
                          TT_USER_LIFT,          TT_OUTGOING_CALL, TT_CHECKING_CALL,
                          TT_CHECKING_CALL_LAST, TT_ALARM_CALL,    TT_ALARM_CALL_LAST,
                          TT_LIFT_GROUP_USER,    TT_ERROR_CALL};
  for (int code : examined) {
    insert_fixture_row(rng, code, -3, valid_refs);
    for (int id = 1; id <= rows; id++) insert_fixture_row(rng, code, id, valid_refs);
  }
  sql_run("COMMIT");
}

TEST_F(CfgdbRows, CandidateCleanupEqualsTheWholeTableWalk) {
  struct Fixture {
    uint64_t seed;
    int rows;
  } fixtures[] = {
      {1, 40}, {2, 40}, {3, 40}, {4, 40},  {5, 40},
      {6, 40}, {7, 40}, {8, 40}, {9, 1500}}; /* the last pages through more than 1024 candidates */
  sql_run("PRAGMA synchronous=OFF"); /* thousands of single-row writes; durability is not tested */
  for (const Fixture &f : fixtures) {
    SCOPED_TRACE("seed " + std::to_string(f.seed));
    build_fixture(f.seed, f.rows, false);
    ASSERT_EQ(0, rowdb_copy_database("config.db", "fixture.db"));
    CleanupOutcome walk = run_cleanup(reference_walk);
    ASSERT_EQ(0, rowdb_copy_database("fixture.db", "config.db"));
    CleanupOutcome fast = run_cleanup(cfgdb_fix_all_references);
    EXPECT_FALSE(walk.writes.empty());
    EXPECT_EQ(walk.writes, fast.writes);
    EXPECT_EQ(walk.hooks, fast.hooks);
    EXPECT_EQ("", first_difference(walk.tables, fast.tables));
    /* Some lift went in the first pass, and its calls were repaired in the same run. */
    EXPECT_NE(walk.writes.end(),
              std::find_if(walk.writes.begin(), walk.writes.end(),
                           [](const std::string &w) { return w.rfind("DELETE LIFT ", 0) == 0; }));
    for (int i = 0; cfgdb_description.tables[i]; i++) {
      const char *name = cfgdb_description.tables[i]->name;
      if (strcmp(name, "USER") && strcmp(name, "ROLE") && strcmp(name, "PARAM"))
        sql_run(std::string("DELETE FROM ") + name);
    }
    sql_run("DELETE FROM USER WHERE id<>1");
  }
}

TEST_F(CfgdbRows, NothingToRepairWritesNothing) {
  build_fixture(11, 300, true);
  CleanupOutcome fast = run_cleanup(cfgdb_fix_all_references);
  EXPECT_EQ(std::vector<std::string>{}, fast.writes);
  EXPECT_EQ(std::vector<HookCall>{}, fast.hooks);
  reopen();
  for (const char *t : {"OUTGOING_CALL", "CHECKING_CALL", "CHECKING_CALL_LAST", "ALARM_CALL",
                        "ALARM_CALL_LAST", "ERROR_CALL"})
    EXPECT_EQ(0, sql_int(std::string("SELECT COUNT(*) FROM ") + t + " WHERE timestamp<>1000")) << t;
  EXPECT_TRUE(changed_calls_of(TT_ALARM_CALL).empty());
}

TEST_F(CfgdbRows, CallLogRepairsWaitForAnotherWriter) {
  sql_run("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100')");
  sql_run(
      "INSERT INTO ALARM_CALL (id, lift_tel_num, lift, timestamp) VALUES "
      "(1, 1, 50, 1000), (2, 1, 51, 1000)");
  /* Another connection is writing while the clean-up runs: the repairs wait for it, as the
  ** single updates of the whole-table walk do, instead of being refused at once. */
  sqlite3 *other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open("config.db", &other));
  sqlite3_busy_timeout(other, 10000);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE PLAN SET name='x';", nullptr,
                                    nullptr, nullptr));
  std::thread writer([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  cfgdb_fix_all_references();
  writer.join();
  sqlite3_close(other);
  EXPECT_EQ(0, sql_int("SELECT COUNT(*) FROM ALARM_CALL WHERE lift<>0"));
  EXPECT_TRUE(changed_calls_of(TT_ALARM_CALL).empty());
}

}  // namespace

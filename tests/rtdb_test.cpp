// Tests of the runtime database: recreate-and-open, row sizes, the refusal of the other
// database's codes, typed inserts/updates/deletes with their hook calls, id reuse by table,
// selects, and the flag-guarded transactions.
#include "rtdb/rtdb.h"

#include "cfgdb/cfgdb_schema_private.h"
#include "rowdb/rowdb_private.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <stdlib.h>
#include <string.h>
#include <filesystem>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "hooks_recorder.h"
#include "test_support.h"

namespace {

using Row = std::vector<unsigned char>;

Row new_row(int code) {
  Row r(rtdb_row_size(code), 0);
  rowdb_put<uint32_t>(r.data(), ROWDB_ROW_SIZE_OFFSET, (uint32_t)r.size());
  return r;
}

// Offset of column `name` of a runtime code's table, from rtdb_description.
int col(int code, const char *name) {
  // A code with no configuration entry leaves `table` null, so the loop is skipped and the code
  // falls through to the failure below.
  const char *table = cfgdb_code_entry(code) ? cfgdb_code_entry(code)->runtime : nullptr;
  // The tables array ends with a null pointer, which stops the scan.
  for (int t = 0; table && rtdb_description.tables[t]; t++) {
    if (strcmp(rtdb_description.tables[t]->name, table) != 0) continue;
    const rowdb_column *c = rowdb_find_column(rtdb_description.tables[t], name);
    if (c) return c->offset;
  }
  // ADD_FAILURE does not stop the test, so the caller goes on with offset 0 and the test is marked
  // failed.
  ADD_FAILURE() << "no column " << name << " in the table of code " << code;
  return 0;
}

// Every runtime code with its row size; an INT column named "state" (or another plain INT
// column) used to tell rows apart.
struct Runtime {
  // A TT_ code served by the runtime database.
  int code;
  // Expected byte length of a whole row, which rtdb_row_size must return.
  int row_size;
  // Name of a column written as a 32-bit int by insert(), so rows can carry a distinguishing
  // value.
  const char *int_column;
};
// Listed in the order the tables are created; the name list in the first test compares against the
// same order.
const Runtime kRuntime[] = {
    {TT_CONNECTION, 136, "state"},   {TT_TUNNEL, 24, "state"},
    {TT_NOTIFICATION, 24, "state"},  {TT_LINE_STATE, 4660, "state"},
    {TT_LINES_STATE, 4244, "state"}, {TT_CHECKING_CALL_PROCESSOR, 528, "p_struct_pointer"},
    {TT_FS_ROOT, 128, "free_size"},  {TT_TASK_STATE, 1636, "state"},
};

// Each test starts with a freshly opened runtime database in the current directory, a cleared
// transaction flag and an empty hook record.
class RtdbTest : public orvo_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Cleared before the open, so a flag left set by an earlier test cannot make begin or commit
    // answer as if a transaction were still open.
    rtdb_tx_active = 0;
    ASSERT_EQ(rtdb_open(), 0);
    // Drops whatever the open recorded, so hook checks see only calls made by the test body.
    hooks_reset();
  }
  void TearDown() override {
    rtdb_close();
    rtdb_tx_active = 0;
    hooks_reset();
    TempDirTest::TearDown();
  }
  // Builds a valid row and writes `state` into the code's column from kRuntime; for a code not
  // listed there the row stays all zero apart from its size word. Returns the assigned id, or -1
  // if the insert never reported one.
  int insert(int code, int state) {
    Row r = new_row(code);
    for (const Runtime &rt : kRuntime)
      if (rt.code == code) rowdb_put32(r.data(), col(code, rt.int_column), state);
    int id = -1;
    EXPECT_EQ(rtdb_insert_row(code, r.data(), &id), 1);
    return id;
  }
  // Passing null rows and count asks only for the table's total and row size; n stays -1 if the
  // total is not written.
  int total(int code) {
    int n = -1, size = 0;
    EXPECT_EQ(rtdb_select_rows(code, 0, 0, nullptr, nullptr, &n, &size), 1);
    return n;
  }
};

// sqlite3_exec-style callback: appends column 0 of each result row to the vector, with NULL taken
// as an empty string, and returns 0 to keep the query going.
int collect_names(void *arg, int, char **values, char **) {
  static_cast<std::vector<std::string> *>(arg)->push_back(values[0] ? values[0] : "");
  return 0;
}

// Rows written before a close are gone after the next open, and the file is rebuilt even when its
// old content is not a database.
TEST_F(RtdbTest, OpenRecreatesTheFileWithTheEightTablesAndNoRows) {
  // One row per table with state 7, so an empty table after the reopen shows the rows were
  // dropped, not that they were never written.
  for (const Runtime &rt : kRuntime) insert(rt.code, 7);
  ASSERT_EQ(rtdb_close(), 0);
  ASSERT_EQ(access("runtime_db.db", F_OK), 0);
  ASSERT_EQ(rtdb_open(), 0);
  std::vector<std::string> names;
  // ORDER BY rowid lists the tables in the order they were created.
  ASSERT_EQ(rowdb_exec(&rtdb_handle,
                       "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY rowid",
                       collect_names, &names),
            0);
  EXPECT_EQ(names, (std::vector<std::string>{"CONNECTION", "TUNNEL", "NOTIFICATION", "LINE_STATE",
                                             "LINES_STATE", "CHECKING_CALL_PROCESSOR", "FS_ROOT",
                                             "TASK_STATE"}));
  for (const Runtime &rt : kRuntime) EXPECT_EQ(total(rt.code), 0) << rt.code;

  // Whatever the old file held, even something that is no database at all.
  rtdb_close();
  // Replaces the file with plain text that no SQLite reader accepts.
  FILE *f = fopen("runtime_db.db", "wb");
  ASSERT_NE(f, nullptr);
  fputs("not a database, just junk that sqlite would refuse", f);
  fclose(f);
  ASSERT_EQ(rtdb_open(), 0);
  EXPECT_EQ(total(TT_TASK_STATE), 0);
  int t = rtdb_db_time();
  // The database time tracks the wall clock while open, within a 5-second margin.
  EXPECT_LE(abs(t - (int)time(nullptr)), 5);
  rtdb_close();
  // Once closed, the database time reads 0.
  EXPECT_EQ(rtdb_db_time(), 0);
}

/* Descriptors of this process open on `path`, also after it was deleted. */
int descriptors_on(const std::string &path) {
  // Counts the entries of /proc/self/fd whose link target is `path`; the kernel adds " (deleted)"
  // to the target of a file that was unlinked while still open. A link that cannot be read sets
  // `ec`, and that entry is skipped.
  int n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && (target == path || target == path + " (deleted)")) n++;
  }
  return n;
}

// A second open without a close first closes the connection it replaces, rather than leaking it
// on a deleted file.
TEST_F(RtdbTest, SecondOpenClosesTheFirstConnection) {
  // An absolute path, because /proc link targets are absolute.
  const std::string file = (std::filesystem::current_path() / "runtime_db.db").string();
  // After SetUp's open, exactly one descriptor refers to the file.
  ASSERT_EQ(descriptors_on(file), 1);
  insert(TT_TASK_STATE, 7);
  // A reopen without a close: the count stays at 1, and the empty table shows the file was
  // recreated.
  ASSERT_EQ(rtdb_open(), 0);
  EXPECT_EQ(descriptors_on(file), 1);
  EXPECT_EQ(total(TT_TASK_STATE), 0);
  insert(TT_TASK_STATE, 8);
  EXPECT_EQ(total(TT_TASK_STATE), 1);
}

// The stored layout is a file format the server reads: every column's name, type and key flags,
// in order, and AUTOINCREMENT on exactly the five tables that never reuse an id.
TEST_F(RtdbTest, StoredSchemaIsTheRuntimeFileFormat) {
  std::vector<std::string> sql;
  ASSERT_EQ(rowdb_exec(&rtdb_handle,
                       "SELECT sql FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY rowid",
                       collect_names, &sql),
            0);
  // SQLite keeps the CREATE text exactly as issued, so spacing such as "( id" and the place of
  // AUTOINCREMENT are part of the comparison.
  const std::vector<std::string> want = {
      "CREATE TABLE CONNECTION ( id INTEGER PRIMARY KEY ASC, user_id INTEGER, lift_id INTEGER, "
      "communicator_id INTEGER, ip_addr TEXT, lport INTEGER, rport INTEGER, timestamp INTEGER, "
      "state INTEGER)",
      "CREATE TABLE TUNNEL ( id INTEGER PRIMARY KEY ASC, conn_id INTEGER, itunnel_id INTEGER, "
      "timestamp INTEGER, state INTEGER)",
      "CREATE TABLE NOTIFICATION ( id INTEGER PRIMARY KEY ASC, table_type INTEGER, row_id INTEGER, "
      "state INTEGER, timestamp INTEGER)",
      "CREATE TABLE LINE_STATE ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, line_cfg_id INTEGER, "
      "remove_after_call INTEGER, reconfigure_after_call INTEGER, active_calls INTEGER, line_id "
      "INTEGER, domain TEXT, username TEXT, password TEXT, reg_state_code INTEGER, "
      "reg_state_string TEXT, registered INTEGER, active INTEGER, state INTEGER, timestamp "
      "INTEGER, server TEXT, registrar TEXT, reg_timeout INTEGER)",
      "CREATE TABLE LINES_STATE ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, local_port INTEGER, "
      "maximum_lines_count INTEGER, maximum_calls INTEGER, remove_after_call INTEGER, state "
      "INTEGER, state_string TEXT, timestamp INTEGER, log_pjsip INTEGER, rtp_type INTEGER, "
      "transport_type INTEGER, certificate TEXT, rtp_port INTEGER)",
      "CREATE TABLE CHECKING_CALL_PROCESSOR ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, name TEXT, "
      "p_struct_pointer INTEGER, timestamp INTEGER)",
      "CREATE TABLE FS_ROOT ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, drive TEXT, free_size "
      "INTEGER, total_size INTEGER, timestamp INTEGER)",
      "CREATE TABLE TASK_STATE ( id INTEGER PRIMARY KEY ASC AUTOINCREMENT, task_id INTEGER, "
      "result1 INTEGER, result2 INTEGER, result3 INTEGER, result4 INTEGER, strresult1 TEXT, "
      "strresult2 TEXT, strresult3 TEXT, strresult4 TEXT, state INTEGER, timestamp INTEGER)",
  };
  // A fatal check, so the indexing below cannot run past `sql`.
  ASSERT_EQ(sql.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(sql[i], want[i]);

  // Offsets and sizes of the row buffer, column by column, as the server lays them out.
  struct Col {
    // Table and column names with the expected byte offset and width. For several tables the last
    // column ends exactly at the row size: CONNECTION state 132+4=136, LINE_STATE reg_timeout
    // 4656+4=4660, LINES_STATE rtp_port 4240+4=4244, TASK_STATE timestamp 1632+4=1636.
    const char *table, *column;
    int offset, size;
  } cols[] = {
      {"CONNECTION", "ip_addr", 20, 100},
      {"CONNECTION", "state", 132, 4},
      {"TUNNEL", "timestamp", 16, 4},
      {"NOTIFICATION", "timestamp", 20, 4},
      {"LINE_STATE", "password", 1052, 512},
      {"LINE_STATE", "reg_state_string", 1568, 2048},
      {"LINE_STATE", "reg_timeout", 4656, 4},
      {"LINES_STATE", "certificate", 144, 4096},
      {"LINES_STATE", "rtp_port", 4240, 4},
      {"CHECKING_CALL_PROCESSOR", "p_struct_pointer", 520, 4},
      {"FS_ROOT", "free_size", 108, 8},
      {"FS_ROOT", "total_size", 116, 8},
      {"TASK_STATE", "strresult4", 1228, 400},
      {"TASK_STATE", "timestamp", 1632, 4},
  };
  for (const Col &c : cols) {
    const rowdb_table *t = nullptr;
    // Looks the table up by name in the null-terminated array.
    for (int i = 0; rtdb_description.tables[i]; i++)
      if (strcmp(rtdb_description.tables[i]->name, c.table) == 0) t = rtdb_description.tables[i];
    ASSERT_NE(t, nullptr) << c.table;
    const rowdb_column *col = nullptr;
    // The column array ends at an entry with an empty name.
    for (int i = 0; t->columns[i].name[0]; i++)
      if (strcmp(t->columns[i].name, c.column) == 0) col = &t->columns[i];
    ASSERT_NE(col, nullptr) << c.table << "." << c.column;
    EXPECT_EQ(col->offset, c.offset) << c.table << "." << c.column;
    EXPECT_EQ(col->size, c.size) << c.table << "." << c.column;
  }
}

TEST_F(RtdbTest, RowSizesOfBothDatabases) {
  // rtdb_row_size also answers for codes of the configuration database (TT_PARAM 208, TT_REPORT
  // 8452) and returns 0 for unknown codes such as 32, 39 and -1.
  for (const Runtime &rt : kRuntime) EXPECT_EQ(rtdb_row_size(rt.code), rt.row_size) << rt.code;
  struct {
    int code, size;
  } others[] = {{TT_PARAM, 208}, {TT_REPORT, 8452}, {32, 0}, {39, 0}, {-1, 0}};
  for (auto &o : others) EXPECT_EQ(rtdb_row_size(o.code), o.size) << o.code;
  // The description agrees with the sizes the typed functions check against.
  int n = 0;
  // Each table's row_size must match some entry of kRuntime; this does not pair them one to one,
  // and the count of 8 is checked separately.
  for (; rtdb_description.tables[n]; n++) {
    bool found = false;
    for (const Runtime &rt : kRuntime)
      if ((int)rtdb_description.tables[n]->row_size == rt.row_size) found = true;
    EXPECT_TRUE(found) << rtdb_description.tables[n]->name;
  }
  EXPECT_EQ(n, 8);
  EXPECT_STREQ(rtdb_description.name, "runtime_db");
}

TEST_F(RtdbTest, EachDatabaseRefusesTheOthersCodes) {
  // Configuration codes, unknown codes and negative codes must all be refused by every runtime
  // call.
  const int refused[] = {TT_PARAM, TT_USER, TT_LIFT, TT_PLAN, 32, 39, -1, -11};
  for (int code : refused) {
    SCOPED_TRACE(code);
    // The outputs start at -5 and null, so the checks below can tell that a refused call wrote
    // nothing.
    int size = -5, count = -5, tot = -5;
    void *rows = nullptr;
    EXPECT_EQ(rtdb_select_rows_where(code, nullptr, 0, 0, &rows, &count, &tot, &size), 0);
    EXPECT_EQ(rtdb_select_by_id(code, 1, &rows, &size), 0);
    EXPECT_EQ(size, -5);
    EXPECT_EQ(count, -5);
    EXPECT_EQ(tot, -5);
    EXPECT_EQ(rows, nullptr);
    // Uses the code's own row size when it has one, otherwise 64 bytes, so the size word is filled
    // in either way.
    Row r(rtdb_row_size(code) ? rtdb_row_size(code) : 64, 0);
    rowdb_put<uint32_t>(r.data(), ROWDB_ROW_SIZE_OFFSET, (uint32_t)r.size());
    // A nonzero id, to show the refused insert still zeroes it.
    rowdb_put32(r.data(), ROWDB_ID_OFFSET, 9);
    int id = -5;
    EXPECT_EQ(rtdb_insert_row(code, r.data(), &id), 0);
    EXPECT_EQ(rowdb_get32(r.data(), ROWDB_ID_OFFSET), 0);  // the id is cleared before any test
    EXPECT_EQ(id, -5);
    rowdb_put32(r.data(), ROWDB_ID_OFFSET, 1);
    EXPECT_EQ(rtdb_update_row(code, r.data()), 0);
    EXPECT_EQ(rtdb_delete_row(code, 1), 0);
  }
  // The configuration database refuses the runtime codes too.
  for (const Runtime &rt : kRuntime) {
    Row r = new_row(rt.code);
    int id = -5, size = -5;
    EXPECT_EQ(cfgdb_insert_row(rt.code, r.data(), &id), 0) << rt.code;
    EXPECT_EQ(cfgdb_select_rows_where(rt.code, nullptr, 0, 0, nullptr, nullptr, nullptr, &size), 0);
    EXPECT_EQ(cfgdb_delete_row(rt.code, 1), 0);
  }
  // No refused call may record a hook.
  EXPECT_EQ(hooks_calls(), std::vector<HookCall>{});
}

TEST_F(RtdbTest, InsertLetsTheDatabaseAssignTheIdAndReportsIt) {
  insert(TT_TASK_STATE, 1);
  insert(TT_TASK_STATE, 2);
  hooks_clear();
  Row r = new_row(TT_TASK_STATE);
  // A caller-supplied id of 5 is ignored: after two inserts the database assigns 3 and writes it
  // both to `id` and into the row buffer.
  rowdb_put32(r.data(), ROWDB_ID_OFFSET, 5);
  rowdb_put32(r.data(), col(TT_TASK_STATE, "task_id"), 42);
  // Double quotes in text are stored and read back as single quotes, as the check on `strresult1`
  // below expects.
  snprintf((char *)r.data() + col(TT_TASK_STATE, "strresult1"), 400, "say \"hi\"");
  int id = 0;
  ASSERT_EQ(rtdb_insert_row(TT_TASK_STATE, r.data(), &id), 1);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(rowdb_get32(r.data(), ROWDB_ID_OFFSET), 3);
  // One "changed" hook per successful insert, carrying the new id, the code and the insert
  // operation.
  EXPECT_EQ(hooks_take(), std::vector<HookCall>{hook_changed(3, TT_TASK_STATE, DBHOOK_OP_INSERT)});

  void *rows = nullptr;
  int size = 0;
  // `size` receives the table's row size, here 1636.
  ASSERT_EQ(rtdb_select_by_id(TT_TASK_STATE, 3, &rows, &size), 1);
  EXPECT_EQ(size, 1636);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rowdb_get32(rows, ROWDB_ROW_SIZE_OFFSET), 1636);  // row_size word set
  EXPECT_EQ(rowdb_get32(rows, col(TT_TASK_STATE, "task_id")), 42);
  EXPECT_STREQ((char *)rows + col(TT_TASK_STATE, "strresult1"), "say 'hi'");
  // The caller owns the returned block and releases it with free.
  free(rows);

  rows = nullptr;
  // An id with no row still returns 1 and leaves `rows` null.
  EXPECT_EQ(rtdb_select_by_id(TT_TASK_STATE, 99, &rows, &size), 1);  // no such row
  EXPECT_EQ(rows, nullptr);
  size = -5;
  // Id 0 is refused with 0, and `size` is left untouched.
  EXPECT_EQ(rtdb_select_by_id(TT_TASK_STATE, 0, &rows, &size), 0);
  EXPECT_EQ(size, -5);

  // A row_size word other than the table's: refused, id left at 0, no hook.
  Row bad = new_row(TT_TASK_STATE);
  // A size word of 0 is refused, and the id word is still zeroed.
  rowdb_put32(bad.data(), ROWDB_ROW_SIZE_OFFSET, 0);
  rowdb_put32(bad.data(), ROWDB_ID_OFFSET, 8);
  EXPECT_EQ(rtdb_insert_row(TT_TASK_STATE, bad.data(), &id), 0);
  EXPECT_EQ(rowdb_get32(bad.data(), ROWDB_ID_OFFSET), 0);
  // One byte too many is refused just the same; neither refusal records a hook.
  rowdb_put32(bad.data(), ROWDB_ROW_SIZE_OFFSET, rtdb_row_size(TT_TASK_STATE) + 1);
  EXPECT_EQ(rtdb_insert_row(TT_TASK_STATE, bad.data(), &id), 0);
  EXPECT_EQ(hooks_calls(), std::vector<HookCall>{});
  // The total is still the three rows inserted above.
  EXPECT_EQ(total(TT_TASK_STATE), 3);
}

TEST_F(RtdbTest, OnlyTablesWithoutAutoincrementReuseADeletedLastId) {
  // For each code, the id expected for a fourth row after rows 1 to 3 were inserted and row 3 was
  // deleted.
  struct Case {
    int code;
    int want;
  } cases[] = {{TT_NOTIFICATION, 3}, {TT_CONNECTION, 3}, {TT_TASK_STATE, 4}, {TT_FS_ROOT, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(insert(c.code, 1), 1);
    EXPECT_EQ(insert(c.code, 2), 2);
    EXPECT_EQ(insert(c.code, 3), 3);
    hooks_clear();
    EXPECT_EQ(rtdb_delete_row(c.code, 3), 1);
    // A delete records one "changed" hook with the id and the delete operation.
    EXPECT_EQ(hooks_take(), std::vector<HookCall>{hook_changed(3, c.code, DBHOOK_OP_DELETE)});
    EXPECT_EQ(insert(c.code, 4), c.want);
  }
}

TEST_F(RtdbTest, UpdateAndDelete) {
  int id = insert(TT_CONNECTION, 1);
  Row r = new_row(TT_CONNECTION);
  // Update finds the row by the id word in the buffer.
  rowdb_put32(r.data(), ROWDB_ID_OFFSET, id);
  rowdb_put32(r.data(), col(TT_CONNECTION, "state"), 77);
  snprintf((char *)r.data() + col(TT_CONNECTION, "ip_addr"), 100, "10.0.0.1");
  hooks_clear();
  ASSERT_EQ(rtdb_update_row(TT_CONNECTION, r.data()), 1);
  void *rows = nullptr;
  int count = 0, size = 0;
  // Limits 0, 0 return every row; a null total pointer is allowed.
  ASSERT_EQ(rtdb_select_rows(TT_CONNECTION, 0, 0, &rows, &count, nullptr, &size), 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rowdb_get32(rows, col(TT_CONNECTION, "state")), 77);
  EXPECT_STREQ((char *)rows + col(TT_CONNECTION, "ip_addr"), "10.0.0.1");
  free(rows);

  // A provisional id is used unchanged: nothing matches, yet 1 and the hook.
  rowdb_put32(r.data(), ROWDB_ID_OFFSET, -3);
  EXPECT_EQ(rtdb_update_row(TT_CONNECTION, r.data()), 1);
  EXPECT_EQ(rowdb_get32(r.data(), ROWDB_ID_OFFSET), -3);
  // A wrong row_size word is refused without a hook.
  rowdb_put32(r.data(), ROWDB_ROW_SIZE_OFFSET, 24);
  EXPECT_EQ(rtdb_update_row(TT_CONNECTION, r.data()), 0);
  EXPECT_EQ(hooks_take(),
            (std::vector<HookCall>{hook_changed(id, TT_CONNECTION, DBHOOK_OP_UPDATE),
                                   hook_changed(-3, TT_CONNECTION, DBHOOK_OP_UPDATE)}));

  // Id 0 is refused before anything runs, with no hook.
  EXPECT_EQ(rtdb_delete_row(TT_TUNNEL, 0), 0);       // refused before anything
  EXPECT_EQ(rtdb_delete_row(TT_CONNECTION, 99), 1);  // nothing matched: still 1 and the hook
  EXPECT_EQ(rtdb_delete_row(TT_CONNECTION, id), 1);
  EXPECT_EQ(total(TT_CONNECTION), 0);
  EXPECT_EQ(hooks_take(),
            (std::vector<HookCall>{hook_changed(99, TT_CONNECTION, DBHOOK_OP_DELETE),
                                   hook_changed(id, TT_CONNECTION, DBHOOK_OP_DELETE)}));
  // With the handle closed the statements fail: 0 and no hook.
  rtdb_close();
  EXPECT_EQ(rtdb_delete_row(TT_CONNECTION, 1), 0);
  Row c = new_row(TT_CONNECTION);
  int nid = 0;
  EXPECT_EQ(rtdb_insert_row(TT_CONNECTION, c.data(), &nid), 0);
  EXPECT_EQ(rtdb_update_row(TT_CONNECTION, c.data()), 0);
  EXPECT_EQ(hooks_calls(), std::vector<HookCall>{});
}

TEST_F(RtdbTest, SelectsPageFilterAndCount) {
  // States go 1,0,1,0,1 for ids 1 to 5, so three rows have state 1.
  for (int i = 1; i <= 5; i++) insert(TT_NOTIFICATION, i % 2);
  void *rows = nullptr;
  int count = -1, tot = -1, size = -1;
  ASSERT_EQ(rtdb_select_rows_where(TT_NOTIFICATION, "state=1", 0, 0, &rows, &count, &tot, &size),
            1);
  EXPECT_EQ(count, 3);
  // The total counts every row of the table, not only the rows that match.
  EXPECT_EQ(tot, 5);  // where does not narrow the total
  EXPECT_EQ(size, 24);
  ASSERT_NE(rows, nullptr);
  for (int i = 0; i < count; i++) {
    // Returned rows are packed back to back, each `size` bytes long.
    char *row = (char *)rows + size * i;
    EXPECT_EQ(rowdb_get32(row, ROWDB_ROW_SIZE_OFFSET), 24);
    EXPECT_EQ(rowdb_get32(row, col(TT_NOTIFICATION, "state")), 1);
  }
  free(rows);

  rows = nullptr;
  // With five rows, only a cap of 2 after skipping 3 gives exactly ids 4 and 5; other readings of
  // the two numbers would return id 3 as well.
  ASSERT_EQ(rtdb_select_rows(TT_NOTIFICATION, 2, 3, &rows, &count, nullptr, &size), 1);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(rowdb_get32(rows, ROWDB_ID_OFFSET), 4);
  EXPECT_EQ(rowdb_get32((char *)rows + size, ROWDB_ID_OFFSET), 5);
  free(rows);

  // rows without count (or the reverse) selects nothing but still answers size and total.
  rows = nullptr;
  tot = size = -1;
  EXPECT_EQ(rtdb_select_rows(TT_NOTIFICATION, 0, 0, &rows, nullptr, &tot, &size), 1);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(tot, 5);
  EXPECT_EQ(size, 24);
  count = -1;
  // Count without rows: nothing is selected and `count` keeps its -1.
  EXPECT_EQ(rtdb_select_rows(TT_NOTIFICATION, 0, 0, nullptr, &count, nullptr, &size), 1);
  EXPECT_EQ(count, -1);

  // No match: NULL block, count 0.
  rows = nullptr;
  count = -1;
  // A filter that matches nothing still returns 1, with a null block and count 0.
  EXPECT_EQ(rtdb_select_rows_where(TT_NOTIFICATION, "state=9", 0, 0, &rows, &count, nullptr, &size),
            1);
  EXPECT_EQ(rows, nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(RtdbTest, FsRootKeepsItsEightByteSizes) {
  Row r = new_row(TT_FS_ROOT);
  // 5000000000 does not fit in 32 bits and the second value is negative, so the round trip checks
  // both the width and the sign of the 8-byte columns.
  int64_t free_size = 5000000000LL, total_size = -9000000000000LL;
  rowdb_put(r.data(), col(TT_FS_ROOT, "free_size"), free_size);
  rowdb_put(r.data(), col(TT_FS_ROOT, "total_size"), total_size);
  int id = 0;
  ASSERT_EQ(rtdb_insert_row(TT_FS_ROOT, r.data(), &id), 1);
  void *rows = nullptr;
  int size = 0;
  ASSERT_EQ(rtdb_select_by_id(TT_FS_ROOT, id, &rows, &size), 1);
  ASSERT_NE(rows, nullptr);
  int64_t a = rowdb_get<int64_t>(rows, col(TT_FS_ROOT, "free_size"));
  int64_t b = rowdb_get<int64_t>(rows, col(TT_FS_ROOT, "total_size"));
  EXPECT_EQ(a, free_size);
  EXPECT_EQ(b, total_size);
  free(rows);
}

TEST_F(RtdbTest, TransactionsFollowTheFlag) {
  // With no transaction open, commit and rollback return 1.
  EXPECT_EQ(rtdb_commit(), 1);  // none open
  EXPECT_EQ(rtdb_rollback(), 1);
  EXPECT_EQ(rtdb_begin(), 0);
  // A second begin returns 1 and the flag stays 1; only one transaction is open.
  EXPECT_EQ(rtdb_begin(), 1);  // nested
  EXPECT_EQ(rtdb_tx_active, 1);
  insert(TT_TUNNEL, 1);
  EXPECT_EQ(rtdb_commit(), 0);
  // The first commit returns 0 and clears the flag, so a second commit returns 1.
  EXPECT_EQ(rtdb_commit(), 1);
  EXPECT_EQ(total(TT_TUNNEL), 1);

  EXPECT_EQ(rtdb_begin(), 0);
  insert(TT_TUNNEL, 2);
  insert(TT_LINE_STATE, 3);
  EXPECT_EQ(total(TT_TUNNEL), 2);
  // The rollback drops the TUNNEL row and the LINE_STATE row, leaving TUNNEL with the one row
  // committed before.
  EXPECT_EQ(rtdb_rollback(), 0);  // discards the rows inserted since the begin
  EXPECT_EQ(rtdb_tx_active, 0);
  EXPECT_EQ(total(TT_TUNNEL), 1);
  EXPECT_EQ(total(TT_LINE_STATE), 0);
  // No hook belongs to the transaction itself.
  for (const HookCall &c : hooks_calls()) EXPECT_EQ(c.name, "changed");
}

/* A commit that did not keep the rows says so, and leaves no transaction open for later
** statements to join (they would be lost at close): refused while another connection reads,
** or turned into a rollback by SQLite itself. */
TEST_F(RtdbTest, CommitThatDidNotCommitIsReportedAndLeavesNothingOpen) {
  sqlite3 *other = nullptr;
  // A second connection to the same file, opened through SQLite directly.
  ASSERT_EQ(sqlite3_open("runtime_db.db", &other), SQLITE_OK);
  int saved_sleep = rowdb_busy_sleep_ms;
  // Lowered to 1 for this test and restored at the end.
  rowdb_busy_sleep_ms = 1;
  for (int form = 0; form <= 1; form++) {
    SCOPED_TRACE(form == 0 ? "refused while another connection reads" : "rolled back by SQLite");
    if (form == 0) {
      // BEGIN followed by a SELECT keeps a read lock open on `other`, so rtdb's COMMIT cannot take
      // the write lock it needs and fails busy.
      ASSERT_EQ(
          sqlite3_exec(other, "BEGIN; SELECT COUNT(*) FROM TUNNEL;", nullptr, nullptr, nullptr),
          SQLITE_OK);
    } else {
      // A commit hook that returns nonzero makes SQLite turn the COMMIT into a rollback.
      sqlite3_commit_hook(
          rtdb_handle.db, [](void *) { return 1; }, nullptr);
    }
    ASSERT_EQ(rtdb_begin(), 0);
    insert(TT_TUNNEL, 1);
    // Either way the commit reports 1, clears the flag and leaves the handle in autocommit mode.
    EXPECT_EQ(rtdb_commit(), 1);
    EXPECT_EQ(rtdb_tx_active, 0);
    EXPECT_NE(sqlite3_get_autocommit(rtdb_handle.db), 0);
    // Removes the hook and ends `other`'s read transaction; in the second round `other` has no
    // transaction open, and the result is not checked.
    sqlite3_commit_hook(rtdb_handle.db, nullptr, nullptr);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    // A later row commits by itself: another connection sees it.
    insert(TT_TASK_STATE, 1);
    std::string seen;
    sqlite3_exec(
        other, "SELECT (SELECT COUNT(*) FROM TUNNEL) || ' ' || (SELECT COUNT(*) FROM TASK_STATE)",
        [](void *arg, int, char **v, char **) {
          *static_cast<std::string *>(arg) = v[0] ? v[0] : "";
          return 0;
        },
        &seen, nullptr);
    // TUNNEL at 0 shows the inserted row was not kept. TASK_STATE grows by one row each round, so
    // the expected count is form+1: 1, then 2.
    EXPECT_EQ(seen, "0 " + std::to_string(form + 1));
  }
  rowdb_busy_sleep_ms = saved_sleep;
  sqlite3_close(other);
}

}  // namespace

/*
** The import's database side: runs the reading side's steps as SQL on the caller's thread, the
** only thread of the import that touches the connection.  It begins the import's transaction,
** binds each row's values to one prepared INSERT per table, restores the id counters and
** commits, or rolls everything back at the first failure that is not a row's own.
*/
#include "rowdb/rowdb_xml_private.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>

#include <sqlite3.h>

namespace rowdb_xml {

namespace {

/* The result of insert() for a row without id whose table has no id left within the row
** buffer's 32 bits (rowdb_pick_id, which set the last error). */
const int kOutOfIds = -1;

/* The rows without id until the file's rows are in: the position of the row's table in the
** description, then the row's values in the table's column order, as many columns as a table
** may have, in file order by rowid.  Columns without type keep each value as it was bound. */
const char kHeldTable[] = "temp.orvo_import_rows_without_id";

/* Binds the values of `step` to `st`, the first to parameter `first`. */
int bind_values(sqlite3_stmt *st, int first, const ImportStep &step) {
  int rc = SQLITE_OK;
  for (size_t i = 0; i < step.values.size() && rc == SQLITE_OK; i++) {
    const RowdbValue &v = step.values[i];
    const int column = first + (int)i;
    switch (v.kind) {
      case RowdbValue::kNull:
        rc = sqlite3_bind_null(st, column);
        break;
      case RowdbValue::kInteger:
        rc = sqlite3_bind_int64(st, column, v.integer);
        break;
      case RowdbValue::kText:
        rc = sqlite3_bind_text(st, column, step.text.data() + v.offset, (int)v.length,
                               SQLITE_STATIC);
        break;
      default: /* no time is taken from the clock in import mode */
        rc = SQLITE_MISUSE;
        break;
    }
  }
  return rc;
}

/* Steps the INSERT `st` once its values are bound: SQLITE_OK or the code of the failure. */
int step_insert(sqlite3_stmt *st, int rc) {
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  sqlite3_reset(st);
  return rc;
}

}  // namespace

ImportRunner::~ImportRunner() {
  for (auto &s : statements_) sqlite3_finalize(s.second);
  sqlite3_finalize(hold_);
}

void ImportRunner::run(const ImportStep &step) {
  if (stopped_) return;
  switch (step.op) {
    case OP_BEGIN: {
      if (rowdb_in_transaction(h_)) {
        stop("The import cannot begin: a transaction is already open on the database");
        return;
      }
      int rc = exec("BEGIN IMMEDIATE TRANSACTION");
      if (rc != SQLITE_OK) {
        database_failed_ = true;
        stop("The import cannot begin: %s", rowdb_sqlite_failure(h_->db, rc).c_str());
        return;
      }
      began_ = true;
      break;
    }
    case OP_INSERT:
      inserted(insert(step));
      break;
    case OP_COUNTER: {
      insert_held();
      if (stopped_) return;
      int rc = exec(step.text.c_str());
      if (rc != SQLITE_OK) {
        database_failed_ = true;
        stop("The import cannot restore the counters of the ids: %s",
             rowdb_sqlite_failure(h_->db, rc).c_str());
      }
      break;
    }
    case OP_COMMIT:
      insert_held();
      if (stopped_) return;
      began_ = false;
      if (rowdb_end_transaction(h_) == 0) {
        result_ = 0;
      } else {
        database_failed_ = true;
        stopped_ = true; /* rolled back; the last error says why */
      }
      break;
    case OP_FAIL:
      stop("%s", step.text.c_str());
      break;
  }
}

/* What insert() gave for a row: a row that SQLite refuses for its own values is dropped and the
** import goes on; any other failure stops it. */
void ImportRunner::inserted(int rc) {
  if (rc == SQLITE_OK) return;
  if (rc == kOutOfIds) {
    stop("The import stopped: %s", rowdb_last_error());
  } else if ((rc & 0xff) != SQLITE_CONSTRAINT) {
    database_failed_ = true;
    stop("The import stopped: %s", rowdb_sqlite_failure(h_->db, rc).c_str());
  } else if (!rowdb_in_transaction(h_)) {
    /* A trigger's RAISE(ROLLBACK): the rows still to come would be committed one by one
    ** outside the transaction. */
    stop("The import stopped: the database refused a row and rolled the import back");
  }
}

/* Binds the row's values to its table's INSERT and runs it, or holds a row without id until
** the file's rows are in: SQLITE_OK, or the code of the failure (of the preparation, a binding
** or the step). */
int ImportRunner::insert(const ImportStep &step) {
  if (!step.values.empty() && step.values[0].kind == RowdbValue::kNull) return hold(step);
  RowdbConnectionLock lock(h_->db);
  sqlite3_stmt *st = nullptr;
  int rc = statement(step.table, step.values.size(), &st);
  if (rc != SQLITE_OK) return rc;
  return step_insert(st, bind_values(st, 1, step));
}

/* Adds a row without id to the held rows, making their table at the first. */
int ImportRunner::hold(const ImportStep &step) {
  RowdbConnectionLock lock(h_->db);
  int index = -1;
  for (int i = 0; i < ROWDB_MAX_TABLES && h_->description->tables[i] != nullptr; i++)
    if (h_->description->tables[i] == step.table) index = i;
  if (index < 0 || step.values.size() > ROWDB_MAX_COLUMNS) return SQLITE_MISUSE;
  int rc = SQLITE_OK;
  if (hold_ == nullptr) {
    std::string create = std::string("CREATE TABLE ") + kHeldTable + " (t";
    std::string insert = std::string("INSERT INTO ") + kHeldTable + " VALUES (?";
    for (int i = 0; i < ROWDB_MAX_COLUMNS; i++) {
      create += ", c" + std::to_string(i);
      insert += ", ?";
    }
    if (!holding_) rc = exec((create + ")").c_str());
    if (rc != SQLITE_OK) return rc;
    holding_ = true;
    rc = sqlite3_prepare_v2(h_->db, (insert + ")").c_str(), -1, &hold_, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  rc = sqlite3_bind_int(hold_, 1, index);
  if (rc == SQLITE_OK) rc = bind_values(hold_, 2, step);
  rc = step_insert(hold_, rc);
  sqlite3_clear_bindings(hold_);
  return rc;
}

/* Inserts the held rows in file order, each under the id the database picks now that the file's
** rows are in, and drops their table; stops the import as a row's failure does. */
void ImportRunner::insert_held() {
  if (!holding_ || stopped_) return;
  sqlite3_finalize(hold_);
  hold_ = nullptr;
  const std::string select = std::string("SELECT * FROM ") + kHeldTable + " ORDER BY rowid";
  sqlite3_stmt *held = nullptr;
  int rc = sqlite3_prepare_v2(h_->db, select.c_str(), -1, &held, nullptr);
  while (rc == SQLITE_OK) {
    RowdbConnectionLock lock(h_->db);
    rc = sqlite3_step(held);
    if (rc != SQLITE_ROW) break;
    const int index = sqlite3_column_int(held, 0);
    const rowdb_table *table =
        index >= 0 && index < ROWDB_MAX_TABLES ? h_->description->tables[index] : nullptr;
    const int columns = table != nullptr ? rowdb_column_count(*table) : 0;
    sqlite3_stmt *st = nullptr;
    rc = columns > 0 ? statement(table, (size_t)columns, &st) : SQLITE_CORRUPT;
    /* The database's pick must fit the row buffer, as rowdb_insert's does. */
    int32_t picked = 0;
    if (rc == SQLITE_OK && rowdb_pick_id(h_->db, table, &picked) != 0) rc = kOutOfIds;
    if (rc != SQLITE_OK) break;
    rc = picked != 0 ? sqlite3_bind_int64(st, 1, picked) : sqlite3_bind_null(st, 1);
    for (int i = 1; i < columns && rc == SQLITE_OK; i++)
      rc = sqlite3_bind_value(st, i + 1, sqlite3_column_value(held, i + 1));
    rc = step_insert(st, rc);
    if ((rc & 0xff) == SQLITE_CONSTRAINT && rowdb_in_transaction(h_)) rc = SQLITE_OK;
  }
  sqlite3_finalize(held);
  if (rc == SQLITE_DONE) {
    rc = exec((std::string("DROP TABLE ") + kHeldTable).c_str());
    if (rc == SQLITE_OK) holding_ = false;
  }
  if (rc != SQLITE_OK) inserted(rc);
}

/* The prepared INSERT of `table`, whose `columns` values are bound in order. */
int ImportRunner::statement(const rowdb_table *table, size_t columns, sqlite3_stmt **out) {
  for (auto &s : statements_) {
    if (s.first == table) {
      *out = s.second;
      return SQLITE_OK;
    }
  }
  /* The statement of rowdb_build_insert_sql, with a parameter for each value. */
  std::string sql = std::string("INSERT INTO ") + table->name + " VALUES (";
  for (size_t i = 0; i < columns; i++) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(h_->db, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return rc;
  }
  statements_.emplace_back(table, st);
  /* The table of the last row first: rows come table by table. */
  std::swap(statements_.front(), statements_.back());
  *out = st;
  return SQLITE_OK;
}

void ImportRunner::stop(const char *format, ...) {
  char reason[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(reason, sizeof reason, format, ap);
  va_end(ap);
  rowdb_set_error("%s", reason);
  sqlite3_finalize(hold_);
  hold_ = nullptr;
  if (began_ && rowdb_in_transaction(h_)) rowdb_exec(h_, "ROLLBACK TRANSACTION", nullptr, nullptr);
  /* Made within the transaction, the held rows' table went with it; never leave it behind. */
  if (holding_) exec((std::string("DROP TABLE IF EXISTS ") + kHeldTable).c_str());
  holding_ = false;
  began_ = false;
  stopped_ = true;
  result_ = 1;
}

int ImportRunner::exec(const char *sql) { return rowdb_sqlite_exec(h_->db, sql, nullptr, nullptr); }

}  // namespace rowdb_xml

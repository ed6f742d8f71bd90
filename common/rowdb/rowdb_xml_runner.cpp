/*
** The import's database side: runs the reading side's steps as SQL on the caller's thread, the
** only thread of the import that touches the connection.  It begins the import's transaction,
** binds each row's values to one prepared INSERT per table, restores the id counters and
** commits, or rolls everything back at the first failure that is not a row's own.  A row that
** the database refuses for its own values is left out and counted, so that its loss is told.
*/
#include "rowdb/rowdb_xml_private.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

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

/* One more for `table` in `counts`, kept by table in the order first counted. */
template <typename N>
void count(std::vector<std::pair<const rowdb_table *, N>> *counts, const rowdb_table *table) {
  for (auto &c : *counts) {
    if (c.first == table) {
      c.second++;
      return;
    }
  }
  counts->emplace_back(table, 1);
}

/* "MAX(<counter>, IFNULL(MAX(<key>), 0)) FROM <table>": what the counter of `table` is set to,
** never below the largest key present.  Keys are 32-bit: a counter above 2147483647 would hand
** out keys that no row buffer holds, so it gives way to the largest key present. */
std::string counter_value(const rowdb_table *table, int64_t counter) {
  std::string sql = "MAX(" + std::to_string(counter <= INT32_MAX ? counter : 0) + ", IFNULL(MAX(";
  rowdb_append_identifier(&sql, rowdb_column_flagged(*table, ROWDB_AUTOINCREMENT)->name);
  sql += "), 0)) FROM ";
  rowdb_append_identifier(&sql, table->name);
  return sql;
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
    case OP_INSERT: {
      int rc = insert(step);
      if (refused(rc)) {
        count(&left_out_, step.table);
      } else {
        inserted(rc);
      }
      break;
    }
    case OP_COUNTER:
      /* Set once every row of the file is in, around the rows without id. */
      counters_.emplace_back(step.table, step.counter);
      break;
    case OP_COMMIT:
      insert_held_and_set_counters();
      if (stopped_) return;
      /* Before the commit: an import whose losses cannot be told is not kept. */
      told_.clear();
      for (const auto &t : left_out_) told_.emplace_back(t.first->name, t.second);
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

/* Whether SQLite refused a row for its own values (a duplicate id, a UNIQUE value) while the
** transaction goes on: the row is left out, and the import goes on. */
bool ImportRunner::refused(int rc) const {
  return (rc & 0xff) == SQLITE_CONSTRAINT && rowdb_in_transaction(h_);
}

/* What insert() gave for a row that was not refused(): any failure stops the import. */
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
  if (rc == SQLITE_OK) count(&held_, step.table);
  return rc;
}

/* The rows without id go in once every row of the file is in.  Where the file gives a counter
** for their table, they get ids above it, so that no id that it says was given is given again,
** provided that all of them fit above it within 32 bits; otherwise above the largest id, as
** without a counter, rather than fail.  Then every counter is set, never below the largest id. */
void ImportRunner::insert_held_and_set_counters() {
  for (const auto &c : counters_) {
    for (const auto &h : held_) {
      if (h.first == c.first && room_above_counter(c.first, c.second, h.second))
        set_counter(c.first, c.second);
    }
    if (stopped_) return;
  }
  insert_held();
  for (const auto &c : counters_) {
    if (stopped_) return;
    set_counter(c.first, c.second);
  }
}

/* Whether `held` rows of `table` fit within 32 bits above what its counter is set to; false,
** with the import stopped, when that cannot be read. */
bool ImportRunner::room_above_counter(const rowdb_table *table, int64_t counter, int64_t held) {
  const std::string sql = "SELECT " + counter_value(table, counter);
  int64_t floor = INT64_MAX;
  int rc = rowdb_sqlite_exec(
      h_->db, sql.c_str(),
      [](void *arg, int n, char **v, char **) {
        if (n == 1 && v[0] != nullptr) *static_cast<int64_t *>(arg) = strtoll(v[0], nullptr, 10);
        return 0;
      },
      &floor);
  if (rc != SQLITE_OK) {
    database_failed_ = true;
    stop("The import cannot read the ids of %s: %s", table->name,
         rowdb_sqlite_failure(h_->db, rc).c_str());
    return false;
  }
  return floor <= INT32_MAX - held;
}

/* Sets the counter of `table` to counter_value(); stops the import when that fails. */
void ImportRunner::set_counter(const rowdb_table *table, int64_t counter) {
  std::string name;
  rowdb_append_quoted(&name, table->name);
  const std::string sql = "DELETE FROM sqlite_sequence WHERE name=" + name +
                          "; INSERT INTO sqlite_sequence (name, seq) SELECT " + name + ", " +
                          counter_value(table, counter);
  int rc = exec(sql.c_str());
  if (rc != SQLITE_OK) {
    database_failed_ = true;
    stop("The import cannot restore the counters of the ids: %s",
         rowdb_sqlite_failure(h_->db, rc).c_str());
  }
}

/* Inserts the held rows in file order, each under the id the database picks now that the file's
** rows are in, and drops their table; a row refused is left out, and any other failure stops
** the import as a row's does. */
void ImportRunner::insert_held() {
  if (!holding_ || stopped_) return;
  sqlite3_finalize(hold_);
  hold_ = nullptr;
  /* Room for every table of the held rows: counting a refused one below allocates nothing. */
  left_out_.reserve(left_out_.size() + held_.size());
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
    if (refused(rc)) {
      count(&left_out_, table);
      rc = SQLITE_OK;
    }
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

void ImportRunner::rows_left_out(RowdbXmlImportSummary *out) { out->rows_left_out.swap(told_); }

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

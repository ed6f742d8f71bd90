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

}  // namespace

ImportRunner::~ImportRunner() {
  for (auto &s : statements_) sqlite3_finalize(s.second);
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
        stop("The import cannot begin: %s", rowdb_sqlite_reason(rc));
        return;
      }
      began_ = true;
      break;
    }
    case OP_INSERT: {
      int rc = insert(step);
      if (rc == SQLITE_OK) break;
      if (rc == kOutOfIds) {
        stop("The import stopped: %s", rowdb_last_error());
      } else if ((rc & 0xff) != SQLITE_CONSTRAINT) {
        stop("The import stopped: %s", rowdb_sqlite_reason(rc));
      } else if (!rowdb_in_transaction(h_)) {
        /* A trigger's RAISE(ROLLBACK): the rows still to come would be committed one by one
        ** outside the transaction. */
        stop("The import stopped: the database refused a row and rolled the import back");
      }
      break;
    }
    case OP_COUNTER: {
      int rc = exec(step.text.c_str());
      if (rc != SQLITE_OK)
        stop("The import cannot restore the counters of the ids: %s", rowdb_sqlite_reason(rc));
      break;
    }
    case OP_COMMIT:
      began_ = false;
      if (rowdb_end_transaction(h_) == 0) {
        result_ = 0;
      } else {
        stopped_ = true; /* rolled back; the last error says why */
      }
      break;
    case OP_FAIL:
      stop("%s", step.text.c_str());
      break;
  }
}

/* Binds the row's values to its table's INSERT and runs it: SQLITE_OK, kOutOfIds, or the code
** of the failure (of the preparation, a binding or the step). */
int ImportRunner::insert(const ImportStep &step) {
  RowdbConnectionLock lock(h_->db);
  sqlite3_stmt *st = nullptr;
  int rc = statement(step.table, step.values.size(), &st);
  if (rc != SQLITE_OK) return rc;
  /* A row without id: the database's pick must fit the row buffer, as rowdb_insert's does.
  ** Rows of an export always carry their ids, so this costs nothing on the bulk of them. */
  int32_t picked = 0;
  if (!step.values.empty() && step.values[0].kind == RowdbValue::kNull &&
      rowdb_pick_id(h_->db, step.table, &picked) != 0)
    return kOutOfIds;
  for (size_t i = 0; i < step.values.size() && rc == SQLITE_OK; i++) {
    const RowdbValue &v = step.values[i];
    const int column = (int)i + 1;
    switch (v.kind) {
      case RowdbValue::kNull:
        rc = i == 0 && picked != 0 ? sqlite3_bind_int64(st, column, picked)
                                   : sqlite3_bind_null(st, column);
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
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  }
  sqlite3_reset(st);
  return rc;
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
  if (began_ && rowdb_in_transaction(h_)) rowdb_exec(h_, "ROLLBACK TRANSACTION", nullptr, nullptr);
  began_ = false;
  stopped_ = true;
  result_ = 1;
}

int ImportRunner::exec(const char *sql) { return rowdb_sqlite_exec(h_->db, sql, nullptr, nullptr); }

}  // namespace rowdb_xml

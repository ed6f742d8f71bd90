/*
** The scan for rows that may hold a dangling reference (RowdbRefScan): the keys of the
** referenced tables are read once into memory, then the scanned table is read a page at a time,
** only its key and checked columns, and each row is tested against those keys.
*/
#include "rowdb/rowdb_private.h"

#include <stdint.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

int RowdbRefScan::start(rowdb_handle *h, const rowdb_table *table, const RowdbRefCheck *checks,
                        int n) {
  h_ = h;
  checks_.clear();
  started_ = false;
  done_ = true;
  if (h == nullptr || h->db == nullptr || table == nullptr || checks == nullptr || n <= 0) return 1;
  const rowdb_column *key = rowdb_column_flagged(*table, ROWDB_PRIMARY_KEY);
  if (key == nullptr) return 1;
  try {
    sql_ = "SELECT ";
    rowdb_append_identifier(&sql_, key->name);
    for (int i = 0; i < n; i++) {
      const rowdb_column *col = rowdb_find_column(table, checks[i].column);
      const rowdb_column *ref_key =
          checks[i].ref ? rowdb_column_flagged(*checks[i].ref, ROWDB_PRIMARY_KEY) : nullptr;
      if (col == nullptr || col->type != ROWDB_INT || col->size != 4 || ref_key == nullptr)
        return 1;
      sql_ += ", ";
      rowdb_append_identifier(&sql_, col->name);

      std::string keys_sql = "SELECT ";
      rowdb_append_identifier(&keys_sql, ref_key->name);
      keys_sql += " FROM ";
      rowdb_append_identifier(&keys_sql, checks[i].ref->name);
      ColumnCheck check;
      check.zero_is_missing = checks[i].zero_is_missing != 0;
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(h->db, keys_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return 1;
      }
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 0) == SQLITE_INTEGER)
          check.keys.insert(sqlite3_column_int64(st, 0));
      }
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) return 1;
      checks_.push_back(std::move(check));
    }
    sql_ += " FROM ";
    rowdb_append_identifier(&sql_, table->name);
    sql_ += " WHERE ";
    rowdb_append_identifier(&sql_, key->name);
    sql_ += ">=? ORDER BY ";
    rowdb_append_identifier(&sql_, key->name);
  } catch (const std::bad_alloc &) {
    checks_.clear();
    return 1;
  }
  done_ = false;
  return 0;
}

int RowdbRefScan::next(int limit, std::vector<int64_t> *ids) {
  ids->clear();
  if (done_ || limit <= 0) return 0;
  sqlite3_stmt *st = nullptr;
  if (h_->db == nullptr ||
      sqlite3_prepare_v2(h_->db, sql_.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return 1;
  }
  sqlite3_bind_int64(st, 1, started_ ? next_key_ : INT64_MIN);
  int rc = SQLITE_OK;
  try {
    while ((int)ids->size() < limit && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      bool candidate = false;
      for (size_t i = 0; i < checks_.size() && !candidate; i++) {
        int c = (int)i + 1;
        /* Text, real and blob values read back converted (cut at the first non-digit), which
        ** no key lookup here can match exactly: the handler decides them. */
        if (sqlite3_column_type(st, c) != SQLITE_INTEGER) {
          candidate = true;
          continue;
        }
        /* A value past 32 bits is saturated in a row buffer, so there it names no row even
        ** when the referenced table has that key. */
        int64_t v = sqlite3_column_int64(st, c);
        if (v < INT32_MIN || v > INT32_MAX)
          candidate = true;
        else if (v == 0)
          candidate = checks_[i].zero_is_missing;
        else
          candidate = checks_[i].keys.count(v) == 0;
      }
      if (candidate) ids->push_back(sqlite3_column_int64(st, 0));
    }
  } catch (const std::bad_alloc &) {
    rc = SQLITE_NOMEM;
  }
  sqlite3_finalize(st);
  if ((int)ids->size() == limit) {
    /* A full page: go on after its last row (the statement stopped right there). */
    started_ = true;
    if (ids->back() == INT64_MAX) done_ = true;
    next_key_ = ids->back() + (done_ ? 0 : 1);
    return 0;
  }
  if (rc != SQLITE_DONE) {
    ids->clear();
    return 1;
  }
  done_ = true;
  return 0;
}

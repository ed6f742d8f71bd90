/*
** Row operations of the record store: insert (under the handle's lock) and update of one row
** buffer, condition lists, count, select into one malloc'd block of rows, delete, and the exec
** callbacks that read SQLite's text values back into row buffers.  Every operation builds one
** SQL text in a std::string, so no value of the schema is refused for its length, and runs it
** with sqlite3_exec; values always enter the text as quoted or numeric literals.
*/
#include "rowdb/rowdb_private.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "platform/platform.h"

namespace {

const char *const kOperators[] = {"=", ">", ">=", "<", "<="};
const unsigned kOperatorCount = sizeof(kOperators) / sizeof(kOperators[0]);

/* Appends " WHERE c1<op>'v1' AND c2<op>'v2' ..." for a non-empty list; 1 (nothing usable) when
** a node's operator is unknown. */
int append_conditions(std::string *sql, const rowdb_cond *conds) {
  for (const rowdb_cond *c = conds; c != nullptr; c = c->next) {
    if (c->op >= kOperatorCount || c->column == nullptr || c->value == nullptr) return 1;
    sql->append(c == conds ? " WHERE " : " AND ");
    sql->append(c->column);
    sql->append(kOperators[c->op]);
    rowdb_append_quoted(sql, c->value);
  }
  return 0;
}

/* The open handle's descriptor of `table`, or nullptr. */
const rowdb_table *open_table(rowdb_handle *h, const char *table) {
  if (h == nullptr || h->db == nullptr) return nullptr;
  return rowdb_find_table(h, table);
}

/* Runs the write `sql` on the open handle: 0; 1 with the last error set from `format`, which
** takes the table's name and why. */
int run_write(rowdb_handle *h, const std::string &sql, const char *format, const char *table)
    __attribute__((format(printf, 3, 0)));
int run_write(rowdb_handle *h, const std::string &sql, const char *format, const char *table) {
  int rc = rowdb_sqlite_exec(h->db, sql.c_str(), nullptr, nullptr);
  if (rc == SQLITE_OK) return 0;
  rowdb_set_error(format, table, rowdb_sqlite_failure(h->db, rc).c_str());
  return 1;
}

/* The first integer of the first row of `sql` on `db` into *value (0 for NULL or no row).
** SQLite's result code. */
int query_int64(sqlite3 *db, const std::string &sql, sqlite3_int64 *value) {
  sqlite3_stmt *st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  *value = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) *value = sqlite3_column_int64(st, 0);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

/* The statements that read the largest id of a table, one per connection and table, prepared at
** the first insert of a row without id: parsing the query anew cost more than the insert.  They
** are finalized by rowdb_finalize_picks before their connection closes.  Never freed: a close
** may run during the process's exit. */
struct PickStatements {
  std::mutex mutex;
  std::map<std::pair<sqlite3 *, const rowdb_table *>, sqlite3_stmt *> kept;
};

PickStatements &pick_statements() {
  static PickStatements *const picks = new PickStatements;
  return *picks;
}

/* The kept statement that reads the largest id of `t` (whose key is `key`) on `db`, prepared
** when missing; SQLite's result code. */
int pick_statement(sqlite3 *db, const rowdb_table *t, const rowdb_column *key, sqlite3_stmt **st) {
  PickStatements &picks = pick_statements();
  const auto which = std::make_pair(db, t);
  {
    std::lock_guard<std::mutex> hold(picks.mutex);
    auto found = picks.kept.find(which);
    if (found != picks.kept.end()) {
      *st = found->second;
      return SQLITE_OK;
    }
  }
  std::string name;
  rowdb_append_identifier(&name, t->name);
  // The id SQLite would give: one above the largest key, and for AUTOINCREMENT above the
  // largest ever given too.
  std::string sql = "SELECT max(rowid) FROM " + name;
  if (key->flags & ROWDB_AUTOINCREMENT) {
    sql = "SELECT max(coalesce((" + sql + "), 0), coalesce((SELECT seq FROM sqlite_sequence " +
          "WHERE name=";
    rowdb_append_quoted(&sql, t->name);
    sql += "), 0))";
  }
  sqlite3_stmt *made = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(made);
    return rc;
  }
  std::lock_guard<std::mutex> hold(picks.mutex);
  auto placed = picks.kept.emplace(which, made);
  if (!placed.second) sqlite3_finalize(made);  // another thread kept one first
  *st = placed.first->second;
  return SQLITE_OK;
}

/* The largest id of `t` on `db`, as pick_statement's statement reads it, into *largest. */
int read_largest_id(sqlite3 *db, const rowdb_table *t, const rowdb_column *key,
                    sqlite3_int64 *largest) {
  *largest = 0;
  sqlite3_stmt *st = nullptr;
  int rc = pick_statement(db, t, key, &st);
  if (rc != SQLITE_OK) return rc;
  RowdbConnectionLock hold(db);
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) *largest = sqlite3_column_int64(st, 0);
  // At once: a statement left unreset keeps its read lock, which blocks other processes'
  // commits and every checkpoint of a write-ahead log.
  sqlite3_reset(st);
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

void rowdb_finalize_picks(sqlite3 *db) {
  std::vector<sqlite3_stmt *> done;
  {
    PickStatements &picks = pick_statements();
    std::lock_guard<std::mutex> hold(picks.mutex);
    auto it = picks.kept.lower_bound(std::make_pair(db, (const rowdb_table *)nullptr));
    while (it != picks.kept.end() && it->first.first == db) {
      try {
        done.push_back(it->second);
      } catch (const std::bad_alloc &) {
        sqlite3_finalize(it->second);
      }
      it = picks.kept.erase(it);
    }
  }
  for (sqlite3_stmt *st : done) sqlite3_finalize(st);
}

int rowdb_pick_id(sqlite3 *db, const rowdb_table *t, int32_t *id) {
  *id = 0;
  const rowdb_column *key = rowdb_column_flagged(*t, ROWDB_PRIMARY_KEY);
  if (key == nullptr || key->type != ROWDB_INT) return 0;
  sqlite3_int64 largest = 0;
  int rc;
  try {
    rc = read_largest_id(db, t, key, &largest);
  } catch (const std::bad_alloc &) {
    rc = SQLITE_NOMEM;
  }
  if (rc != SQLITE_OK) {
    rowdb_set_error("No row can be added to %s: %s", t->name, rowdb_sqlite_reason(rc));
    return 1;
  }
  if (largest < INT32_MAX) return 0;
  if (key->flags & ROWDB_AUTOINCREMENT) {
    // As SQLite does at its own bound: ids of AUTOINCREMENT are never given twice.
    rowdb_set_error("No row can be added to %s: its ids have reached 2147483647", t->name);
    return 1;
  }
  // As SQLite does at its own bound: an id no row has, here the lowest one.
  std::string name;
  rowdb_append_identifier(&name, t->name);
  sqlite3_int64 free_id = 0;
  rc = query_int64(db, "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM " + name + " WHERE rowid=1)",
                   &free_id);
  if (rc == SQLITE_OK && free_id == 0)
    rc = query_int64(db,
                     "SELECT min(a.rowid) + 1 FROM " + name +
                         " AS a WHERE a.rowid BETWEEN 1 AND 2147483646 AND NOT EXISTS (SELECT 1 "
                         "FROM " +
                         name + " AS b WHERE b.rowid = a.rowid + 1)",
                     &free_id);
  if (rc != SQLITE_OK || free_id < 1 || free_id > INT32_MAX) {
    rowdb_set_error("No row can be added to %s: %s", t->name,
                    rc != SQLITE_OK ? rowdb_sqlite_reason(rc) : "no id below 2147483648 is free");
    return 1;
  }
  *id = (int32_t)free_id;
  return 0;
}

int rowdb_insert(rowdb_handle *h, const char *table, void *row, int *new_id) {
  const rowdb_table *t = open_table(h, table);
  if (t == nullptr || row == nullptr) return 1;
  RowdbHandleLock lock(h);
  try {
    // Ids the database picks must fit the row buffer's 32 bits.
    int32_t picked = 0;
    if (rowdb_get32(row, ROWDB_ID_OFFSET) == 0 && rowdb_pick_id(h->db, t, &picked) != 0) return 1;
    std::string sql;
    if (picked != 0) rowdb_put32(row, ROWDB_ID_OFFSET, picked);
    int failed = rowdb_build_insert_sql(t, row, 0, &sql);
    if (picked != 0) rowdb_put32(row, ROWDB_ID_OFFSET, 0);
    if (failed) return 1;
    int rc = rowdb_sqlite_exec(h->db, sql.c_str(), nullptr, nullptr);
    if (rc != SQLITE_OK) {
      rowdb_set_error("No row can be added to %s: %s", t->name,
                      rowdb_sqlite_failure(h->db, rc).c_str());
      return 1;
    }
  } catch (const std::bad_alloc &) {
    return 1;
  }
  sqlite3_int64 rowid = sqlite3_last_insert_rowid(h->db);
  if (new_id != nullptr) *new_id = (int)(uint32_t)(rowid & 0xFFFFFFFF);
  return rowid == 0 ? 1 : 0;
}

int rowdb_update(rowdb_handle *h, const char *table, void *row) {
  const rowdb_table *t = open_table(h, table);
  if (t == nullptr || row == nullptr) return 1;
  try {
    const rowdb_column *key = nullptr;
    std::string sql = "UPDATE ";
    sql += t->name;
    sql += " SET";
    int failed = 0;
    int nset = 0;
    for (int i = 0; i < ROWDB_MAX_COLUMNS && t->columns[i].name[0] != '\0'; i++) {
      const rowdb_column *col = &t->columns[i];
      if (col->flags & ROWDB_PRIMARY_KEY) {
        if (key == nullptr) key = col;
        continue;
      }
      sql += ' ';
      sql += col->name;
      sql += '=';
      if (rowdb_append_literal(col, row, 0, &sql)) failed = 1;
      sql += ',';
      nset++;
    }
    if (key == nullptr || nset == 0 || failed) return 1;
    sql.back() = ' ';
    sql += "WHERE ";
    sql += key->name;
    sql += '=';
    if (rowdb_append_literal(key, row, 0, &sql)) return 1;
    return run_write(h, sql, "No row of %s can be changed: %s", t->name);
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int rowdb_cb_fill_row(void *arg, int ncols, char **values, char **names) {
  rowdb_fill_arg *fill = (rowdb_fill_arg *)arg;
  for (int i = 0; i < ncols; i++) {
    rowdb_parse_value(fill->table, fill->row, names[i], values[i]);
  }
  return 0;
}

int rowdb_cond_add(rowdb_cond **head, const char *column, const char *value, unsigned op) {
  if (head == nullptr || column == nullptr || value == nullptr) return 1;
  rowdb_cond *node = (rowdb_cond *)calloc(1, sizeof(rowdb_cond));
  char *c = strdup(column);
  char *v = strdup(value);
  if (node == nullptr || c == nullptr || v == nullptr) {
    free(node);
    free(c);
    free(v);
    return 1;
  }
  node->column = c;
  node->value = v;
  node->op = op;
  rowdb_cond **tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  return 0;
}

void rowdb_cond_free(rowdb_cond *head) {
  while (head != nullptr) {
    rowdb_cond *next = head->next;
    free(head->column);
    free(head->value);
    free(head);
    head = next;
  }
}

int rowdb_cb_count(void *arg, int ncols, char **values, char **names) {
  (void)names;
  *(int *)arg = (ncols > 0 && values != nullptr) ? platform_atoi_sat(values[0]) : 0;
  return 0;
}

int rowdb_count(rowdb_handle *h, const char *table, const rowdb_cond *conds, int *count) {
  const rowdb_table *t = open_table(h, table);
  if (t == nullptr || count == nullptr) return 1;
  try {
    std::string sql = "SELECT COUNT(*) FROM ";
    sql += t->name;
    if (append_conditions(&sql, conds)) return 1;
    int value = 0;
    if (rowdb_sqlite_exec(h->db, sql.c_str(), rowdb_cb_count, &value) != SQLITE_OK) return 1;
    *count = value;
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

namespace {

/* Zero-fills `row` and stores the result columns into it by name. */
void fill_row(const rowdb_table *table, unsigned char *row, int ncols, char **values,
              char **names) {
  memset(row, 0, table->row_size);
  for (int i = 0; i < ncols; i++) rowdb_parse_value(table, row, names[i], values[i]);
}

/* The selects' own collector: the block doubles as it fills, so a select of millions of rows
** copies each row a bounded number of times, and is cut to exactly `count` rows at the end. */
struct SelectCollector {
  const rowdb_table *table;
  unsigned char *rows = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  explicit SelectCollector(const rowdb_table *t) : table(t) {}
  ~SelectCollector() { free(rows); }
  SelectCollector(const SelectCollector &) = delete;
  SelectCollector &operator=(const SelectCollector &) = delete;

  /* Exec callback; non-zero when the block cannot grow or the count would leave an int. */
  static int collect(void *arg, int ncols, char **values, char **names) {
    SelectCollector *c = (SelectCollector *)arg;
    size_t row_size = c->table->row_size;
    if (c->count == (size_t)INT32_MAX) return 1;
    if (c->count == c->capacity) {
      size_t capacity = c->capacity == 0 ? 16 : 2 * c->capacity;
      void *grown = realloc(c->rows, row_size * capacity);
      if (grown == nullptr) return 1;
      c->rows = (unsigned char *)grown;
      c->capacity = capacity;
    }
    fill_row(c->table, c->rows + row_size * c->count, ncols, values, names);
    c->count++;
    return 0;
  }

  /* Hands the block, exactly `count` rows long (nullptr when empty), to the caller. */
  void *release() {
    void *block = rows;
    if (count > 0 && count < capacity) {
      void *exact = realloc(rows, table->row_size * count);
      if (exact != nullptr) block = exact;
    }
    rows = nullptr;
    return block;
  }
};

}  // namespace

int rowdb_cb_collect_row(void *arg, int ncols, char **values, char **names) {
  rowdb_exec_ctx *ctx = (rowdb_exec_ctx *)arg;
  size_t row_size = ctx->table->row_size;
  size_t count = (size_t)ctx->count;
  void *grown = realloc(ctx->rows, row_size * (count + 1));
  if (grown == nullptr) return 1;
  ctx->rows = grown;
  fill_row(ctx->table, (unsigned char *)grown + row_size * count, ncols, values, names);
  ctx->count++;
  return 0;
}

int rowdb_select_where(rowdb_handle *h, const char *table, const rowdb_cond *conds, void **rows,
                       int *count, int limit, int offset, const char *where) {
  const rowdb_table *t = open_table(h, table);
  if (t == nullptr || rows == nullptr || count == nullptr) return 1;
  SelectCollector collected(t);
  try {
    std::string sql = "SELECT * FROM ";
    sql += t->name;
    if (append_conditions(&sql, conds)) return 1;
    if (where != nullptr) {
      sql += conds != nullptr ? " AND " : " WHERE ";
      sql += where;
    }
    if (limit > 0) {
      sql += " LIMIT " + std::to_string(limit);
      if (offset > 0) sql += " OFFSET " + std::to_string(offset);
    }
    if (rowdb_sqlite_exec(h->db, sql.c_str(), SelectCollector::collect, &collected) != SQLITE_OK)
      return 1;
  } catch (const std::bad_alloc &) {
    return 1;
  }
  *count = (int)collected.count;
  *rows = collected.release();
  return 0;
}

int rowdb_select(rowdb_handle *h, const char *table, const rowdb_cond *conds, void **rows,
                 int *count, int limit, int offset) {
  return rowdb_select_where(h, table, conds, rows, count, limit, offset, nullptr);
}

int rowdb_delete(rowdb_handle *h, const char *table, const rowdb_cond *conds) {
  const rowdb_table *t = open_table(h, table);
  if (t == nullptr || conds == nullptr) return 1;
  try {
    std::string sql = "DELETE FROM ";
    sql += t->name;
    if (append_conditions(&sql, conds)) return 1;
    return run_write(h, sql, "No row can be deleted from %s: %s", t->name);
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int rowdb_delete_all(rowdb_handle *h, const char *table) {
  const rowdb_table *t = open_table(h, table);
  if (t == nullptr) return 1;
  try {
    return run_write(h, std::string("DELETE FROM ") + t->name, "No row can be deleted from %s: %s",
                     t->name);
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

// ---- typed row access helpers ----

rowdb_cond *rowdb_eq_condition(const char *column, const char *value) {
  rowdb_cond *conds = nullptr;
  if (rowdb_cond_add(&conds, column, value, ROWDB_EQ) != 0) return nullptr;  // list unchanged
  return conds;
}

rowdb_cond *rowdb_id_condition(int id) {
  char text[16];
  snprintf(text, sizeof text, "%d", id);
  return rowdb_eq_condition("id", text);
}

void rowdb_set_row_sizes(void *rows, int count, uint32_t row_size) {
  unsigned char *p = (unsigned char *)rows;
  for (int i = 0; i < count; i++, p += row_size) rowdb_put(p, ROWDB_ROW_SIZE_OFFSET, row_size);
}

void rowdb_select_typed(rowdb_handle *h, const char *table, uint32_t row_size, const char *where,
                        int limit, int offset, void **rows, int *count, int *total) {
  if (total != nullptr) {
    int n = 0;
    if (rowdb_count(h, table, nullptr, &n) == 0) *total = n;
  }
  if (rows == nullptr || count == nullptr) return;
  void *block = nullptr;
  int n = 0;
  if (rowdb_select_where(h, table, nullptr, &block, &n, limit, offset, where) != 0) return;
  if (block != nullptr) rowdb_set_row_sizes(block, n, row_size);
  *rows = block;
  *count = n;
}

void rowdb_select_typed_by_id(rowdb_handle *h, const char *table, uint32_t row_size, int id,
                              void **rows) {
  if (rows == nullptr) return;
  rowdb_cond *conds = rowdb_id_condition(id);
  if (conds == nullptr) return;
  void *block = nullptr;
  int n = 0;
  if (rowdb_select(h, table, conds, &block, &n, 0, 0) == 0) {
    if (block != nullptr && n > 0) rowdb_set_row_sizes(block, 1, row_size);
    *rows = block;
  }
  rowdb_cond_free(conds);
}

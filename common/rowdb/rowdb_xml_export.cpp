/*
** The XML export: the whole database of a handle into one file, one element per line.  It
** streams: each row is stepped from a prepared SELECT and formatted straight into the output
** stream's memory; only the list of table names is held.  One row writer (write_row) formats
** every row element, for the export and for the public callbacks (rowdb_xml_write_row,
** rowdb_xml_export_table) alike.  A value is the text SQLite gives for it, as sqlite3_exec hands
** it to a row callback (up to a NUL byte); integers, the bulk of the values, are written here
** without asking SQLite for their text.  The writer cuts no value and changes none but by the
** five escapes.  It reads nothing back and knows no schema, and runs on the caller's thread
** (the output stream may hand a large file's writing to a thread of its own).
*/
#include "rowdb/rowdb_xml_private.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

using rowdb_xml::Entity;
using rowdb_xml::kEntities;
using rowdb_xml::kLongestEntity;

namespace {

/* For each byte: whether the copy stops or changes there (NUL ends a text), and its entity. */
struct EscapeTable {
  bool special[256] = {};
  const Entity *entity[256] = {};
  EscapeTable() {
    special[0] = true;
    for (const Entity &e : kEntities) {
      special[(unsigned char)e.ch] = true;
      entity[(unsigned char)e.ch] = &e;
    }
  }
};
const EscapeTable kEscape;

/* Copies `text` with the five escapes to `o`, which has room for kLongestEntity bytes per byte;
** returns the end of the copy. */
char *copy_escaped(char *o, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  for (;;) {
    unsigned char c = *p++;
    if (!kEscape.special[c]) {
      *o++ = (char)c;
      continue;
    }
    if (c == '\0') return o;
    const Entity *e = kEscape.entity[c];
    memcpy(o, e->text, e->len);
    o += e->len;
  }
}

/* Copies the text of a string literal to `o`; returns the end of the copy. */
template <size_t N>
char *copy_literal(char *o, const char (&text)[N]) {
  memcpy(o, text, N - 1);
  return o + N - 1;
}

/* The start of a column's line, up to its value, for the column `name` (may be NULL). */
void set_column_start(std::string *line, const char *name) {
  line->resize(sizeof(ROWDB_XML_WRITE_COLUMN) + sizeof(ROWDB_XML_ATTR_CLOSE) +
               kLongestEntity * (name ? strlen(name) : 0));
  char *o = copy_literal(&(*line)[0], ROWDB_XML_WRITE_COLUMN);
  o = copy_escaped(o, name ? name : "");
  o = copy_literal(o, ROWDB_XML_ATTR_CLOSE);
  line->resize((size_t)(o - line->data()));
}

/* Writes the signed decimal text of `v`, as SQLite writes an integer's text; returns the end. */
char *copy_int64(char *o, int64_t v) {
  char digits[20];
  int n = 0;
  uint64_t u = v < 0 ? 0 - (uint64_t)v : (uint64_t)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *o++ = '-';
  while (n > 0) *o++ = digits[--n];
  return o;
}
const size_t kLongestInteger = 20; /* "-9223372036854775808" */

/* One column's value as the row writer takes it: SQL NULL (no column line), an integer, written
** without asking SQLite for its text, or a text up to its NUL byte, of at most `bytes` bytes. */
struct RowValue {
  enum Kind { kNull, kInteger, kText };
  Kind kind;
  int64_t integer;
  const char *text;
  size_t bytes;
};

/* The one row writer of the export: writes the row element of `values`, the value of column i
** going after starts[i] (set_column_start), into `out` with one room() and one commit().  `Out`
** has the room, commit and failed of rowdb_xml::OutputStream.  false when there is no room (no
** memory, or the stream failed before) or the write failed. */
template <class Out>
bool write_row(Out &out, const std::vector<std::string> &starts, const RowValue *values) {
  const size_t ncols = starts.size();
  size_t need = sizeof(ROWDB_XML_WRITE_ROW) + sizeof(ROWDB_XML_WRITE_ROW_END);
  for (size_t i = 0; i < ncols; i++) {
    const RowValue &v = values[i];
    if (v.kind == RowValue::kNull) continue;
    need += starts[i].size() +
            (v.kind == RowValue::kInteger ? kLongestInteger : kLongestEntity * v.bytes) +
            sizeof(ROWDB_XML_WRITE_COLUMN_END);
  }
  char *o = out.room(need);
  if (o == nullptr) return false;
  o = copy_literal(o, ROWDB_XML_WRITE_ROW);
  for (size_t i = 0; i < ncols; i++) {
    const RowValue &v = values[i];
    if (v.kind == RowValue::kNull) continue;
    memcpy(o, starts[i].data(), starts[i].size());
    o += starts[i].size();
    o = v.kind == RowValue::kInteger ? copy_int64(o, v.integer) : copy_escaped(o, v.text);
    o = copy_literal(o, ROWDB_XML_WRITE_COLUMN_END);
  }
  o = copy_literal(o, ROWDB_XML_WRITE_ROW_END);
  out.commit(o);
  return !out.failed();
}

/* Where rows go when they go to a caller's stdio file: the room, commit and failed of
** rowdb_xml::OutputStream over a buffer of the caller's. */
class FileOut {
 public:
  FileOut(FILE *f, std::vector<char> *buf) : f_(f), buf_(buf) {}
  char *room(size_t n) {
    try {
      if (buf_->size() < n) buf_->resize(n);
    } catch (...) {
      return nullptr;
    }
    return buf_->data();
  }
  void commit(const char *end) {
    size_t n = (size_t)(end - buf_->data());
    if (n) fwrite_unlocked(buf_->data(), 1, n, f_);
  }
  bool failed() const { return ferror_unlocked(f_) != 0; }

 private:
  FILE *f_;
  std::vector<char> *buf_;
};

}  // namespace

char *rowdb_xml_escape(const char *text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  if (len > (((size_t)-1) - 1) / kLongestEntity) return nullptr;
  char *out = (char *)malloc(kLongestEntity * len + 1);
  if (out == nullptr) return nullptr;
  *copy_escaped(out, text) = '\0';
  return out;
}

int rowdb_xml_write_row(void *arg, int ncols, char **values, char **names) {
  rowdb_exec_ctx *ctx = (rowdb_exec_ctx *)arg;
  if (ctx == nullptr || ctx->file == nullptr) return 1;
  /* Reused from row to row: millions of rows make allocations the main cost. */
  thread_local std::vector<char> buf;
  thread_local std::vector<std::string> starts;
  thread_local std::vector<RowValue> row;
  bool written = false;
  try {
    starts.resize((size_t)(ncols > 0 ? ncols : 0));
    row.resize(starts.size());
    for (size_t i = 0; i < starts.size(); i++) {
      set_column_start(&starts[i], names[i]);
      const char *v = values[i];
      row[i] = v == nullptr ? RowValue{RowValue::kNull, 0, nullptr, 0}
                            : RowValue{RowValue::kText, 0, v, strlen(v)};
    }
    FileOut out(ctx->file, &buf);
    written = write_row(out, starts, row.data());
  } catch (...) {
    written = false;
  }
  if (buf.size() > (1u << 20)) std::vector<char>().swap(buf);
  /* A failed write stops the query: the rest could not reach the file either. */
  return written ? 0 : 1;
}

int rowdb_cb_collect_name(void *arg, int ncols, char **values, char **names) {
  (void)names;
  rowdb_exec_ctx *ctx = (rowdb_exec_ctx *)arg;
  if (ncols != 1 || values[0] == nullptr) return 0;
  char **grown = (char **)realloc(ctx->rows, sizeof(char *) * ((size_t)ctx->count + 1));
  if (grown == nullptr) return 1;
  ctx->rows = grown;
  char *copy = strdup(values[0]);
  if (copy == nullptr) return 1;
  grown[ctx->count++] = copy;
  return 0;
}

namespace {

template <class Out>
bool put_text(Out &out, const char *text, size_t len) {
  char *o = out.room(len);
  if (o == nullptr) return false;
  memcpy(o, text, len);
  out.commit(o + len);
  return true;
}

/* Writes the rows of the SELECT `st`, one element each.  0 done; 1 when a step fails (its code
** to *db_rc), a value's text cannot be had (no memory) or a write fails.  The connection is
** locked for each row when it has a mutex of its own (RowdbConnectionLock). */
template <class Out>
int write_rows(sqlite3_stmt *st, Out &out, int *db_rc) {
  const int ncols = sqlite3_column_count(st);
  /* The start of each column's line, up to its value, is the same in every row. */
  std::vector<std::string> starts((size_t)ncols);
  for (int i = 0; i < ncols; i++) set_column_start(&starts[(size_t)i], sqlite3_column_name(st, i));
  std::vector<RowValue> values((size_t)ncols);
  sqlite3 *db = sqlite3_db_handle(st);
  for (;;) {
    /* The values of sqlite3_column_value are read under the connection's mutex. */
    RowdbConnectionLock lock(db);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) {
      *db_rc = sqlite3_extended_errcode(db);
      return 1;
    }
    for (int i = 0; i < ncols; i++) {
      RowValue &v = values[(size_t)i];
      sqlite3_value *value = sqlite3_column_value(st, i);
      switch (sqlite3_value_type(value)) {
        case SQLITE_NULL:
          v.kind = RowValue::kNull;
          break;
        case SQLITE_INTEGER:
          v.kind = RowValue::kInteger;
          v.integer = sqlite3_value_int64(value);
          break;
        default:
          v.kind = RowValue::kText;
          v.text = (const char *)sqlite3_value_text(value);
          if (v.text == nullptr) { /* no memory for its text */
            *db_rc = SQLITE_NOMEM;
            return 1;
          }
          v.bytes = (size_t)sqlite3_value_bytes(value);
          break;
      }
    }
    /* A failed write ends the rows: the rest could not reach the file either. */
    if (!write_row(out, starts, values.data())) return 1;
  }
}

/* One table element with all rows of `table`: 0, or 1 when the SELECT (its SQLite code to
** *db_rc) or a write failed. */
template <class Out>
int export_table(rowdb_handle *h, const char *table, Out &out, int *db_rc) {
  int failed = 0;
  try {
    const size_t name_len = kLongestEntity * strlen(table);
    char *o =
        out.room(sizeof(ROWDB_XML_KEY_TABLE) + sizeof(ROWDB_XML_WRITE_TABLE_NAME_END) + name_len);
    if (o == nullptr) return 1;
    o = copy_literal(o, ROWDB_XML_KEY_TABLE);
    o = copy_escaped(o, table);
    o = copy_literal(o, ROWDB_XML_WRITE_TABLE_NAME_END);
    out.commit(o);
    if (h->db == nullptr) {
      *db_rc = SQLITE_MISUSE;
      failed = 1;
    } else {
      /* Quoted: a table name read from a file never changes what the statement does. */
      std::string sql = "SELECT * FROM ";
      rowdb_append_identifier(&sql, table);
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || st == nullptr) {
        *db_rc = sqlite3_extended_errcode(h->db);
        failed = 1;
      } else if (write_rows(st, out, db_rc) != 0) {
        failed = 1;
      }
      sqlite3_finalize(st);
    }
  } catch (...) {
    *db_rc = SQLITE_NOMEM;
    failed = 1;
  }
  if (!put_text(out, ROWDB_XML_WRITE_TABLE_END, sizeof(ROWDB_XML_WRITE_TABLE_END) - 1) ||
      out.failed())
    failed = 1;
  return failed;
}

/* The export into the stream `out`, which it closes; on failure the last error says whether
** the database could not be read or the file not be written, and why. */
int export_to(rowdb_handle *h, rowdb_xml::OutputStream *out, int version) {
  rowdb_xml::OutputStream &sink = *out;
  int failed = 0;
  int db_rc = SQLITE_OK; /* the first failure of SQLite */
  char head[sizeof(ROWDB_XML_WRITE_HEAD) + 16];
  int n = snprintf(head, sizeof head, ROWDB_XML_WRITE_HEAD, version);
  if (n < 0 || (size_t)n >= sizeof head || !put_text(sink, head, (size_t)n)) failed = 1;

  rowdb_exec_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  int rc =
      rowdb_sqlite_exec(h->db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                        rowdb_cb_collect_name, &ctx);
  if (rc != SQLITE_OK) {
    db_rc = rc == SQLITE_ABORT ? SQLITE_NOMEM : rc; /* the callback stops only for memory */
    failed = 1;
  }
  char **names = (char **)ctx.rows;
  if (!failed) {
    /* A table that cannot be read in full fails the export: a caller that puts the import of
    ** this file in place of the database would otherwise lose its rows. */
    for (int i = 0; i < ctx.count; i++) {
      int table_rc = SQLITE_OK;
      if (export_table(h, names[i], sink, &table_rc) != 0) failed = 1;
      if (db_rc == SQLITE_OK) db_rc = table_rc;
      if (sink.failed()) break;
    }
  }
  for (int i = 0; i < ctx.count; i++) free(names[i]);
  free(names);

  if (!put_text(sink, ROWDB_XML_WRITE_TAIL, sizeof(ROWDB_XML_WRITE_TAIL) - 1)) failed = 1;
  bool written = out->close();
  int write_errno = errno;
  if (db_rc != SQLITE_OK) {
    rowdb_set_error("The database cannot be read: %s", rowdb_sqlite_reason(db_rc));
  } else if (!written) {
    rowdb_set_error("The export file cannot be written: %s", strerror(write_errno));
  } else if (failed) {
    rowdb_set_error("The export file cannot be written");
  }
  return failed || !written ? 1 : 0;
}

}  // namespace

int rowdb_xml_export_table(rowdb_handle *h, const char *table, FILE *f) {
  if (h == nullptr || table == nullptr || f == nullptr) return 1;
  std::vector<char> buf;
  FileOut out(f, &buf);
  int db_rc = SQLITE_OK;
  return export_table(h, table, out, &db_rc);
}

int rowdb_xml_export(rowdb_handle *h, const char *path, int version) {
  // Nothing to export from a handle that is not open: leave no empty file behind.
  if (path == nullptr || h == nullptr || h->db == nullptr) return 1;
  std::unique_ptr<rowdb_xml::OutputStream> out = rowdb_xml::OutputStream::open(path);
  if (!out) {
    rowdb_set_error("The export file cannot be created: %s", strerror(errno));
    return 1;
  }
  return export_to(h, out.get(), version);
}

int rowdb_xml_export_fd(rowdb_handle *h, int fd, int version) {
  return rowdb_xml_export_fd_feeding(h, fd, version, nullptr);
}

int rowdb_xml_export_fd_feeding(rowdb_handle *h, int fd, int version, RowdbXmlFeed *feed,
                                const std::atomic<bool> *hold_write_back) {
  int rc = 1;
  if (fd >= 0 && h != nullptr && h->db != nullptr) {
    std::unique_ptr<rowdb_xml::OutputStream> out = rowdb_xml::OutputStream::open_fd(fd);
    if (!out) {
      rowdb_set_error("The export file cannot be written: %s", strerror(errno));
    } else {
      out->feed_to(feed);
      out->hold_write_back(hold_write_back);
      rc = export_to(h, out.get(), version);
    }
  }
  if (feed != nullptr) feed->end(rc == 0);
  return rc;
}

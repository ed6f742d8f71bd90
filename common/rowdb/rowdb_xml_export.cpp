/*
** The XML export: the whole database of a handle into one file, one element per line.  It
** streams: each row goes from SQLite's callback, formatted into one reused buffer, straight into
** the output stream; only the list of table names is held.  The writer cuts no value and changes
** none but by the five escapes.  It reads nothing back and knows no schema.
*/
#include "rowdb/rowdb_xml_private.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <sqlite3.h>

using rowdb_xml::Entity;
using rowdb_xml::kEntities;
using rowdb_xml::kLongestEntity;

namespace {

inline void put(FILE *f, const char *s, size_t n) {
  if (n) fwrite_unlocked(s, 1, n, f);
}
inline void puts_raw(FILE *f, const char *s) { put(f, s, strlen(s)); }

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

void put_escaped(FILE *f, const char *text) {
  std::vector<char> buf(kLongestEntity * strlen(text) + 1);
  put(f, buf.data(), (size_t)(copy_escaped(buf.data(), text) - buf.data()));
}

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
  FILE *f = ctx->file;
  /* The row is built in one reused buffer and written with one call: millions of rows make
  ** per-piece stdio calls and string appends the export's main cost.  The buffer is sized
  ** for the worst case first (every byte an entity). */
  thread_local std::vector<char> buf;
  size_t need = sizeof(ROWDB_XML_WRITE_ROW) + sizeof(ROWDB_XML_WRITE_ROW_END);
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue;
    need += sizeof(ROWDB_XML_WRITE_COLUMN) + sizeof(ROWDB_XML_ATTR_CLOSE) +
            sizeof(ROWDB_XML_WRITE_COLUMN_END) +
            kLongestEntity * (strlen(values[i]) + (names[i] ? strlen(names[i]) : 0));
  }
  try {
    if (buf.size() < need) buf.resize(need);
  } catch (...) {
    return 1;
  }
  char *o = copy_literal(buf.data(), ROWDB_XML_WRITE_ROW);
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue; /* SQL NULL: no column line */
    o = copy_literal(o, ROWDB_XML_WRITE_COLUMN);
    o = copy_escaped(o, names[i] ? names[i] : "");
    o = copy_literal(o, ROWDB_XML_ATTR_CLOSE);
    o = copy_escaped(o, values[i]);
    o = copy_literal(o, ROWDB_XML_WRITE_COLUMN_END);
  }
  o = copy_literal(o, ROWDB_XML_WRITE_ROW_END);
  put(f, buf.data(), (size_t)(o - buf.data()));
  if (buf.size() > (1u << 20)) std::vector<char>().swap(buf);
  /* A failed write stops the query: the rest could not reach the file either. */
  return ferror_unlocked(f) ? 1 : 0;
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

int rowdb_xml_export_table(rowdb_handle *h, const char *table, FILE *f) {
  if (h == nullptr || table == nullptr || f == nullptr) return 1;
  int failed = 0;
  try {
    puts_raw(f, ROWDB_XML_KEY_TABLE);
    put_escaped(f, table);
    puts_raw(f, ROWDB_XML_WRITE_TABLE_NAME_END);
    if (h->db == nullptr) {
      failed = 1;
    } else {
      /* Quoted: a table name read from a file never changes what the statement does. */
      std::string sql = "SELECT * FROM ";
      rowdb_append_identifier(&sql, table);
      rowdb_exec_ctx ctx;
      memset(&ctx, 0, sizeof(ctx));
      ctx.file = f;
      if (rowdb_sqlite_exec(h->db, sql.c_str(), rowdb_xml_write_row, &ctx) != SQLITE_OK) failed = 1;
    }
  } catch (...) {
    failed = 1;
  }
  puts_raw(f, ROWDB_XML_WRITE_TABLE_END);
  if (ferror_unlocked(f)) failed = 1;
  return failed;
}

namespace {

/* The export into the stream `f`, which it closes. */
int export_to(rowdb_handle *h, FILE *f, int version) {
  /* The stream gathers its bytes into large blocks itself: no second copy in stdio. */
  setvbuf(f, nullptr, _IONBF, 0);

  int failed = 0;
  fprintf(f, ROWDB_XML_WRITE_HEAD, version);

  rowdb_exec_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  if (rowdb_sqlite_exec(h->db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                        rowdb_cb_collect_name, &ctx) != SQLITE_OK)
    failed = 1;
  char **names = (char **)ctx.rows;
  if (!failed) {
    /* A table that cannot be read in full fails the export: a caller that puts the import of
    ** this file in place of the database would otherwise lose its rows. */
    for (int i = 0; i < ctx.count; i++) {
      if (rowdb_xml_export_table(h, names[i], f) != 0) failed = 1;
      if (ferror(f)) break;
    }
  }
  for (int i = 0; i < ctx.count; i++) free(names[i]);
  free(names);

  fputs(ROWDB_XML_WRITE_TAIL, f);
  if (fflush(f) != 0 || ferror(f)) failed = 1;
  if (fclose(f) != 0) failed = 1;
  return failed;
}

}  // namespace

int rowdb_xml_export(rowdb_handle *h, const char *path, int version) {
  // Nothing to export from a handle that is not open: leave no empty file behind.
  if (path == nullptr || h == nullptr || h->db == nullptr) return 1;
  FILE *f = rowdb_xml::open_output(path);
  if (f == nullptr) return 1;
  return export_to(h, f, version);
}

int rowdb_xml_export_fd(rowdb_handle *h, int fd, int version) {
  if (fd < 0 || h == nullptr || h->db == nullptr) return 1;
  FILE *f = rowdb_xml::open_output_fd(fd);
  if (f == nullptr) return 1;
  return export_to(h, f, version);
}

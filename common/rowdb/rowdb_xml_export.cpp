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

namespace {

inline void put(FILE *f, const char *s, size_t n) {
  if (n) fwrite_unlocked(s, 1, n, f);
}
inline void puts_raw(FILE *f, const char *s) { put(f, s, strlen(s)); }

/* Bytes that the writer escapes (and NUL, which ends a text). */
struct EscapeTable {
  bool special[256] = {};
  EscapeTable() {
    for (unsigned char c : {'\0', '\n', '"', '&', '<', '>'}) special[c] = true;
  }
};
const EscapeTable kEscape;

/* Copies `text` with the five escapes to `o`, which has room for 6 bytes per byte; returns the
** end of the copy. */
char *copy_escaped(char *o, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  for (;;) {
    unsigned char c = *p++;
    if (!kEscape.special[c]) {
      *o++ = (char)c;
      continue;
    }
    switch (c) {
      case '\0': return o;
      case '\n': memcpy(o, "&#10;", 5); o += 5; break;
      case '"': memcpy(o, "&quot;", 6); o += 6; break;
      case '&': memcpy(o, "&amp;", 5); o += 5; break;
      case '<': memcpy(o, "&lt;", 4); o += 4; break;
      case '>': memcpy(o, "&gt;", 4); o += 4; break;
    }
  }
}

void put_escaped(FILE *f, const char *text) {
  std::vector<char> buf(6 * strlen(text) + 1);
  put(f, buf.data(), (size_t)(copy_escaped(buf.data(), text) - buf.data()));
}

}  // namespace

namespace rowdb_xml {

std::string quote_identifier(const char *name) {
  std::string q;
  q.reserve(strlen(name) + 2);
  q += '"';
  for (const char *p = name; *p; p++) {
    if (*p == '"') q += '"';
    q += *p;
  }
  q += '"';
  return q;
}

}  // namespace rowdb_xml

using rowdb_xml::SqliteErr;
using rowdb_xml::quote_identifier;

char *rowdb_xml_escape(const char *text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  if (len > (((size_t)-1) - 1) / 6) return nullptr;
  char *out = (char *)malloc(6 * len + 1);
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
  ** for the worst case first (every byte an entity of at most 6 bytes). */
  static const char kRowStart[] = "\t<KX4ServerRow>\n";
  static const char kColStart[] = "\t\t<KX4ServerColumn name=\"";
  static const char kColEnd[] = "</KX4ServerColumn>\n";
  static const char kRowEnd[] = "\t</KX4ServerRow>\n";
  thread_local std::vector<char> buf;
  size_t need = sizeof(kRowStart) + sizeof(kRowEnd);
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue;
    need += sizeof(kColStart) + 2 + sizeof(kColEnd) +
            6 * (strlen(values[i]) + (names[i] ? strlen(names[i]) : 0));
  }
  try {
    if (buf.size() < need) buf.resize(need);
  } catch (...) {
    return 1;
  }
  char *o = buf.data();
  memcpy(o, kRowStart, sizeof(kRowStart) - 1);
  o += sizeof(kRowStart) - 1;
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue; /* SQL NULL: no column line */
    memcpy(o, kColStart, sizeof(kColStart) - 1);
    o += sizeof(kColStart) - 1;
    o = copy_escaped(o, names[i] ? names[i] : "");
    *o++ = '"';
    *o++ = '>';
    o = copy_escaped(o, values[i]);
    memcpy(o, kColEnd, sizeof(kColEnd) - 1);
    o += sizeof(kColEnd) - 1;
  }
  memcpy(o, kRowEnd, sizeof(kRowEnd) - 1);
  o += sizeof(kRowEnd) - 1;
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
    puts_raw(f, "<KX4ServerTable name=\"");
    put_escaped(f, table);
    puts_raw(f, "\">\n");
    if (h->db == nullptr) {
      failed = 1;
    } else {
      std::string sql = "SELECT * FROM " + quote_identifier(table);
      rowdb_exec_ctx ctx;
      memset(&ctx, 0, sizeof(ctx));
      ctx.file = f;
      SqliteErr err;
      if (sqlite3_exec(h->db, sql.c_str(), rowdb_xml_write_row, &ctx, &err.msg) != SQLITE_OK)
        failed = 1;
    }
  } catch (...) {
    failed = 1;
  }
  puts_raw(f, "</KX4ServerTable>\n\n");
  if (ferror_unlocked(f)) failed = 1;
  return failed;
}

namespace {

/* The export into the stream `f`, which it closes. */
int export_to(rowdb_handle *h, FILE *f, int version) {
  /* The stream gathers its bytes into large blocks itself: no second copy in stdio. */
  setvbuf(f, nullptr, _IONBF, 0);

  int failed = 0;
  fprintf(f, "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"%d\">\n\n", version);

  rowdb_exec_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  {
    SqliteErr err;
    if (sqlite3_exec(h->db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                     rowdb_cb_collect_name, &ctx, &err.msg) != SQLITE_OK)
      failed = 1;
  }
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

  fputs("</KX4ServerDatabase>\n", f);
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

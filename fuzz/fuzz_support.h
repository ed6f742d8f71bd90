/*
** What the XML fuzz targets share: the settings byte that leads every input, files in a
** directory of the process's own, a typed dump of a whole database for comparing two of them,
** and the stop that reports a broken promise (an abort, which libFuzzer records with the input).
*/
#ifndef ORVO_FUZZ_SUPPORT_H
#define ORVO_FUZZ_SUPPORT_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "rowdb/rowdb.h"

namespace fuzz {

/* The size that the low six bits of a settings byte give: 1 to 32 one by one, then in steps of
** 32 up to 1,025. */
inline size_t size_setting(uint8_t b) {
  const unsigned k = b & 0x3f;
  return k < 32 ? k + 1 : (k - 31) * 32 + 1;
}

/* The leading byte of an input: the import's block size in bytes (bits 0-5, size_setting), the
** legacy code-page conversion (bit 7) and a switch of the target's own (bit 6). */
struct Settings {
  size_t block;
  int convert;
  bool flag;
};

inline Settings read_settings(uint8_t b) {
  return {size_setting(b), (b & 0x80) ? 1 : 0, (b & 0x40) != 0};
}

/* The directory of this process's files, made at the first call; removed at exit. */
inline const std::string &temp_dir() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/orvo_fuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    atexit([] {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) fputs("cannot remove the fuzz directory\n", stderr);
    });
  }
  return dir;
}

/* A file `name` in the process's directory. */
inline std::string temp_path(const char *name) { return temp_dir() + "/" + name; }

/* Stops the run: the input broke a promise of the import or the export.  The process's files
** go first: libFuzzer keeps the input, which gives them again. */
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void broken(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs("\n*** broken promise: ", stderr);
  vfprintf(stderr, format, ap);
  fputs("\n", stderr);
  va_end(ap);
  std::string cmd = "rm -rf '" + temp_dir() + "'";
  if (system(cmd.c_str()) != 0) fputs("cannot remove the fuzz directory\n", stderr);
  abort();
}

inline void write_file(const std::string &path, const void *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size) || fclose(f) != 0) abort();
}

inline std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) abort();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

/* Runs one statement of the target's own and returns its first column as an integer (0 when
** it gives no row). */
inline int64_t query_int(rowdb_handle *h, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    broken("cannot prepare %s: %s", sql.c_str(), sqlite3_errmsg(h->db));
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return v;
}

inline bool has_sequence(rowdb_handle *h) {
  return query_int(h,
                   "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                   "name='sqlite_sequence'") != 0;
}

/* Every row of the description's tables and of sqlite_sequence, in rowid order, one text per
** row with each value's SQLite type: what two databases must hold alike. */
inline std::vector<std::string> dump(rowdb_handle *h) {
  std::vector<std::string> out;
  std::vector<std::string> tables;
  for (int t = 0; h->description->tables[t] != nullptr; t++)
    tables.push_back(h->description->tables[t]->name);
  if (has_sequence(h)) tables.push_back("sqlite_sequence");
  for (const std::string &name : tables) {
    sqlite3_stmt *st = nullptr;
    std::string sql = "SELECT * FROM \"" + name + "\" ORDER BY rowid";
    if (sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      broken("cannot read table %s: %s", name.c_str(), sqlite3_errmsg(h->db));
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row = name;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            row += "|N";
            break;
          case SQLITE_INTEGER:
            row += "|I" + std::to_string(sqlite3_column_int64(st, i));
            break;
          default: {
            const char *p = (const char *)sqlite3_column_blob(st, i);
            int n = sqlite3_column_bytes(st, i);
            row += "|" + std::to_string(sqlite3_column_type(st, i)) + ":" + std::to_string(n) +
                   ":" + std::string(p ? p : "", (size_t)n);
            break;
          }
        }
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
  }
  return out;
}

/* The first row that differs between two dumps, for the report. */
inline std::string first_difference(const std::vector<std::string> &a,
                                    const std::vector<std::string> &b) {
  for (size_t i = 0; i < a.size() || i < b.size(); i++) {
    const std::string x = i < a.size() ? a[i] : "(none)", y = i < b.size() ? b[i] : "(none)";
    if (x != y) return "row " + std::to_string(i) + ":\n  " + x + "\n  " + y;
  }
  return "none";
}

/* Empties every table of the description and the counters. */
inline void empty_database(rowdb_handle *h) {
  for (int t = 0; h->description->tables[t] != nullptr; t++)
    if (rowdb_delete_all(h, h->description->tables[t]->name) != 0)
      broken("cannot empty %s: %s", h->description->tables[t]->name, rowdb_last_error());
  if (has_sequence(h) && rowdb_exec(h, "DELETE FROM sqlite_sequence", nullptr, nullptr) != 0)
    broken("cannot empty the counters: %s", rowdb_last_error());
}

}  // namespace fuzz

#endif /* ORVO_FUZZ_SUPPORT_H */

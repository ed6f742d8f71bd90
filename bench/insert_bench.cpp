/*
** Insert benchmark: rows whose id is 0, so that the database picks it, inserted with rowdb_insert
** in one transaction into a table with AUTOINCREMENT and into one without; prints microseconds
** per insert for each.  Uses the public record store only, so that the same source builds
** against an older tree for a paired comparison.
** Usage: insert_bench [rows [table]]   (rows 20000 unless given; table "auto" or "plain" runs
** that table alone; works in a new temporary directory, removed at the end).
*/
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "rowdb/rowdb.h"

namespace {

using bench_support::now_s;

/* id, name and value, as a parameter row of the configuration database. */
struct Row {
  uint32_t row_size;
  int32_t id;
  char name[100];
  char value[100];
};

constexpr uint32_t kRowSize = sizeof(Row);

const rowdb_table kAuto = {"AUTO_ROWS",
                           kRowSize,
                           {{"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT},
                            {"name", ROWDB_TEXT, 8, 100, 0},
                            {"value", ROWDB_TEXT, 108, 100, 0},
                            {"", 0, 0, 0, 0}}};
const rowdb_table kPlain = {"PLAIN_ROWS",
                            kRowSize,
                            {{"id", ROWDB_INT, 4, 4, ROWDB_PRIMARY_KEY},
                             {"name", ROWDB_TEXT, 8, 100, 0},
                             {"value", ROWDB_TEXT, 108, 100, 0},
                             {"", 0, 0, 0, 0}}};
const rowdb_description kDescription = {"insert_bench", {&kAuto, &kPlain, nullptr}};

/* Seconds for `rows` inserts of id 0 into `table`, one transaction; negative on a failure. */
double time_inserts(rowdb_handle *h, const char *table, int rows) {
  Row row;
  if (rowdb_exec(h, "BEGIN TRANSACTION", nullptr, nullptr) != 0) return -1;
  double start = now_s();
  for (int i = 0; i < rows; i++) {
    memset(&row, 0, sizeof row);
    row.row_size = kRowSize;
    snprintf(row.name, sizeof row.name, "name %d", i);
    snprintf(row.value, sizeof row.value, "value %d", i);
    int id = 0;
    if (rowdb_insert(h, table, &row, &id) != 0) return -1;
  }
  double elapsed = now_s() - start;
  if (rowdb_exec(h, "END TRANSACTION", nullptr, nullptr) != 0) return -1;
  return elapsed;
}

}  // namespace

int main(int argc, char **argv) {
  int rows = argc > 1 ? atoi(argv[1]) : 20000;
  const char *only = argc > 2 ? argv[2] : "";
  if (rows <= 0) {
    fprintf(stderr, "usage: insert_bench [rows [auto|plain]]\n");
    return 2;
  }
  char dir[] = "/tmp/insert_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  std::string path = std::string(dir) + "/bench.db";
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  int rc = 0;
  if (rowdb_open_file(&h, path.c_str(), &kDescription, ROWDB_OPEN_FILE) != 0) {
    fprintf(stderr, "the database cannot be opened: %s\n", rowdb_last_error());
    rc = 1;
  }
  const struct {
    const char *key;
    const char *table;
  } runs[] = {{"auto", kAuto.name}, {"plain", kPlain.name}};
  for (const auto &run : runs) {
    if (rc != 0 || (only[0] != '\0' && strcmp(only, run.key) != 0)) continue;
    double s = time_inserts(&h, run.table, rows);
    if (s < 0) {
      fprintf(stderr, "an insert into %s failed: %s\n", run.table, rowdb_last_error());
      rc = 1;
      break;
    }
    printf("%-10s %d inserts of id 0: %.2f us per insert\n", run.table, rows, s * 1e6 / rows);
  }
  rowdb_close(&h);
  unlink(path.c_str());
  rmdir(dir);
  return rc;
}

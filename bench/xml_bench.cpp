/*
** XML export/import benchmark: builds a database of ALARM_CALL rows (10^6 unless a count is
** given), then times rowdb_xml_export and rowdb_xml_import against the sqlite3 command-line
** tool's ".dump" and ".read" of the same database, and prints rows/s and the ratios.
** Usage: bench [rows [rounds]]   (needs the sqlite3 program on PATH; works in a temporary
** directory).  The machine may be shared: every operation runs `rounds` times (default 2),
** interleaved, and the fastest run of each counts.
*/
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bench_support.h"
#include "rowdb/rowdb.h"
#include "xml_tables.h"

namespace {

const rowdb_description kBenchDescription = {"bench", {&xl_alarm_call, nullptr}};

using bench_support::now_s;

bench_support::Xorshift g_rng(0x9E3779B97F4A7C15ull);
uint64_t rnd() { return g_rng.next(); }

const char *const kNotes[] = {
    "Passenger trapped between floors 3 and 4, technician dispatched",
    "False alarm: children pressing the button",
    "Door sensor fault <E17>; reset by remote & confirmed",
    "Caller: 'the lift stopped', spoke with dispatcher\nfollow-up scheduled",
    "No voice contact, call ended after 90 s",
    "",
    "Battery low warning, unit reported & acknowledged by maintenance company",
};

/* Fills ./bench.db with `rows` rows through one prepared statement (not what is timed). */
int build_database(long rows) {
  unlink("bench.db");
  rowdb_handle h;
  memset(&h, 0, sizeof(h));
  if (rowdb_open(&h, "bench", &kBenchDescription, ROWDB_OPEN_FILE) != 0) return 1;
  sqlite3_stmt *st = nullptr;
  sqlite3_exec(h.db, "BEGIN", nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(h.db,
                         "INSERT INTO ALARM_CALL VALUES (NULL,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, &st, nullptr) != SQLITE_OK) {
    rowdb_close(&h);
    return 1;
  }
  char tel[32], sn[32];
  for (long i = 0; i < rows; i++) {
    snprintf(tel, sizeof(tel), "+420 6%02u %03u %03u", (unsigned)(rnd() % 100),
             (unsigned)(rnd() % 1000), (unsigned)(rnd() % 1000));
    snprintf(sn, sizeof(sn), "SN-%08X", (unsigned)rnd());
    const char *note = kNotes[rnd() % (sizeof(kNotes) / sizeof(kNotes[0]))];
    int k = 1;
    sqlite3_bind_int(st, k++, 1600000000 + (int)(i * 30));
    sqlite3_bind_text(st, k++, tel, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, k++, sn, -1, SQLITE_TRANSIENT);
    for (int j = 0; j < 5; j++) sqlite3_bind_int(st, k++, (int)(rnd() % 5000));
    sqlite3_bind_text(st, k++, note, -1, SQLITE_STATIC);
    for (int j = 0; j < 2; j++) sqlite3_bind_int(st, k++, (int)(rnd() % 8));
    sqlite3_bind_int(st, k++, 1600000000 + (int)(i * 30) + 5);
    for (int j = 0; j < 5; j++) sqlite3_bind_int(st, k++, (int)(rnd() % 300));
    if (sqlite3_step(st) != SQLITE_DONE) break;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  int rc = sqlite3_exec(h.db, "COMMIT", nullptr, nullptr, nullptr);
  rowdb_close(&h);
  return rc == SQLITE_OK ? 0 : 1;
}

long count_rows(const char *path) {
  sqlite3 *db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ALARM_CALL", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = (long)sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

double timed_system(const char *cmd) {
  double t = now_s();
  if (system(cmd) != 0) {
    fprintf(stderr, "failed: %s\n", cmd);
    exit(1);
  }
  return now_s() - t;
}

}  // namespace

int main(int argc, char **argv) {
  long rows = argc > 1 ? atol(argv[1]) : 1000000;
  if (rows <= 0) rows = 1000000;
  int rounds = argc > 2 ? atoi(argv[2]) : 2;
  if (rounds < 1) rounds = 1;
  char dir[] = "/tmp/orvo_xml_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    perror("temporary directory");
    return 1;
  }
  printf("rows: %ld (ALARM_CALL layout), directory %s\n", rows, dir);
  double t0 = now_s();
  if (build_database(rows) != 0 || count_rows("bench.db") != rows) {
    fprintf(stderr, "cannot build the database\n");
    return 1;
  }
  printf("built in %.2f s\n", now_s() - t0);

  double export_s = 1e30, dump_s = 1e30, import_s = 1e30, read_s = 1e30;
  for (int round = 0; round < rounds; round++) {
    rowdb_handle h;
    memset(&h, 0, sizeof(h));
    if (rowdb_open(&h, "bench", &kBenchDescription, ROWDB_OPEN_FILE) != 0) return 1;
    double t = now_s();
    int er = rowdb_xml_export(&h, "bench.xml", (int)0x931446f8);
    export_s = std::min(export_s, now_s() - t);
    rowdb_close(&h);
    if (er != 0) {
      fprintf(stderr, "export failed\n");
      return 1;
    }

    dump_s = std::min(dump_s, timed_system("sqlite3 bench.db .dump > bench.sql"));

    unlink("import.db");
    if (rowdb_open(&h, "import", &kBenchDescription, ROWDB_OPEN_FILE) != 0) return 1;
    t = now_s();
    int ir = rowdb_xml_import(&h, "bench.xml", 0);
    import_s = std::min(import_s, now_s() - t);
    rowdb_close(&h);
    if (ir != 0 || count_rows("import.db") != rows) {
      fprintf(stderr, "import failed (%d, %ld rows)\n", ir, count_rows("import.db"));
      return 1;
    }

    unlink("read.db");
    read_s = std::min(read_s, timed_system("sqlite3 read.db '.read bench.sql'"));
    if (count_rows("read.db") != rows) {
      fprintf(stderr, ".read gave %ld rows\n", count_rows("read.db"));
      return 1;
    }
  }

  printf("best of %d round(s)\n", rounds);
  printf("%-16s %8.2f s %12.0f rows/s\n", "export (XML)", export_s, rows / export_s);
  printf("%-16s %8.2f s %12.0f rows/s\n", "sqlite3 .dump", dump_s, rows / dump_s);
  printf("%-16s %8.2f s %12.0f rows/s\n", "import (XML)", import_s, rows / import_s);
  printf("%-16s %8.2f s %12.0f rows/s\n", "sqlite3 .read", read_s, rows / read_s);
  printf("export speed / .dump speed: %.2f (goal >= 1.0)\n", dump_s / export_s);
  printf("import speed / .read speed: %.2f (goal >= 0.7)\n", read_s / import_s);

  if (getenv("BENCH_KEEP")) return 0;
  if (system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0) return 1;
  return 0;
}

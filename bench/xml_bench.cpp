/*
** XML export/import benchmark: builds a database of ALARM_CALL rows (10^6 unless a count is
** given), then times rowdb_xml_export and rowdb_xml_import against the sqlite3 command-line
** tool's ".dump" and ".read" of the same database, and prints rows/s and the ratios.  The
** export's file is synced to disk before its clock stops, and so is the dump's; the import and
** ".read" each commit (and sync) one transaction.
** Usage: bench [rows [rounds]]   (needs the sqlite3 program on PATH; works in a temporary
** directory).  The machine may be shared: every operation runs `rounds` times (default 3),
** interleaved, and the median run of each counts.
**
** One operation per process, for a timer that runs whole processes side by side:
**   bench build DB ROWS    a new database DB of ROWS rows
**   bench export DB XML    DB exported into XML, synced
**   bench import XML DB    XML imported into a new database DB (an old one removed first)
** A first argument --single-thread keeps the import and the export on the caller's thread, so
** that what their threads gain can be measured.
*/
#include <fcntl.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rowdb/rowdb.h"
#include "rowdb/rowdb_private.h"
#include "xml_tables.h"

namespace {

const rowdb_description kBenchDescription = {"bench", {&xl_alarm_call, nullptr}};

using bench_support::now_s;

bench_support::Xorshift g_rng(0x9E3779B97F4A7C15ull);
uint64_t rnd() { return g_rng.next(); }

using bench_support::kAlarmNotes;

/* Fills the new database `path` with `rows` rows through one prepared statement (not what is
** timed). */
int build_database(const char *path, long rows) {
  unlink(path);
  rowdb_handle h;
  memset(&h, 0, sizeof(h));
  if (rowdb_open_file(&h, path, &kBenchDescription, ROWDB_OPEN_FILE) != 0) return 1;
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
    const char *note = kAlarmNotes[rnd() % (sizeof(kAlarmNotes) / sizeof(kAlarmNotes[0]))];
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

/* Exports the database `db_path` into `xml_path` and syncs the file.  0 done, 1 failed.  The
** database is opened as the tool opens the snapshot it exports: for this thread alone. */
int export_synced(const char *db_path, const char *xml_path) {
  rowdb_handle h;
  memset(&h, 0, sizeof(h));
  if (rowdb_open_file_single_thread(&h, db_path, &kBenchDescription) != 0) return 1;
  int fd = open(xml_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int rc = fd >= 0 && rowdb_xml_export_fd(&h, fd, (int)0x931446f8) == 0 && fsync(fd) == 0 ? 0 : 1;
  if (fd >= 0 && close(fd) != 0) rc = 1;
  rowdb_close(&h);
  return rc;
}

/* Imports `xml_path` into the new database `db_path`.  0 done, 1 failed.  The database is
** opened as the tool opens the one it builds: for this thread alone. */
int import_new(const char *xml_path, const char *db_path) {
  unlink(db_path);
  rowdb_handle h;
  memset(&h, 0, sizeof(h));
  if (rowdb_open_file_single_thread(&h, db_path, &kBenchDescription) != 0) return 1;
  int rc = rowdb_xml_import(&h, xml_path, 0);
  if (rc != 0) fprintf(stderr, "import: %s\n", rowdb_last_error());
  rowdb_close(&h);
  return rc;
}

/* The one-operation forms; -1 when argv names none. */
int run_one_operation(int argc, char **argv) {
  if (argc != 4) return -1;
  const std::string op = argv[1];
  if (op == "build") {
    long rows = atol(argv[3]);
    return rows > 0 && build_database(argv[2], rows) == 0 && count_rows(argv[2]) == rows ? 0 : 1;
  }
  if (op == "export") return export_synced(argv[2], argv[3]);
  if (op == "import") return import_new(argv[2], argv[3]);
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--single-thread") == 0) {
    rowdb_xml_test_import_thread(0);
    rowdb_xml_test_export_thread_after(SIZE_MAX);
    argv[1] = argv[0];
    argc--;
    argv++;
  }
  int one = run_one_operation(argc, argv);
  if (one >= 0) return one;
  long rows = argc > 1 ? atol(argv[1]) : 1000000;
  if (rows <= 0) rows = 1000000;
  int rounds = argc > 2 ? atoi(argv[2]) : 3;
  if (rounds < 1) rounds = 1;
  char dir[] = "/tmp/orvo_xml_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    perror("temporary directory");
    return 1;
  }
  printf("rows: %ld (ALARM_CALL layout), directory %s\n", rows, dir);
  double t0 = now_s();
  if (build_database("bench.db", rows) != 0 || count_rows("bench.db") != rows) {
    fprintf(stderr, "cannot build the database\n");
    return 1;
  }
  printf("built in %.2f s\n", now_s() - t0);

  std::vector<double> export_s, dump_s, import_s, read_s;
  for (int round = 0; round < rounds; round++) {
    double t = now_s();
    if (export_synced("bench.db", "bench.xml") != 0) {
      fprintf(stderr, "export failed\n");
      return 1;
    }
    export_s.push_back(now_s() - t);

    dump_s.push_back(timed_system("sqlite3 bench.db .dump > bench.sql && sync bench.sql"));

    t = now_s();
    int ir = import_new("bench.xml", "import.db");
    import_s.push_back(now_s() - t);
    if (ir != 0 || count_rows("import.db") != rows) {
      fprintf(stderr, "import failed (%d, %ld rows)\n", ir, count_rows("import.db"));
      return 1;
    }

    unlink("read.db");
    read_s.push_back(timed_system("sqlite3 read.db '.read bench.sql'"));
    if (count_rows("read.db") != rows) {
      fprintf(stderr, ".read gave %ld rows\n", count_rows("read.db"));
      return 1;
    }
  }

  printf("median of %d round(s)\n", rounds);
  const struct {
    const char *label;
    double seconds;
  } lines[] = {{"export (XML)", median(export_s)},
               {"sqlite3 .dump", median(dump_s)},
               {"import (XML)", median(import_s)},
               {"sqlite3 .read", median(read_s)}};
  for (const auto &l : lines)
    printf("%-16s %8.2f s %12.0f rows/s\n", l.label, l.seconds, rows / l.seconds);
  printf("export speed / .dump speed: %.2f (goal >= 1.3)\n", lines[1].seconds / lines[0].seconds);
  printf("import speed / .read speed: %.2f (goal >= 1.8)\n", lines[3].seconds / lines[2].seconds);

  if (getenv("BENCH_KEEP")) return 0;
  if (system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0) return 1;
  return 0;
}

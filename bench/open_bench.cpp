/*
** Open benchmark: times the tool's opening of a configuration database of real size.  In a
** temporary data directory it lets the tool create a fresh config.db (current schema, current
** db_version, so no upgrade runs later), fills it with a realistic installation (lift groups,
** plans, 2,000 lifts with their numbers, 200 users, links, shafts, outgoing and error calls, and
** 10^6 alarm and 10^6 checking calls with a few hundred dangling references), then runs
** `cfgtool -l` twice as a child: the first open repairs, the second finds nothing to repair.
** Each run prints its wall time, the child's peak resident memory and its exit status, and what
** it changed: rows deleted, rows rewritten (a renewed timestamp) and the dangling references left.
** Then it stamps config.db with an old db_version, keeps a copy of that file, and times a third
** `cfgtool -l`, whose open upgrades the database (export, import, copy into config.db and
** post-export, every file synced), beside `sqlite3 old.db .dump | sqlite3 new.db` on the copy, a
** one-pass copy of the same database by the sqlite3 tool, and prints the ratio of the two.
**
** Usage: open_bench [cfgtool [rows]]
**   cfgtool  the tool to time (default: cfgtool/cfgtool of the build this program belongs to)
**   rows     alarm calls and checking calls each (default 1000000)
** Environment: OPEN_BENCH_KEEP=1 keeps the temporary directory; OPEN_BENCH_TIMEOUT=<s> ends a
** run that takes longer (default 600, 0 for none).  The service manager is a stand-in script, so
** no real service is asked or touched.
*/
#include <errno.h>
#include <ftw.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "open_bench.h"
#include "platform/platform_private.h"

namespace open_bench {

namespace {

std::string g_dir;  // the temporary directory, removed at the end
bool g_keep = false;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path) == 0 ? 0 : -1;
}

void remove_temp_dir() {
  if (g_dir.empty()) return;
  if (g_keep) {
    printf("kept %s\n", g_dir.c_str());
  } else if (nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    fprintf(stderr, "could not remove %s completely\n", g_dir.c_str());
  }
  g_dir.clear();
}

}  // namespace

bool g_is_launcher = false;

[[noreturn]] void die(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("open_bench: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  if (g_is_launcher) _exit(1);  // the directory belongs to the main process
  remove_temp_dir();
  exit(1);
}

void exec_sql(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "?";
    sqlite3_free(err);
    die("%s: %s", sql, text.c_str());
  }
}

long long query_int(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    die("%s: %s", sql.c_str(), sqlite3_errmsg(db));
  long long v = 0;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    v = sqlite3_column_int64(st, 0);
  } else if (rc != SQLITE_DONE) {
    die("%s: %s", sql.c_str(), sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  return v;
}

}  // namespace open_bench

using namespace open_bench;

namespace {

const char kDataSubdirectory[] = "Orvo Damsker/Orvo Vantrel/Server";
const char kCurrentVersion[] = "-1827387656";
/* The db_version of the upgrade's database: every version but the current one upgrades alike. */
const char kOldVersion[] = "-1827387657";

/* ---- set-up ---- */

std::string default_tool() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "cfgtool";
  exe[n] = 0;
  std::string path = exe;  // <build>/bench/open_bench
  for (int up = 0; up < 2; up++) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "cfgtool";
    path.erase(slash);
  }
  return path + "/cfgtool/cfgtool";
}

void make_dirs(const std::string &base, const char *relative) {
  std::string path = base;
  std::string rest = relative;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t slash = rest.find('/', pos);
    if (slash == std::string::npos) slash = rest.size();
    path = platform_join(path, rest.substr(pos, slash - pos));
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      die("mkdir %s: %s", path.c_str(), strerror(errno));
    pos = slash + 1;
  }
}

/* The service manager stand-in: the server's unit is installed and stopped; every other verb
** is refused, so nothing could be started or stopped even by mistake. */
void write_systemctl_stub(const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr) die("cannot write %s", path.c_str());
  fputs(
      "#!/bin/sh\n"
      "for a in \"$@\"; do\n"
      "  case \"$a\" in\n"
      "    show) printf 'LoadState=loaded\\nActiveState=inactive\\n'; exit 0 ;;\n"
      "  esac\n"
      "done\n"
      "echo \"systemctl stand-in of open_bench: refused: $*\" >&2\n"
      "exit 1\n",
      f);
  if (fclose(f) != 0 || chmod(path.c_str(), 0755) != 0) die("cannot write %s", path.c_str());
}

/* Makes the temporary directory with the data directory below it and the service manager
** stand-in beside it, and points the tool at them.  Returns the path of config.db. */
std::string make_bench_directory() {
  char dir[] = "/tmp/orvo_open_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp: %s", strerror(errno));
  g_dir = dir;
  make_dirs(g_dir, kDataSubdirectory);
  std::string data_dir = platform_join(g_dir, kDataSubdirectory);
  std::string stub = platform_join(g_dir, "systemctl");
  write_systemctl_stub(stub);
  setenv("ORVO_COMMON_APPDATA", g_dir.c_str(), 1);
  setenv("ORVO_SYSTEMCTL", stub.c_str(), 1);
  return platform_join(data_dir, "config.db");
}

/* The tool makes its own database: schema, parameters, "Admin" and the roles, at the current
** version (its first open upgrades the empty file once). */
void let_the_tool_create_the_database() {
  std::string out0 = platform_join(g_dir, "open-0.out");
  RunResult r0 = launch(out0);
  print_run("open 0 (new database):", r0, out0);
  if (r0.exit_status != 0) die("the tool could not create the database");
}

/* The db_version stored in the database `db` ("" when there is none). */
std::string read_version(sqlite3 *db) {
  sqlite3_stmt *st = nullptr;
  std::string version;
  if (sqlite3_prepare_v2(db, "SELECT value FROM PARAM WHERE name='db_version'", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
    version = (const char *)sqlite3_column_text(st, 0);
  sqlite3_finalize(st);
  return version;
}

/* Checks what the tool made (the current db_version, "Admin" with id 1) and reads the ids of its
** roles. */
void check_new_database(sqlite3 *db, Installation *in) {
  std::string version = read_version(db);
  if (version != kCurrentVersion)
    die("db_version is '%s', not %s", version.c_str(), kCurrentVersion);
  if (query_int(db, "SELECT count(*) FROM USER WHERE id=1 AND username='Admin'") != 1)
    die("the tool made no user Admin with id 1");

  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id FROM ROLE ORDER BY id", -1, &st, nullptr) != SQLITE_OK)
    die("ROLE: %s", sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) in->roles.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  if (in->roles.empty()) die("the tool made no roles");
}

/* Fills the tool's new database with the installation, `rows` alarm and checking calls. */
void build_installation(const std::string &db_path, long rows) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open %s", db_path.c_str());
  sqlite3_busy_timeout(db, 5000);
  Installation in;
  check_new_database(db, &in);

  double t = now_s();
  exec_sql(db, "PRAGMA synchronous=OFF");  // this connection only; the file keeps its settings
  exec_sql(db, "BEGIN");
  fill_small_tables(db, &in);
  fill_call_logs(db, rows, &in);
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
  struct stat sb;
  long long size = stat(db_path.c_str(), &sb) == 0 ? (long long)sb.st_size : -1;
  printf("built in %.2f s: config.db %.1f MB, %ld dangling references made\n", now_s() - t,
         size / 1048576.0, in.dangling_made);
  fflush(stdout);
}

/* The two timed opens, each with what it changed; the second is not run when the first ran out
** of time. */
void time_the_opens(const std::string &db_path) {
  const char *const labels[2] = {"open 1 (repairs):", "open 2 (nothing to repair):"};
  Snapshot before = take_snapshot(db_path, next_second());
  for (int run = 1; run <= 2; run++) {
    time_t since = next_second();
    std::string out = platform_join(g_dir, "open-" + std::to_string(run) + ".out");
    RunResult r = launch(out);
    print_run(labels[run - 1], r, out);
    Snapshot after = take_snapshot(db_path, since);
    print_changes(before, after);
    if (r.timed_out) {
      printf("open %d did not finish; the next open is not run\n", run);
      break;
    }
    before = after;
  }
}

/* The db_version stored in the database file `db_path`. */
std::string stored_version(const std::string &db_path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    die("cannot open %s", db_path.c_str());
  std::string version = read_version(db);
  sqlite3_close(db);
  return version;
}

void copy_file(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  FILE *out = fopen(to.c_str(), "wb");
  if (in == nullptr || out == nullptr) die("cannot copy %s to %s", from.c_str(), to.c_str());
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (fwrite(buf.data(), 1, n, out) != n) die("cannot write %s", to.c_str());
  }
  if (ferror(in) || fclose(out) != 0) die("cannot copy %s to %s", from.c_str(), to.c_str());
  fclose(in);
}

/* The upgrade: config.db stamped with an old db_version and copied byte for byte into old.db,
** then the open that upgrades config.db, and `sqlite3 old.db .dump | sqlite3 new.db`. */
void time_the_upgrade(const std::string &db_path) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open %s", db_path.c_str());
  exec_sql(db, (std::string("UPDATE PARAM SET value='") + kOldVersion + "' WHERE name='db_version'")
                   .c_str());
  sqlite3_close(db);
  std::string old_db = platform_join(g_dir, "old.db");
  std::string new_db = platform_join(g_dir, "new.db");
  copy_file(db_path, old_db);

  Snapshot before = take_snapshot(db_path, next_second());
  time_t since = next_second();
  std::string out = platform_join(g_dir, "open-3.out");
  RunResult upgrade = launch(out);
  print_run("open 3 (upgrades):", upgrade, out);
  if (upgrade.timed_out) return;
  Snapshot after = take_snapshot(db_path, since);
  print_changes(before, after);
  std::string version = stored_version(db_path);
  if (version != kCurrentVersion) printf("    db_version is '%s', not upgraded\n", version.c_str());

  std::string dump_out = platform_join(g_dir, "dump.out");
  RunResult dump = launch_command(
      {"/bin/sh", "-c", "sqlite3 \"$0\" .dump | sqlite3 \"$1\"", old_db, new_db}, dump_out);
  print_run("sqlite3 .dump | sqlite3:", dump, dump_out);
  if (upgrade.exit_status == 0 && dump.exit_status == 0 && dump.seconds > 0)
    printf("upgrade time / (.dump | sqlite3) time: %.2f (goal <= 0.7)\n",
           upgrade.seconds / dump.seconds);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  std::string tool = argc > 1 ? argv[1] : default_tool();
  long rows = argc > 2 ? atol(argv[2]) : 1000000;
  if (rows <= 0) rows = 1000000;
  const char *keep = getenv("OPEN_BENCH_KEEP");
  g_keep = keep != nullptr && strcmp(keep, "1") == 0;
  const char *limit = getenv("OPEN_BENCH_TIMEOUT");
  int timeout_s = limit != nullptr ? atoi(limit) : 600;
  if (access(tool.c_str(), X_OK) != 0) die("cannot run %s", tool.c_str());

  // Children are waited for with sigtimedwait, which needs SIGCHLD blocked.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);

  std::string db_path = make_bench_directory();
  printf("tool: %s\ndirectory: %s\ncall-log rows: %ld alarm + %ld checking\n", tool.c_str(),
         g_dir.c_str(), rows, rows);
  start_launcher(tool, timeout_s);
  fflush(stdout);

  let_the_tool_create_the_database();
  build_installation(db_path, rows);
  time_the_opens(db_path);
  time_the_upgrade(db_path);

  stop_launcher();
  remove_temp_dir();
  return 0;
}

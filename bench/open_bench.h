/*
** What the parts of open_bench share: dying with a message, the two SQL helpers, the timed runs
** of the tool, the generated installation and the snapshots that tell what a run changed.
*/
#ifndef ORVO_OPEN_BENCH_H
#define ORVO_OPEN_BENCH_H

#include <sqlite3.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace open_bench {

/* ---- open_bench.cpp ---- */

/* Prints "open_bench: " and the message to standard error and ends the process, removing the
** temporary directory unless it is the launcher that dies. */
[[noreturn]] void die(const char *fmt, ...);
/* Set in the launcher process: the temporary directory belongs to the main process. */
extern bool g_is_launcher;

/* Runs `sql`; dies when it fails. */
void exec_sql(sqlite3 *db, const char *sql);
/* The first column of the first row of `sql` (0 without a row); dies when it fails. */
long long query_int(sqlite3 *db, const std::string &sql);

/* ---- open_bench_run.cpp: running the tool ---- */

using bench_support::now_s;

struct RunResult {
  double seconds = 0;
  double peak_mb = 0;
  int exit_status = -1;  // the exit code, or -signal
  bool timed_out = false;
};

/* Forks the launcher that runs every timed `tool -l`, killed after `timeout_s` seconds (0:
** never).  Called once, while this process is still small. */
void start_launcher(const std::string &tool, int timeout_s);
/* One timed run of `tool -l` through the launcher, its output into `out_path`. */
RunResult launch(const std::string &out_path);
/* One timed run of the program args[0] with `args` through the launcher. */
RunResult launch_command(const std::vector<std::string> &args, const std::string &out_path);
/* Ends the launcher and waits for it. */
void stop_launcher();
/* One line with the run's time, peak and exit status; the start of its output when it failed. */
void print_run(const char *label, const RunResult &r, const std::string &out_path);
/* Waits until the clock has moved into a new second, so that a timestamp written by the next
** run can be told from every timestamp written before it. */
time_t next_second();

/* ---- open_bench_fill.cpp: the installation ---- */

struct Installation {
  std::vector<long long> roles;  // ids of the ROLE rows the tool made
  std::vector<std::string> lift_tel;
  std::vector<std::string> lift_code;
  std::vector<std::string> lift_sn;
  long dangling_made = 0;
};

/* Every table but the call logs, with a few dangling references in the small link tables. */
void fill_small_tables(sqlite3 *db, Installation *in);
/* Alarm and checking calls, `rows` of each, with dangling ones spread evenly; the _LAST tables
** get the latest call of each lift. */
void fill_call_logs(sqlite3 *db, long rows, Installation *in);

/* ---- open_bench_changes.cpp: what a run changed ---- */

struct Snapshot {
  std::map<std::string, long long> rows;       // per table
  std::map<std::string, long long> rewritten;  // per table: timestamp at or after `since`
  std::map<std::string, long long> dangling;   // per table
  long long dangling_total = 0;
};

Snapshot take_snapshot(const std::string &db_path, time_t since);
void print_changes(const Snapshot &before, const Snapshot &after);

}  // namespace open_bench

#endif /* ORVO_OPEN_BENCH_H */

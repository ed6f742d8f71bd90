/*
** Open benchmark: times the tool's opening of a configuration database of real size.  In a
** temporary data directory it lets the tool create a fresh config.db (current schema, current
** db_version, so no upgrade runs later), fills it with a realistic installation (lift groups,
** plans, 2,000 lifts with their numbers, 200 users, links, shafts, outgoing and error calls, and
** 10^6 alarm and 10^6 checking calls with a few hundred dangling references), then runs
** `cfgtool -l` twice as a child: the first open repairs, the second finds nothing to repair.
** Each run prints its wall time, the child's peak resident memory and its exit status, and what
** it changed: rows deleted, rows rewritten (a renewed timestamp) and the dangling references left.
**
** Usage: open_bench [cfgtool [rows]]
**   cfgtool  the tool to time (default: cfgtool/cfgtool of the build this program belongs to)
**   rows     alarm calls and checking calls each (default 1000000)
** Environment: OPEN_BENCH_KEEP=1 keeps the temporary directory; OPEN_BENCH_TIMEOUT=<s> ends a
** run that takes longer (default 600, 0 for none).  The service manager is a stand-in script, so
** no real service is asked or touched.
*/
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "rowdb/rowdb.h"

namespace {

const char kDataSubdirectory[] = "Orvo Damsker/Orvo Vantrel/Server";
const char kCurrentVersion[] = "-1827387656";

// Shape of the installation; the two call logs get the row count given on the command line.
const int kPlans = 8;
const int kGroups = 50;
const int kLifts = 2000;
const int kUsers = 200;  // besides "Admin", which the tool makes (id 1)
const int kUserLifts = 1500;
const int kGroupUsers = 400;
const int kGroupPlans = 40;
const int kShafts = 600;
const int kTasks = 6;
const int kOutgoingCalls = 20000;
const int kErrorCalls = 5000;
const int kDanglingPerLog = 300;  // in each of ALARM_CALL and CHECKING_CALL
const int kDanglingSmall = 5;     // in USER_LIFT, LIFT_GROUP_USER and OUTGOING_CALL each

std::string g_dir;  // the temporary directory, removed at the end
bool g_keep = false;
bool g_is_launcher = false;

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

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

/* Deterministic pseudo-random numbers (xorshift), so every run builds the same database. */
uint64_t g_rng = 0x2545F4914F6CDD1Dull;
uint64_t rnd() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return g_rng;
}
int pick(int n) { return (int)(rnd() % (uint64_t)n); }
template <size_t N>
const char *pick(const char *const (&list)[N]) {
  return list[rnd() % N];
}

const char *const kFirstNames[] = {"Jan",   "Petr",  "Eva",   "Jana",  "Martin", "Lucie",
                                   "Tomas", "Karel", "Marie", "Pavel", "Anna",   "Jiri",
                                   "Hana",  "Josef", "Lenka", "David", "Tereza", "Michal"};
const char *const kSurnames[] = {"Novak",  "Svoboda", "Novotny", "Dvorak", "Cerny", "Prochazka",
                                 "Kucera", "Vesely",  "Horak",   "Nemec",  "Marek", "Pospisil",
                                 "Hajek",  "Jelinek", "Kral",    "Ruzicka"};
const char *const kStreets[] = {"Vinohradska", "Korunni",  "Na Prikope", "Dlouha",
                                "Belehradska", "Sokolska", "Husova",     "Palackeho",
                                "Masarykova",  "Nadrazni", "Skolni",     "Zahradni"};
const char *const kCities[] = {"Praha",   "Brno",           "Ostrava",   "Plzen", "Olomouc",
                               "Liberec", "Hradec Kralove", "Pardubice", "Zlin",  "Jihlava"};
const char *const kCompanies[] = {"Lift Service s.r.o.",   "Vytahy Morava a.s.", "City Elevators",
                                  "Dispatch Centre North", "Facility Care",      ""};
const char *const kAlarmNotes[] = {
    "Passenger trapped between floors 3 and 4, technician dispatched",
    "False alarm: children pressing the button",
    "Door sensor fault <E17>; reset by remote & confirmed",
    "Caller: 'the lift stopped', spoke with dispatcher\nfollow-up scheduled",
    "No voice contact, call ended after 90 s",
    "",
    "",
    "Battery low warning, unit reported & acknowledged by maintenance company",
};
const char *const kCheckResults[] = {"OK", "OK", "OK", "OK", "No answer", "Busy", "Line error"};
const char *const kOutgoingNotes[] = {"Technician informed", "Owner called back", "",
                                      "Left a message", "Rescue team on the way"};

/* ---- running the tool ---- */

struct RunResult {
  double seconds = 0;
  double peak_mb = 0;
  int exit_status = -1;  // the exit code, or -signal
  bool timed_out = false;
};

/* Resident set and its peak so far of a running process, in MB (from /proc), or -1. */
void read_memory(pid_t pid, double *rss_mb, double *hwm_mb) {
  *rss_mb = *hwm_mb = -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    long kb;
    if (sscanf(line, "VmRSS: %ld", &kb) == 1) *rss_mb = kb / 1024.0;
    if (sscanf(line, "VmHWM: %ld", &kb) == 1) *hwm_mb = kb / 1024.0;
  }
  fclose(f);
}

/* Runs `tool -l` with standard output and error into `out_path` and standard input from
** /dev/null, and waits for it: after `timeout_s` seconds (0: never) it is killed.  SIGCHLD is
** blocked in this process (see main), so the wait can time out without polling. */
RunResult run_tool(const std::string &tool, const std::string &out_path, int timeout_s) {
  RunResult r;
  std::vector<std::string> args = {tool, "-l"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  double start = now_s();
  pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const double report_every = 30;
  double next_report = start + report_every;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  int wstatus = 0;
  for (;;) {
    pid_t w = wait4(pid, &wstatus, WNOHANG, &ru);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) die("wait4: %s", strerror(errno));
    double now = now_s();
    if (timeout_s > 0 && now - start >= timeout_s && !r.timed_out) {
      double rss, hwm;
      read_memory(pid, &rss, &hwm);
      printf("    stopping it after %.0f s (OPEN_BENCH_TIMEOUT): rss %.1f MB, peak %.1f MB\n",
             now - start, rss, hwm);
      fflush(stdout);
      kill(pid, SIGKILL);
      r.timed_out = true;
    }
    if (now >= next_report) {
      double rss, hwm;
      read_memory(pid, &rss, &hwm);
      printf("    ... %.0f s: rss %.1f MB, peak %.1f MB\n", now - start, rss, hwm);
      fflush(stdout);
      next_report += report_every;
    }
    double wait = next_report - now;
    if (timeout_s > 0 && !r.timed_out && start + timeout_s - now < wait)
      wait = start + timeout_s - now;
    if (wait < 0.001) wait = 0.001;
    struct timespec ts;
    ts.tv_sec = (time_t)wait;
    ts.tv_nsec = (long)((wait - (double)ts.tv_sec) * 1e9);
    sigtimedwait(&chld, nullptr, &ts);  // a SIGCHLD or the time limit; either way look again
  }
  r.seconds = now_s() - start;
  r.peak_mb = ru.ru_maxrss / 1024.0;
  if (WIFEXITED(wstatus)) {
    r.exit_status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.exit_status = -WTERMSIG(wstatus);
  }
  return r;
}

void print_run(const char *label, const RunResult &r, const std::string &out_path) {
  printf("%-28s %8.2f s  peak %7.1f MB  exit %d%s\n", label, r.seconds, r.peak_mb, r.exit_status,
         r.timed_out ? "  (killed: time limit)" : "");
  fflush(stdout);
  if (r.exit_status != 0 && !r.timed_out) {
    FILE *f = fopen(out_path.c_str(), "r");
    if (f != nullptr) {
      char buf[2048];
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      buf[n] = 0;
      fclose(f);
      printf("---- its output (start) ----\n%s\n----\n", buf);
    }
  }
}

/* The peak that wait4 reports for a child also covers the memory it shared with its parent at
** fork time (it is counted until the exec), so the tool is never forked from this process once
** it holds the generated database's buffers: a launcher forked at start-up, while this process
** is still small, runs each timed child and sends back what came of it. */
struct LaunchRequest {
  char out_path[4096];
};

int g_request_fd = -1;  // main process: write requests here
int g_result_fd = -1;   // main process: read results here

bool read_all(int fd, void *buf, size_t size) {
  char *p = (char *)buf;
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= (size_t)n;
  }
  return true;
}

bool write_all(int fd, const void *buf, size_t size) {
  const char *p = (const char *)buf;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= (size_t)n;
  }
  return true;
}

void start_launcher(const std::string &tool, int timeout_s) {
  int requests[2], results[2];
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0)
    die("pipe: %s", strerror(errno));
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    g_is_launcher = true;
    close(requests[1]);
    close(results[0]);
    LaunchRequest req;
    while (read_all(requests[0], &req, sizeof req)) {
      req.out_path[sizeof req.out_path - 1] = 0;
      RunResult r = run_tool(tool, req.out_path, timeout_s);
      if (!write_all(results[1], &r, sizeof r)) _exit(1);
    }
    _exit(0);
  }
  close(requests[0]);
  close(results[1]);
  g_request_fd = requests[1];
  g_result_fd = results[0];
  double rss, hwm;
  read_memory(pid, &rss, &hwm);
  printf("launcher: rss %.1f MB (a floor under every peak below)\n", rss);
}

RunResult launch(const std::string &out_path) {
  LaunchRequest req;
  memset(&req, 0, sizeof req);
  if (out_path.size() >= sizeof req.out_path) die("path too long: %s", out_path.c_str());
  memcpy(req.out_path, out_path.c_str(), out_path.size());
  RunResult r;
  fflush(stdout);
  if (!write_all(g_request_fd, &req, sizeof req) || !read_all(g_result_fd, &r, sizeof r))
    die("the launcher process ended");
  return r;
}

/* Waits until the clock has moved into a new second, so that a timestamp written by the next
** run can be told from every timestamp written before it. */
time_t next_second() {
  time_t t0 = time(nullptr);
  while (time(nullptr) == t0) {
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return time(nullptr);
}

/* ---- SQL helpers ---- */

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

/* One prepared INSERT with explicit column names; values are bound in column order and run()
** checks that each was given exactly once. */
class Insert {
 public:
  Insert(sqlite3 *db, const char *table, std::initializer_list<const char *> columns)
      : db_(db), table_(table), columns_((int)columns.size()) {
    std::string sql = std::string("INSERT INTO ") + table + " (";
    std::string marks;
    for (const char *c : columns) {
      if (!marks.empty()) {
        sql += ", ";
        marks += ", ";
      }
      sql += '"';
      sql += c;
      sql += '"';
      marks += '?';
    }
    sql += ") VALUES (" + marks + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK)
      die("%s: %s", sql.c_str(), sqlite3_errmsg(db));
  }
  ~Insert() { sqlite3_finalize(st_); }
  Insert(const Insert &) = delete;
  Insert &operator=(const Insert &) = delete;

  Insert &i(long long v) {
    sqlite3_bind_int64(st_, ++bound_, v);
    return *this;
  }
  Insert &t(const char *text) {
    sqlite3_bind_text(st_, ++bound_, text, -1, SQLITE_TRANSIENT);
    return *this;
  }
  Insert &t(const std::string &text) { return t(text.c_str()); }
  void run() {
    if (bound_ != columns_) die("%s: %d values for %d columns", table_, bound_, columns_);
    if (sqlite3_step(st_) != SQLITE_DONE) die("insert into %s: %s", table_, sqlite3_errmsg(db_));
    sqlite3_reset(st_);
    bound_ = 0;
  }

 private:
  sqlite3 *db_;
  const char *table_;
  int columns_;
  int bound_ = 0;
  sqlite3_stmt *st_ = nullptr;
};

std::string fmt(const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

/* A password column as the tool stores it: enciphered, never plain. */
std::string stored_password(const std::string &plain) {
  char hex[ROWDB_PWD_HEX_MAX + 1];
  int size = (int)sizeof hex;
  if (rowdb_pwd_encrypt(plain.c_str(), hex, &size) != 0) die("cannot encipher a password");
  return std::string("PWD:") + hex;
}

std::string random_secret() {
  static const char kChars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string s;
  int n = 8 + pick(5);
  for (int k = 0; k < n; k++) s += kChars[pick((int)sizeof kChars - 1)];
  return s;
}

/* ---- the installation ---- */

struct Installation {
  std::vector<long long> roles;  // ids of the ROLE rows the tool made
  std::vector<std::string> lift_tel;
  std::vector<std::string> lift_code;
  std::vector<std::string> lift_sn;
  long dangling_made = 0;
};

/* Some time between 2020 and 2023: every stored timestamp lies well before the runs. */
long long past_time(long i, long spread) { return 1580000000LL + (i * 31LL) % spread; }

long long some_user() { return 1 + pick(kUsers + 1); }  // Admin included
long long some_lift() { return 1 + pick(kLifts); }

void fill_small_tables(sqlite3 *db, Installation *in) {
  Insert plan(db, "PLAN", {"id", "name", "file_name", "timestamp", "state"});
  for (int p = 1; p <= kPlans; p++) {
    const char *city = kCities[p % (sizeof kCities / sizeof kCities[0])];
    plan.i(p)
        .t(fmt("%s site plan %d", city, p))
        .t(fmt("plans/plan-%02d.png", p))
        .i(past_time(p, 1000))
        .i(0)
        .run();
  }

  Insert group(db, "LIFT_GROUP",
               {"id", "name", "lift_group", "lift_type", "lift_address", "lift_plan",
                "tel_num_checking_call_periodicity", "tel_num_alarm_call_resp_type",
                "tel_num_checking_call_resp_type", "sch_first_run", "sch_attempts", "timestamp",
                "license_users", "license_intercoms"});
  for (int g = 1; g <= kGroups; g++) {
    long long parent = (g > 5 && pick(3) == 0) ? 1 + pick(g - 1) : 0;  // a few nested groups
    long long lift_plan = pick(4) == 0 ? 0 : 1 + pick(kPlans);
    group.i(g)
        .t(fmt("%s %s %02d", pick(kCities), pick(kStreets), g))
        .i(parent)
        .i(pick(3))
        .t(fmt("%s %d, %s", pick(kStreets), 1 + pick(120), pick(kCities)))
        .i(lift_plan)
        .i(24 * (1 + pick(7)))
        .i(pick(3))
        .t(pick(4) == 0 ? "DTMF" : "VOICE")
        .i(past_time(g, 100000))
        .i(3)
        .i(past_time(g, 2000))
        .i(10 + pick(50))
        .i(20 + pick(200))
        .run();
  }

  Insert group_plan(db, "LIFT_GROUP_PLAN", {"lift_group_id", "plan_id", "state", "timestamp"});
  for (int k = 0; k < kGroupPlans; k++)
    group_plan.i(1 + pick(kGroups)).i(1 + pick(kPlans)).i(0).i(past_time(k, 5000)).run();

  Insert tel(db, "LIFT_TEL_NUM",
             {"id", "tel_num", "checking_call_periodicity", "lift_checking_call_resp_type",
              "last_checking_call", "lift_alarm_call_resp_type", "last_alarm_call",
              "last_checking_call_result_string", "last_checking_call_result", "timestamp", "state",
              "checking_call_direction"});
  Insert lift(db, "LIFT",
              {"id",
               "name",
               "password",
               "lift_id",
               "ip_address",
               "description",
               "address",
               "geocode",
               "local_plan",
               "lift_group",
               "lift_type",
               "lift_auth_type",
               "plan",
               "plan_pos_x",
               "plan_pos_y",
               "tel_num",
               "sn_num",
               "download_cam_image",
               "report_was_sent",
               "rescue_active",
               "last_rescue_action_error_call",
               "last_battery_failed_error_call",
               "last_stucked_button_error_call",
               "last_audio_error_call",
               "rescue_enabled",
               "timestamp"});
  std::vector<std::string> lift_secrets;
  for (int k = 0; k < 16; k++) lift_secrets.push_back(stored_password(random_secret()));
  for (int l = 1; l <= kLifts; l++) {
    // Numbers are unique by construction: the lift's index is in them.
    std::string number = fmt("+420 6%02d %03d %03d", (l - 1) / 1000, (l - 1) % 1000, pick(1000));
    std::string code = fmt("L-%05d", l);
    std::string sn = fmt("SN-%08X", (unsigned)rnd());
    in->lift_tel.push_back(number);
    in->lift_code.push_back(code);
    in->lift_sn.push_back(sn);
    tel.i(l)
        .t(number)
        .i(24)
        .t("VOICE")
        .i(past_time(l, 86400))
        .i(pick(3))
        .i(past_time(l, 90000))
        .t(pick(kCheckResults))
        .i(pick(4))
        .i(past_time(l, 100000))
        .i(0)
        .i(pick(2))
        .run();
    const char *city = pick(kCities);
    const char *street = pick(kStreets);
    long long plan_id = pick(5) == 0 ? 0 : 1 + pick(kPlans);
    lift.i(l)
        .t(fmt("%.12s %d/%d", street, 1 + pick(150), 1 + pick(4)))
        .t(lift_secrets[l % lift_secrets.size()])
        .t(code)
        .t(fmt("10.%d.%d.%d", pick(256), pick(256), 1 + pick(254)))
        .t(pick(3) == 0 ? "Passenger lift, 8 persons" : "Passenger lift")
        .t(fmt("%s %d, %s", street, 1 + pick(150), city))
        .t(fmt("%.5f,%.5f", 49.0 + pick(200000) / 100000.0, 14.0 + pick(400000) / 100000.0))
        .t(pick(2) == 0 ? "" : fmt("Entrance %c", 'A' + pick(4)))
        .i(1 + pick(kGroups))
        .i(pick(4))
        .i(pick(2))
        .i(plan_id)
        .i(plan_id ? pick(1000) : 0)
        .i(plan_id ? pick(800) : 0)
        .i(l)
        .t(sn)
        .i(pick(2))
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .i(1)
        .i(past_time(l, 200000))
        .run();
  }

  Insert user(db, "USER",
              {"id",
               "username",
               "password",
               "firstname",
               "surname",
               "tel_num",
               "email",
               "description",
               "user_flags",
               "company",
               "role",
               "is_online",
               "last_time_online",
               "sip_domain",
               "sip_username",
               "sip_password",
               "timestamp",
               "sip_server",
               "sip_registrar",
               "sip_reg_timeout",
               "sip_rtp_type",
               "sip_transport_type",
               "sip_rtp_port",
               "sip_port",
               "sip_use_local"});
  for (int u = 2; u <= kUsers + 1; u++) {
    const char *first = pick(kFirstNames);
    const char *sur = pick(kSurnames);
    std::string name = fmt("%c%s%03d", first[0] + ('a' - 'A'), sur, u);  // unique by the index
    for (char &c : name) c = (char)((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
    bool sip = pick(4) == 0;
    user.i(u)
        .t(name)
        .t(stored_password(random_secret()))
        .t(first)
        .t(sur)
        .t(fmt("+420 7%02d %03d %03d", pick(100), pick(1000), pick(1000)))
        .t(name + "@example.com")
        .t(pick(3) == 0 ? "Night shift" : "")
        .i(0)
        .t(pick(kCompanies))
        .i(in->roles[(size_t)pick((int)in->roles.size())])
        .i(0)
        .i(past_time(u, 3000000))
        .t(sip ? "sip.example.com" : "")
        .t(sip ? name : "")
        .t("")
        .i(past_time(u, 300000))
        .t(sip ? "sip.example.com" : "")
        .t(sip ? "sip.example.com" : "")
        .i(sip ? 3600 : 0)
        .i(0)
        .i(0)
        .i(sip ? 4000 : 0)
        .i(sip ? 5060 : 0)
        .i(0)
        .run();
  }

  // A few rows in the small tables refer to nothing: the open deletes or clears them.
  Insert user_lift(db, "USER_LIFT", {"user_id", "lift_id", "state", "timestamp"});
  for (int k = 0; k < kUserLifts; k++) {
    bool dangle = k % (kUserLifts / kDanglingSmall) == 7;
    user_lift.i(dangle ? 90000 + k : some_user()).i(some_lift()).i(0).i(past_time(k, 9000)).run();
    in->dangling_made += dangle;
  }
  Insert group_user(db, "LIFT_GROUP_USER", {"lift_group_id", "user_id", "state", "timestamp"});
  for (int k = 0; k < kGroupUsers; k++) {
    bool dangle = k % (kGroupUsers / kDanglingSmall) == 3;
    group_user.i(dangle ? 5000 + k : 1 + pick(kGroups))
        .i(some_user())
        .i(0)
        .i(past_time(k, 9000))
        .run();
    in->dangling_made += dangle;
  }

  Insert shaft(db, "SHAFT",
               {"number", "description", "address", "geocode", "local_plan", "plan", "plan_pos_x",
                "plan_pos_y", "lift", "state", "timestamp"});
  for (int k = 0; k < kShafts; k++) {
    shaft.i(1 + pick(4))
        .t(fmt("Shaft %c", 'A' + pick(4)))
        .t(fmt("%s %d, %s", pick(kStreets), 1 + pick(150), pick(kCities)))
        .t("")
        .t("")
        .i(1 + pick(kPlans))
        .i(pick(1000))
        .i(pick(800))
        .i(some_lift())
        .i(0)
        .i(past_time(k, 50000))
        .run();
  }

  Insert task(db, "TASK",
              {"id", "type", "name", "par1", "par2", "par3", "par4", "strpar1", "strpar2",
               "strpar3", "strpar4", "timestamp"});
  Insert scheduler(db, "SCHEDULER",
                   {"type", "task", "next_run", "first_run", "last_run", "ran", "minutes", "hours",
                    "days", "timestamp", "state"});
  for (int k = 1; k <= kTasks; k++) {
    task.i(k)
        .i(k % 3)
        .t(fmt("Monthly report %d", k))
        .i(0)
        .i(0)
        .i(0)
        .i(0)
        .t("reports@example.com")
        .t("")
        .t("")
        .t("")
        .i(past_time(k, 1000))
        .run();
    scheduler.i(1)
        .i(k)
        .i(past_time(k, 100))
        .i(past_time(k, 50))
        .i(past_time(k, 70))
        .i(12)
        .i(0)
        .i(6)
        .i(0)
        .i(past_time(k, 1000))
        .i(0)
        .run();
  }

  Insert outgoing(db, "OUTGOING_CALL",
                  {"user", "called_num", "note", "time_stamp", "call_state", "timestamp", "state",
                   "called_user", "called_lift", "duration", "internal_call"});
  for (int k = 0; k < kOutgoingCalls; k++) {
    bool dangle = k % (kOutgoingCalls / kDanglingSmall) == 11;
    bool to_lift = dangle || pick(2) == 0;
    long long lift_id = to_lift ? (dangle ? kLifts + 700 + k : some_lift()) : 0;
    std::string called = to_lift ? in->lift_tel[(size_t)(lift_id - 1) % kLifts]
                                 : fmt("+420 7%02d %03d %03d", pick(100), pick(1000), pick(1000));
    outgoing.i(some_user())
        .t(called)
        .t(pick(kOutgoingNotes))
        .i(past_time(k, 30000000))
        .i(pick(4))
        .i(past_time(k, 30000000) + 60)
        .i(0)
        .i(to_lift ? 0 : (pick(3) ? 0 : some_user()))
        .i(lift_id)
        .i(pick(600))
        .i(to_lift ? 0 : pick(2))
        .run();
    in->dangling_made += dangle;
  }

  Insert error(db, "ERROR_CALL",
               {"time_stamp", "tel_num", "lift_id", "lift", "lift_tel_num", "shaft_number",
                "audio_unit_position", "solver", "solution_time", "type", "call_state", "note",
                "state", "timestamp"});
  for (int k = 0; k < kErrorCalls; k++) {
    long long l = some_lift();
    error.i(past_time(k, 30000000))
        .t(in->lift_tel[(size_t)l - 1])
        .t(in->lift_code[(size_t)l - 1])
        .i(l)
        .i(l)
        .i(1 + pick(3))
        .i(pick(2))
        .i(pick(3) ? some_user() : 0)
        .i(pick(7200))
        .i(pick(6))
        .i(pick(3))
        .t(pick(2) ? "Battery check failed" : "Button stuck")
        .i(0)
        .i(past_time(k, 30000000) + 30)
        .run();
  }
}

/* Alarm and checking calls, `rows` of each, with kDanglingPerLog dangling ones spread evenly;
** the _LAST tables get the latest call of each lift. */
void fill_call_logs(sqlite3 *db, long rows, Installation *in) {
  Insert alarm(db, "ALARM_CALL",
               {"time_stamp", "tel_num", "sn_number", "lift", "lift_tel_num", "user",
                "shaft_number", "audio_unit_position", "note", "call_state", "state", "timestamp",
                "calling_user", "shaft", "duration", "internal_call", "completed_elsewhere"});
  Insert check(db, "CHECKING_CALL",
               {"time_stamp", "tel_num", "lift_id", "lift", "lift_tel_num", "state", "result",
                "result_string", "note", "timestamp", "type"});
  long dangling = rows < kDanglingPerLog ? rows : kDanglingPerLog;
  long step = dangling > 0 ? rows / dangling : rows + 1;
  long made_alarm = 0, made_check = 0;
  for (long k = 0; k < rows; k++) {
    long long l = some_lift();
    long long tel = l;
    long long caller = pick(10) < 7 ? some_user() : 0;
    bool dangle = k % step == step / 2 && made_alarm < dangling;
    if (dangle) {
      switch (made_alarm % 3) {
        case 0:
          l = kLifts + 1 + made_alarm;
          break;  // lift that does not exist
        case 1:
          tel = kLifts + 1 + made_alarm;
          break;  // number that does not exist
        default:
          caller = kUsers + 1000 + made_alarm;
          break;  // user that does not exist
      }
      made_alarm++;
    }
    size_t x = (size_t)(tel - 1) % kLifts;
    long long when = past_time(k, 90000000);
    alarm.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_sn[x])
        .i(l)
        .i(tel)
        .i(caller)
        .i(1 + pick(3))
        .i(pick(2))
        .t(pick(kAlarmNotes))
        .i(pick(5))
        .i(pick(3))
        .i(when + 5 + pick(300))
        .i(caller)
        .i(pick(4) == 0 ? 1 + pick(kShafts) : 0)
        .i(pick(900))
        .i(pick(10) == 0)
        .i(pick(20) == 0)
        .run();

    l = some_lift();
    tel = l;
    dangle = k % step == step / 3 && made_check < dangling;
    if (dangle) {
      if (made_check % 2 == 0) {
        l = kLifts + 1 + made_check;
      } else {
        tel = kLifts + 1 + made_check;
      }
      made_check++;
    }
    x = (size_t)(tel - 1) % kLifts;
    when = past_time(k, 90000000);
    const char *result = pick(kCheckResults);
    check.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_code[x])
        .i(l)
        .i(tel)
        .i(0)
        .i(result[0] == 'O' ? 0 : 1)
        .t(result)
        .t(result[0] == 'O' ? "" : "Retry scheduled")
        .i(when + 40)
        .i(pick(2))
        .run();
  }
  in->dangling_made += made_alarm + made_check;

  Insert alarm_last(
      db, "ALARM_CALL_LAST",
      {"time_stamp", "tel_num", "sn_number", "lift", "lift_tel_num", "user", "shaft_number",
       "audio_unit_position", "note", "call_state", "state", "timestamp", "calling_user", "shaft",
       "duration", "internal_call", "completed_elsewhere"});
  Insert check_last(db, "CHECKING_CALL_LAST",
                    {"time_stamp", "tel_num", "lift_id", "lift", "lift_tel_num", "state", "result",
                     "result_string", "note", "timestamp", "type"});
  for (int l = 1; l <= kLifts; l++) {
    size_t x = (size_t)l - 1;
    long long when = 1660000000LL + pick(1000000);
    long long caller = pick(10) < 7 ? some_user() : 0;
    alarm_last.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_sn[x])
        .i(l)
        .i(l)
        .i(caller)
        .i(1)
        .i(0)
        .t(pick(kAlarmNotes))
        .i(pick(5))
        .i(pick(3))
        .i(when + 5)
        .i(caller)
        .i(0)
        .i(pick(900))
        .i(0)
        .i(0)
        .run();
    check_last.i(when)
        .t(in->lift_tel[x])
        .t(in->lift_code[x])
        .i(l)
        .i(l)
        .i(0)
        .i(0)
        .t("OK")
        .t("")
        .i(when + 40)
        .i(0)
        .run();
  }
}

/* ---- what a run changed ---- */

/* A reference the open examines: `zero_missing` when a 0 counts as missing (the deleting
** references and the shaft's two). */
struct Ref {
  const char *table;
  const char *column;
  const char *target;
  bool zero_missing;
};

const Ref kRefs[] = {
    {"LIFT", "lift_group", "LIFT_GROUP", false},
    {"LIFT", "plan", "PLAN", false},
    {"LIFT", "tel_num", "LIFT_TEL_NUM", true},
    {"USER", "role", "ROLE", false},
    {"LIFT_GROUP_PLAN", "lift_group_id", "LIFT_GROUP", true},
    {"LIFT_GROUP_PLAN", "plan_id", "PLAN", true},
    {"SCHEDULER", "task", "TASK", true},
    {"SHAFT", "plan", "PLAN", true},
    {"SHAFT", "lift", "LIFT", true},
    {"USER_LIFT", "user_id", "USER", true},
    {"USER_LIFT", "lift_id", "LIFT", true},
    {"OUTGOING_CALL", "user", "USER", false},
    {"OUTGOING_CALL", "called_user", "USER", false},
    {"OUTGOING_CALL", "called_lift", "LIFT", false},
    {"CHECKING_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"CHECKING_CALL", "lift", "LIFT", false},
    {"CHECKING_CALL_LAST", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"CHECKING_CALL_LAST", "lift", "LIFT", false},
    {"ALARM_CALL", "calling_user", "USER", false},
    {"ALARM_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL", "lift", "LIFT", false},
    {"ALARM_CALL_LAST", "calling_user", "USER", false},
    {"ALARM_CALL_LAST", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL_LAST", "lift", "LIFT", false},
    {"LIFT_GROUP", "lift_plan", "PLAN", false},
    {"LIFT_GROUP", "lift_group", "LIFT_GROUP", false},
    {"LIFT_GROUP_USER", "user_id", "USER", true},
    {"LIFT_GROUP_USER", "lift_group_id", "LIFT_GROUP", true},
    {"ERROR_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ERROR_CALL", "lift", "LIFT", false},
};

struct Snapshot {
  std::map<std::string, long long> rows;       // per table
  std::map<std::string, long long> rewritten;  // per table: timestamp at or after `since`
  std::map<std::string, long long> dangling;   // per table
  long long dangling_total = 0;
};

Snapshot take_snapshot(const std::string &db_path, time_t since) {
  // Read-write only so that a run killed in the middle of a write can be rolled back; nothing
  // is written here otherwise.
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open %s", db_path.c_str());
  Snapshot s;
  std::vector<std::string> tables;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name",
                         -1, &st, nullptr) != SQLITE_OK)
    die("listing tables: %s", sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) tables.push_back((const char *)sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  for (const std::string &t : tables) {
    s.rows[t] = query_int(db, "SELECT count(*) FROM \"" + t + "\"");
    bool has_time = query_int(db, "SELECT count(*) FROM pragma_table_info('" + t +
                                      "') WHERE name='timestamp'") > 0;
    s.rewritten[t] =
        has_time ? query_int(db, "SELECT count(*) FROM \"" + t +
                                     "\" WHERE timestamp >= " + std::to_string((long long)since))
                 : 0;
  }
  for (const Ref &r : kRefs) {
    std::string missing = std::string("NOT EXISTS (SELECT 1 FROM \"") + r.target +
                          "\" AS t WHERE t.id = r.\"" + r.column + "\")";
    std::string where = r.zero_missing ? "r.\"" + std::string(r.column) + "\" = 0 OR " + missing
                                       : "r.\"" + std::string(r.column) + "\" <> 0 AND " + missing;
    long long n =
        query_int(db, std::string("SELECT count(*) FROM \"") + r.table + "\" AS r WHERE " + where);
    s.dangling[r.table] += n;
    s.dangling_total += n;
  }
  sqlite3_close(db);
  return s;
}

void print_changes(const Snapshot &before, const Snapshot &after) {
  long long deleted = 0, rewritten = 0;
  std::string detail;
  for (const auto &entry : after.rows) {
    const std::string &t = entry.first;
    auto old = before.rows.find(t);
    long long gone = (old == before.rows.end() ? 0 : old->second) - entry.second;
    long long written = after.rewritten.at(t);
    if (gone == 0 && written == 0) continue;
    deleted += gone;
    rewritten += written;
    detail += "      " + t + ":";
    if (gone != 0) detail += " " + std::to_string(gone) + " deleted";
    if (written != 0) detail += " " + std::to_string(written) + " rewritten";
    detail += "\n";
  }
  printf("    rows deleted %lld, rows rewritten %lld; dangling references %lld -> %lld\n", deleted,
         rewritten, before.dangling_total, after.dangling_total);
  fputs(detail.c_str(), stdout);
  for (const auto &entry : after.dangling)
    if (entry.second != 0)
      printf("      still dangling in %s: %lld\n", entry.first.c_str(), entry.second);
  fflush(stdout);
}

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
    path += "/" + rest.substr(pos, slash - pos);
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

  char dir[] = "/tmp/orvo_open_bench.XXXXXX";
  if (mkdtemp(dir) == nullptr) die("mkdtemp: %s", strerror(errno));
  g_dir = dir;
  make_dirs(g_dir, kDataSubdirectory);
  std::string data_dir = g_dir + "/" + kDataSubdirectory;
  std::string db_path = data_dir + "/config.db";
  std::string stub = g_dir + "/systemctl";
  write_systemctl_stub(stub);
  setenv("ORVO_COMMON_APPDATA", g_dir.c_str(), 1);
  setenv("ORVO_SYSTEMCTL", stub.c_str(), 1);

  printf("tool: %s\ndirectory: %s\ncall-log rows: %ld alarm + %ld checking\n", tool.c_str(),
         g_dir.c_str(), rows, rows);
  start_launcher(tool, timeout_s);
  fflush(stdout);

  // The tool makes its own database: schema, parameters, "Admin" and the roles, at the
  // current version (its first open upgrades the empty file once).
  std::string out0 = g_dir + "/open-0.out";
  RunResult r0 = launch(out0);
  print_run("open 0 (new database):", r0, out0);
  if (r0.exit_status != 0) die("the tool could not create the database");

  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open %s", db_path.c_str());
  sqlite3_busy_timeout(db, 5000);
  {
    sqlite3_stmt *st = nullptr;
    std::string version;
    if (sqlite3_prepare_v2(db, "SELECT value FROM PARAM WHERE name='db_version'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      version = (const char *)sqlite3_column_text(st, 0);
    sqlite3_finalize(st);
    if (version != kCurrentVersion)
      die("db_version is '%s', not %s", version.c_str(), kCurrentVersion);
  }
  if (query_int(db, "SELECT count(*) FROM USER WHERE id=1 AND username='Admin'") != 1)
    die("the tool made no user Admin with id 1");

  Installation in;
  {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id FROM ROLE ORDER BY id", -1, &st, nullptr) != SQLITE_OK)
      die("ROLE: %s", sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW) in.roles.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    if (in.roles.empty()) die("the tool made no roles");
  }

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

  const char *const labels[2] = {"open 1 (repairs):", "open 2 (nothing to repair):"};
  Snapshot before = take_snapshot(db_path, next_second());
  for (int run = 1; run <= 2; run++) {
    time_t since = next_second();
    std::string out = g_dir + "/open-" + std::to_string(run) + ".out";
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

  close(g_request_fd);  // the launcher ends when it reads the end of its requests
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  remove_temp_dir();
  return 0;
}

/*
** End-to-end runs of the built cfgtool (CFGTOOL_PATH) in a temporary data directory, with
** tests/fake-systemctl standing in for systemd.  Standard output is compared byte for byte, and
** the exit code as the process sees it (0..255).
*/
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "cli_version.h"
#include "test_support.h"

extern char **environ;

namespace fs = std::filesystem;
using orvo_test::read_file;
using orvo_test::TempDirTest;
using orvo_test::write_file;

namespace {

const char kBanner[] = "\nOrvo Vantrel Server Configuration Tool ver. " CLI_VERSION_TEXT "\n\n";

const char kUsage[] =
    "Supported commands:\n"
    "General commands:\n"
    "\t-l\tList all the parameters.\n\n"
    "\t--help\tPrint this help with the list of commands.\n\t\tShort version is '-h'.\n\n"
    "\t--version\tPrint version of the program.\n\t\tShortcut is '-V'.\n\n"
    "\t -d <data directory>\tSet data directory of the server.\n\n"
    "Parameter get commands:\n"
    "\t-gListenPort\tPrint listen port (port for the Orvo Vantrel protocol).\n\n"
    "\t-gProductStatisticsEnabled\tShow settings of product statistics.\n\n"
    "Parameter set commands:\n"
    "\t-sListenPort listen_port\n\t\tSet listen port (port for the Orvo Vantrel protocol).\n\n"
    "\t-sProductStatisticsEnable product_statistics_enable\n"
    "\t\t 1 = Enabled/0 = Disabled product statistics.\n\n"
    "\t-sLogLevel log_level\n\t\tSet level for the logs.\n\n"
    "\t-sMaxUser max_user_tcp_conn\n"
    "\t\tSet maximal number of users connected to the server at the same time.\n\n"
    "\t-sMaxLift max_lift_tcp_con\n"
    "\t\tSet maximal number of lifts connected to the server at the same time.\n\n"
    "\t-sResetAdmin\tResets password for user 'Admin' to '4q'.\n\n"
    "Orvo Vantrel Server commands:\n"
    "\t-cStartServer\tCommand to start Orvo Vantrel Server service.\n\n"
    "\t-cStopServer\tCommand to stop Orvo Vantrel Server service.\n\n"
    "\t-cRestartServer\tCommand to restart Orvo Vantrel Server service.\n\n"
    "\t-cExportDatabase\n\t\tCommand to export Orvo Vantrel Server database to XML file.\n\n"
    "\t-cImportDatabase xml_file\n"
    "\t\tCommand to import Orvo Vantrel Server database from 'xml_file'. Server must be "
    "stopped, operation will fail otherwise.\n";

const char kJobFailed[] =
    "Job for orvo-vantrel-server.service failed. See \"journalctl -xe\" for details. ";
const char kBusFailed[] = "Failed to connect to bus: No such file or directory ";

struct RunResult {
  std::string out;
  int code = -1;
  bool hung = false;
};

/* What a run of the tool may use: a limit on the size of any file it writes (0: none; a write
** past it then fails with EFBIG, SIGXFSZ being ignored unless `default_sigxfsz` starts it with
** that signal at its default action, as a shell's "ulimit -f" does), the user it runs as (0: as
** the test runs), and the time it may take before it is killed and counted as hung. */
struct Limits {
  rlim_t file_size = 0;
  bool default_sigxfsz = false;
  uid_t uid = 0;
  int seconds = 120;
};

/* The listing's lines. */
struct Listing {
  const char *status = "Stopped";
  int db_version = -1827387656;
  int port = 7008;
  int log_level = 3;
  int max_user = 2;
  int max_lift = 2;
  const char *statistics = "Disabled";
};

std::string listing(const std::string &dir, const Listing &l = Listing()) {
  char buf[2048];
  snprintf(buf, sizeof buf,
           "Orvo Vantrel Server status:\n\t%s\nListing parameters:\n"
           "\tOrvo Vantrel Server version: %s\n"
           "\tApplication data directory: '%s'\n\tDatabase version: %d\n\tListen port: %d\n"
           "\tLog level: %d\n\tMaximal number of TCP connections for users: %d\n"
           "\tMaximal number of TCP connections for lifts: %d\n\tProduct statistics: %s\n",
           l.status, CLI_VERSION_TEXT, dir.c_str(), l.db_version, l.port, l.log_level, l.max_user,
           l.max_lift, l.statistics);
  return buf;
}

/* One value of `sql` on the database file `path` as text, "(none)" when it cannot be read.  The
** connection closes without a checkpoint, so that the file and its WAL stay as they are. */
std::string query_at(const fs::path &path, const std::string &sql,
                     int flags = SQLITE_OPEN_READWRITE) {
  sqlite3 *db = nullptr;
  std::string value = "(none)";
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(st, 0);
      value = t ? (const char *)t : "(null)";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

/* Runs statements on the database file `path` (made when missing) through SQLite, waiting up to
** a minute for another writer. */
::testing::AssertionResult run_sql(const fs::path &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  char *err = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 60000);
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  }
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (rc != SQLITE_OK)
    result = ::testing::AssertionFailure() << sql << ": " << (err ? err : sqlite3_errstr(rc));
  sqlite3_free(err);
  sqlite3_close(db);
  return result;
}

class CfgtoolTest : public TempDirTest {
 protected:
  bool enter_dir() const override { return false; }
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = dir();
    appdata_ = root_ / "appdata";
    data_ = appdata_ / "Orvo Damsker" / "Orvo Vantrel" / "Server";
    fs::create_directories(data_);
    ASSERT_TRUE(systemctl_.install(root_));
    unsetenv("FAKE_SYSTEMCTL_LOG");
    setenv("ORVO_COMMON_APPDATA", appdata_.c_str(), 1);
  }

  void set_state(const std::string &s) { systemctl_.set_state(s); }
  std::string state() { return systemctl_.state(); }
  /* A fresh, empty data directory. */
  void reset_data() {
    fs::remove_all(data_);
    fs::create_directories(data_);
  }

  /* A run of the tool started and not yet collected. */
  struct Running {
    pid_t pid = -1;
    int out = -1;
    struct timespec start;
    Limits limits;
  };

  /* The tool that runs as `uid`: the built one for the test's own user; for another, a copy in
  ** the test's directory (program_copy_for_others), with that directory and the stand-in for
  ** systemctl opened to every user.  Empty when the copy cannot be made. */
  std::string tool_for(uid_t uid) {
    if (uid == 0) return CFGTOOL_PATH;
    if (tool_for_others_.empty()) {
      fs::path copy = orvo_test::program_copy_for_others(CFGTOOL_PATH, root_ / "bin");
      if (copy.empty() || !orvo_test::open_to_others(root_) ||
          !orvo_test::open_to_others(root_ / "fake-systemctl") ||
          !orvo_test::others_can_reach(root_))
        return "";
      tool_for_others_ = copy.string();
    }
    return tool_for_others_;
  }

  /* The test's environment for a run.  LeakSanitizer stops the world with ptrace, which the
  ** kernel refuses a process whose user ids differ, as those of a run as root that works as the
  ** owner of the data directory do: such runs are checked for leaks by the sanitizer build's
  ** other runs. */
  std::vector<std::string> run_environment(const Limits &limits) const {
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) env.push_back(*e);
    struct stat st;
    if (limits.uid != 0 || geteuid() != 0 || stat(data_.c_str(), &st) != 0 || st.st_uid == 0)
      return env;
    const std::string key = "ASAN_OPTIONS=";
    for (std::string &e : env) {
      if (e.compare(0, key.size(), key) == 0) {
        e += ":detect_leaks=0";
        return env;
      }
    }
    env.push_back(key + "detect_leaks=0");
    return env;
  }

  /* Starts the tool with `args`, standard input /dev/null, standard output to a pipe. */
  Running start(const std::vector<std::string> &args, const Limits &limits = Limits()) {
    Running r;
    r.limits = limits;
    const std::string tool = tool_for(limits.uid);
    if (tool.empty()) {
      ADD_FAILURE() << "no copy of the tool that user " << limits.uid << " can reach in " << root_;
      return r;
    }
    std::vector<std::string> words = {tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = run_environment(limits);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int fd[2];
    if (pipe2(fd, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0 || dup2(fd[1], 1) < 0) _exit(126);
      if (limits.uid != 0 &&
          (setgroups(0, nullptr) != 0 || setgid(limits.uid) != 0 || setuid(limits.uid) != 0))
        _exit(126);
      if (limits.file_size != 0) {
        struct rlimit rl = {limits.file_size, limits.file_size};
        signal(SIGXFSZ, limits.default_sigxfsz ? SIG_DFL : SIG_IGN);
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
      }
      execve(tool.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(fd[1]);
    if (pid < 0) {
      close(fd[0]);
      return r;
    }
    r.pid = pid;
    r.out = fd[0];
    clock_gettime(CLOCK_MONOTONIC, &r.start);
    return r;
  }

  /* Collects a started run: its output and exit code.  A run that outlives its time is
  ** killed: `hung` set, code -1000. */
  RunResult finish(Running &running) {
    RunResult r;
    if (running.pid < 0) return r;
    for (;;) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long left_ms =
          running.limits.seconds * 1000LL - ((now.tv_sec - running.start.tv_sec) * 1000LL +
                                             (now.tv_nsec - running.start.tv_nsec) / 1000000);
      struct pollfd p = {running.out, POLLIN, 0};
      if (left_ms <= 0 || poll(&p, 1, (int)left_ms) == 0) {
        r.hung = true;
        kill(running.pid, SIGKILL);
        break;
      }
      char buf[4096];
      ssize_t n = read(running.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.out.append(buf, (size_t)n);
    }
    close(running.out);
    int status = 0;
    waitpid(running.pid, &status, 0);
    r.code = (!r.hung && WIFEXITED(status)) ? WEXITSTATUS(status) : -1000;
    running.pid = -1;
    return r;
  }

  /* Runs the tool with `args` to its end (start, then finish). */
  RunResult run(const std::vector<std::string> &args, const Limits &limits = Limits()) {
    Running r = start(args, limits);
    return finish(r);
  }

  /* One statement's first value as text, from config.db, read through SQLite. */
  std::string query(const std::string &sql) {
    return query_at(data_ / "config.db", sql, SQLITE_OPEN_READONLY);
  }

  /* Runs statements on config.db through SQLite, waiting up to a minute for another writer. */
  ::testing::AssertionResult write_config(const std::string &sql) const {
    return run_sql(data_ / "config.db", sql);
  }

  /* Users "user2" to "user6" added to config.db as copies of "Admin" (its enciphered password
  ** and its role), so that a file holds a few passwords to damage among good ones. */
  ::testing::AssertionResult copy_admin_as_five_users() const {
    std::string sql;
    for (int i = 2; i <= 6; i++)
      sql += "INSERT INTO USER (username, password, role) SELECT 'user" + std::to_string(i) +
             "', password, role FROM USER WHERE id=1;";
    return write_config(sql);
  }

  /* Exports the configuration through the tool, the other XML files removed first: the one
  ** export file's name goes to *name. */
  void export_once(std::string *name) {
    for (const std::string &n : files_matching("\\.xml$")) fs::remove(data_ / n);
    ASSERT_EQ(run({"-cExportDatabase"}).code, 0);
    std::vector<std::string> files = files_matching("^db-[0-9]{14}-export\\.xml$");
    ASSERT_EQ(files.size(), 1u);
    *name = files[0];
  }

  /* Exports the configuration through the tool and imports the file again, each in a run of its
  ** own: the import must go through. */
  void export_and_import() {
    std::string name;
    ASSERT_NO_FATAL_FAILURE(export_once(&name));
    RunResult r = run({"-cImportDatabase", name});
    EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + name + "' imported successfully\n\n");
  }

  /* Names in the data directory that match the extended regular expression, sorted. */
  std::vector<std::string> files_matching(const char *pattern) {
    std::vector<std::string> names;
    regex_t re;
    regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    for (const auto &e : fs::directory_iterator(data_)) {
      std::string name = e.path().filename().string();
      if (regexec(&re, name.c_str(), 0, nullptr, 0) == 0) names.push_back(name);
    }
    regfree(&re);
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, appdata_, data_;
  orvo_test::FakeSystemctl systemctl_;
  std::string tool_for_others_;
};

// ---- runs without options, listing, usage --------------------------------------------------

TEST_F(CfgtoolTest, NoOptionsPrintsTheListingWithoutFinalNewline) {
  RunResult r = run({});
  EXPECT_EQ(r.out, kBanner + listing(data_.string()));
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(data_ / "config.db"));
}

TEST_F(CfgtoolTest, ListingTwiceThenTheFinalNewline) {
  RunResult r = run({"-l", "-l"});
  EXPECT_EQ(r.out, kBanner + listing(data_.string()) + listing(data_.string()) + "\n");
  EXPECT_EQ(r.code, 0);
}

TEST_F(CfgtoolTest, ListingShowsEveryServiceState) {
  struct Case {
    const char *state;
    const char *shown;
  } cases[] = {{"active", "Running"},    {"reloading", "Running"},  {"inactive", "Stopped"},
               {"failed", "Stopped"},    {"activating", "Unknown"}, {"deactivating", "Unknown"},
               {"not-found", "Unknown"}, {"broken", "Unknown"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    set_state(c.state);
    Listing l;
    l.status = c.shown;
    RunResult r = run({"-l"});
    EXPECT_EQ(r.out, kBanner + listing(data_.string(), l) + "\n");
    EXPECT_EQ(r.code, 0);
  }
}

// ---- the option table --------------------------------------------------------------------------

TEST_F(CfgtoolTest, OptionsPrintTheirTextsAndExitCodes) {
  const std::string usage = kUsage;
  struct Case {
    std::vector<std::string> args;
    std::string out;  // after the banner
    int code;
  } cases[] = {
      {{"-V"}, "\n", 0},
      {{"--version", "-V"}, "\n", 0},
      {{"-h"}, usage + "\n", 0},
      {{"--help"}, usage + "\n", 0},
      {{"-h", "--help"}, usage + usage + "\n", 0},
      {{"-X", "-L", "--HELP", "-l ", ""},
       "Unknown parameter '-X'\nUnknown parameter '-L'\nUnknown parameter '--HELP'\n"
       "Unknown parameter '-l '\nUnknown parameter ''\n\n",
       0},
      // The get options end the run with their value (modulo 256 on Linux).
      {{"-gListenPort"}, "Listen port is: 7008\n", 7008 % 256},
      {{"-gListenPort", "-sLogLevel", "2"}, "Listen port is: 7008\n", 7008 % 256},
      {{"-gProductStatisticsEnabled"}, "Product statistics: Disabled\n", 0},
      // -sListenPort: good, bad, out of range, saturated, missing.
      {{"-sListenPort", "7010"}, "Listen port was set to 7010\n\n", 0},
      {{"-sListenPort", "65535"}, "Listen port was set to 65535\n\n", 0},
      {{"-sListenPort", " +7011xyz"}, "Listen port was set to 7011\n\n", 0},
      {{"-sListenPort", "abc"}, "Could not set listen port\n\n", 0},
      {{"-sListenPort", "0"}, "Could not set listen port\n\n", 0},
      {{"-sListenPort", "65536"}, "Could not set listen port\n\n", 0},
      {{"-sListenPort", "4294974304"}, "Could not set listen port\n\n", 0},  // not 7008
      {{"-sListenPort"}, usage, 255},
      // -sLogLevel
      {{"-sLogLevel", "2"}, "Log level was set to 2\n\n", 0},
      {{"-sLogLevel", "abc"}, "Log level was set to 0\n\n", 0},
      {{"-sLogLevel", "6"}, "Could not set log level\n\n", 0},
      {{"-sLogLevel", "-1"}, "Could not set log level\n\n", 0},
      {{"-sLogLevel"}, usage, 255},
      {{"-sLogLevel", "2", "-sListenPort"}, "Log level was set to 2\n" + usage, 255},
      {{"-sLogLevel", "-l"}, "Log level was set to 0\n\n", 0},  // "-l" is the value
      // -sMaxUser
      {{"-sMaxUser", "5"}, "Maximal number of user TCP connections was set to 5\n\n", 0},
      {{"-sMaxUser", "abc"}, "Could not set maximal number of user TCP connections\n\n", 0},
      {{"-sMaxUser", "65536"}, "Could not set maximal number of user TCP connections\n\n", 0},
      {{"-sMaxUser"}, usage, 255},
      // -sMaxLift (0 is allowed)
      {{"-sMaxLift", "7"}, "Maximal number of lift TCP connections was set to 7\n\n", 0},
      {{"-sMaxLift", "abc"}, "Maximal number of lift TCP connections was set to 0\n\n", 0},
      {{"-sMaxLift", "65536"}, "Could not set maximal number of lift TCP connections\n\n", 0},
      {{"-sMaxLift", "-99999999999"},
       "Could not set maximal number of lift TCP connections\n\n",
       0},
      {{"-sMaxLift"}, usage, 255},
      // Product statistics
      {{"-sProductStatisticsEnable", "1"}, "Product statistics were enabled\n\n", 0},
      {{"-sProductStatisticsEnable", "2"}, "Product statistics were disabled\n\n", 0},
      {{"-sProductStatisticsEnable", "abc"}, "Product statistics were disabled\n\n", 0},
      {{"-sProductStatisticsEnable"}, usage, 255},
      {{"-sProductStatisticsServerUrl", "https://stats.example/x y"},
       "Product statistics server url set to 'https://stats.example/x y'\n\n",
       0},
      {{"-sProductStatisticsServerUrl", ""}, "Product statistics server url set to ''\n\n", 0},
      {{"-sProductStatisticsServerUrl"}, "", 255},
      // -d takes any word and does nothing with it
      {{"-d", "/tmp"}, "\n", 0},
      {{"-d", "-gListenPort"}, "\n", 0},
      {{"-d"}, usage, 255},
      // Admin reset
      {{"-sResetAdmin"}, "Password for 'Admin' was reset to the default value ('4q').\n\n", 0},
      // Import without a file
      {{"-cImportDatabase"}, "Could not import database - no file added\n" + usage, 255},
  };
  for (const Case &c : cases) {
    std::string trace;
    for (const std::string &a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    reset_data();
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_EQ(r.code, c.code);
  }
}

TEST_F(CfgtoolTest, SetValuesAreStoredAndReadBack) {
  RunResult r = run({"-sListenPort", "7010", "-sLogLevel", "5", "-sMaxUser", "9", "-sMaxLift", "0",
                     "-sProductStatisticsEnable", "2", "-sListenPort", "abc"});
  EXPECT_EQ(r.code, 0);
  Listing l;
  l.port = 7010;
  l.log_level = 5;
  l.max_user = 9;
  l.max_lift = 0;
  l.statistics = "Enabled";  // every stored value above 0
  EXPECT_EQ(run({}).out, kBanner + listing(data_.string(), l));
  EXPECT_EQ(read_file(data_ / "ProductStatisticsEnable.config"), "2");

  r = run({"-gProductStatisticsEnabled"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Product statistics: Enabled\n");
  EXPECT_EQ(r.code, 2);
  r = run({"-gListenPort", "-sListenPort", "7020"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7010\n");
  EXPECT_EQ(r.code, 7010 % 256);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='listen_port'"), "7010");

  // A value refused by a later word leaves what earlier words did.
  r = run({"-sLogLevel", "1", "-sMaxUser"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='log_level'"), "1");

  write_file(data_ / "ProductStatisticsEnable.config", "-1");
  r = run({"-gProductStatisticsEnabled"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Product statistics: Disabled\n");
  EXPECT_EQ(r.code, 255);  // the stored -1, modulo 256

  write_file(data_ / "ProductStatisticsServerUrl.config", "old-and-longer-text");
  run({"-sProductStatisticsServerUrl", "a 'b' \"c\""});
  EXPECT_EQ(read_file(data_ / "ProductStatisticsServerUrl.config"), "a 'b' \"c\"");
}

// ---- setting files and the version file ----------------------------------------------------

/* The two setting options, each with a value and the file it writes. */
struct SettingCase {
  const char *option;
  const char *value;
  const char *file;
  const char *printed;
};
const SettingCase kSettings[] = {
    {"-sProductStatisticsEnable", "1", "ProductStatisticsEnable.config",
     "Product statistics were enabled\n"},
    {"-sProductStatisticsServerUrl", "https://stats.example/u", "ProductStatisticsServerUrl.config",
     "Product statistics server url set to 'https://stats.example/u'\n"},
};

TEST_F(CfgtoolTest, LinksAtSettingFileNamesAreReplacedNotFollowed) {
  for (const SettingCase &c : kSettings) {
    SCOPED_TRACE(c.option);
    const fs::path outside = root_ / (std::string(c.file) + ".outside");
    write_file(outside, "not yours");
    fs::create_symlink(outside, data_ / c.file);
    RunResult r = run({c.option, c.value});
    EXPECT_EQ(r.out, kBanner + std::string(c.printed) + "\n");
    EXPECT_EQ(read_file(outside), "not yours");
    EXPECT_FALSE(fs::is_symlink(data_ / c.file));
    EXPECT_EQ(read_file(data_ / c.file), c.value);
  }
  EXPECT_TRUE(files_matching("tmp").empty());
}

TEST_F(CfgtoolTest, SettingFilesTakeTheModeAndOwnerOfConfigDb) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_EQ(chmod((data_ / "config.db").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((data_ / "config.db").c_str(), 4242, 4343), 0);
  }
  for (mode_t mask : {022, 0}) {
    SCOPED_TRACE(mask);
    umask(mask);
    // One file new, one replacing a more open one.
    fs::remove(data_ / kSettings[0].file);
    write_file(data_ / kSettings[1].file, "old");
    chmod((data_ / kSettings[1].file).c_str(), 0666);
    RunResult r =
        run({kSettings[0].option, kSettings[0].value, kSettings[1].option, kSettings[1].value});
    EXPECT_EQ(r.out, kBanner + std::string(kSettings[0].printed) + kSettings[1].printed + "\n");
    for (const SettingCase &c : kSettings) {
      struct stat st;
      ASSERT_EQ(stat((data_ / c.file).c_str(), &st), 0) << c.file;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.file;
      if (root) {
        EXPECT_EQ(st.st_uid, 4242u) << c.file;
        EXPECT_EQ(st.st_gid, 4343u) << c.file;
      }
    }
  }
}

TEST_F(CfgtoolTest, FailedSettingWriteKeepsTheOldValue) {
  ASSERT_EQ(run({"-sProductStatisticsServerUrl", "https://old.example/"}).code, 0);
  const std::string config_before = read_file(data_ / "config.db");
  const std::vector<std::string> names_before = files_matching("^");
  // A 9 KB URL against a 4 KB limit on file size: the write fails part-way.
  Limits small;
  small.file_size = 4096;
  const std::string url = "https://new.example/" + std::string(9 * 1024, 'x');
  RunResult r = run({"-sProductStatisticsServerUrl", url}, small);
  EXPECT_EQ(r.out, std::string(kBanner) + "Could not set product statistics server url\n\n");
  EXPECT_EQ(read_file(data_ / "ProductStatisticsServerUrl.config"), "https://old.example/");
  EXPECT_EQ(read_file(data_ / "config.db"), config_before);
  EXPECT_EQ(files_matching("^"), names_before);  // nothing left behind
}

// A run killed while it wrote a setting file left its temporary file behind; the next write of
// that file removes it, and never the temporary file of a run that is still writing.
TEST_F(CfgtoolTest, SettingWriteRemovesWhatAKilledWriteLeftBehind) {
  const fs::path left = data_ / ".ProductStatisticsServerUrl.config.tmp-0123456789ab";
  const fs::path owned = data_ / ".ProductStatisticsServerUrl.config.tmp-ba9876543210";
  ASSERT_TRUE(write_file(left, "https://half.exa"));
  ASSERT_TRUE(write_file(owned, "https://still.being.written/"));
  int fd = open(owned.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // a live owner's mark
  ASSERT_EQ(run({"-sProductStatisticsServerUrl", "https://new.example/"}).code, 0);
  EXPECT_EQ(read_file(data_ / "ProductStatisticsServerUrl.config"), "https://new.example/");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(owned));
  close(fd);
}

TEST_F(CfgtoolTest, FifoAtASettingOrVersionFileDoesNotHang) {
  struct Case {
    const char *fifo;
    std::vector<std::string> args;
    std::string out;  // after the banner
  } cases[] = {
      {"ProductStatisticsEnable.config", {"-l"}, listing(data_.string()) + "\n"},
      {"ProductStatisticsEnable.config",
       {"-gProductStatisticsEnabled"},
       "Product statistics: Disabled\n"},
      {"act_version.ver", {}, listing(data_.string())},
      {"act_version.ver", {"-gProductStatisticsEnabled"}, "Product statistics: Disabled\n"},
  };
  Limits quick;
  quick.seconds = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fifo) + (c.args.empty() ? "" : " " + c.args[0]));
    reset_data();
    ASSERT_EQ(mkfifo((data_ / c.fifo).c_str(), 0644), 0);
    RunResult r = run(c.args, quick);
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_EQ(r.code, 0);
  }
}

TEST_F(CfgtoolTest, ResetAdminUsesTheConfiguredPassword) {
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "Start-1_x", 1);
  RunResult r = run({"-sResetAdmin", "-h"});
  std::string usage = kUsage;
  usage.replace(usage.find("'4q'"), 4, "'Start-1_x'");
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Password for 'Admin' was reset to the default value ('Start-1_x').\n" +
                       usage + "\n");
  EXPECT_EQ(query("SELECT username || ',' || id FROM USER WHERE id=1"), "Admin,1");
}

// ---- start-up failures ------------------------------------------------------------------------

TEST_F(CfgtoolTest, MissingDataDirectory) {
  fs::remove_all(appdata_ / "Orvo Damsker");
  RunResult r = run({"-l"});
  EXPECT_EQ(r.out,
            std::string(kBanner) + "ERROR !!!\nCannot access data path '" + data_.string() + "'\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_FALSE(fs::exists(appdata_ / "Orvo Damsker"));  // no level below the folder is made

  // The folder of the setting itself is made, as the system lookup would.
  fs::remove_all(appdata_);
  r = run({});
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(fs::is_directory(appdata_));
  EXPECT_FALSE(fs::exists(appdata_ / "Orvo Damsker"));

  setenv("ORVO_COMMON_APPDATA", "", 1);
  r = run({});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "ERROR !!!\nCannot access data path '/Orvo Damsker/Orvo Vantrel/Server'\n");
  EXPECT_EQ(r.code, 255);
}

TEST_F(CfgtoolTest, UnusableSettingsStopBeforeTheDatabase) {
  // A code page iconv does not know would fail every upgrade and import of a legacy file.
  const char kNoCodePage[] = "iconv cannot convert from that code page.";
  const struct {
    const char *name, *value, *why;
  } cases[] = {
      {"ORVO_PWD_KEY", "short", "the password key must be at least 8 bytes long."},
      {"ORVO_ADMIN_DEFAULT_PASSWORD", "no blanks allowed",
       "the password must be 2 to 32 characters of a-z, A-Z, 0-9, '-' and '_'."},
      {"ORVO_LEGACY_CODEPAGE", "NO-SUCH-CODEPAGE", kNoCodePage},
      {"ORVO_LEGACY_CODEPAGE", "", kNoCodePage},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    setenv(c.name, c.value, 1);
    RunResult r = run({"-l"});
    EXPECT_EQ(r.out, std::string(kBanner) + "ERROR !!!\nSetting " + c.name +
                         " is unusable: " + c.why + "\n");
    EXPECT_EQ(r.code, 255);
    unsetenv(c.name);
  }
  EXPECT_FALSE(fs::exists(data_ / "config.db"));
}

TEST_F(CfgtoolTest, WithoutSingleDesTheToolStopsBeforeTheDatabase) {
  setenv("OPENSSL_MODULES", "/nonexistent", 1);  // the legacy provider cannot be loaded
  RunResult r = run({"-l"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "ERROR !!!\nThe password cipher is unusable: OpenSSL's single DES (legacy "
                       "provider, see OPENSSL_MODULES) is missing or gives wrong results.\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_FALSE(fs::exists(data_ / "config.db"));
}

// The likeliest wrong key: the server's unit has it, the administrator's shell has another.
// Stored passwords cannot be read under it, so neither an upgrade nor an import replaces them.
TEST_F(CfgtoolTest, AnotherKeyNeverReplacesStoredPasswords) {
  const char kServerKey[] = "Server-unit-key";
  const char kShellKey[] = "Admin-shell-key";
  auto admin_password = [this] { return query("SELECT password FROM USER WHERE id=1"); };
  setenv("ORVO_PWD_KEY", kServerKey, 1);
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  const std::string stored = admin_password();
  ASSERT_EQ(stored.rfind("PWD:", 0), 0u);
  ASSERT_NE(stored, "PWD:" + std::string(512, '0'));
  ASSERT_TRUE(write_config("UPDATE PARAM SET value='12' WHERE name='db_version'"));

  setenv("ORVO_PWD_KEY", kShellKey, 1);
  RunResult r = run({"-gListenPort"});
  const std::string why =
      "A password of table USER in the file cannot be deciphered with the key of setting "
      "ORVO_PWD_KEY\n";
  EXPECT_EQ(r.out, std::string(kBanner) + "config.db was not upgraded and is kept as it was: " +
                       why + "Listen port is: 7010\n");
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "12");
  EXPECT_EQ(admin_password(), stored);
  EXPECT_FALSE(fs::exists(data_ / "config-import.db"));

  // Under the server's key the same upgrade goes through and keeps the password.
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  setenv("ORVO_PWD_KEY", kServerKey, 1);
  ASSERT_EQ(run({"-cExportDatabase"}).code, 0);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(admin_password(), stored);
  std::vector<std::string> exports = files_matching("^db-[0-9]{14}-export\\.xml$");
  ASSERT_FALSE(exports.empty());
  const std::string file = (data_ / exports.back()).string();

  // A configuration of the shell's key refuses the file written under the server's.
  setenv("ORVO_PWD_KEY", kShellKey, 1);
  fs::rename(file, root_ / "server.xml");
  reset_data();
  ASSERT_EQ(run({"-sListenPort", "7020"}).code, 0);
  const std::string own = admin_password();
  const std::string path = (root_ / "server.xml").string();
  r = run({"-cImportDatabase", path, "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "ERROR importing the database '" + path + "'\n" + why +
                       "Listen port is: 7020\n");
  EXPECT_EQ(admin_password(), own);
}

// ---- service control ---------------------------------------------------------------------------

TEST_F(CfgtoolTest, ServiceCommands) {
  struct Case {
    const char *state;
    const char *option;
    const char *fail_verb;
    const char *delay;
    std::string out;
    const char *state_after;
  } cases[] = {
      {"inactive", "-cStartServer", nullptr, nullptr, "Orvo Vantrel Server started\n", "active"},
      {"failed", "-cStartServer", nullptr, "2", "Orvo Vantrel Server started\n", "active"},
      {"active", "-cStartServer", nullptr, nullptr,
       "ERROR: Server start Failed with message: 'The service is already running.'\n", "active"},
      {"activating", "-cStartServer", nullptr, nullptr,
       "ERROR: Server start Failed with message: 'The service is already running.'\n",
       "activating"},
      {"not-found", "-cStartServer", nullptr, nullptr,
       "ERROR: Server start Failed with message: 'The service is not installed.'\n", "not-found"},
      {"broken", "-cStartServer", nullptr, nullptr,
       std::string("ERROR: Server start Failed with message: '") + kBusFailed + "'\n", "broken"},
      {"inactive", "-cStartServer", "start", nullptr,
       std::string("ERROR: Server start Failed with message: '") + kJobFailed + "'\n", "inactive"},
      {"active", "-cStopServer", nullptr, nullptr, "Orvo Vantrel Server stopped\n", "inactive"},
      {"active", "-cStopServer", nullptr, "2", "Orvo Vantrel Server stopped\n", "inactive"},
      {"inactive", "-cStopServer", nullptr, nullptr,
       "ERROR: Orvo Vantrel Server stop Failed with message: 'The service is not running.'\n",
       "inactive"},
      {"deactivating", "-cStopServer", nullptr, nullptr,
       "ERROR: Orvo Vantrel Server stop Failed with message: 'The service is not running.'\n",
       "deactivating"},
      {"not-found", "-cStopServer", nullptr, nullptr,
       "ERROR: Orvo Vantrel Server stop Failed with message: 'The service is not installed.'\n",
       "not-found"},
      {"active", "-cStopServer", "stop", nullptr,
       std::string("ERROR: Orvo Vantrel Server stop Failed with message: '") + kJobFailed + "'\n",
       "active"},
      {"broken", "-cStopServer", nullptr, nullptr,
       std::string("ERROR: Orvo Vantrel Server stop Failed with message: '") + kBusFailed + "'\n",
       "broken"},
      {"active", "-cRestartServer", nullptr, "1",
       "Orvo Vantrel Server stopped\nOrvo Vantrel Server started\n", "active"},
      {"inactive", "-cRestartServer", nullptr, nullptr,
       "ERROR:\n\tRestart Failed, cannot stop service with message: 'The service is not "
       "running.'\n",
       "inactive"},
      {"activating", "-cRestartServer", nullptr, nullptr,
       "ERROR:\n\tRestart Failed, cannot stop service with message: 'The service is not "
       "running.'\n",
       "activating"},
      {"not-found", "-cRestartServer", nullptr, nullptr,
       "ERROR:\n\tRestart Failed, cannot stop service with message: 'The service is not "
       "installed.'\n",
       "not-found"},
      {"active", "-cRestartServer", "start", nullptr,
       std::string("Orvo Vantrel Server stopped\nERROR:\n\tRestart Failed, cannot start service "
                   "with message: '") +
           kJobFailed + "'\n",
       "inactive"},
      {"broken", "-cRestartServer", nullptr, nullptr,
       std::string("ERROR:\n\tRestart Failed, cannot stop service with message: '") + kBusFailed +
           "'\n",
       "broken"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.option);
    set_state(c.state);
    orvo_test::setenv_or_clear("FAKE_SYSTEMCTL_FAIL", c.fail_verb);
    orvo_test::setenv_or_clear("FAKE_SYSTEMCTL_DELAY", c.delay);
    RunResult r = run({c.option, "-V"});  // the run goes on after the command
    EXPECT_EQ(r.out, kBanner + c.out + "\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(state(), c.state_after);
  }
}

// ---- export and import --------------------------------------------------------------------------

TEST_F(CfgtoolTest, ExportWritesAValidFileAndRemovesTheCopy) {
  ASSERT_EQ(run({"-sListenPort", "7111"}).code, 0);
  // Files of the first open's upgrade are not ours to look at.
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);

  RunResult r = run({"-cExportDatabase", "-V"});
  std::vector<std::string> files = files_matching("^db-[0-9]{14}-export\\.xml$");
  ASSERT_EQ(files.size(), 1u) << r.out;
  EXPECT_EQ(r.out, std::string(kBanner) + "Database exported successfuly into file '" +
                       data_.string() + "/" + files[0] + "'\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data_ / "tmp.db"));
  EXPECT_FALSE(fs::exists(data_ / "tmp.db-journal"));

  std::string xml = read_file(data_ / files[0]);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"-1827387656\">\n", 0),
            0u);
  EXPECT_NE(xml.find("\t\t<KX4ServerColumn name=\"value\">7111</KX4ServerColumn>\n"),
            std::string::npos);
  std::string cmd = "xmllint --noout '" + (data_ / files[0]).string() + "' 2>&1";
  EXPECT_EQ(system(cmd.c_str()), 0);

  // Round trip: the export imports back while the service is stopped.
  ASSERT_EQ(run({"-sListenPort", "7222"}).code, 0);
  r = run({"-cImportDatabase", files[0], "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + files[0] +
                       "' imported successfully\nListen port is: 7111\n");
  EXPECT_EQ(r.code, 7111 % 256);
}

// The round trip through the tool rebuilds every table, yet the ids of rows deleted before the
// export are never issued again.
TEST_F(CfgtoolTest, ExportAndImportKeepTheAutoincrementCounters) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_TRUE(
      write_config("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100');"
                   "INSERT INTO COMPANY (id, name) VALUES (2, 'kept'), (30, 'gone');"
                   "INSERT INTO LIFT (id, name, tel_num) VALUES (4, 'kept', 1), "
                   "(50, 'gone', 1);"
                   "DELETE FROM COMPANY WHERE id=30; DELETE FROM LIFT WHERE id=50"));
  ASSERT_NO_FATAL_FAILURE(export_and_import());
  ASSERT_TRUE(
      write_config("INSERT INTO COMPANY (name) VALUES ('next');"
                   "INSERT INTO LIFT (name, tel_num) VALUES ('next', 1)"));
  EXPECT_EQ(query("SELECT id FROM COMPANY WHERE name='next'"), "31");
  EXPECT_EQ(query("SELECT id FROM LIFT WHERE name='next'"), "51");
  EXPECT_EQ(query("SELECT id FROM LIFT WHERE name='kept'"), "4");
}

// An export cut short (killed or failing half-way) is refused whole: the configuration stays.
TEST_F(CfgtoolTest, ImportRefusesAnExportCutShort) {
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  ASSERT_TRUE(write_config("INSERT INTO TASK (id, name) VALUES (8, 'nightly')"));
  std::string exported;
  ASSERT_NO_FATAL_FAILURE(export_once(&exported));
  std::string xml = read_file(data_ / exported);
  size_t params = xml.find("<KX4ServerTable name=\"PARAM\">");
  ASSERT_NE(params, std::string::npos);
  // Cut after the listen port, before the tables that follow PARAM (TASK among them).
  size_t cut = xml.find("</KX4ServerTable>", params);
  ASSERT_NE(cut, std::string::npos);
  write_file(root_ / "cut.xml", std::string(xml, 0, cut));
  ASSERT_TRUE(write_config("UPDATE PARAM SET value='7020' WHERE name='listen_port'"));
  const std::string path = (root_ / "cut.xml").string();
  RunResult r = run({"-cImportDatabase", path, "-gListenPort"});
  EXPECT_NE(r.out.find("ERROR importing the database '" + path + "'\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.code, 7020 % 256);
  EXPECT_EQ(query("SELECT name FROM TASK WHERE id=8"), "nightly");
}

TEST_F(CfgtoolTest, ExportFailureLineWhenTheFileCannotBeWritten) {
  ASSERT_EQ(run({"-V"}).code, 0);
  // Every name the export could pick is a directory: the XML file cannot be created.
  time_t now = time(nullptr);
  for (time_t t = now; t < now + 60; t++) {
    struct tm tm;
    localtime_r(&t, &tm);
    char name[64];
    strftime(name, sizeof name, "db-%Y%m%d%H%M%S-export.xml", &tm);
    fs::remove_all(data_ / name);
    fs::create_directory(data_ / name);
  }
  RunResult r = run({"-cExportDatabase"});
  EXPECT_NE(r.out.find("Exporting database into file '" + data_.string() + "/db-"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("-export.xml' FAILED\nNo free name for the export file within 10 seconds "
                       "(db-"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("-export.xml is taken)\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data_ / "tmp.db"));
}

/* An XML file of the export format with a listen port, an extra parameter whose value holds the
** byte 0xE9 (e-acute in the legacy code page) and a lift. */
std::string import_xml(const char *port) {
  return std::string(
             "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"12\">\n\n"
             "<KX4ServerTable name=\"PARAM\">\n"
             "\t<KX4ServerRow>\n"
             "\t\t<KX4ServerColumn name=\"id\">1</KX4ServerColumn>\n"
             "\t\t<KX4ServerColumn name=\"name\">listen_port</KX4ServerColumn>\n"
             "\t\t<KX4ServerColumn name=\"value\">") +
         port +
         "</KX4ServerColumn>\n"
         "\t</KX4ServerRow>\n"
         "\t<KX4ServerRow>\n"
         "\t\t<KX4ServerColumn name=\"id\">2</KX4ServerColumn>\n"
         "\t\t<KX4ServerColumn name=\"name\">note</KX4ServerColumn>\n"
         "\t\t<KX4ServerColumn name=\"value\">caf\xe9</KX4ServerColumn>\n"
         "\t</KX4ServerRow>\n"
         "</KX4ServerTable>\n\n"
         "</KX4ServerDatabase>\n";
}

TEST_F(CfgtoolTest, ImportReplacesTheConfigurationAndLaterWordsSeeIt) {
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  struct stat before;
  ASSERT_EQ(stat((data_ / "config.db").c_str(), &before), 0);
  write_file(root_ / "in.xml", import_xml("7123"));
  std::string path = (root_ / "in.xml").string();
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);

  RunResult r = run({"-cImportDatabase", path, "-l"});
  Listing l;
  l.port = 7123;
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + path + "' imported successfully\n" +
                       listing(data_.string(), l) + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data_ / "config-import.db"));
  // Replaced in place (same file), stamped with the current version, Admin recreated.
  struct stat after;
  ASSERT_EQ(stat((data_ / "config.db").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(query("SELECT username FROM USER WHERE id=1"), "Admin");
  // No act_version.ver: the lines were converted from the legacy code page.
  EXPECT_EQ(query("SELECT hex(value) FROM PARAM WHERE name='note'"), "636166C3A9");
  // No upgrade at the reopen: that run wrote no XML file.
  EXPECT_TRUE(files_matching("\\.xml$").empty());
}

TEST_F(CfgtoolTest, VersionFileDecidesTheImportEncoding) {
  struct Case {
    const char *content;  // NULL: no file
    const char *hex;
  } cases[] = {
      {nullptr, "636166C3A9"},    {"3.0.0.27.9", "636166E9"},    {"2.6.0.31.7", "636166C3A9"},
      {"3.0.0.30", "636166C3A9"}, {"10.0.0.26.9", "636166C3A9"},
  };
  write_file(root_ / "in.xml", import_xml("7123"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    fs::remove(data_ / "act_version.ver");
    if (c.content) write_file(data_ / "act_version.ver", c.content);
    RunResult r = run({"-cImportDatabase", (root_ / "in.xml").string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(query("SELECT hex(value) FROM PARAM WHERE name='note'"), c.hex) << r.out;
  }
}

/* Texts that are UTF-8 already, in three scripts, as they are stored and as SQLite's hex()
** shows them. */
const struct {
  const char *text, *hex;
} kUtf8Names[] = {
    {"M\xc3\xbcller", "4DC3BC6C6C6572"},
    {"Gr\xc3\xbc\xc3\x9f"
     "e",
     "4772C3BCC39F65"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "E697A5E69CAC"},
};

/* Without act_version.ver every line is read under the legacy-encoding rule; lines that are
** UTF-8 already must come through unchanged, both in the upgrade that the open runs and in an
** export followed by an import of the same file. */
TEST_F(CfgtoolTest, UpgradeAndRoundTripKeepUtf8Text) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_FALSE(fs::exists(data_ / "act_version.ver"));
  std::string sql = "UPDATE PARAM SET value='12' WHERE name='db_version';";
  for (const auto &n : kUtf8Names)
    sql += std::string("INSERT INTO COMPANY (name, timestamp) VALUES ('") + n.text + "', 1);";
  ASSERT_TRUE(write_config(sql));
  auto expect_names = [&](const char *when) {
    for (size_t i = 0; i < sizeof(kUtf8Names) / sizeof(kUtf8Names[0]); i++)
      EXPECT_EQ(
          query("SELECT hex(name) FROM COMPANY ORDER BY id LIMIT 1 OFFSET " + std::to_string(i)),
          kUtf8Names[i].hex)
          << when;
  };

  ASSERT_EQ(run({"-V"}).code, 0);  // the open upgrades from version 12
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  expect_names("after the upgrade");

  ASSERT_NO_FATAL_FAILURE(export_and_import());
  expect_names("after the export and the import");
}

/* A file in the legacy code page still converts, line by line, next to lines in UTF-8. */
TEST_F(CfgtoolTest, ImportConvertsLegacyLinesOnly) {
  write_file(root_ / "in.xml",
             "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"12\">\n\n"
             "<KX4ServerTable name=\"COMPANY\">\n"
             "\t<KX4ServerRow>\n"
             "\t\t<KX4ServerColumn name=\"id\">1</KX4ServerColumn>\n"
             "\t\t<KX4ServerColumn name=\"name\">M\xfcller \x80</KX4ServerColumn>\n"
             "\t</KX4ServerRow>\n"
             "\t<KX4ServerRow>\n"
             "\t\t<KX4ServerColumn name=\"id\">2</KX4ServerColumn>\n"
             "\t\t<KX4ServerColumn name=\"name\">M\xc3\xbcller \xe2\x82\xac</KX4ServerColumn>\n"
             "\t</KX4ServerRow>\n"
             "</KX4ServerTable>\n\n"
             "</KX4ServerDatabase>\n");
  RunResult r = run({"-cImportDatabase", (root_ / "in.xml").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  const char *const want = "4DC3BC6C6C657220E282AC";  // "Müller €"
  EXPECT_EQ(query("SELECT hex(name) FROM COMPANY WHERE id=1"), want);
  EXPECT_EQ(query("SELECT hex(name) FROM COMPANY WHERE id=2"), want);
}

/* A text longer than its column is cut before the character that does not fit whole: a cut
** inside one would leave a line that is not UTF-8, which the next import reads as text of the
** legacy code page, changing every character of the value. */
TEST_F(CfgtoolTest, TextCutToItsColumnKeepsWholeCharactersThroughRoundTrips) {
  std::string euros;
  for (int i = 0; i < 34; i++) euros += "\xe2\x82\xac";
  write_file(root_ / "in.xml",
             "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"12\">\n\n"
             "<KX4ServerTable name=\"PARAM\">\n"
             "\t<KX4ServerRow>\n"
             "\t\t<KX4ServerColumn name=\"id\">2</KX4ServerColumn>\n"
             "\t\t<KX4ServerColumn name=\"name\">note</KX4ServerColumn>\n"
             "\t\t<KX4ServerColumn name=\"value\">a" +
                 euros +
                 "</KX4ServerColumn>\n"
                 "\t</KX4ServerRow>\n"
                 "</KX4ServerTable>\n\n"
                 "</KX4ServerDatabase>\n");
  std::string want = "61";  // "a" and the 32 euro signs that fit the 99 bytes whole
  for (int i = 0; i < 32; i++) want += "E282AC";
  RunResult r = run({"-cImportDatabase", (root_ / "in.xml").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(query("SELECT hex(value) FROM PARAM WHERE name='note'"), want);
  for (int round = 1; round <= 2; round++) {
    ASSERT_NO_FATAL_FAILURE(export_and_import());
    EXPECT_EQ(query("SELECT hex(value) FROM PARAM WHERE name='note'"), want) << round;
    EXPECT_EQ(query("SELECT count(*) FROM PARAM WHERE instr(value, '\xc3\xa2\xe2\x80\x9a')"), "0")
        << round;
  }
}

/* A row without id takes no id that a later row of the file holds: that row would be lost as a
** duplicate.  Rows without id get theirs after the file's rows, in file order. */
TEST_F(CfgtoolTest, ARowWithoutIdTakesNoIdOfALaterRow) {
  auto row = [](const char *id, const char *name) {
    std::string out = "\t<KX4ServerRow>\n";
    if (id) out += std::string("\t\t<KX4ServerColumn name=\"id\">") + id + "</KX4ServerColumn>\n";
    return out + "\t\t<KX4ServerColumn name=\"name\">" + name + "</KX4ServerColumn>\n" +
           "\t</KX4ServerRow>\n";
  };
  write_file(root_ / "in.xml",
             "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"12\">\n\n"
             "<KX4ServerTable name=\"COMPANY\">\n" +
                 row("0", "zero") + row("1", "one") + row(nullptr, "none") + row("2", "two") +
                 row("1", "again") + "</KX4ServerTable>\n\n</KX4ServerDatabase>\n");
  RunResult r = run({"-cImportDatabase", (root_ / "in.xml").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(query("SELECT group_concat(id || '=' || name, ' ') FROM "
                  "(SELECT id, name FROM COMPANY ORDER BY id)"),
            "1=one 2=two 3=zero 4=none");
}

/* Rows of a file that the database refuses are left out, and said in one line once the new
** configuration is in place; the upgrade's line names its export, which still holds them.
** Here two user names of 20 "u-umlaut" in the legacy code page and "1" or "2", as an old
** config.db holds them: converted to UTF-8 and cut to the column, both are 15 "u-umlaut", and
** the second is refused by the column's UNIQUE index. */
TEST_F(CfgtoolTest, RowsTheDatabaseRefusesAreLeftOutAndSaid) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_FALSE(fs::exists(data_ / "act_version.ver"));
  std::string u;
  for (int i = 0; i < 20; i++) u += "fc";
  ASSERT_TRUE(write_config("INSERT INTO USER (username, role) VALUES (CAST(X'" + u +
                           "31' AS TEXT), 2), (CAST(X'" + u +
                           "32' AS TEXT), 2);"
                           "UPDATE PARAM SET value='-1827387657' WHERE name='db_version'"));
  for (const std::string &n : files_matching("\\.xml$")) fs::remove(data_ / n);
  std::string cut;
  for (int i = 0; i < 15; i++) cut += "\xc3\xbc";

  // The upgrade inside the open.
  RunResult r = run({"-gListenPort"});
  std::vector<std::string> exports = files_matching("^db-[0-9]{14}-export\\.xml$");
  ASSERT_EQ(exports.size(), 1u) << r.out;
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "1 row of the file could not be stored and was left out: USER; it stays "
                       "in " +
                       exports[0] + "\nListen port is: 7008\n");
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(query("SELECT group_concat(id || '=' || hex(username), ' ') FROM USER"),
            "1=" + query("SELECT hex('Admin')") + " 2=" + query("SELECT hex('" + cut + "')"));
  const std::string xml = read_file(data_ / exports[0]);
  std::string second;
  for (int i = 0; i < 20; i++) second += "\xfc";
  EXPECT_NE(xml.find(">" + second + "2<"), std::string::npos);

  // The import of that file, with a row of COMPANY given twice the same id as well.
  std::string in = xml;
  const std::string companies = "<KX4ServerTable name=\"COMPANY\">\n";
  size_t at = in.find(companies);
  ASSERT_NE(at, std::string::npos);
  in.insert(at + companies.size(),
            "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">7</KX4ServerColumn>\n"
            "\t\t<KX4ServerColumn name=\"name\">first</KX4ServerColumn>\n\t</KX4ServerRow>\n"
            "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">7</KX4ServerColumn>\n"
            "\t\t<KX4ServerColumn name=\"name\">second</KX4ServerColumn>\n\t</KX4ServerRow>\n");
  const std::string path = (root_ / "in.xml").string();
  ASSERT_TRUE(write_file(path, in));
  r = run({"-cImportDatabase", path, "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "2 rows of the file could not be stored and were left out: COMPANY, USER\n"
                       "Database '" +
                       path + "' imported successfully\nListen port is: 7008\n");
  EXPECT_EQ(query("SELECT group_concat(id || '=' || name) FROM COMPANY"), "7=first");
  EXPECT_EQ(query("SELECT count(*) FROM USER"), "2");
}

TEST_F(CfgtoolTest, ImportRefusals) {
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  write_file(root_ / "in.xml", import_xml("7123"));
  write_file(root_ / "not.xml", "just text\n");
  fs::create_directory(root_ / "a-dir");
  const std::string good = (root_ / "in.xml").string();
  // The reason follows the failure line unless the import's own line before it said why; "*"
  // stands for the import's own wording of a file that is no export.
  struct Case {
    const char *state;
    std::string path;
    std::string own_text;
    std::string reason;
  } cases[] = {
      {"inactive", (root_ / "a-dir").string(), "Invalid file for database import\n", ""},
      {"inactive", (root_ / "missing.xml").string(), "Invalid file for database import\n", ""},
      {"inactive", "", "Invalid file for database import\n", ""},
      {"inactive", (root_ / "not.xml").string(), "", "*"},
      {"active", good, "Orvo Vantrel Server is still running, stop it first.\n", ""},
      {"activating", good, "Orvo Vantrel Server is still running, stop it first.\n", ""},
      {"deactivating", good, "Orvo Vantrel Server is still running, stop it first.\n", ""},
      {"not-found", good, "", "The service is not installed.\n"},
      // Started between the first check and the replacement: checked again right before it.
      {"inactive 1 active", good, "Orvo Vantrel Server is still running, stop it first.\n", ""},
      {"inactive 1 not-found", good, "", "The service is not installed.\n"},
      {"broken", good,
       std::string("Could not read the state of Orvo Vantrel Server: ") + kBusFailed + "\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.path);
    set_state(c.state);
    RunResult r = run({"-cImportDatabase", c.path, "-gListenPort"});
    const std::string head =
        std::string(kBanner) + c.own_text + "ERROR importing the database '" + c.path + "'\n";
    const std::string tail = "Listen port is: 7010\n";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), head.size() + tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    std::string reason = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    if (c.reason == "*") {
      EXPECT_GT(reason.size(), 1u);
      EXPECT_EQ(reason.find('\n'), reason.size() - 1) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(r.code, 7010 % 256);
    EXPECT_TRUE(files_matching("\\.tmp-").empty());
  }
}

TEST_F(CfgtoolTest, AnImportNeverShowsTheReasonOfAnEarlierOption) {
  write_file(root_ / "in.xml", import_xml("7123"));
  const std::string good = (root_ / "in.xml").string();
  const std::string dir = root_.string();
  struct Case {
    const char *state;
    bool unopenable;  // config.db is a directory: the open fails with a reason
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"active",
       false,
       {"-cStartServer", "-cImportDatabase", good},
       "ERROR: Server start Failed with message: 'The service is already running.'\n"
       "Orvo Vantrel Server is still running, stop it first.\n"},
      {"broken",
       false,
       {"-cStopServer", "-cImportDatabase", dir},
       std::string("ERROR: Orvo Vantrel Server stop Failed with message: '") + kBusFailed +
           "'\nInvalid file for database import\n"},
      {"inactive",
       true,
       {"-cImportDatabase", dir},
       "config.db cannot be opened: it is not a regular file\n"
       "Invalid file for database import\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    reset_data();
    if (c.unopenable) fs::create_directory(data_ / "config.db");
    set_state(c.state);
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, kBanner + c.out + "ERROR importing the database '" + c.args.back() + "'\n\n");
    EXPECT_EQ(r.code, 0);
  }
}

TEST_F(CfgtoolTest, UnopenableConfigDbFailsEachCommandOnItsOwn) {
  // SQLite cannot open a directory: the reset, the export's copy and the import's replacement
  // fail, each with its own line, and the run goes on.
  fs::create_directory(data_ / "config.db");
  write_file(root_ / "in.xml", import_xml("7123"));
  const std::string path = (root_ / "in.xml").string();
  RunResult r = run({"-sResetAdmin", "-cExportDatabase", "-cImportDatabase", path, "-V"});
  const std::string export_start = "Exporting database into file '" + data_.string() + "/db-";
  const std::string export_end =
      "-export.xml' FAILED\nconfig.db cannot be read: it is not a regular file\n";
  size_t at = r.out.find(export_start);
  size_t end = r.out.find(export_end);
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_EQ(end - at - export_start.size(), 14u);  // YYYYMMDDhhmmss
  // Why the open failed comes first, before the options run; the import says why it failed.
  EXPECT_EQ(r.out.substr(0, at), std::string(kBanner) +
                                     "config.db cannot be opened: it is not a regular file\n"
                                     "Could not reset password for 'Admin'\n");
  EXPECT_EQ(r.out.substr(end + export_end.size()),
            "ERROR importing the database '" + path +
                "'\nconfig.db cannot be written: it is not a regular file\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data_ / "tmp.db"));
  EXPECT_TRUE(fs::is_directory(data_ / "config.db"));
  // The database built for the import took no one's place, and went with the failure.
  EXPECT_TRUE(files_matching("tmp|import").empty());
}

TEST_F(CfgtoolTest, HostileImportPathIsOnePlainPath) {
  // Blanks, both quotes, shell syntax and a leading dash: relative, so under the data directory.
  const std::string name = "-x 'a\" b;$(touch pwned).xml";
  write_file(data_ / name, import_xml("7333"));
  RunResult r = run({"-cImportDatabase", name, "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + name +
                       "' imported successfully\nListen port is: 7333\n");
  EXPECT_EQ(r.code, 7333 % 256);
  EXPECT_FALSE(fs::exists(data_ / "pwned"));
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

// ---- start-up with standard descriptors closed ------------------------------------------------

// Started with descriptors 0 to 2 closed, the tool must not hand those numbers to the pipes to
// systemctl or to any file it opens, where its own output would land: it holds /dev/null on each
// of them first.  The systemctl stand-in looks at the tool's descriptors.  config.db is a
// directory here, so the database's open cannot take those numbers either.
TEST_F(CfgtoolTest, ClosedStandardDescriptorsAreHeldByDevNull) {
  fs::create_directory(data_ / "config.db");
  const std::string seen = (root_ / "fds.txt").string();
  systemctl_.use_script("for n in 0 1 2; do readlink /proc/$PPID/fd/$n || echo closed; done >'" +
                        seen + "'\nprintf 'LoadState=loaded\\nActiveState=inactive\\n'");
  std::vector<std::string> words = {CFGTOOL_PATH, "-l"};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; fd++) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid;
  int rc = posix_spawn(&pid, CFGTOOL_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(seen), "/dev/null\n/dev/null\n/dev/null\n");
}

// ---- runs side by side, killed runs, links and modes, a broken config.db --------------------

// Delays between the starts of two runs side by side: from the same instant to well into the
// first run's work.
const int kOverlapDelaysMs[] = {0, 5, 40, 150};

class OverlapTest : public CfgtoolTest {
 protected:
  /* config.db of the data directory with `rows` companies, at `version`. */
  void make_config(int rows, const char *version) {
    reset_data();
    ASSERT_EQ(run({"-V"}).code, 0);
    std::string sql = "BEGIN;";
    for (int i = 1; i <= rows; i++) {
      sql += "INSERT INTO COMPANY VALUES (" + std::to_string(1000 + i) + ", 'company " +
             std::to_string(i) + std::string(i % 40, 'x') + "', " + std::to_string(i) + ");";
      if (i % 2 == 0)
        sql += "INSERT INTO PLAN VALUES (" + std::to_string(i) + ", 'plan " + std::to_string(i) +
               "', 'p.png', 0, 0);";
    }
    sql += std::string("UPDATE PARAM SET value='") + version + "' WHERE name='db_version';COMMIT;";
    ASSERT_TRUE(write_config(sql));
    for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  }

  /* Every export file is whole, and no temporary file is left: what a finished run leaves. */
  void expect_whole_files() {
    const std::string end = "</KX4ServerDatabase>\n";
    for (const std::string &name : files_matching("^db-.*\\.xml$")) {
      if (fs::is_symlink(data_ / name)) continue;  // a test's own
      std::string xml = read_file(data_ / name);
      EXPECT_TRUE(xml.size() > end.size() &&
                  xml.compare(xml.size() - end.size(), end.size(), end) == 0)
          << name << " is cut at " << xml.size() << " bytes";
    }
    EXPECT_EQ(files_matching("\\.tmp-|^tmp\\.db|config-import"), std::vector<std::string>{});
  }

  /* Runs `a`, and `b` `delay_ms` later, side by side; the results once both ended. */
  std::pair<RunResult, RunResult> side_by_side(const std::vector<std::string> &a, int delay_ms,
                                               const std::vector<std::string> &b) {
    Running ra = start(a);
    usleep(delay_ms * 1000);
    Running rb = start(b);
    RunResult first = finish(ra);
    return {first, finish(rb)};
  }

  /* What of the configuration must survive every run: the companies' and plans' counts and the
  ** lengths of their names, and the listen port. */
  std::string fingerprint() {
    return query(
        "SELECT (SELECT count(*) || '/' || total(length(name)) FROM COMPANY) || ' ' || "
        "(SELECT count(*) || '/' || total(length(name)) FROM PLAN) || ' port ' || "
        "(SELECT value FROM PARAM WHERE name='listen_port')");
  }

  /* A run's output without the line a run gives when it waits for another's replacement of
  ** config.db for more than a few seconds, which a busy machine may always bring about. */
  static std::string without_wait_notice(std::string out) {
    const std::string notice =
        "Waiting for another run to finish replacing config.db (at most 10 minutes)...\n";
    for (size_t at; (at = out.find(notice)) != std::string::npos;) out.erase(at, notice.size());
    return out;
  }

  /* The file of an export that a run named in its output. */
  static std::string exported_name(const std::string &out) {
    const std::string key = "/db-";
    size_t at = out.find(key);
    return at == std::string::npos ? "" : out.substr(at + 1, out.find('\'', at) - at - 1);
  }
};

TEST_F(OverlapTest, TwoUpgradingOpensLoseNoRow) {
  for (int delay_ms : kOverlapDelaysMs) {
    SCOPED_TRACE(delay_ms);
    make_config(3000, "12345");
    const std::string before = fingerprint();
    auto [ra, rb] = side_by_side({"-l"}, delay_ms, {"-l"});
    EXPECT_EQ(ra.code, 0) << ra.out;
    EXPECT_EQ(rb.code, 0) << rb.out;
    // The same listing: no line of a failure.
    EXPECT_EQ(without_wait_notice(ra.out), without_wait_notice(rb.out));
    EXPECT_EQ(fingerprint(), before);
    EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
    // One upgrade: one export of the old version, one post-export.
    EXPECT_EQ(files_matching("^db-[0-9]{14}-export\\.xml$").size(), 1u);
    EXPECT_EQ(files_matching("^db-[0-9]{14}-post-export\\.xml$").size(), 1u);
    expect_whole_files();
  }
}

TEST_F(OverlapTest, TwoImportsLeaveOneOfThemWhole) {
  // Two exports of different configurations.
  std::string file[2], print[2];
  for (int i = 0; i < 2; i++) {
    make_config(1500 + 1000 * i, "-1827387656");
    RunResult r = run({"-sListenPort", std::to_string(7101 + i), "-cExportDatabase"});
    file[i] = (root_ / ("in" + std::to_string(i) + ".xml")).string();
    fs::rename(data_ / exported_name(r.out), file[i]);
    print[i] = fingerprint();
  }
  ASSERT_NE(print[0], print[1]);
  for (int delay_ms : kOverlapDelaysMs) {
    SCOPED_TRACE(delay_ms);
    auto [ra, rb] =
        side_by_side({"-cImportDatabase", file[0]}, delay_ms, {"-cImportDatabase", file[1]});
    EXPECT_NE(ra.out.find("imported successfully"), std::string::npos) << ra.out;
    EXPECT_NE(rb.out.find("imported successfully"), std::string::npos) << rb.out;
    std::string now = fingerprint();
    EXPECT_TRUE(now == print[0] || now == print[1]) << now;
    expect_whole_files();
  }
}

TEST_F(OverlapTest, AnImportBesideACutImportLeavesTheWholeOne) {
  make_config(3000, "-1827387656");
  RunResult exported = run({"-sListenPort", "7111", "-cExportDatabase"});
  const std::string whole = (root_ / "whole.xml").string(), cut = (root_ / "cut.xml").string();
  fs::rename(data_ / exported_name(exported.out), whole);
  const std::string text = read_file(whole);
  write_file(cut, text.substr(0, text.size() / 2));
  const std::string print = fingerprint();
  for (int delay_ms : kOverlapDelaysMs) {
    SCOPED_TRACE(delay_ms);
    make_config(10, "-1827387656");  // another configuration, replaced by the whole file
    auto [ra, rb] = side_by_side({"-cImportDatabase", cut}, delay_ms, {"-cImportDatabase", whole});
    // The cut file is refused, and says why; the whole one is imported.
    const std::string failed = "ERROR importing the database '" + cut + "'\n";
    size_t at = ra.out.find(failed);
    ASSERT_NE(at, std::string::npos) << ra.out;
    EXPECT_GT(ra.out.size(), at + failed.size() + 2) << ra.out;  // the reason's line
    EXPECT_NE(rb.out.find("imported successfully"), std::string::npos) << rb.out;
    EXPECT_EQ(fingerprint(), print);
    expect_whole_files();
  }
}

TEST_F(OverlapTest, AnExportBesideAnUpgradeLosesNothing) {
  for (int delay_ms : kOverlapDelaysMs) {
    SCOPED_TRACE(delay_ms);
    make_config(3000, "12345");
    const std::string before = fingerprint();
    auto [ra, rb] = side_by_side({"-l"}, delay_ms, {"-cExportDatabase"});
    EXPECT_EQ(ra.code, 0);
    std::string name = exported_name(rb.out);
    ASSERT_FALSE(name.empty()) << rb.out;
    EXPECT_NE(rb.out.find("exported successfuly"), std::string::npos) << rb.out;
    EXPECT_EQ(fingerprint(), before);
    // The upgrade's backup of the old version and the command's export are two whole files.
    std::vector<std::string> exports = files_matching("^db-[0-9]{14}-export\\.xml$");
    EXPECT_EQ(exports.size(), 2u);
    int old_version_files = 0;
    for (const std::string &e : exports) {
      std::string xml = read_file(data_ / e);
      if (xml.find("<KX4ServerDatabase version=\"12345\">") != std::string::npos)
        old_version_files++;
      EXPECT_NE(xml.find("company 3000"), std::string::npos) << e;
    }
    EXPECT_EQ(old_version_files, 1);
    expect_whole_files();
  }
}

TEST_F(OverlapTest, AnUpgradeKeepsWhatAWriterCommitsMeanwhile) {
  // A server that writes its listen port once while the tool upgrades (the upgrade of this
  // configuration takes several hundred milliseconds): the write survives.
  for (int delay_ms : {50, 150, 300}) {
    SCOPED_TRACE(delay_ms);
    make_config(3000, "12345");
    const std::string port = std::to_string(7100 + delay_ms);
    ::testing::AssertionResult written = ::testing::AssertionFailure();
    Running r = start({"-V"});
    std::thread writer([&] {
      usleep(delay_ms * 1000);
      written = write_config("UPDATE PARAM SET value='" + port + "' WHERE name='listen_port'");
    });
    writer.join();
    RunResult out = finish(r);
    EXPECT_EQ(out.code, 0);
    ASSERT_TRUE(written);
    EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='listen_port'"), port) << out.out;
    EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
    EXPECT_EQ(query("SELECT count(*) FROM COMPANY"), "3000");
    expect_whole_files();
  }
}

TEST_F(OverlapTest, AKilledExportLeavesNoCutFile) {
  make_config(3000, "-1827387656");
  for (int delay_us = 0; delay_us < 60000; delay_us += 4000) {
    SCOPED_TRACE(delay_us);
    Running r = start({"-cExportDatabase"});
    usleep(delay_us);
    kill(r.pid, SIGKILL);
    finish(r);
    const std::string end = "</KX4ServerDatabase>\n";
    for (const std::string &name : files_matching("^db-.*\\.xml$")) {
      std::string xml = read_file(data_ / name);
      EXPECT_EQ(xml.substr(xml.size() < end.size() ? 0 : xml.size() - end.size()), end) << name;
    }
  }
  // The next export removes what the killed ones left.
  RunResult r = run({"-cExportDatabase"});
  EXPECT_NE(r.out.find("exported successfuly"), std::string::npos) << r.out;
  expect_whole_files();
}

TEST_F(OverlapTest, LinksAtExportNamesAreNeverFollowed) {
  make_config(10, "12345");
  write_file(root_ / "outside", "not yours");
  // Links at the names of this second and the next two, for both files of an upgrade.
  time_t now = time(nullptr);
  std::vector<fs::path> links;
  for (time_t t = now; t < now + 3; t++) {
    struct tm tm;
    localtime_r(&t, &tm);
    char name[64];
    for (const char *format : {"db-%Y%m%d%H%M%S-export.xml", "db-%Y%m%d%H%M%S-post-export.xml"}) {
      strftime(name, sizeof name, format, &tm);
      links.push_back(data_ / name);
      fs::create_symlink(root_ / "outside", links.back());
    }
  }
  RunResult r = run({"-cExportDatabase"});  // the upgrade first, then the export
  EXPECT_NE(r.out.find("exported successfuly"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(root_ / "outside"), "not yours");
  for (const fs::path &l : links) EXPECT_TRUE(fs::is_symlink(l)) << l;
  int files = 0;
  for (const std::string &name : files_matching("^db-.*\\.xml$")) {
    if (!fs::is_symlink(data_ / name)) files++;
  }
  EXPECT_EQ(files, 3);  // export, post-export, the command's export
  expect_whole_files();
}

TEST_F(OverlapTest, FilesBesideA0600ConfigDbAre0600) {
  make_config(10, "12345");
  fs::remove(data_ / "config.db.lock");  // made with the first config.db, before its chmod
  ASSERT_EQ(chmod((data_ / "config.db").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((data_ / "config.db").c_str(), 4242, 4343), 0);
  }
  umask(0);
  RunResult r = run({"-cExportDatabase", "-sProductStatisticsEnable", "1"});
  EXPECT_NE(r.out.find("exported successfuly"), std::string::npos) << r.out;
  std::vector<std::string> made = files_matching("^db-|\\.config$|\\.lock$");
  EXPECT_EQ(made.size(), 5u);  // export, post-export, export, setting file, lock file
  for (const std::string &name : made) {
    struct stat st;
    ASSERT_EQ(lstat((data_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    if (root) {
      EXPECT_EQ(st.st_uid, 4242u) << name;
      EXPECT_EQ(st.st_gid, 4343u) << name;
    }
  }
}

TEST_F(OverlapTest, AFailedUpgradeSaysWhyAndLeavesNoExport) {
  make_config(3000, "12345");
  const std::string before = fingerprint();
  // Too little room for the export of the old database.
  Limits small;
  small.file_size = 64 * 1024;
  RunResult r = run({"-gListenPort"}, small);
  EXPECT_EQ(
      r.out.rfind(std::string(kBanner) + "config.db was not upgraded and is kept as it was: ", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("\nListen port is: 7008\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 7008 % 256);
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "12345");
  EXPECT_TRUE(files_matching("\\.xml$").empty());
  expect_whole_files();
}

TEST_F(OverlapTest, ABrokenConfigDbIsRepairedByImportingAnExport) {
  make_config(100, "-1827387656");
  RunResult r = run({"-sListenPort", "7123", "-cExportDatabase"});
  const fs::path saved = root_ / "saved.xml";
  fs::rename(data_ / exported_name(r.out), saved);
  const std::string good = read_file(data_ / "config.db");
  const std::string print = fingerprint();
  std::string damaged = good;
  damaged.replace(0, 16, std::string(16, '#'));
  // Damage that SQLite's backup would write over without a word: the tool calls each file
  // damaged, so the import keeps it.
  std::string misspelt = good;
  size_t create = misspelt.find("CREATE TABLE PARAM");
  ASSERT_NE(create, std::string::npos);
  misspelt.replace(create, 12, "CREATE TABLA");
  std::string zeroed_tail = good;
  zeroed_tail.replace(100, 4096 - 100, std::string(4096 - 100, '\0'));
  std::string small_pages = good;
  small_pages[16] = 2;  // a page size of 512 in a file of 4096-byte pages
  small_pages[17] = 0;
  // Bytes flipped in a page of the companies, which the open reads but does not write.
  std::string flipped = good;
  size_t root =
      (size_t)atoi(query("SELECT rootpage FROM sqlite_master WHERE name='COMPANY'").c_str());
  ASSERT_GT(root, 1u);
  for (size_t at = (root - 1) * 4096 + 8; at < root * 4096; at += 97) flipped[at] ^= 0x5a;
  struct Case {
    const char *what;
    std::string content;
    bool link;    // config.db a link to the file elsewhere
    size_t page;  // the damaged page, when the open can read the file; 0 when it cannot
  } cases[] = {
      {"garbage", std::string(50000, 'g'), false, 0},
      {"damaged header", damaged, false, 0},
      {"truncated", good.substr(0, 3000), false, 0},
      {"garbage behind a link", std::string(50000, 'g'), true, 0},
      {"misspelt schema", misspelt, false, 0},
      {"zeroed tail of the first page", zeroed_tail, false, 0},
      {"odd page size", small_pages, false, 0},
      {"bytes flipped in a page", flipped, false, root},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_data();
    fs::path db = data_ / "config.db";
    if (c.link) {
      fs::remove_all(root_ / "elsewhere");
      fs::create_directory(root_ / "elsewhere");
      db = root_ / "elsewhere" / "real.db";
      fs::create_symlink(db, data_ / "config.db");
    }
    write_file(db, c.content);
    chmod(db.c_str(), 0640);
    // A journal of no use (SQLite drops it when it first looks) must not reach the new file.
    write_file(db.string() + "-journal", "a stale journal");
    r = run({"-cImportDatabase", saved.string(), "-gListenPort"});
    EXPECT_NE(r.out.find("Database '" + saved.string() + "' imported successfully\n" +
                         "Listen port is: 7123\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.code, 7123 % 256);
    EXPECT_EQ(fingerprint(), print);
    EXPECT_EQ(fs::is_symlink(data_ / "config.db"), c.link);
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The broken file is kept beside it, whole.
    std::vector<std::string> kept;
    for (const auto &e : fs::directory_iterator(db.parent_path())) {
      std::string n = e.path().filename();
      if (n.find(".broken-") != std::string::npos) kept.push_back(n);
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind(db.filename().string() + ".broken-", 0), 0u) << kept[0];
    // As it was; where the open could read the file, it rewrote the roles as every open does,
    // so only the damaged page is compared.
    std::string kept_content = read_file(db.parent_path() / kept[0]);
    if (c.page == 0)
      EXPECT_TRUE(kept_content == c.content);
    else
      EXPECT_TRUE(kept_content.substr((c.page - 1) * 4096, 4096) ==
                  c.content.substr((c.page - 1) * 4096, 4096));
    EXPECT_FALSE(fs::exists(db.string() + "-journal"));
    expect_whole_files();
  }
}

// A config.db in WAL mode whose rows sit in its -wal, with a page of the file damaged: the
// repair keeps that WAL with the broken file, and the new file holds the import alone.
namespace {

/* What the database file `path` holds, table by table: its row count and sums of its ids. */
std::string content_of(const fs::path &path) {
  std::string tables =
      query_at(path,
               "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE "
               "type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
  std::string content;
  std::istringstream in(tables);
  for (std::string t; in >> t;) {
    content +=
        t + ": " +
        query_at(path, "SELECT count(*) || ' ' || total(id) || ' ' || total(id * id) FROM \"" + t +
                           "\"") +
        "\n";
  }
  return content;
}

/* Puts config.db (an empty configuration of the tool) in WAL mode through `db`: 3000 companies
** checkpointed into the file, then 2000 alarm calls committed into its -wal.  The number of a
** leaf page of the companies in the file, 0 when something failed. */
int fill_wal_config(sqlite3 *db) {
  sqlite3_busy_timeout(db, 60000);
  std::string sql = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; BEGIN;";
  for (int i = 1; i <= 3000; i++)
    sql += "INSERT INTO COMPANY VALUES (" + std::to_string(5000 + i) + ", 'in the file " +
           std::to_string(i) + "', 0);";
  sql += "COMMIT; PRAGMA wal_checkpoint(TRUNCATE); BEGIN;";
  for (int i = 1; i <= 2000; i++)
    sql += "INSERT INTO ALARM_CALL VALUES (" + std::to_string(i) +
           ", 0, 'tel', 'sn', 0, 0, 0, 0, 0, 'only in the wal', 0, 0, 0, 0, 0, 0, 0, 0);";
  sql += "COMMIT;";
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return 0;
  sqlite3_stmt *st = nullptr;
  int page = 0;
  if (sqlite3_prepare_v2(db,
                         "SELECT pageno FROM dbstat WHERE name='COMPANY' AND pagetype='leaf' "
                         "ORDER BY pageno LIMIT 1",
                         -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    page = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return page;
}

}  // namespace

TEST_F(OverlapTest, ARepairOfAConfigDbInWalModeKeepsItsWalWithTheBrokenFile) {
  // The file to import, without alarm calls, and what it gives in a healthy config.db.
  make_config(100, "-1827387656");
  RunResult exported = run({"-sListenPort", "7124", "-cExportDatabase"});
  const fs::path saved = root_ / "saved.xml";
  fs::rename(data_ / exported_name(exported.out), saved);
  ASSERT_EQ(run({"-cImportDatabase", saved.string()}).code, 0);
  const std::string expected = content_of(data_ / "config.db");
  ASSERT_NE(expected.find("ALARM_CALL: 0 "), std::string::npos) << expected;

  enum Writer { kClosedWithoutCheckpoint, kKilled, kStillOpen };
  struct Case {
    const char *what;
    Writer writer;
    bool link;  // config.db a link to the file elsewhere, a copy of its WAL under the link's name
  } cases[] = {
      {"closed without a checkpoint", kClosedWithoutCheckpoint, false},
      {"killed", kKilled, false},
      {"still open in another process", kStillOpen, false},
      {"closed without a checkpoint, behind a link", kClosedWithoutCheckpoint, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_data();
    ASSERT_EQ(run({"-V"}).code, 0);
    const fs::path config = data_ / "config.db";
    fs::path db = config;
    if (c.link) {
      fs::remove_all(root_ / "elsewhere");
      fs::create_directory(root_ / "elsewhere");
      db = root_ / "elsewhere" / "real.db";
      fs::rename(config, db);
      fs::create_symlink(db, config);
    }
    sqlite3 *held = nullptr;
    int page = 0;
    if (c.writer == kKilled) {
      // Another process commits the rows and is killed with its WAL as it left it.
      int ready[2];
      ASSERT_EQ(pipe(ready), 0);
      pid_t pid = fork();
      if (pid == 0) {
        sqlite3 *w = nullptr;
        int p = sqlite3_open(config.c_str(), &w) == SQLITE_OK ? fill_wal_config(w) : 0;
        if (write(ready[1], &p, sizeof p) != (ssize_t)sizeof p) _exit(1);
        for (;;) pause();
      }
      ASSERT_GT(pid, 0);
      close(ready[1]);
      ASSERT_EQ(read(ready[0], &page, sizeof page), (ssize_t)sizeof page);
      close(ready[0]);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else {
      ASSERT_EQ(sqlite3_open(config.c_str(), &held), SQLITE_OK);
      page = fill_wal_config(held);
      if (c.writer == kClosedWithoutCheckpoint) {
        sqlite3_db_config(held, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(held);
        held = nullptr;
      }
    }
    ASSERT_GT(page, 1);
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    if (c.link) fs::copy_file(db.string() + "-wal", config.string() + "-wal");
    // One byte of a leaf page of the companies, in the file, set to 7: no page type at all.
    int fd = open(db.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char seven = 7;
    ASSERT_EQ(pwrite(fd, &seven, 1, (off_t)(page - 1) * 4096), 1);
    close(fd);
    const std::string broken = read_file(db);

    RunResult r = run({"-cImportDatabase", saved.string(), "-gListenPort"});
    EXPECT_NE(r.out.find("Database '" + saved.string() + "' imported successfully\n" +
                         "Listen port is: 7124\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(fs::is_symlink(config), c.link);
    EXPECT_EQ(query_at(config, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(content_of(config), expected);
    // The new file starts with no journal, log or index of another.
    for (const fs::path &base : {db, config}) {
      for (const char *suffix : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(base.string() + suffix)) << base << suffix;
    }
    // The broken file, with its WAL, holds the rows committed into that WAL.
    std::vector<std::string> kept;
    for (const auto &e : fs::directory_iterator(db.parent_path())) {
      std::string n = e.path().filename();
      if (n.rfind(db.filename().string() + ".broken-", 0) == 0 &&
          n.find_first_not_of("0123456789", db.filename().string().size() + 8) == std::string::npos)
        kept.push_back(n);
    }
    ASSERT_EQ(kept.size(), 1u);
    const fs::path kept_db = db.parent_path() / kept[0];
    EXPECT_TRUE(fs::exists(kept_db.string() + "-wal"));
    // Its bytes as found: nothing was checkpointed into it.
    EXPECT_TRUE(read_file(kept_db) == broken);
    EXPECT_EQ(query_at(kept_db, "SELECT count(*) FROM ALARM_CALL WHERE note='only in the wal'"),
              "2000");
    // A WAL under the link's own name is kept under that name too.
    if (c.link) {
      EXPECT_EQ(files_matching("^config\\.db\\.broken-[0-9]+-wal$").size(), 1u);
    }
    if (held != nullptr) sqlite3_close(held);
    EXPECT_EQ(content_of(config), expected);
    expect_whole_files();
  }
}

// ---- journal modes, files that are not regular, links to nowhere ------------------------------

TEST_F(OverlapTest, AnUpgradeLosesNoWriteOfAServerInAnyJournalMode) {
  // A server's connection stays open and commits twelve rows while the tool upgrades; in WAL
  // mode its commits sit in "-wal", where the file's change counter does not show them.
  for (const char *mode : {"delete", "truncate", "persist", "wal"}) {
    SCOPED_TRACE(mode);
    make_config(3000, "12345");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "config.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    ASSERT_EQ(sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + mode).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    Running r = start({"-V"});
    int failed_writes = 0;
    for (int i = 0; i < 12; i++) {
      usleep(20 * 1000);
      std::string sql =
          "INSERT INTO COMPANY VALUES (" + std::to_string(9000 + i) + ", 'written meanwhile', 0)";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) failed_writes++;
    }
    RunResult out = finish(r);
    sqlite3_close(db);
    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(out.code, 0) << out.out;
    EXPECT_EQ(query("SELECT count(*) FROM COMPANY WHERE name='written meanwhile'"), "12")
        << out.out;
    EXPECT_EQ(query("SELECT count(*) FROM COMPANY"), "3012");
    expect_whole_files();
  }
}

// SQLite copies into a database in WAL mode only pages of its own size, and a database in
// rollback mode takes the size of the pages copied in: the new database is built with
// config.db's page size, so the upgrade and the import go through and config.db keeps it.
TEST_F(CfgtoolTest, UpgradeAndImportKeepThePageSizeOfConfigDb) {
  write_file(root_ / "in.xml", import_xml("7123"));
  const std::string path = (root_ / "in.xml").string();
  for (const char *mode : {"wal", "delete"}) {
    for (const char *page_size : {"1024", "8192"}) {
      SCOPED_TRACE(std::string(mode) + ", pages of " + page_size);
      reset_data();
      ASSERT_EQ(run({"-V"}).code, 0);
      ASSERT_TRUE(write_config(std::string("PRAGMA page_size=") + page_size +
                               "; VACUUM; PRAGMA journal_mode=" + mode +
                               "; UPDATE PARAM SET value='12345' WHERE name='db_version'"));
      ASSERT_EQ(query("PRAGMA page_size"), page_size);

      RunResult r = run({"-gListenPort"});
      EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7008\n");
      EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
      r = run({"-cImportDatabase", path, "-gListenPort"});
      EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + path + "' imported successfully\n" +
                           "Listen port is: 7123\n");
      EXPECT_EQ(query("PRAGMA page_size"), page_size);
      EXPECT_EQ(query("PRAGMA journal_mode"), mode);
      EXPECT_EQ(query("PRAGMA quick_check"), "ok");
    }
  }
}

TEST_F(CfgtoolTest, ConfigDbThatIsNoRegularFileFailsAtOnce) {
  struct Case {
    const char *what;
    void (*make)(const fs::path &db, const fs::path &root);
  } cases[] = {
      {"FIFO", [](const fs::path &db, const fs::path &) { mkfifo(db.c_str(), 0644); }},
      {"link to /dev/null",
       [](const fs::path &db, const fs::path &) { fs::create_symlink("/dev/null", db); }},
      {"link to a FIFO",
       [](const fs::path &db, const fs::path &root) {
         mkfifo((root / "fifo").c_str(), 0644);
         fs::create_symlink(root / "fifo", db);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    reset_data();
    fs::remove(root_ / "fifo");
    c.make(data_ / "config.db", root_);
    Limits limits;
    limits.seconds = 60;  // a hang, not a slow machine
    RunResult r = run({"-cExportDatabase", "-V"}, limits);
    ASSERT_FALSE(r.hung) << r.out;
    EXPECT_EQ(
        r.out.rfind(std::string(kBanner) + "config.db cannot be opened: it is not a regular file\n",
                    0),
        0u)
        << r.out;
    EXPECT_EQ(r.out.find("exported successfuly"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-export.xml' FAILED\nconfig.db cannot be read: it is not a regular "
                         "file\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(files_matching("\\.tmp-|\\.xml$").empty());
  }
}

TEST_F(CfgtoolTest, FilesBesideConfigDbThatAreNoRegularFilesFailAtOnce) {
  // What SQLite would open beside the database: a FIFO there would hang its reads for ever.
  enum Kind { kFifo, kDirectory, kLink };
  struct Case {
    const char *suffix;
    Kind kind;
    bool wal;   // config.db in WAL mode
    bool link;  // config.db a link to the file elsewhere, the side file beside that file
  } cases[] = {
      {"-journal", kFifo, false, false}, {"-journal", kFifo, true, false},
      {"-wal", kFifo, false, false},     {"-wal", kFifo, true, false},
      {"-shm", kFifo, true, false},      {"-journal", kDirectory, false, false},
      {"-wal", kLink, true, false},      {"-journal", kFifo, false, true},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"-l"}, {"-sListenPort", "7001"}, {"-cExportDatabase"}};
  ASSERT_EQ(run({"-V"}).code, 0);
  fs::copy_file(data_ / "config.db", root_ / "made.db");
  for (const Case &c : cases) {
    for (const std::vector<std::string> &command : commands) {
      SCOPED_TRACE(std::string(c.suffix) + " " + std::to_string(c.kind) + (c.wal ? " wal" : "") +
                   (c.link ? " link" : "") + " " + command[0]);
      reset_data();
      fs::copy_file(root_ / "made.db", data_ / "config.db");
      if (c.wal) {
        ASSERT_TRUE(write_config("PRAGMA journal_mode=WAL"));
      }
      fs::path db = data_ / "config.db";
      std::string side_name = std::string("config.db") + c.suffix;
      if (c.link) {
        fs::remove_all(root_ / "elsewhere");
        fs::create_directory(root_ / "elsewhere");
        fs::path real = fs::canonical(root_ / "elsewhere") / "real.db";
        fs::rename(db, real);
        fs::create_symlink(real, db);
        db = real;
        side_name = real.string() + c.suffix;
      }
      const fs::path side = db.string() + c.suffix;
      switch (c.kind) {
        case kFifo:
          ASSERT_EQ(mkfifo(side.c_str(), 0644), 0);
          break;
        case kDirectory:
          fs::create_directory(side);
          break;
        case kLink:
          write_file(root_ / "a file", "");
          fs::create_symlink(root_ / "a file", side);
          break;
      }
      Limits limits;
      limits.seconds = 60;  // a hang, not a slow machine
      RunResult r = run(command, limits);
      ASSERT_FALSE(r.hung) << r.out;
      EXPECT_NE(r.out.find(side_name + " is not a regular file\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("exported successfuly"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Listen port was set"), std::string::npos) << r.out;
      EXPECT_EQ(files_matching("\\.tmp-|\\.xml$"), std::vector<std::string>{}) << r.out;
      // Left as it was: neither removed nor replaced.
      struct stat st;
      ASSERT_EQ(lstat(side.c_str(), &st), 0);
      EXPECT_TRUE(c.kind == kFifo        ? S_ISFIFO(st.st_mode)
                  : c.kind == kDirectory ? S_ISDIR(st.st_mode)
                                         : S_ISLNK(st.st_mode));
      fs::remove(side);
      EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='listen_port'"), "7008");
    }
  }
}

TEST_F(CfgtoolTest, AHotJournalBesideConfigDbIsRolledBack) {
  // The image of a crash in the middle of a transaction: the file with pages written, and the
  // journal that undoes them.  SQLite rolls it back; the check of the side files lets it.
  ASSERT_EQ(run({"-V"}).code, 0);
  const fs::path config = data_ / "config.db";
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(config.c_str(), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA cache_size=1; BEGIN; UPDATE PARAM SET value='7999' WHERE name='listen_port';";
  for (int i = 1; i <= 500; i++)
    sql += "INSERT INTO COMPANY VALUES (" + std::to_string(i) + ", 'spilled " +
           std::string(200, 'x') + "', 0);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string crashed = read_file(config), journal = read_file(config.string() + "-journal");
  ASSERT_FALSE(journal.empty());
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  write_file(config, crashed);
  write_file(config.string() + "-journal", journal);
  RunResult r = run({"-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7008\n");
  EXPECT_EQ(query("SELECT count(*) FROM COMPANY"), "0");
}

TEST_F(CfgtoolTest, ConfigDbIsNeverCreatedThroughALink) {
  fs::create_directory(root_ / "elsewhere");
  const fs::path target = root_ / "elsewhere" / "new.db";
  fs::create_symlink(target, data_ / "config.db");
  RunResult r = run({"-sListenPort", "7001"});
  EXPECT_EQ(
      r.out.rfind(
          std::string(kBanner) + "config.db cannot be opened: it is a link to a missing file\n", 0),
      0u)
      << r.out;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(data_ / "config.db"));
  // A link to a database works as before.
  fs::remove(data_ / "config.db");
  ASSERT_EQ(run({"-V"}).code, 0);
  fs::rename(data_ / "config.db", target);
  fs::create_symlink(target, data_ / "config.db");
  r = run({"-sListenPort", "7001", "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Listen port was set to 7001\nListen port is: 7001\n");
  EXPECT_TRUE(fs::is_symlink(data_ / "config.db"));
}

TEST_F(CfgtoolTest, NoIdPassesTheRowBuffersBoundAfterAnImport) {
  // Files with a parameter and a role at the largest id a row buffer holds.
  auto file_with = [](const std::string &params) {
    return "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"-1827387656\">\n\n"
           "<KX4ServerTable name=\"PARAM\">\n" +
           params +
           "\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"id\">2147483647</KX4ServerColumn>\n"
           "\t\t<KX4ServerColumn name=\"name\">note</KX4ServerColumn>\n"
           "\t</KX4ServerRow>\n</KX4ServerTable>\n\n"
           "<KX4ServerTable name=\"ROLE\">\n\t<KX4ServerRow>\n"
           "\t\t<KX4ServerColumn name=\"id\">2147483647</KX4ServerColumn>\n"
           "\t\t<KX4ServerColumn name=\"name\">OTHER</KX4ServerColumn>\n"
           "\t</KX4ServerRow>\n</KX4ServerTable>\n\n"
           "</KX4ServerDatabase>\n";
  };
  const std::string full = "No row can be added to PARAM: its ids have reached 2147483647";

  // Without its db_version row the new database cannot be stamped: nothing is replaced.
  write_file(root_ / "unstamped.xml", file_with(""));
  const std::string unstamped = (root_ / "unstamped.xml").string();
  RunResult r = run({"-cImportDatabase", unstamped});
  EXPECT_EQ(r.out, std::string(kBanner) + "ERROR importing the database '" + unstamped + "'\n" +
                       "The schema version cannot be written into the new database: " + full +
                       "\n\n");
  EXPECT_EQ(query("SELECT count(*) FROM ROLE"), "4");

  write_file(root_ / "big-ids.xml",
             file_with("\t<KX4ServerRow>\n"
                       "\t\t<KX4ServerColumn name=\"id\">1</KX4ServerColumn>\n"
                       "\t\t<KX4ServerColumn name=\"name\">db_version</KX4ServerColumn>\n"
                       "\t\t<KX4ServerColumn name=\"value\">-1827387656</KX4ServerColumn>\n"
                       "\t</KX4ServerRow>\n"));
  r = run({"-cImportDatabase", (root_ / "big-ids.xml").string()});
  EXPECT_NE(r.out.find("imported successfully"), std::string::npos) << r.out;
  // Defaults and roles cannot be given new ids: every run says why, and nothing is stored
  // past the bound.
  r = run({"-sLogLevel", "4", "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + full + "\nCould not set log level\n" + full +
                       "\nCould not get listen port\n");
  EXPECT_EQ(r.code, 255);
  for (const char *table : {"PARAM", "ROLE", "USER"}) {
    EXPECT_EQ(query(std::string("SELECT max(id) <= 2147483647 FROM ") + table), "1") << table;
  }
  EXPECT_EQ(query("SELECT count(*) FROM PARAM"), "2");
  EXPECT_EQ(query("SELECT count(*) FROM ROLE"), "1");
  EXPECT_EQ(query("SELECT username FROM USER WHERE id=1"), "Admin");
}

TEST_F(OverlapTest, FailedExportsAndUpgradesSayWhy) {
  // A file-size limit (ulimit -f) stands for a full disk: the export says so.
  make_config(3000, "-1827387656");
  Limits small;  // room for the snapshot of config.db, not for the export
  small.file_size = fs::file_size(data_ / "config.db") + 4096;
  RunResult r = run({"-cExportDatabase"}, small);
  EXPECT_NE(r.out.find("-export.xml' FAILED\nThe export file cannot be written: File too large\n"),
            std::string::npos)
      << r.out;
  expect_whole_files();

  // A table SQLite finds damaged: the upgrade says that, not some leftover error number.
  make_config(3000, "12345");
  std::string db = read_file(data_ / "config.db");
  size_t page = db.size() / 4096 / 2;
  db.replace(page * 4096, 4096, std::string(4096, '\xff'));
  write_file(data_ / "config.db", db);
  r = run({"-V"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "config.db was not upgraded and is kept as it was: The database cannot be "
                       "read: the database file is damaged\n\n");
  EXPECT_TRUE(files_matching("\\.xml$").empty());
  expect_whole_files();

  // A post-export that does not fit where the export did: the upgrade stands, and says so.
  make_config(3000, "12345");
  ASSERT_EQ(run({"-V"}).code, 0);
  std::vector<std::string> exported = files_matching("-export\\.xml$");
  ASSERT_EQ(exported.size(), 2u);  // the export and the post-export, which is a little longer
  const off_t export_size = (off_t)fs::file_size(data_ / exported[0]);
  ASSERT_GT((off_t)fs::file_size(data_ / exported[1]), export_size + 1);
  make_config(3000, "12345");
  Limits fits_export;
  fits_export.file_size = (rlim_t)export_size + 1;
  r = run({"-V"}, fits_export);
  EXPECT_EQ(
      r.out.rfind(std::string(kBanner) + "config.db was upgraded. The post-export file db-", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("-post-export.xml was not written: The export file cannot be written: File "
                       "too large\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(files_matching("-export\\.xml$").size(), 1u);
  expect_whole_files();
}

// ---- runs as another user, or as a shell with a file-size limit starts them ----------------

/* Runs of the tool the way a service's unit or a shell may start it: as another user, with a limit
** on the size of the files it writes and SIGXFSZ at its default action (Limits). */
class StartedAsTest : public CfgtoolTest {
 protected:
  bool for_other_users() const override { return true; }
  static constexpr uid_t kServiceUser = 65534;
};

// A first run as root makes config.db and its lock file as root's; the installation then hands the
// data directory and config.db to the service user, whose runs must still upgrade and import.
TEST_F(StartedAsTest, TheServiceUserUpgradesAndImportsAfterAFirstRunAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the data directory to another user";
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_TRUE(fs::exists(data_ / "config.db.lock"));
  ASSERT_TRUE(write_config("UPDATE PARAM SET value='12345' WHERE name='db_version'"));
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  write_file(root_ / "in.xml", import_xml("7123"));
  for (const fs::path &p : {data_, data_ / "config.db"}) {
    ASSERT_EQ(chown(p.c_str(), kServiceUser, kServiceUser), 0) << p;
  }
  Limits user;
  user.uid = kServiceUser;

  RunResult r = run({"-gListenPort"}, user);
  EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7008\n");
  EXPECT_EQ(r.code, 7008 % 256);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(files_matching("^db-[0-9]{14}-(post-)?export\\.xml$").size(), 2u);

  const std::string path = (root_ / "in.xml").string();
  r = run({"-cImportDatabase", path, "-gListenPort"}, user);
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + path + "' imported successfully\n" +
                       "Listen port is: 7123\n");
  EXPECT_EQ(r.code, 7123 % 256);
  struct stat st;
  ASSERT_EQ(stat((data_ / "config.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kServiceUser);
}

// A shell with "ulimit -f" starts the tool with SIGXFSZ at its default action, which would end it
// at the first write past the limit: the write fails instead, and the run goes on to its end.
TEST_F(StartedAsTest, AFileSizeLimitFailsTheWriteRatherThanEndingTheRun) {
  ASSERT_EQ(run({"-V"}).code, 0);
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  Limits limited;
  limited.default_sigxfsz = true;
  limited.file_size = 4096;  // less than any export
  RunResult r = run({"-cExportDatabase", "-gListenPort"}, limited);
  EXPECT_NE(r.code, -1000) << "ended by a signal:\n" << r.out;
  EXPECT_EQ(r.code, 7008 % 256);
  EXPECT_NE(r.out.find("Listen port is: 7008\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAILED\nThe copy of config.db cannot be made: the database file cannot be "
                       "read or written: File too large\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(files_matching("^db-").empty());
  EXPECT_TRUE(files_matching("\\.tmp-").empty());
}

// A first run as root under umask 077 makes config.db and its lock file root's, mode 0600, and the
// installation hands only the data directory and config.db to the service user.  The service
// user alone cannot open that lock file at all: it is told whose file it is.  The next run as
// root, whatever its options, gives the lock file config.db's owner (the same file: a lock taken
// on it meanwhile stays good), and the service user then upgrades and imports.
TEST_F(StartedAsTest, ARootRunGivesAnUnusableLockFileToConfigDbsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the data directory to another user";
  const fs::path lock = data_ / "config.db.lock";
  umask(077);
  ASSERT_EQ(run({"-V"}).code, 0);
  umask(022);
  struct stat made;
  ASSERT_EQ(stat(lock.c_str(), &made), 0);
  ASSERT_EQ(made.st_mode & 07777, 0600u);
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  write_file(root_ / "in.xml", import_xml("7123"));
  const std::string path = (root_ / "in.xml").string();
  for (const fs::path &p : {data_, data_ / "config.db"})
    ASSERT_EQ(chown(p.c_str(), kServiceUser, kServiceUser), 0) << p;
  Limits user;
  user.uid = kServiceUser;

  // The service user alone: only the reason can help.
  const std::string why =
      "The lock file config.db.lock of the data directory cannot be opened: Permission denied "
      "(it belongs to uid 0 and has mode 0600: give it the owner of config.db, uid 65534, as "
      "any run as root does)\n";
  RunResult r = run({"-cImportDatabase", path}, user);
  EXPECT_EQ(r.out,
            std::string(kBanner) + "ERROR importing the database '" + path + "'\n" + why + "\n");
  struct stat st;
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_ino, made.st_ino);

  // A run as root that replaces nothing.
  r = run({"-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7008\n");
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, made.st_ino);
  EXPECT_EQ(st.st_uid, kServiceUser);
  EXPECT_EQ(st.st_gid, kServiceUser);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(write_config("UPDATE PARAM SET value='12345' WHERE name='db_version'"));
  r = run({"-gListenPort"}, user);
  EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7008\n");
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(files_matching("^db-[0-9]{14}-(post-)?export\\.xml$").size(), 2u);
  r = run({"-cImportDatabase", path, "-gListenPort"}, user);
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + path + "' imported successfully\n" +
                       "Listen port is: 7123\n");
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, made.st_ino);
}

// A parameter write that config.db refuses says why after its "Could not set" line: a limit on
// the size of files (a shell's "ulimit -f 4"), a config.db or a data directory that the service
// user may not write.  Every open of such a config.db fails to update the built-in roles too: a
// listing says nothing of that.
TEST_F(StartedAsTest, AFailedParameterWriteSaysWhy) {
  struct Case {
    const char *name;
    rlim_t file_size;
    bool service_user;
    bool user_owns_config;  // config.db the service user's (else root's, mode 0644)
    const char *reason;
  } cases[] = {
      {"file-size limit", 4096, false, false,
       "No row of PARAM can be changed: the database file cannot be read or written: File too "
       "large"},
      {"read-only config.db", 0, true, false,
       "No row of PARAM can be changed: the database is read-only"},
      {"read-only data directory", 0, true, true,
       "No row of PARAM can be changed: the database is read-only"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.service_user && geteuid() != 0) continue;  // only root can run as another user
    reset_data();
    ASSERT_EQ(run({"-V"}).code, 0);
    for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
    ASSERT_EQ(chmod((data_ / "config.db").c_str(), 0644), 0);
    if (c.user_owns_config) {
      ASSERT_EQ(chown((data_ / "config.db").c_str(), kServiceUser, kServiceUser), 0);
    }
    const std::string before = read_file(data_ / "config.db");
    Limits limits;
    limits.file_size = c.file_size;
    limits.default_sigxfsz = c.file_size != 0;
    if (c.service_user) limits.uid = kServiceUser;

    RunResult r = run({"-l"}, limits);
    EXPECT_EQ(r.out, std::string(kBanner) + listing(data_.string()) + "\n");
    r = run({"-sListenPort", "7010"}, limits);
    EXPECT_EQ(r.out, std::string(kBanner) + "Could not set listen port\n" + c.reason + "\n\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file(data_ / "config.db"), before);
  }
}

// An import under a limit on the size of files fails while it builds the new database: its
// reason names that file as a user knows it, and what the system said.
TEST_F(StartedAsTest, AnImportUnderAFileSizeLimitSaysWhy) {
  ASSERT_EQ(run({"-V"}).code, 0);
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  // A small file fails as the new database's tables are made; one of 20,000 rows (about 5 MB),
  // under a limit of 1 MiB, only as its rows are written.
  std::string rows;
  for (int i = 1; i <= 20000; i++)
    rows += "\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">" + std::to_string(i) +
            "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"name\">company " + std::to_string(i) +
            std::string(60, 'x') + "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  std::string large = import_xml("7123");
  large.insert(large.rfind("</KX4ServerDatabase>"),
               "<KX4ServerTable name=\"COMPANY\">\n" + rows + "</KX4ServerTable>\n\n");
  const struct {
    const char *xml;
    rlim_t file_size;
    const char *reason;
  } cases[] = {
      {"small.xml", 4096,  // as "ulimit -f 4"
       "The import cannot make the new database built beside config.db: the database file "
       "cannot be read or written: File too large"},
      {"large.xml", 1 << 20,
       "The import cannot write the new database built beside config.db: Nothing was saved: the "
       "database file cannot be read or written: File too large"},
  };
  const std::string before = read_file(data_ / "config.db");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.xml);
    const std::string path = (root_ / c.xml).string();
    ASSERT_TRUE(write_file(path, c.file_size == 4096 ? import_xml("7123") : large));
    Limits limited;
    limited.default_sigxfsz = true;
    limited.file_size = c.file_size;
    RunResult r = run({"-cImportDatabase", path}, limited);
    EXPECT_EQ(r.out, std::string(kBanner) + "ERROR importing the database '" + path + "'\n" +
                         c.reason + "\n\n");
    // Under the larger limit the open itself writes config.db (it rewrites the roles): its
    // content, not its bytes, is what must stay.
    if (c.file_size == 4096) {
      EXPECT_TRUE(read_file(data_ / "config.db") == before);
    }
    EXPECT_EQ(query("SELECT count(*) FROM COMPANY"), "0");
    EXPECT_EQ(files_matching("\\.tmp-|^tmp\\.db|config-import"), std::vector<std::string>{});
  }
}

// ---- runs as root in a data directory of the service user ----------------------------------

/* What a file is to its owner: who owns it, its mode, its content. */
struct FileState {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string content;
  bool operator==(const FileState &o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && content == o.content;
  }
};

std::ostream &operator<<(std::ostream &os, const FileState &s) {
  return os << "uid " << s.uid << " gid " << s.gid << " mode " << std::oct << s.mode << std::dec
            << " " << s.content.size() << " bytes";
}

FileState state_of(const fs::path &p) {
  FileState s;
  struct stat st;
  if (stat(p.c_str(), &st) == 0) {
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode & 07777;
  }
  s.content = read_file(p);
  return s;
}

// The owner of config.db may export it while it is read-only: an export only reads it.  An
// upgrade, which must write it, says that config.db is read-only.
TEST_F(StartedAsTest, TheOwnerExportsAReadOnlyConfigDb) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the data directory to another user";
  ASSERT_EQ(run({"-V"}).code, 0);
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  for (const fs::path &p : {data_, data_ / "config.db"})
    ASSERT_EQ(chown(p.c_str(), kServiceUser, kServiceUser), 0) << p;
  ASSERT_EQ(chmod((data_ / "config.db").c_str(), 0444), 0);
  Limits user;
  user.uid = kServiceUser;

  RunResult r = run({"-cExportDatabase"}, user);
  std::vector<std::string> exported = files_matching("^db-[0-9]{14}-export\\.xml$");
  ASSERT_EQ(exported.size(), 1u) << r.out;
  EXPECT_EQ(r.out, std::string(kBanner) + "Database exported successfuly into file '" +
                       data_.string() + "/" + exported[0] + "'\n\n");
  EXPECT_EQ(state_of(data_ / exported[0]).mode, 0444u);
  EXPECT_TRUE(files_matching("\\.tmp-").empty());

  fs::remove(data_ / exported[0]);
  ASSERT_TRUE(write_config("UPDATE PARAM SET value='12345' WHERE name='db_version'"));
  r = run({"-gListenPort"}, user);
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "config.db was not upgraded and is kept as it was: config.db cannot be "
                       "written: the database is read-only\nListen port is: 7008\n");
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "12345");
  EXPECT_TRUE(files_matching("\\.tmp-|\\.xml$").empty());
}

/* The installation as the README describes it: the service user owns the data directory and
** config.db, and an administrator runs the tool as root on it.  Whatever the service user puts
** into the data directory, before or during such a run, must never lead the run to change the
** owner, the mode or the content of a file that the service user could not change itself:
** "victims" here are root's files outside the data directory. */
class RootInServiceDirectoryTest : public StartedAsTest {
 protected:
  void SetUp() override {
    StartedAsTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the data directory to another user";
    // The service user reaches its data directory, as on an installation.
    ASSERT_TRUE(orvo_test::open_to_others(root_));
    ASSERT_TRUE(orvo_test::others_can_reach(data_));
    root_only_ = root_ / "root-only";
    fs::create_directories(root_only_);
    ASSERT_EQ(chmod(root_only_.c_str(), 0700), 0);
  }

  /* A first run as root, then everything in the data directory handed to the service user. */
  void install() {
    reset_data();
    ASSERT_EQ(run({"-V"}).code, 0);
    for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
    hand_over();
  }
  void hand_over() {
    ASSERT_EQ(lchown(data_.c_str(), kServiceUser, kServiceUser), 0);
    for (const auto &e : fs::directory_iterator(data_))
      ASSERT_EQ(lchown(e.path().c_str(), kServiceUser, kServiceUser), 0) << e.path();
  }

  /* A new file of root's with `content` and `mode` at `path`. */
  fs::path root_file(const fs::path &path, const std::string &content, mode_t mode) {
    fs::remove(path);
    EXPECT_TRUE(write_file(path, content));
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  /* A database of root's that only root may reach, with a table "secret". */
  fs::path root_database(const std::string &name) {
    fs::path p = root_only_ / name;
    fs::remove(p);
    EXPECT_TRUE(run_sql(p, "CREATE TABLE secret(x); INSERT INTO secret VALUES ('root''s own')"));
    EXPECT_EQ(chmod(p.c_str(), 0600), 0);
    return p;
  }

  /* A stand-in for systemctl that runs `shell` (bash) before it answers as the usual one does;
  ** every run counts itself in $n. */
  void systemctl_running_first(const std::string &shell) {
    const fs::path count = root_ / "systemctl-calls";
    fs::remove(count);
    systemctl_.use_script("n=$(( $(cat '" + count.string() + "' 2>/dev/null || echo 0) + 1 ))\n" +
                          "echo $n >'" + count.string() + "'\n" + shell + "\nexec '" +
                          (root_ / "fake-systemctl").string() + "' \"$@\"");
  }

  fs::path root_only_;
};

// A lock file that the service user replaced by a hard link of root's file (one it may write, or
// any with fs.protected_hardlinks=0) is never given config.db's owner or mode.
TEST_F(RootInServiceDirectoryTest, AHardLinkedLockFileIsNeverGivenAway) {
  for (mode_t mode : {0666u, 0600u}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(install());
    const fs::path victim = root_file(root_ / "victim", "root's own\n", mode);
    const FileState before = state_of(victim);
    fs::remove(data_ / "config.db.lock");
    ASSERT_EQ(link(victim.c_str(), (data_ / "config.db.lock").c_str()), 0);

    RunResult r = run({"-l"});
    EXPECT_EQ(r.out, std::string(kBanner) + listing(data_.string()) + "\n");
    EXPECT_EQ(state_of(victim), before);
  }
}

// SQLite opens its side files by name, again at every write, and a run as root would give them
// config.db's owner and write them: a hard link of root's file planted at such a name, before the
// run or after its open, is neither given away nor written.
TEST_F(RootInServiceDirectoryTest, AHardLinkedSideFileIsNeverGivenAwayNorWritten) {
  const struct {
    const char *name;
    const char *journal_mode;
    const char *side;
    bool after_open;
  } cases[] = {
      {"index of a database in WAL mode", "WAL", "config.db-shm", false},
      {"journal before the run", "DELETE", "config.db-journal", false},
      {"journal after the open", "DELETE", "config.db-journal", true},
  };
  const std::string refused = " belongs to uid 0 and has mode 0600: uid 65534 may not use it\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install());
    ASSERT_TRUE(run_sql(data_ / "config.db", std::string("PRAGMA journal_mode=") + c.journal_mode));
    ASSERT_NO_FATAL_FAILURE(hand_over());
    const fs::path victim = root_file(root_ / "victim", "root's own\n", 0600);
    const FileState before = state_of(victim);
    const fs::path side = data_ / c.side;
    if (c.after_open) {
      // The open is done by the time the tool first asks for the service's state.
      systemctl_running_first("ln '" + victim.string() + "' '" + side.string() + "' 2>/dev/null");
    } else {
      ASSERT_EQ(link(victim.c_str(), side.c_str()), 0);
    }

    RunResult r = run({"-cStartServer", "-sLogLevel", "4", "-sListenPort", "7009"});
    EXPECT_EQ(state_of(victim), before) << r.out;
    // Planted before the run, it fails the open, which names it; planted later, SQLite's own
    // open of it fails the write.
    const std::string said =
        c.after_open ? "" : std::string("config.db cannot be opened: ") + c.side + refused;
    EXPECT_EQ(r.out.rfind(std::string(kBanner) + said +
                              "Orvo Vantrel Server started\nCould not set log level\n",
                          0),
              0u)
        << r.out;
    fs::remove(side);
    EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='log_level'"), "3");
    set_state("inactive");
    systemctl_.install(root_);
  }
}

// The import's new database waits in the data directory between its build and its copy, where the
// service user may replace it by a link to root's database: config.db never receives that one.
TEST_F(RootInServiceDirectoryTest, AnImportNeverCopiesADatabaseSwappedInForItsOwn) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path victim = root_database("victim.db");
  const FileState before = state_of(victim);
  write_file(root_ / "in.xml", import_xml("7123"));
  const std::string path = (root_ / "in.xml").string();
  // The second question about the service comes right before the copy.
  systemctl_running_first("if [ $n = 2 ]; then for f in '" + data_.string() +
                          "'/.config.db.tmp-????????????; do mv \"$f\" '" + root_.string() +
                          "/moved'; ln -s '" + victim.string() + "' \"$f\"; done; fi");

  RunResult r = run({"-cImportDatabase", path});
  EXPECT_EQ(r.out.rfind(std::string(kBanner) + "ERROR importing the database '" + path + "'\n", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find(" cannot be read: it is a link to a file that cannot be examined: "
                       "Permission denied\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name='secret'"), "0");
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='listen_port'"), "7008");
  EXPECT_EQ(state_of(victim), before);
}

// config.db may be a link.  One that the service user set up to a file of root's is never
// written through, not by an open, nor by the import's repair of a config.db that is no database.
TEST_F(RootInServiceDirectoryTest, AConfigDbLinkOfTheServiceUserWritesNothingOfRoots) {
  const std::string why = "it is a link to a file that cannot be examined: Permission denied\n";
  const std::string refused = "config.db cannot be opened: " + why;
  const struct {
    const char *name;
    bool database;  // else a text file, which the import would repair
    std::vector<std::string> args;
    std::string out;  // after the banner
  } cases[] = {
      {"open of a database",
       true,
       {"-sListenPort", "7010"},
       refused + "Could not set listen port\ndatabase closed\n\n"},
      {"export of a database", true, {"-cExportDatabase"}, refused},
      {"import over a database",
       true,
       {"-cImportDatabase", "in.xml"},
       refused + "ERROR importing the database 'in.xml'\nconfig.db cannot be written: " + why +
           "\n"},
      {"import's repair of a text file",
       false,
       {"-cImportDatabase", "in.xml"},
       refused + "ERROR importing the database 'in.xml'\nconfig.db cannot be written: " + why +
           "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install());
    fs::remove_all(root_only_);
    fs::create_directories(root_only_);
    ASSERT_EQ(chmod(root_only_.c_str(), 0700), 0);
    const fs::path victim = c.database ? root_database("victim")
                                       : root_file(root_only_ / "victim", "root:x:0:0\n", 0600);
    const FileState before = state_of(victim);
    write_file(data_ / "in.xml", import_xml("7123"));
    fs::rename(data_ / "config.db", data_ / "x");
    ASSERT_EQ(symlink(victim.c_str(), (data_ / "config.db").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(hand_over());

    RunResult r = run(c.args);
    EXPECT_EQ(state_of(victim), before) << r.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(root_only_), fs::directory_iterator()), 1)
        << r.out;
    EXPECT_EQ(r.out.substr(0, std::min(r.out.size(), r.out.find("Exporting database"))),
              std::string(kBanner) + c.out);
    if (c.args[0] == "-cExportDatabase") {
      EXPECT_NE(r.out.find("' FAILED\nconfig.db cannot be read: " + why + "\n"), std::string::npos)
          << r.out;
    }
  }
}

// Links that must keep working, for every command: root's own link, and the service user's, to a
// config.db of the service user's elsewhere.
TEST_F(RootInServiceDirectoryTest, LinksToTheServiceUsersOwnConfigDbKeepWorking) {
  for (uid_t link_owner : {(uid_t)0, kServiceUser}) {
    SCOPED_TRACE(link_owner);
    ASSERT_NO_FATAL_FAILURE(install());
    const fs::path elsewhere = root_ / ("elsewhere-" + std::to_string(link_owner));
    fs::create_directories(elsewhere);
    ASSERT_EQ(chown(elsewhere.c_str(), kServiceUser, kServiceUser), 0);
    fs::rename(data_ / "config.db", elsewhere / "config.db");
    ASSERT_EQ(symlink((elsewhere / "config.db").c_str(), (data_ / "config.db").c_str()), 0);
    ASSERT_EQ(lchown((data_ / "config.db").c_str(), link_owner, link_owner), 0);

    RunResult r = run({"-sListenPort", "7010", "-cExportDatabase"});
    std::vector<std::string> exported = files_matching("^db-[0-9]{14}-export\\.xml$");
    ASSERT_EQ(exported.size(), 1u) << r.out;
    EXPECT_EQ(r.out, std::string(kBanner) + "Listen port was set to 7010\n" +
                         "Database exported successfuly into file '" + data_.string() + "/" +
                         exported[0] + "'\n\n");
    ASSERT_TRUE(write_config("UPDATE PARAM SET value='12345' WHERE name='db_version'"));
    ASSERT_EQ(chown((elsewhere / "config.db").c_str(), kServiceUser, kServiceUser), 0);
    r = run({"-gListenPort"});
    EXPECT_EQ(r.out, std::string(kBanner) + "Listen port is: 7010\n");
    EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");

    // A config.db that is no database is put right by a rename beside the file the link names.
    write_file(elsewhere / "config.db", "no database\n");
    r = run({"-cImportDatabase", exported[0], "-gListenPort"});
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "config.db cannot be opened: the database file is damaged\nDatabase '" +
                         exported[0] + "' imported successfully\nListen port is: 7010\n");
    EXPECT_TRUE(fs::is_symlink(data_ / "config.db"));
    struct stat st;
    ASSERT_EQ(stat((elsewhere / "config.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kServiceUser);
    for (const auto &e : fs::directory_iterator(elsewhere)) {
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kServiceUser) << e.path();
    }
  }
}

// A run as root works in the data directory as its owner: what it makes there is that user's, no
// chown needed; systemctl alone runs as root.  A config.db of root's, which the server could not
// write either, is then not written, and the run says whose it is.
TEST_F(RootInServiceDirectoryTest, ARootRunWorksAsTheOwnerOfTheDataDirectory) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path ids = root_ / "systemctl-ids";
  systemctl_running_first("id -u >>'" + ids.string() + "'");
  RunResult r = run({"-cStartServer", "-sProductStatisticsEnable", "1", "-cExportDatabase"});
  EXPECT_EQ(read_file(ids), "0\n0\n0\n") << r.out;
  for (const auto &e : fs::directory_iterator(data_)) {
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kServiceUser) << e.path();
  }

  ASSERT_EQ(chown((data_ / "config.db").c_str(), 0, 0), 0);
  const std::string before = read_file(data_ / "config.db");
  r = run({"-sListenPort", "7010"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "config.db belongs to uid 0 and cannot be written by uid 65534, the owner "
                       "of the data directory, as whom a run as root works: give config.db to uid "
                       "65534\nCould not set listen port\nNo row of PARAM can be changed: the "
                       "database is read-only\n\n");
  EXPECT_TRUE(read_file(data_ / "config.db") == before);
}

// The file to import is the administrator's to name: a run as root reads it where only root may,
// but never through a link of the service user.
TEST_F(RootInServiceDirectoryTest, AnImportReadsRootsFileButNotThroughTheServiceUsersLink) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path mine = root_file(root_only_ / "mine.xml", import_xml("7123"), 0600);
  RunResult r = run({"-cImportDatabase", mine.string(), "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + mine.string() +
                       "' imported successfully\nListen port is: 7123\n");

  // An administrator's own link to it, in the data directory, leads there too.
  ASSERT_EQ(symlink(mine.c_str(), (data_ / "roots.xml").c_str()), 0);
  r = run({"-cImportDatabase", "roots.xml", "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "Database 'roots.xml' imported successfully\n" +
                       "Listen port is: 7123\n");

  root_file(root_only_ / "other.xml", import_xml("7124"), 0600);
  ASSERT_EQ(symlink((root_only_ / "other.xml").c_str(), (data_ / "planted.xml").c_str()), 0);
  ASSERT_EQ(lchown((data_ / "planted.xml").c_str(), kServiceUser, kServiceUser), 0);
  r = run({"-cImportDatabase", "planted.xml", "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "Invalid file for database import\nERROR importing the database "
                       "'planted.xml'\nListen port is: 7123\n");
}

// An open that fails tries once more under the replacement lock; when the lock cannot be had,
// the open's own reason is still the one said.
TEST_F(CfgtoolTest, AnOpenThatFailsSaysWhyAlsoWhenTheLockCannotBeHad) {
  ASSERT_EQ(run({"-V"}).code, 0);
  fs::remove(data_ / "config.db");
  fs::remove(data_ / "config.db.lock");
  ASSERT_EQ(symlink("missing.db", (data_ / "config.db").c_str()), 0);
  ASSERT_EQ(mkfifo((data_ / "config.db.lock").c_str(), 0644), 0);
  RunResult r = run({"-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "config.db cannot be opened: it is a link to a missing file\n"
                       "Could not get listen port\n");
  EXPECT_EQ(r.code, 255);
}

// A FIFO at the lock file's name is named as such, as other odd files are.
TEST_F(CfgtoolTest, AFifoAtTheLockFileIsNamedAsSuch) {
  ASSERT_EQ(run({"-V"}).code, 0);
  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  fs::remove(data_ / "config.db.lock");
  ASSERT_EQ(mkfifo((data_ / "config.db.lock").c_str(), 0644), 0);
  write_file(root_ / "in.xml", import_xml("7123"));
  const std::string path = (root_ / "in.xml").string();
  RunResult r = run({"-cImportDatabase", path});
  EXPECT_EQ(r.out, std::string(kBanner) + "ERROR importing the database '" + path +
                       "'\nThe lock file config.db.lock of the data directory cannot be opened: it "
                       "is not a regular file\n\n");
}

// Row ids are 32-bit: a counter that an export carries beyond them comes back as the largest id
// of its table, and the next row gets the id after it.
TEST_F(CfgtoolTest, ImportReplacesACounterBeyondTheIdsByTheLargestId) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_TRUE(
      write_config("INSERT INTO LIFT_TEL_NUM (id, tel_num) VALUES (1, '100');"
                   "INSERT INTO LIFT (id, name, tel_num) VALUES (4, 'kept', 1), (9, 'kept', 1);"
                   "UPDATE sqlite_sequence SET seq=99999999999 WHERE name='LIFT'"));
  ASSERT_NO_FATAL_FAILURE(export_and_import());
  EXPECT_EQ(query("SELECT seq FROM sqlite_sequence WHERE name='LIFT'"), "9");
  ASSERT_TRUE(write_config("INSERT INTO LIFT (name, tel_num) VALUES ('next', 1)"));
  EXPECT_EQ(query("SELECT id FROM LIFT WHERE name='next'"), "10");
}

// Earlier versions stored ids beyond 32 bits.  Read into a row such an id would become another
// one, and two of them collide: the upgrade keeps such a config.db as it was and says why, and
// the import refuses such a file, so no row is lost or stored under another id.
TEST_F(CfgtoolTest, IdsBeyond32BitsKeepConfigDbAsItWas) {
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  ASSERT_TRUE(
      write_config("INSERT INTO COMPANY (id, name) VALUES (4294967296, 'one'), (4294967297, "
                   "'two'), (5, 'five');"
                   "UPDATE PARAM SET value='12' WHERE name='db_version'"));
  const std::string kCompanies =
      "SELECT group_concat(id || '=' || name, ' ') FROM (SELECT * FROM COMPANY ORDER BY id)";
  const std::string kWhy = "The id 4294967296 of table COMPANY in the file does not fit 32 bits\n";
  for (const std::string &n : files_matching("\\.xml$")) fs::remove(data_ / n);
  RunResult r = run({"-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "config.db was not upgraded and is kept as it was: " +
                       kWhy + "Listen port is: 7010\n");
  EXPECT_EQ(r.code, 7010 % 256);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "12");
  EXPECT_EQ(query(kCompanies), "5=five 4294967296=one 4294967297=two");
  EXPECT_TRUE(files_matching("\\.xml$").empty());
  EXPECT_TRUE(files_matching("\\.tmp-").empty());

  // The import of a file holding such ids fails the same way.
  reset_data();
  ASSERT_EQ(run({"-sListenPort", "7020"}).code, 0);
  const std::string before = query(kCompanies) + " " + query("SELECT count(*) FROM USER");
  auto company = [](const char *id, const char *name) {
    return std::string("\t<KX4ServerRow>\n\t\t<KX4ServerColumn name=\"id\">") + id +
           "</KX4ServerColumn>\n\t\t<KX4ServerColumn name=\"name\">" + name +
           "</KX4ServerColumn>\n\t</KX4ServerRow>\n";
  };
  const std::string path = (root_ / "ids.xml").string();
  ASSERT_TRUE(write_file(path,
                         "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"-1827387656\">\n\n"
                         "<KX4ServerTable name=\"COMPANY\">\n" +
                             company("5", "five") + company("4294967296", "one") +
                             company("4294967297", "two") +
                             "</KX4ServerTable>\n\n</KX4ServerDatabase>\n"));
  r = run({"-cImportDatabase", path, "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "ERROR importing the database '" + path + "'\n" + kWhy +
                       "Listen port is: 7020\n");
  EXPECT_EQ(query(kCompanies) + " " + query("SELECT count(*) FROM USER"), before);
}

// No export holds a NUL byte: an export with a run of zeros in the middle (as an unclean
// shutdown can leave it) is refused with a line saying so, and config.db stays as it was.
TEST_F(CfgtoolTest, ImportRefusesAnExportHoldingNulBytes) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 3000; i++)
    sql += "INSERT INTO COMPANY (name) VALUES ('company " + std::to_string(i) + "');";
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  ASSERT_TRUE(write_config(sql + "COMMIT"));
  std::string exported;
  ASSERT_NO_FATAL_FAILURE(export_once(&exported));
  std::string xml = read_file(data_ / exported);
  ASSERT_GT(xml.size(), 3u * 65536);
  xml.replace(xml.size() / 2, 65536, std::string(65536, '\0'));
  const std::string path = (root_ / "zeroed.xml").string();
  ASSERT_TRUE(write_file(path, xml));
  fs::remove(data_ / exported);
  const std::string kContent =
      "SELECT (SELECT count(*) || '/' || total(length(name)) FROM COMPANY) || ' ' || "
      "(SELECT group_concat(name || '=' || value, ' ') FROM PARAM) || ' ' || "
      "(SELECT group_concat(id || ':' || username || ':' || password, ' ') FROM USER)";
  const std::string before = query(kContent);

  RunResult r = run({"-cImportDatabase", path, "-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + "ERROR importing the database '" + path + "'\n" +
                       "The file is damaged: it holds NUL bytes, which an export never holds\n" +
                       "Listen port is: 7010\n");
  EXPECT_EQ(r.code, 7010 % 256);
  EXPECT_EQ(query(kContent), before);
  EXPECT_EQ(query("SELECT count(*) FROM COMPANY WHERE name LIKE 'company %'"), "3000");
  EXPECT_TRUE(files_matching("\\.tmp-").empty());
}

// A password value cut short (pairs of digits that are not whole blocks, not all zero) reads as
// empty, as the cipher reads it: the upgrade and the import say so in the same line as for
// damaged ones, and go through.  The all-zero form of any length is the empty password, and
// is not told.
TEST_F(CfgtoolTest, PasswordsCutShortAreEmptiedAndSaid) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_TRUE(copy_admin_as_five_users());
  const std::string good = query("SELECT password FROM USER WHERE id=1");
  ASSERT_EQ(good.size(), 4u + 16u);
  const std::string zero = "PWD:" + std::string(512, '0');
  ASSERT_TRUE(write_config("UPDATE USER SET password='" + good.substr(0, 4 + 8) +
                           "' WHERE username='user2';"
                           "UPDATE USER SET password='" +
                           good +
                           "41' WHERE username='user3';"
                           "UPDATE USER SET password='PWD:000000' WHERE username='user4';"
                           "UPDATE PARAM SET value='12' WHERE name='db_version'"));
  const std::string kPasswords =
      "SELECT group_concat(password, ' ') FROM (SELECT password FROM USER ORDER BY id)";

  // The upgrade inside the open.
  RunResult r = run({"-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "2 passwords that cannot be deciphered were emptied: USER\n"
                       "Listen port is: 7008\n");
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(query(kPasswords),
            good + " " + zero + " " + zero + " " + zero + " " + good + " " + good);

  // An import of an export in which the passwords of Admin, user5 and user6 were cut short
  // since, and user2's empty one as well.
  std::string exported;
  ASSERT_NO_FATAL_FAILURE(export_once(&exported));
  std::string xml = read_file(data_ / exported);
  for (size_t at = 0; (at = xml.find(good, at)) != std::string::npos;)
    xml.replace(at, good.size(), good.substr(0, 4 + 6));
  size_t at = xml.find(zero);
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, zero.size(), "PWD:" + std::string(14, '0'));
  const std::string path = (root_ / "cut.xml").string();
  ASSERT_TRUE(write_file(path, xml));
  r = run({"-cImportDatabase", path});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "3 passwords that cannot be deciphered were emptied: USER\n"
                       "Database '" +
                       path + "' imported successfully\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(query(kPasswords),
            zero + " " + zero + " " + zero + " " + zero + " " + zero + " " + zero);
}

// One damaged password among good ones is read as empty, as the cipher reads it, and said in one
// line; it keeps neither the upgrade of config.db nor the import of a file from going through.
TEST_F(CfgtoolTest, AFewDamagedPasswordsAreEmptiedAndSaid) {
  // Admin's password of 17 characters: three blocks, the last 7 bytes of padding.  A digit of
  // the block before the last one changed makes that padding unreadable under the key.
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "Longer-password-1", 1);
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_TRUE(copy_admin_as_five_users());
  const std::string good = query("SELECT password FROM USER WHERE id=1");
  ASSERT_EQ(good.size(), 4u + 48u);
  auto damage = [](std::string v) {
    char &d = v[4 + 16 + 14];
    d = d == '0' ? '8' : '0';
    return v;
  };
  ASSERT_TRUE(write_config("UPDATE USER SET password='" + damage(good) +
                           "' WHERE username='user4';"
                           "UPDATE PARAM SET value='12' WHERE name='db_version'"));
  const std::string kLine = "1 password that cannot be deciphered was emptied: USER\n";
  const std::string kPasswords =
      "SELECT group_concat(password, ' ') FROM (SELECT password FROM USER ORDER BY id)";
  // Every user's stored password, those of `emptied` in the all-zero form of the empty one.
  auto passwords = [&](std::vector<int> emptied) {
    std::string want;
    for (int i = 1; i <= 6; i++) {
      bool empty = std::find(emptied.begin(), emptied.end(), i) != emptied.end();
      want += (i > 1 ? " " : "") + (empty ? "PWD:" + std::string(512, '0') : good);
    }
    return want;
  };

  // The upgrade inside the open.
  RunResult r = run({"-gListenPort"});
  EXPECT_EQ(r.out, std::string(kBanner) + kLine + "Listen port is: 7008\n");
  EXPECT_EQ(r.code, 7008 % 256);
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(query(kPasswords), passwords({4}));

  // An import of an export in which another password was damaged since.
  std::string exported;
  ASSERT_NO_FATAL_FAILURE(export_once(&exported));
  std::string xml = read_file(data_ / exported);
  size_t at = xml.find("<KX4ServerColumn name=\"username\">user5<");
  ASSERT_NE(at, std::string::npos);
  at = xml.find(good, at);
  ASSERT_NE(at, std::string::npos);
  xml.replace(at, good.size(), damage(good));
  const std::string path = (root_ / "damaged.xml").string();
  ASSERT_TRUE(write_file(path, xml));
  r = run({"-cImportDatabase", path});
  EXPECT_EQ(r.out,
            std::string(kBanner) + kLine + "Database '" + path + "' imported successfully\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(query(kPasswords), passwords({4, 5}));
}

// ---- config.db that cannot be opened again after the upgrade's copy ------------------------

// Another program plants a link at config.db-journal right after the upgrade's copy removed it
// (a library loaded into the tool, tests/plant_link_shim.c, stands for that program): config.db
// is upgraded, but cannot be opened again.  The run says so, and the words after it go on as
// after any open that failed.
TEST_F(CfgtoolTest, AReopenThatFailsAfterTheUpgradesCopyFailsTheOpen) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_TRUE(write_config("UPDATE PARAM SET value='12345' WHERE name='db_version'"));
  for (const std::string &n : files_matching("\\.xml$")) fs::remove(data_ / n);
  const char *asan = getenv("ASAN_OPTIONS");
  const std::string asan_was = asan != nullptr ? asan : "";
  // AddressSanitizer wants its runtime first among the tool's libraries; the shim comes first.
  setenv("ASAN_OPTIONS",
         (asan_was + (asan_was.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  setenv("LD_PRELOAD", PLANT_LINK_SHIM_PATH, 1);
  setenv("ORVO_TEST_LINK_AT", "config.db-journal", 1);
  RunResult r = run({"-l"});
  unsetenv("LD_PRELOAD");
  orvo_test::setenv_or_clear("ASAN_OPTIONS", asan != nullptr ? asan_was.c_str() : nullptr);
  Listing failed;
  failed.db_version = failed.port = failed.log_level = failed.max_user = failed.max_lift = 0;
  EXPECT_EQ(r.out, kBanner +
                       std::string("config.db was upgraded. config.db cannot be opened: "
                                   "config.db-journal is not a regular file\n") +
                       listing(data_.string(), failed) + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::is_symlink(data_ / "config.db-journal"));
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  EXPECT_EQ(files_matching("^db-[0-9]{14}-(post-)?export\\.xml$").size(), 2u);

  // Without the link the next run opens the upgraded config.db.
  fs::remove(data_ / "config.db-journal");
  r = run({"-l"});
  EXPECT_EQ(r.out, kBanner + listing(data_.string()) + "\n");
}

}  // namespace

/*
** End-to-end runs of the built cfgtool (CFGTOOL_PATH) in a temporary data directory, with
** tests/fake-systemctl standing in for systemd.  Standard output is compared byte for byte, and
** the exit code as the process sees it (0..255).
*/
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "test_support.h"

extern char **environ;

namespace fs = std::filesystem;
using orvo_test::read_file;
using orvo_test::TempDirTest;
using orvo_test::write_file;

namespace {

const char kBanner[] = "\nOrvo Vantrel Server Configuration Tool ver. 2.6.0.31.7\n\n";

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
           "\tOrvo Vantrel Server version: 2.6.0.31.7\n"
           "\tApplication data directory: '%s'\n\tDatabase version: %d\n\tListen port: %d\n"
           "\tLog level: %d\n\tMaximal number of TCP connections for users: %d\n"
           "\tMaximal number of TCP connections for lifts: %d\n\tProduct statistics: %s\n",
           l.status, dir.c_str(), l.db_version, l.port, l.log_level, l.max_user, l.max_lift,
           l.statistics);
  return buf;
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

  RunResult run(const std::vector<std::string> &args) {
    RunResult r;
    std::vector<std::string> words = {CFGTOOL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int fd[2];
    if (pipe(fd) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
    posix_spawn_file_actions_addclose(&fa, fd[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, CFGTOOL_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fd[1]);
    if (rc != 0) {
      close(fd[0]);
      return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
    return r;
  }

  /* One statement's first value as text, from config.db, read through SQLite. */
  std::string query(const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string value = "(none)";
    if (sqlite3_open_v2((data_ / "config.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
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

  std::vector<std::string> files_matching(const char *pattern) {
    std::vector<std::string> names;
    regex_t re;
    regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    for (const auto &e : fs::directory_iterator(data_)) {
      std::string name = e.path().filename().string();
      if (regexec(&re, name.c_str(), 0, nullptr, 0) == 0) names.push_back(name);
    }
    regfree(&re);
    return names;
  }

  fs::path root_, appdata_, data_;
  orvo_test::FakeSystemctl systemctl_;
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
  } cases[] = {{"active", "Running"},      {"reloading", "Running"},   {"inactive", "Stopped"},
               {"failed", "Stopped"},      {"activating", "Unknown"},  {"deactivating", "Unknown"},
               {"not-found", "Unknown"},   {"broken", "Unknown"}};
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
       "Could not set maximal number of lift TCP connections\n\n", 0},
      {{"-sMaxLift"}, usage, 255},
      // Product statistics
      {{"-sProductStatisticsEnable", "1"}, "Product statistics were enabled\n\n", 0},
      {{"-sProductStatisticsEnable", "2"}, "Product statistics were disabled\n\n", 0},
      {{"-sProductStatisticsEnable", "abc"}, "Product statistics were disabled\n\n", 0},
      {{"-sProductStatisticsEnable"}, usage, 255},
      {{"-sProductStatisticsServerUrl", "https://stats.example/x y"},
       "Product statistics server url set to 'https://stats.example/x y'\n\n", 0},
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
  EXPECT_EQ(r.out, std::string(kBanner) + "ERROR !!!\nCannot access data path '" +
                       data_.string() + "'\n");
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
  setenv("ORVO_PWD_KEY", "short", 1);
  RunResult r = run({"-l"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "ERROR !!!\nSetting ORVO_PWD_KEY is unusable: the password key must be at "
                       "least 8 bytes long.\n");
  EXPECT_EQ(r.code, 255);
  unsetenv("ORVO_PWD_KEY");
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "no blanks allowed", 1);
  r = run({"-l"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "ERROR !!!\nSetting ORVO_ADMIN_DEFAULT_PASSWORD is unusable: the password "
                       "must be 2 to 32 characters of a-z, A-Z, 0-9, '-' and '_'.\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_FALSE(fs::exists(data_ / "config.db"));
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
       "ERROR: Server start Failed with message: 'The service is not installed.'\n",
       "not-found"},
      {"broken", "-cStartServer", nullptr, nullptr,
       std::string("ERROR: Server start Failed with message: '") + kBusFailed + "'\n", "broken"},
      {"inactive", "-cStartServer", "start", nullptr,
       std::string("ERROR: Server start Failed with message: '") + kJobFailed + "'\n",
       "inactive"},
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
       std::string("ERROR:\n\tRestart Failed, cannot stop service with message: '") +
           kBusFailed + "'\n",
       "broken"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.option);
    set_state(c.state);
    if (c.fail_verb) setenv("FAKE_SYSTEMCTL_FAIL", c.fail_verb, 1);
    else unsetenv("FAKE_SYSTEMCTL_FAIL");
    if (c.delay) setenv("FAKE_SYSTEMCTL_DELAY", c.delay, 1);
    else unsetenv("FAKE_SYSTEMCTL_DELAY");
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
  EXPECT_NE(r.out.find("-export.xml' FAILED\n\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data_ / "tmp.db"));
}

/* An XML file of the export format with a listen port, an extra parameter whose value holds the
** byte 0xE9 (e-acute in the legacy code page) and a lift. */
std::string import_xml(const char *port) {
  return std::string("<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"12\">\n\n"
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
      {nullptr, "636166C3A9"},         {"3.0.0.27.9", "636166E9"},
      {"2.6.0.31.7", "636166C3A9"},    {"3.0.0.30", "636166C3A9"},
      {"10.0.0.26.9", "636166C3A9"},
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
    {"Gr\xc3\xbc\xc3\x9f" "e", "4772C3BCC39F65"},
    {"\xe6\x97\xa5\xe6\x9c\xac", "E697A5E69CAC"},
};

/* Without act_version.ver every line is read under the legacy-encoding rule; lines that are
** UTF-8 already must come through unchanged, both in the upgrade that the open runs and in an
** export followed by an import of the same file. */
TEST_F(CfgtoolTest, UpgradeAndRoundTripKeepUtf8Text) {
  ASSERT_EQ(run({"-V"}).code, 0);
  ASSERT_FALSE(fs::exists(data_ / "act_version.ver"));
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "config.db").c_str(), &db), SQLITE_OK);
    std::string sql = "UPDATE PARAM SET value='12' WHERE name='db_version';";
    for (const auto &n : kUtf8Names)
      sql += std::string("INSERT INTO COMPANY (name, timestamp) VALUES ('") + n.text + "', 1);";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto expect_names = [&](const char *when) {
    for (size_t i = 0; i < sizeof(kUtf8Names) / sizeof(kUtf8Names[0]); i++)
      EXPECT_EQ(query("SELECT hex(name) FROM COMPANY ORDER BY id LIMIT 1 OFFSET " +
                      std::to_string(i)),
                kUtf8Names[i].hex)
          << when;
  };

  ASSERT_EQ(run({"-V"}).code, 0);  // the open upgrades from version 12
  EXPECT_EQ(query("SELECT value FROM PARAM WHERE name='db_version'"), "-1827387656");
  expect_names("after the upgrade");

  for (const std::string &name : files_matching("\\.xml$")) fs::remove(data_ / name);
  ASSERT_EQ(run({"-cExportDatabase"}).code, 0);
  std::vector<std::string> files = files_matching("^db-[0-9]{14}-export\\.xml$");
  ASSERT_EQ(files.size(), 1u);
  RunResult r = run({"-cImportDatabase", files[0]});
  EXPECT_EQ(r.out, std::string(kBanner) + "Database '" + files[0] + "' imported successfully\n\n");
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

TEST_F(CfgtoolTest, ImportRefusals) {
  ASSERT_EQ(run({"-sListenPort", "7010"}).code, 0);
  write_file(root_ / "in.xml", import_xml("7123"));
  write_file(root_ / "not.xml", "just text\n");
  fs::create_directory(root_ / "a-dir");
  const std::string good = (root_ / "in.xml").string();
  struct Case {
    const char *state;
    std::string path;
    std::string own_text;
  } cases[] = {
      {"inactive", (root_ / "a-dir").string(), "Invalid file for database import\n"},
      {"inactive", (root_ / "missing.xml").string(), "Invalid file for database import\n"},
      {"inactive", "", "Invalid file for database import\n"},
      {"inactive", (root_ / "not.xml").string(), ""},
      {"active", good, "Orvo Vantrel Server is still running, stop it first.\n"},
      {"activating", good, "Orvo Vantrel Server is still running, stop it first.\n"},
      {"deactivating", good, "Orvo Vantrel Server is still running, stop it first.\n"},
      {"not-found", good, ""},
      // Started between the first check and the replacement: checked again right before it.
      {"inactive 1 active", good, "Orvo Vantrel Server is still running, stop it first.\n"},
      {"broken", good,
       std::string("Could not read the state of Orvo Vantrel Server: ") + kBusFailed + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.path);
    set_state(c.state);
    RunResult r = run({"-cImportDatabase", c.path, "-gListenPort"});
    EXPECT_EQ(r.out, std::string(kBanner) + c.own_text + "ERROR importing the database '" +
                         c.path + "'\nListen port is: 7010\n");
    EXPECT_EQ(r.code, 7010 % 256);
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
  const std::string export_end = "-export.xml' FAILED\n";
  size_t at = r.out.find(export_start);
  size_t end = r.out.find(export_end);
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_EQ(end - at - export_start.size(), 14u);  // YYYYMMDDhhmmss
  EXPECT_EQ(r.out.substr(0, at), std::string(kBanner) + "Could not reset password for 'Admin'\n");
  EXPECT_EQ(r.out.substr(end + export_end.size()),
            "ERROR importing the database '" + path + "'\n\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data_ / "tmp.db"));
  EXPECT_TRUE(fs::is_directory(data_ / "config.db"));
  EXPECT_TRUE(fs::exists(data_ / "config-import.db"));  // built, but it took no one's place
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

}  // namespace

/*
** Unit tests of the front end's operations and of the platform layer's service manager, the
** latter against tests/fake-systemctl (copied into each test's own directory).
*/
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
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
#include <thread>

#include "cfgdb/cfgdb.h"
#include "cli.h"
#include "platform/platform_private.h"
#include "test_support.h"

namespace fs = std::filesystem;
using orvo_test::read_file;
using orvo_test::TempDirTest;
using orvo_test::write_file;

namespace {

/* Each test runs in a fresh temporary directory, which is also the current directory, with the
** fake systemctl in it and every setting of ours cleared. */
class CliTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir();
    ASSERT_TRUE(systemctl_.install(dir_));
  }
  void set_state(const std::string &s) { systemctl_.set_state(s); }
  std::string state() { return systemctl_.state(); }
  std::string calls() { return systemctl_.calls(); }
  /* A systemctl of the test's own: a bash script body. */
  void use_script(const std::string &body) { systemctl_.use_script(body); }

  fs::path dir_;
  orvo_test::FakeSystemctl systemctl_;
};

const char kShowCall[] =
    "[--no-ask-password] [show] [--property=LoadState,ActiveState] [--] "
    "[orvo-vantrel-server.service]\n";

long long elapsed_ms(const struct timespec &since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000LL + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// ---- service manager -------------------------------------------------------------------------

TEST_F(CliTest, QueryMapsEveryState) {
  struct Case {
    const char *state;
    int result;
    const char *err;  // expected text in err, NULL: err untouched
  } cases[] = {
      {"active", 1, nullptr},
      {"reloading", 1, nullptr},
      {"inactive", 0, nullptr},
      {"failed", 0, nullptr},
      {"activating", -1, nullptr},
      {"deactivating", -1, nullptr},
      {"not-found", -1, "The service is not installed."},
      {"broken", -1, "Failed to connect to bus: No such file or directory "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    set_state(c.state);
    char err[512] = "untouched";
    EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), c.result);
    EXPECT_STREQ(err, c.err ? c.err : "untouched");
  }
}

TEST_F(CliTest, SystemctlGetsAnArgumentVectorNeverAShell) {
  // The unit setting reaches systemctl as one argument after "--", whatever it holds.
  std::string marker = (dir_ / "pwned").string();
  std::string unit = "x.service; touch " + marker + " $(touch " + marker + ")";
  setenv("ORVO_SERVICE_UNIT", unit.c_str(), 1);
  char err[512] = "";
  cli_service_query(CLI_SERVICE_NAME, err, sizeof err);
  EXPECT_EQ(calls(),
            "[--no-ask-password] [show] [--property=LoadState,ActiveState] [--] [" + unit + "]\n");
  EXPECT_FALSE(fs::exists(marker));

  // Standard input is /dev/null, not the tool's.
  use_script(
      "if [ \"$(readlink /proc/self/fd/0)\" = /dev/null ]; then\n"
      "  printf 'LoadState=loaded\\nActiveState=active\\n'\nelse exit 3; fi");
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), 1);
}

TEST_F(CliTest, StartWaitsForTheRunningState) {
  setenv("FAKE_SYSTEMCTL_DELAY", "3", 1);
  char err[512] = "untouched";
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(cli_service_start(CLI_SERVICE_NAME, err, sizeof err), 1);
  // Three polls still report "activating", the fourth "active"; each comes after a sleep.
  EXPECT_GE(elapsed_ms(t0), 400);
  EXPECT_STREQ(err, "untouched");
  EXPECT_EQ(state(), "active");
  std::string expected =
      std::string(kShowCall) + "[--no-ask-password] [start] [--] [orvo-vantrel-server.service]\n";
  for (int i = 0; i < 4; i++) expected += kShowCall;
  EXPECT_EQ(calls(), expected);
}

TEST_F(CliTest, StopChecksAtOnceAndPolls) {
  set_state("active");
  char err[512] = "untouched";
  EXPECT_EQ(cli_service_stop(CLI_SERVICE_NAME, err, sizeof err), 1);
  EXPECT_EQ(state(), "inactive");
  // The state right after the stop already counts: one query before, one after.
  EXPECT_EQ(calls(), std::string(kShowCall) +
                         "[--no-ask-password] [stop] [--] [orvo-vantrel-server.service]\n" +
                         kShowCall);

  set_state("active");
  setenv("FAKE_SYSTEMCTL_DELAY", "2", 1);
  EXPECT_EQ(cli_service_stop(CLI_SERVICE_NAME, err, sizeof err), 1);
  EXPECT_EQ(state(), "inactive");
  EXPECT_STREQ(err, "untouched");
}

TEST_F(CliTest, StartAndStopFailures) {
  struct Case {
    const char *state;
    bool start;  // else stop
    const char *fail_verb;
    const char *after_start;
    const char *err;
  } cases[] = {
      {"active", true, nullptr, nullptr, "The service is already running."},
      {"activating", true, nullptr, nullptr, "The service is already running."},
      {"inactive", false, nullptr, nullptr, "The service is not running."},
      {"deactivating", false, nullptr, nullptr, "The service is not running."},
      {"not-found", true, nullptr, nullptr, "The service is not installed."},
      {"not-found", false, nullptr, nullptr, "The service is not installed."},
      {"broken", true, nullptr, nullptr, "Failed to connect to bus: No such file or directory "},
      {"broken", false, nullptr, nullptr, "Failed to connect to bus: No such file or directory "},
      {"inactive", true, "start", nullptr,
       "Job for orvo-vantrel-server.service failed. See \"journalctl -xe\" for details. "},
      {"active", false, "stop", nullptr,
       "Job for orvo-vantrel-server.service failed. See \"journalctl -xe\" for details. "},
      // A status query that fails during the wait is a failure, not a success.
      {"inactive", true, nullptr, "broken", "Failed to connect to bus: No such file or directory "},
      {"inactive", true, nullptr, "failed", "The service stopped again while starting."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.start ? " start" : " stop"));
    set_state(c.state);
    orvo_test::setenv_or_clear("FAKE_SYSTEMCTL_FAIL", c.fail_verb);
    orvo_test::setenv_or_clear("FAKE_SYSTEMCTL_AFTER_START", c.after_start);
    char err[512] = "";
    int rc = c.start ? cli_service_start(CLI_SERVICE_NAME, err, sizeof err)
                     : cli_service_stop(CLI_SERVICE_NAME, err, sizeof err);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(err, c.err);
  }
}

TEST_F(CliTest, WaitThatNeverEndsFailsAtTheLimit) {
  int old = platform_service_test_wait_limit_ms(300);
  setenv("FAKE_SYSTEMCTL_DELAY", "1000", 1);
  char err[512] = "";
  EXPECT_EQ(cli_service_start(CLI_SERVICE_NAME, err, sizeof err), 0);
  EXPECT_EQ(std::string(err).rfind("The service did not reach the running state within ", 0), 0u)
      << err;
  set_state("active");
  EXPECT_EQ(cli_service_stop(CLI_SERVICE_NAME, err, sizeof err), 0);
  EXPECT_EQ(std::string(err).rfind("The service did not reach the stopped state within ", 0), 0u)
      << err;
  platform_service_test_wait_limit_ms(old);
}

TEST_F(CliTest, SystemctlThatCannotRunOrSaysNothing) {
  setenv("ORVO_SYSTEMCTL", (dir_ / "no-such-program").c_str(), 1);
  char err[512] = "";
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), -1);
  EXPECT_EQ(std::string(err),
            "Cannot run '" + (dir_ / "no-such-program").string() + "': No such file or directory");

  use_script("exit 3");
  EXPECT_EQ(cli_service_start(CLI_SERVICE_NAME, err, sizeof err), 0);
  EXPECT_EQ(std::string(err),
            "'" + (dir_ / "script-systemctl").string() + "' failed with exit status 3.");

  use_script("echo 'unexpected'");  // exits 0 but tells no state
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), -1);
  EXPECT_STREQ(err, "The state of the service cannot be read.");
}

// The tool ignores SIGXFSZ (so that a write past "ulimit -f" fails rather than ending it) and a
// hosting process may ignore or block what it likes: systemctl starts with every signal at its
// default action and none blocked.
TEST_F(CliTest, SystemctlStartsWithDefaultSignalHandling) {
  // SigIgn and SigBlk of /proc/<pid>/status are hexadecimal masks: bit n-1 for signal n.
  use_script(
      "while read -r key mask; do\n"
      "  case $key in SigIgn:) ign=$((16#$mask));; SigBlk:) blk=$((16#$mask));; esac\n"
      "done </proc/$$/status\n"
      "if (( (ign >> (" +
      std::to_string(SIGXFSZ - 1) + ")) & 1 )); then exit 3; fi\n" + "if (( (blk >> (" +
      std::to_string(SIGUSR1 - 1) + ")) & 1 )); then exit 4; fi\n" +
      "printf 'LoadState=loaded\\nActiveState=active\\n'");
  char err[512] = "";
  ASSERT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), 1) << err;  // the script works

  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  int rc = cli_service_query(CLI_SERVICE_NAME, err, sizeof err);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, 1) << err;
}

/* Whether process `pid` still runs; a zombie or a vanished process does not. */
bool running(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

/* Whether process `pid` ended within a minute (killed, it ends as soon as it runs again). */
bool ends(pid_t pid) {
  for (int i = 0; i < 6000; i++, usleep(10000)) {
    if (!running(pid)) return true;
  }
  return false;
}

/* The process id a script wrote into `file` with its line end; 0 when the file is missing or the
** script was stopped before it wrote the whole line. */
pid_t pid_in(const fs::path &file) {
  std::string text = read_file(file);
  return !text.empty() && text.back() == '\n' ? (pid_t)atoi(text.c_str()) : 0;
}

/* A systemctl that hangs in every way we know is stopped at its deadline: the call fails as a
** time-out with the state unknown, the child's whole process group is killed and the child
** reaped, and nothing left holding the pipes can keep the call waiting.  Only the hanging verb
** gets a short deadline, which decides when the kill comes; a "show" before it keeps the normal
** one.  The script hangs for 1000 s, so a call that returns within a minute was stopped. */
TEST_F(CliTest, SystemctlThatNeverAnswersIsStoppedAtItsDeadline) {
  struct Case {
    const char *verb;
    const char *state;  // the state "show" reports before the verb hangs; NULL: "show" hangs
    const char *hang;
  } cases[] = {
      {"show", nullptr, "exec sleep 1000"},
      {"show", nullptr, "trap '' TERM; exec sleep 1000"},
      {"show", nullptr, "sleep 1000 & echo $! >child.pid; wait"},
      {"show", nullptr, "setsid sleep 1000 & echo $! >escaped.pid; exec sleep 1000"},
      {"show", nullptr, "exec sleep 1000 >&- 2>&-"},
      {"start", "inactive", "exec sleep 1000"},
      {"stop", "active", "exec sleep 1000"},
  };
  const std::string script = (dir_ / "script-systemctl").string();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.verb) + ": " + c.hang);
    std::string body = c.hang;
    if (c.state)
      body = "case \" $* \" in *' show '*) printf 'LoadState=loaded\\nActiveState=" +
             std::string(c.state) + "\\n'; exit 0;; esac\n" + body;
    use_script(body);
    // A script that starts a child shows something only when the deadline came after it wrote
    // the child's pid; on a busy machine a case cut off before that runs again with a longer
    // deadline.
    const bool starts_child = strstr(c.hang, ".pid") != nullptr;
    for (int deadline_ms = 200;; deadline_ms *= 10) {
      SCOPED_TRACE(deadline_ms);
      fs::remove(dir_ / "child.pid");
      fs::remove(dir_ / "escaped.pid");
      int old_query = platform_service_test_query_deadline_ms(c.state ? 0 : deadline_ms);
      int old_control = platform_service_test_control_deadline_ms(c.state ? deadline_ms : 0);
      char err[512] = "";
      struct timespec t0;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      int rc;
      if (c.state == nullptr)
        rc = cli_service_query(CLI_SERVICE_NAME, err, sizeof err);
      else if (std::string(c.verb) == "start")
        rc = cli_service_start(CLI_SERVICE_NAME, err, sizeof err);
      else
        rc = cli_service_stop(CLI_SERVICE_NAME, err, sizeof err);
      long long took_ms = elapsed_ms(t0);
      platform_service_test_query_deadline_ms(old_query);
      platform_service_test_control_deadline_ms(old_control);
      pid_t child = pid_in(dir_ / "child.pid");
      pid_t escaped = pid_in(dir_ / "escaped.pid");
      if (escaped > 0) kill(escaped, SIGKILL);  // it left the group: not ours to kill
      if (starts_child && child == 0 && escaped == 0 && deadline_ms < 20000) continue;

      EXPECT_LT(took_ms, deadline_ms + 60000LL);
      EXPECT_EQ(rc, c.state == nullptr ? -1 : 0);
      std::string text = err;
      std::string head = "'" + script + " " + c.verb + "' did not finish within ";
      std::string tail = " seconds and was stopped; the state of the service is unknown.";
      EXPECT_EQ(text.substr(0, head.size()), head) << text;
      EXPECT_GE(text.size(), tail.size());
      if (text.size() >= tail.size()) {
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
      }
      // Nothing of ours is left unreaped.
      int status;
      EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
      if (starts_child) {
        EXPECT_TRUE(child > 0 || escaped > 0) << "the script never got to start its child";
      }
      if (child > 0) {
        bool gone = ends(child);
        EXPECT_TRUE(gone) << "the child's process group was not killed";
        if (!gone) kill(child, SIGKILL);
      }
      break;
    }
  }
}

// systemctl answered and exited, but a process it left behind still holds its output: the
// answer counts, long before the deadline, and the process is left alone.
TEST_F(CliTest, SystemctlThatLeavesAChildHoldingItsOutputIsAnswered) {
  struct Case {
    const char *after;  // what the script does once the child holds its output
    int result;
    const char *err;
  } cases[] = {
      {"printf 'LoadState=loaded\\nActiveState=active\\n'", 1, "untouched"},
      {"printf 'LoadState=loaded\\nActiveState=inactive\\n'", 0, "untouched"},
      {"printf 'Unit orvo-vantrel-server.service is masked.\\n' >&2; exit 1", -1,
       "Unit orvo-vantrel-server.service is masked. "},
  };
  int old = platform_service_test_query_deadline_ms(60000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.after);
    fs::remove(dir_ / "held.pid");
    use_script(std::string("sleep 1000 & echo $! >held.pid\n") + c.after);
    char err[512] = "untouched";
    EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), c.result);
    EXPECT_STREQ(err, c.err);
    pid_t held = pid_in(dir_ / "held.pid");
    ASSERT_GT(held, 0);
    EXPECT_TRUE(running(held));
    kill(held, SIGKILL);
  }
  platform_service_test_query_deadline_ms(old);
}

TEST_F(CliTest, ListingShowsUnknownWhenSystemctlNeverAnswers) {
  ASSERT_EQ(cfgdb_open(1, 0), 0);
  int old = platform_service_test_query_deadline_ms(200);
  use_script("exec sleep 1000");
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_list_parameters(), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Orvo Vantrel Server status:\n\tUnknown\nListing parameters:\n", 0), 0u)
      << out;
  platform_service_test_query_deadline_ms(old);
  cfgdb_close();
}

TEST_F(CliTest, ErrorTextIsOneLineAndCutToTheBuffer) {
  // Tabs, CR LF and other control bytes become blanks; bytes above 127 stay.
  use_script("printf 'Fehler:\\tDienst \\303\\244\\001x\\r\\n' >&2; exit 1");
  char err[512] = "";
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), -1);
  EXPECT_STREQ(err, "Fehler: Dienst \xc3\xa4 x  ");
  EXPECT_STREQ(cli_last_error_text(), "Fehler: Dienst \xc3\xa4 x  ");

  char small[8];
  memset(small, 'z', sizeof small);
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, small, sizeof small), -1);
  EXPECT_STREQ(small, "Fehler:");

  // A text longer than the 2048-byte buffer and than a 512-byte err.
  use_script("head -c 3000 /dev/zero | tr '\\0' 'a' >&2; exit 1");
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), -1);
  EXPECT_EQ(strlen(err), 511u);
  EXPECT_EQ(strlen(cli_last_error_text()), 2047u);
}

TEST_F(CliTest, LastErrorBelongsToTheThread) {
  set_state("not-found");
  char err[512] = "";
  cli_service_query(CLI_SERVICE_NAME, err, sizeof err);
  std::string other;
  std::thread t([&] {
    other = cli_last_error_text();  // nothing failed on this thread yet
    set_state("broken");
    char e[512];
    cli_service_query(CLI_SERVICE_NAME, e, sizeof e);
  });
  t.join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(cli_last_error_text(), "The service is not installed.");
}

TEST_F(CliTest, OneLastErrorServesEveryLayer) {
  // What the record store sets, every layer reads; what the service sets, the data layer reads.
  rowdb_set_error("config.db cannot be read: %s", "it is not a regular file");
  for (const char *text : {platform_last_error(), rowdb_last_error(), cfgdb_last_error(),
                           platform_service_last_error(), cli_last_error_text()})
    EXPECT_STREQ(text, "config.db cannot be read: it is not a regular file");
  set_state("not-found");
  char err[512] = "";
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), -1);
  EXPECT_STREQ(cfgdb_last_error(), "The service is not installed.");
  rowdb_clear_error();
  EXPECT_STREQ(platform_service_last_error(), "");
  EXPECT_STREQ(cli_last_error_text(), "");

  // The one-line text is a view: the last error keeps systemctl's line ends.
  use_script("printf 'first\\nsecond\\n' >&2; exit 1");
  EXPECT_EQ(cli_service_query(CLI_SERVICE_NAME, err, sizeof err), -1);
  EXPECT_STREQ(cli_last_error_text(), "first second ");
  EXPECT_STREQ(platform_last_error(), "first\nsecond\n");
}

TEST_F(CliTest, RestartPrintsEachStep) {
  struct Case {
    const char *state;
    const char *fail_verb;
    int result;
    const char *out;
  } cases[] = {
      {"active", nullptr, 1, "Orvo Vantrel Server stopped\nOrvo Vantrel Server started\n"},
      {"inactive", nullptr, 0,
       "ERROR:\n\tRestart Failed, cannot stop service with message: 'The service is not "
       "running.'\n"},
      {"active", "start", 0,
       "Orvo Vantrel Server stopped\nERROR:\n\tRestart Failed, cannot start service with "
       "message: 'Job for orvo-vantrel-server.service failed. See \"journalctl -xe\" for "
       "details. '\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    set_state(c.state);
    orvo_test::setenv_or_clear("FAKE_SYSTEMCTL_FAIL", c.fail_verb);
    char err[512] = "";
    testing::internal::CaptureStdout();
    int rc = cli_service_restart(CLI_SERVICE_NAME, err, sizeof err);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(rc, c.result);
  }
}

// ---- start-up: data directory, settings, version file ----------------------------------------

TEST_F(CliTest, DataDirectoryFromTheSetting) {
  fs::path appdata = dir_ / "appdata";
  setenv("ORVO_COMMON_APPDATA", appdata.c_str(), 1);
  char path[4096];
  EXPECT_EQ(cli_data_directory(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), appdata.string() + "/Orvo Damsker/Orvo Vantrel/Server");
  // Only the folder of the setting is made, never the levels below it.
  EXPECT_TRUE(fs::is_directory(appdata));
  EXPECT_FALSE(fs::exists(appdata / "Orvo Damsker"));

  setenv("ORVO_COMMON_APPDATA", "", 1);
  EXPECT_EQ(cli_data_directory(path, sizeof path), 1);

  // 511 bytes in all is the longest usable path.
  const size_t tail = strlen("/Orvo Damsker/Orvo Vantrel/Server");
  std::string long_dir = "/" + std::string(511 - tail - 1, 'd');
  setenv("ORVO_COMMON_APPDATA", long_dir.c_str(), 1);
  EXPECT_EQ(cli_data_directory(path, sizeof path), 0);
  EXPECT_EQ(strlen(path), 511u);
  long_dir += "d";
  setenv("ORVO_COMMON_APPDATA", long_dir.c_str(), 1);
  EXPECT_EQ(cli_data_directory(path, sizeof path), 1);
  EXPECT_EQ(strlen(path), 512u);  // still written, for the message
}

TEST_F(CliTest, UnusableSettingsAreNamed) {
  EXPECT_EQ(cli_settings_error(), nullptr);
  EXPECT_EQ(cfgdb_password_cipher_check(), CFGDB_CIPHER_USABLE);
  setenv("ORVO_PWD_KEY", "1234567", 1);
  EXPECT_EQ(cfgdb_password_cipher_check(), CFGDB_CIPHER_SHORT_KEY);
  ASSERT_NE(cli_settings_error(), nullptr);
  EXPECT_NE(strstr(cli_settings_error(), "ORVO_PWD_KEY"), nullptr);
  EXPECT_EQ(strstr(cli_settings_error(), "1234567"), nullptr);  // the key is never shown
  setenv("ORVO_PWD_KEY", "12345678", 1);
  EXPECT_EQ(cli_settings_error(), nullptr);
  for (const char *bad : {"x", "", "with blank", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    SCOPED_TRACE(bad);
    setenv("ORVO_ADMIN_DEFAULT_PASSWORD", bad, 1);
    ASSERT_NE(cli_settings_error(), nullptr);
    EXPECT_NE(strstr(cli_settings_error(), "ORVO_ADMIN_DEFAULT_PASSWORD"), nullptr);
  }
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "Good_pass-1", 1);
  EXPECT_EQ(cli_settings_error(), nullptr);
}

TEST_F(CliTest, VersionFileAndLegacyFlag) {
  struct Case {
    const char *content;  // NULL: no file
    int result;
    int numbers[5];
    int flag;
  } cases[] = {
      {nullptr, 1, {0, 0, 0, 0, 0}, 1},
      {"3.0.0.27.9", 0, {3, 0, 0, 27, 9}, 0},
      {"2.6.0.31.7", 0, {2, 6, 0, 31, 7}, 1},    // fifth not above 8
      {"3.0.0.30", 0, {3, 0, 0, 30, 0}, 1},      // four numbers
      {"10.0.0.26.9", 0, {10, 0, 0, 26, 9}, 1},  // fourth not above 26
      {"1.9.9.99.99", 0, {1, 9, 9, 99, 99}, 1},  // first not above 1
      {" 3.-1.+2.27.9 trailing\nmore", 0, {3, -1, 2, 27, 9}, 0},
      {"3. 1.0.27.9", 0, {3, 1, 0, 27, 9}, 0},  // %d skips blanks after a dot
      {"3 .1.0.27.9", 0, {3, 0, 0, 0, 0}, 1},   // but a dot must follow at once
      {"99999999999.0.0.4294967323.9", 0, {INT_MAX, 0, 0, INT_MAX, 9}, 0},  // saturates
      {"x.1.2.3.4", 0, {0, 0, 0, 0, 0}, 1},
      {"", 0, {0, 0, 0, 0, 0}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    fs::remove(dir_ / CLI_VERSION_FILE);
    if (c.content) write_file(dir_ / CLI_VERSION_FILE, c.content);
    int n[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(cli_read_version_file(CLI_VERSION_FILE, &n[0], &n[1], &n[2], &n[3], &n[4]), c.result);
    for (int i = 0; i < 5; i++) EXPECT_EQ(n[i], c.numbers[i]) << "number " << i + 1;
    EXPECT_EQ(cli_legacy_encoding_flag(CLI_VERSION_FILE), c.flag);
  }
  // Anything but a regular file counts as missing; a FIFO without a writer does not block.
  fs::remove(dir_ / CLI_VERSION_FILE);
  fs::create_directory(dir_ / CLI_VERSION_FILE);
  ASSERT_EQ(mkfifo("fifo.ver", 0644), 0);
  for (const char *name : {CLI_VERSION_FILE, "fifo.ver"}) {
    SCOPED_TRACE(name);
    int n[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(cli_read_version_file(name, &n[0], &n[1], &n[2], &n[3], &n[4]), 1);
    EXPECT_EQ(n[0], 7);
    EXPECT_EQ(cli_legacy_encoding_flag(name), 1);
  }
}

// ---- product-statistics setting files --------------------------------------------------------

TEST_F(CliTest, StatisticsFilesWriteExactly) {
  EXPECT_EQ(cli_write_statistics_enabled(12345), 1);
  EXPECT_EQ(cli_write_statistics_enabled(0), 1);  // replaces the longer content
  EXPECT_EQ(read_file(dir_ / CLI_STATISTICS_ENABLE_FILE), "0");
  EXPECT_EQ(cli_write_statistics_enabled(-5), 1);
  EXPECT_EQ(read_file(dir_ / CLI_STATISTICS_ENABLE_FILE), "-5");

  EXPECT_EQ(cli_write_statistics_server_url("http://stats.example/a b"), 1);
  EXPECT_EQ(read_file(dir_ / CLI_STATISTICS_URL_FILE), "http://stats.example/a b");
  EXPECT_EQ(cli_write_statistics_server_url(""), 1);
  EXPECT_TRUE(fs::exists(dir_ / CLI_STATISTICS_URL_FILE));
  EXPECT_EQ(fs::file_size(dir_ / CLI_STATISTICS_URL_FILE), 0u);
}

TEST_F(CliTest, StatisticsFileReads) {
  struct Case {
    const char *content;  // NULL: no file
    int result;
    int value;
  } cases[] = {
      {nullptr, 0, 0},
      {"1", 1, 1},
      {" 7\n", 1, 7},
      {"12abc", 1, 12},
      {"abc", 1, 0},
      {"", 1, 0},
      {"-1", 1, -1},
      {"99999999999", 1, INT_MAX},
      {"-99999999999", 1, INT_MIN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    fs::remove(dir_ / CLI_STATISTICS_ENABLE_FILE);
    if (c.content) write_file(dir_ / CLI_STATISTICS_ENABLE_FILE, c.content);
    int v = 0;
    EXPECT_EQ(cli_read_statistics_enabled(&v), c.result);
    EXPECT_EQ(v, c.value);
  }
}

TEST_F(CliTest, StatisticsFilesFailWithoutAUsablePlace) {
  // A directory in the way of the file.
  fs::create_directory(dir_ / CLI_STATISTICS_ENABLE_FILE);
  fs::create_directory(dir_ / CLI_STATISTICS_URL_FILE);
  EXPECT_EQ(cli_write_statistics_enabled(1), 0);
  EXPECT_EQ(cli_write_statistics_server_url("u"), 0);

  // A current directory that is gone cannot be read: nothing is written anywhere else.
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  EXPECT_EQ(cli_write_statistics_enabled(1), 0);
  EXPECT_EQ(cli_write_statistics_server_url("u"), 0);
  int v = 0;
  EXPECT_EQ(cli_read_statistics_enabled(&v), 0);
  fs::current_path(dir_);

  // A full disk (a limit on file size, SIGXFSZ ignored): the write fails, the old value stays.
  fs::remove(dir_ / CLI_STATISTICS_URL_FILE);
  ASSERT_EQ(cli_write_statistics_server_url("old"), 1);
  int written = -1;
  {
    orvo_test::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.ok());
    written = cli_write_statistics_server_url("http://x");
  }
  EXPECT_EQ(written, 0);
  EXPECT_EQ(read_file(dir_ / CLI_STATISTICS_URL_FILE), "old");

  // A link at the name is replaced, never written through.
  if (fs::exists("/dev/full")) {
    fs::remove(dir_ / CLI_STATISTICS_URL_FILE);
    fs::create_symlink("/dev/full", dir_ / CLI_STATISTICS_URL_FILE);
    EXPECT_EQ(cli_write_statistics_server_url("http://x"), 1);
    EXPECT_FALSE(fs::is_symlink(dir_ / CLI_STATISTICS_URL_FILE));
    EXPECT_EQ(read_file(dir_ / CLI_STATISTICS_URL_FILE), "http://x");
  }
}

// ---- export and import without a usable database ----------------------------------------------

TEST_F(CliTest, ExportWithoutConfigDbPrintsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_export_database(), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(dir_ / "config.db"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp.db"));
}

TEST_F(CliTest, ImportRefusesBadPathsBeforeAnythingElse) {
  fs::create_directory(dir_ / "a-directory");
  for (const char *path : {"", "a-directory", "missing.xml"}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(cli_import_database(path), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid file for database import\n");
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_import_database(nullptr), 1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid file for database import\n");
  EXPECT_EQ(calls(), "");  // the service was not even asked
  EXPECT_FALSE(fs::exists(dir_ / "config-import.db"));
}

TEST_F(CliTest, UsageNamesTheConfiguredAdminPassword) {
  setenv("ORVO_ADMIN_DEFAULT_PASSWORD", "Other-pass_9", 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli_print_usage(), 0);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\t-sResetAdmin\tResets password for user 'Admin' to 'Other-pass_9'.\n\n"),
            std::string::npos);
  EXPECT_EQ(out.substr(0, 20), "Supported commands:\n");
  EXPECT_EQ(out.substr(out.size() - 12), " otherwise.\n");  // no empty line after the last entry
}

}  // namespace

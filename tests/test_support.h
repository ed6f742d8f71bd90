/*
** What every suite shares: a process sealed from the caller's settings, a temporary directory
** per test, whole-file reads and writes, and the stand-in for systemctl.
**
** A test's outcome must not depend on the shell that runs it.  Every ORVO_* setting, the
** stand-in's own FAKE_SYSTEMCTL_* knobs, OPENSSL_MODULES and OPENSSL_CONF (which decide whether
** single DES can be loaded at all) are cleared, the umask is 022 and TZ is UTC.  The process is
** sealed once before the first test, and each TempDirTest seals again and puts back what it
** found when it ends, so a test may change any of them freely.
*/
#ifndef ORVO_TESTS_TEST_SUPPORT_H
#define ORVO_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace orvo_test {

namespace fs = std::filesystem;

/* Whole content of a file; "" when it cannot be read. */
inline std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/* Replaces the file's content with `text`; false when it cannot be written. */
inline bool write_file(const fs::path &p, const std::string &text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return !out.fail();
}

/* Sets the environment variable `name` to `value`, or clears it when `value` is NULL. */
inline void setenv_or_clear(const char *name, const char *value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

/* True for the names of settings that can change what the code under test does. */
inline bool is_sealed_name(const std::string &name) {
  return name.rfind("ORVO_", 0) == 0 || name.rfind("FAKE_SYSTEMCTL_", 0) == 0 ||
         name == "OPENSSL_MODULES" || name == "OPENSSL_CONF" || name == "TZ";
}

/* Clears the sealed settings and fixes umask and TZ for its lifetime; the destructor puts back
** exactly what the constructor found. */
class SealedEnvironment {
 public:
  SealedEnvironment() {
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      if (is_sealed_name(name)) saved_.emplace_back(name, entry.substr(eq + 1));
    }
    had_tz_ = getenv("TZ") != nullptr;
    for (const auto &s : saved_) unsetenv(s.first.c_str());
    setenv("TZ", "UTC", 1);
    tzset();
    old_umask_ = umask(022);
  }
  ~SealedEnvironment() {
    /* Whatever the test set is dropped, then the caller's values come back. */
    std::vector<std::string> now;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos && is_sealed_name(entry.substr(0, eq)))
        now.push_back(entry.substr(0, eq));
    }
    for (const std::string &n : now) unsetenv(n.c_str());
    for (const auto &s : saved_) setenv(s.first.c_str(), s.second.c_str(), 1);
    if (!had_tz_) unsetenv("TZ");
    tzset();
    umask(old_umask_);
  }
  SealedEnvironment(const SealedEnvironment &) = delete;
  SealedEnvironment &operator=(const SealedEnvironment &) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
  bool had_tz_ = false;
  mode_t old_umask_ = 022;
};

/* Seals the whole test process before its first test, so that plain TEST cases are sealed too. */
class SealedProcess : public ::testing::Environment {
 public:
  void SetUp() override { seal_.emplace(); }
  void TearDown() override { seal_.reset(); }

 private:
  std::optional<SealedEnvironment> seal_;
};
inline ::testing::Environment *const g_sealed_process =
    ::testing::AddGlobalTestEnvironment(new SealedProcess);

/* Whether a user who is neither owner nor in the group of any directory on the way (the service
** user of the tests run as root) may search every directory from the root down to `dir`. */
inline bool others_can_reach(const fs::path &dir) {
  fs::path p = fs::absolute(dir).lexically_normal();
  for (;;) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path() || !p.has_relative_path()) return true;
    p = p.parent_path();
  }
}

/* Where the temporary directories of the tests go: TMPDIR's (or /tmp), or, for a test that
** `for_other_users`, /tmp when TMPDIR lies where another user cannot reach (a directory of mode
** 0700, say).  Their ancestors are never opened up: they are not the tests' own. */
inline fs::path temp_base(bool for_other_users) {
  fs::path base = fs::temp_directory_path();
  if (for_other_users && !others_can_reach(base) && others_can_reach("/tmp")) return "/tmp";
  return base;
}

/* Adds search and read for group and others to `p`, as the path to a file another user must
** reach needs.  false when it cannot. */
inline bool open_to_others(const fs::path &p) {
  std::error_code ec;
  fs::permissions(p,
                  fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return !ec;
}

/* A copy of the program `program` in `dir` (made if missing), for a run as another user: the
** build tree may lie where only its owner may enter, as a checkout in root's home does.  `dir`
** and the copy are opened to everyone; the programs run this way link the data layer statically
** and need nothing else of the build tree.  The path of the copy, or an empty path when it cannot
** be made. */
inline fs::path program_copy_for_others(const fs::path &program, const fs::path &dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path copy = dir / program.filename();
  if (ec || !fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec) ||
      !open_to_others(dir) || !open_to_others(copy))
    return fs::path();
  return copy;
}

/* A fresh temporary directory per test, removed afterwards, under sealed settings.  With
** enter_dir() true (the default) it is also the current directory during the test.  A suite whose
** tests act as another user says so with for_other_users(): its directory then lies where that
** user can reach it (temp_base), though it is not yet opened to it.  Suites derive from it and
** call TempDirTest::SetUp() first and TempDirTest::TearDown() last. */
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seal_.emplace();
    std::string tmpl = (temp_base(for_other_users()) / "orvo_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    if (enter_dir()) fs::current_path(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    if (!dir_.empty()) {
      /* A test may leave a read-only directory behind: open it up before removing. */
      fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(dir_, ec);
    }
    seal_.reset();
  }
  /* Whether the test runs inside its directory. */
  virtual bool enter_dir() const { return true; }
  /* Whether the test acts as another user in its directory. */
  virtual bool for_other_users() const { return false; }

  const fs::path &dir() const { return dir_; }
  fs::path path(const std::string &name) const { return dir_ / name; }

 private:
  std::optional<SealedEnvironment> seal_;
  fs::path dir_;
  fs::path old_cwd_;
};

/* Limits the size of files this process writes, with SIGXFSZ ignored, for its lifetime: a write
** past the limit fails with EFBIG, as on a full disk.  ok() tells whether the limit is in force. */
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ok_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    if (!ok_) return;
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {bytes, old_.rlim_max};
    ok_ = setrlimit(RLIMIT_FSIZE, &rl) == 0;
  }
  ~FileSizeLimit() {
    if (old_handler_ == SIG_ERR) return;
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ = {};
  void (*old_handler_)(int) = SIG_ERR;
  bool ok_ = false;
};

/* tests/fake-systemctl copied into a directory and made the system's systemctl
** (ORVO_SYSTEMCTL).  Its unit's state lives in a file of that directory; every call is logged
** there too.  See the script's head for its knobs. */
class FakeSystemctl {
 public:
  FakeSystemctl() = default;
  /* Installs the stand-in into `dir` with the unit in `state`.  false when it cannot. */
  bool install(const fs::path &dir, const std::string &state = "inactive") {
    dir_ = dir;
    std::error_code ec;
    fs::copy_file(fs::path(ORVO_TEST_SOURCE_DIR) / "tests" / "fake-systemctl",
                  dir_ / "fake-systemctl", fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::permissions(dir_ / "fake-systemctl", fs::perms::owner_all, ec);
    setenv("ORVO_SYSTEMCTL", (dir_ / "fake-systemctl").c_str(), 1);
    setenv("FAKE_SYSTEMCTL_STATE", (dir_ / "state").c_str(), 1);
    setenv("FAKE_SYSTEMCTL_LOG", (dir_ / "calls.log").c_str(), 1);
    set_state(state);
    return !ec;
  }
  void set_state(const std::string &s) const { write_file(dir_ / "state", s + "\n"); }
  /* The unit's ActiveState as the stand-in now reports it. */
  std::string state() const {
    std::string s = read_file(dir_ / "state");
    return s.substr(0, s.find_first_of(" \n"));
  }
  /* One line per call: every argument in brackets. */
  std::string calls() const { return read_file(dir_ / "calls.log"); }
  /* A systemctl of the test's own: `body` of a bash script, which then stands in. */
  void use_script(const std::string &body) const {
    write_file(dir_ / "script-systemctl", "#!/usr/bin/env bash\n" + body + "\n");
    fs::permissions(dir_ / "script-systemctl", fs::perms::owner_all);
    setenv("ORVO_SYSTEMCTL", (dir_ / "script-systemctl").c_str(), 1);
  }

 private:
  fs::path dir_;
};

}  // namespace orvo_test

#endif /* ORVO_TESTS_TEST_SUPPORT_H */

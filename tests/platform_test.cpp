// Tests of the platform layer's saturating decimal conversions, path joining, the per-thread last
// error, the files written beside config.db, the strict UTF-8 check and the legacy code-page
// conversion in pieces.
#include "platform/platform_private.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "test_support.h"

namespace fs = std::filesystem;
using orvo_test::read_file;
using orvo_test::write_file;

namespace {

TEST(PlatformAtoi, SaturatesOtherwiseReadsLikeAtoi) {
  struct Case {
    const char *text;
    long long ll;
    int i;
  } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"  \t\n-17xyz", -17, -17},
      {"+8", 8, 8},
      {"", 0, 0},
      {"abc", 0, 0},
      {"-", 0, 0},
      {"+-1", 0, 0},
      {" 1 2", 1, 1},
      {"007", 7, 7},
      {"2147483647", 2147483647LL, INT_MAX},
      {"2147483648", 2147483648LL, INT_MAX},
      {"-2147483648", -2147483648LL, INT_MIN},
      {"-2147483649", -2147483649LL, INT_MIN},
      {"4294974304", 4294974304LL, INT_MAX},  // never 7008
      {"9223372036854775807", LLONG_MAX, INT_MAX},
      {"9223372036854775808", LLONG_MAX, INT_MAX},
      {"-9223372036854775808", LLONG_MIN, INT_MIN},
      {"-9223372036854775809", LLONG_MIN, INT_MIN},
      {"99999999999999999999999999999x", LLONG_MAX, INT_MAX},
      {"-99999999999999999999999999999", LLONG_MIN, INT_MIN},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(platform_atoll_sat(c.text), c.ll) << '"' << c.text << '"';
    EXPECT_EQ(platform_atoi_sat(c.text), c.i) << '"' << c.text << '"';
  }
  EXPECT_EQ(platform_atoll_sat(nullptr), 0);
  EXPECT_EQ(platform_atoi_sat(nullptr), 0);
}

TEST(PlatformJoin, JoinsWithOneSlashAndRefusesWhatDoesNotFit) {
  struct Case {
    const char *dir, *name;
    size_t size;
    int rc;
    const char *want;
  } cases[] = {
      {"/var/lib", "config.db", 64, 0, "/var/lib/config.db"},
      {"", "config.db", 64, 0, "config.db"},
      {nullptr, "a", 64, 0, "a"},
      {"d", "", 64, 0, "d/"},
      {"d", "n", 4, 0, "d/n"},  // exactly fits with the terminator
      {"d", "n", 3, 1, ""},     // one byte short
      {"", "abc", 3, 1, ""},
  };
  for (const Case &c : cases) {
    char out[80];
    memset(out, 'Z', sizeof out);
    std::string label = std::string(c.dir ? c.dir : "(null)") + "|" + c.name;
    EXPECT_EQ(platform_join_path(out, c.size, c.dir, c.name), c.rc) << label;
    EXPECT_STREQ(out, c.want) << label;
    EXPECT_EQ(out[c.size], 'Z') << "wrote past the buffer";
  }
  EXPECT_EQ(platform_join_path(nullptr, 10, "a", "b"), 1);
  char one[1] = {'Z'};
  EXPECT_EQ(platform_join_path(one, 0, "a", "b"), 1);
  EXPECT_EQ(one[0], 'Z');

  EXPECT_EQ(platform_join("/base", "logs"), "/base/logs");
  EXPECT_EQ(platform_join("", "logs"), "logs");
}

TEST(PlatformSetting, EnvironmentOrFallback) {
  unsetenv("ORVO_PLATFORM_TEST_X");
  EXPECT_STREQ(platform_setting("ORVO_PLATFORM_TEST_X", "dflt"), "dflt");
  setenv("ORVO_PLATFORM_TEST_X", "", 1);
  EXPECT_STREQ(platform_setting("ORVO_PLATFORM_TEST_X", "dflt"), "");
  setenv("ORVO_PLATFORM_TEST_X", "v", 1);
  EXPECT_STREQ(platform_setting("ORVO_PLATFORM_TEST_X", "dflt"), "v");
  unsetenv("ORVO_PLATFORM_TEST_X");
}

// ---- the last error ---------------------------------------------------------------------------

TEST(PlatformLastError, OneTextPerThreadSetFormattedAndCut) {
  platform_clear_error();
  EXPECT_STREQ(platform_last_error(), "");
  platform_set_error("%s cannot be %s: %d", "config.db", "opened", 5);
  EXPECT_STREQ(platform_last_error(), "config.db cannot be opened: 5");
  // Line ends are kept as given (systemctl's words); a NULL format changes nothing.
  platform_set_error("two\nlines\r\n");
  EXPECT_STREQ(platform_last_error(), "two\nlines\r\n");
  platform_set_error(nullptr);
  EXPECT_STREQ(platform_last_error(), "two\nlines\r\n");
  // The current text may be an argument of the next.
  platform_set_error("upgrade failed: %s", "a reason");
  platform_set_error("config.db was not upgraded: %s", platform_last_error());
  EXPECT_STREQ(platform_last_error(), "config.db was not upgraded: upgrade failed: a reason");
  // A longer text is cut to PLATFORM_ERROR_MAX bytes.
  const std::string big(PLATFORM_ERROR_MAX + 100, 'e');
  platform_set_error("%s", big.c_str());
  EXPECT_EQ(std::string(platform_last_error()), big.substr(0, PLATFORM_ERROR_MAX));
  EXPECT_STREQ(platform_service_last_error(), platform_last_error());

  std::string seen = "untouched";
  std::thread other([&seen] {
    seen = platform_last_error();  // nothing was set on this thread
    platform_set_error("another thread's reason");
  });
  other.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(std::string(platform_last_error()), big.substr(0, PLATFORM_ERROR_MAX));
  platform_clear_error();
  EXPECT_STREQ(platform_last_error(), "");
}

// ---- files in the data directory -------------------------------------------------------------

class PlatformFileTest : public orvo_test::TempDirTest {
 protected:
  /* Names in the test directory, sorted. */
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  /* The permission bits of a file, not following a link. */
  static mode_t mode_of(const fs::path &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }
  /* A temporary file beside `final_name` holding `text`; its path in *temp. */
  int temp_with(const std::string &final_name, const std::string &text, std::string *temp) {
    char *t = nullptr;
    int fd = platform_file_create_temp(final_name.c_str(), &t);
    if (fd < 0) return -1;
    *temp = t;
    free(t);
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    return fd;
  }
};

TEST_F(PlatformFileTest, TemporaryNamesAreNewHiddenAndNeverTheFinalPattern) {
  const char *final_name = "db-20240102030405-export.xml";
  char *a = nullptr, *b = nullptr;
  int fa = platform_file_create_temp(final_name, &a);
  int fb = platform_file_create_temp((dir() / final_name).c_str(), &b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  std::string name_a = a, name_b = fs::path(b).filename();
  EXPECT_EQ(fs::path(b).parent_path(), dir());
  for (const std::string &n : {name_a, name_b}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(n.size(), strlen(final_name) + 1 + 5 + 12);
    EXPECT_EQ(n.substr(0, n.size() - 12), std::string(".") + final_name + ".tmp-");
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef", n.size() - 12), std::string::npos);
    EXPECT_NE(fnmatch("db-*-export.xml", n.c_str(), 0), 0);
    EXPECT_EQ(fs::file_size(dir() / n), 0u);
  }
  EXPECT_NE(name_a, name_b);
  EXPECT_TRUE(fcntl(fa, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fcntl(fa, F_GETFL) & O_ACCMODE, O_RDWR);
  close(fa);
  close(fb);
  free(a);
  free(b);

  char *none = reinterpret_cast<char *>(1);
  EXPECT_EQ(platform_file_create_temp("missing-dir/x.config", &none), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(none, nullptr);
}

TEST_F(PlatformFileTest, NewFilesTakeTheModeOfConfigDb) {
  struct Case {
    int config_mode;  // -1: no config.db
    mode_t mask;
    mode_t want;
  } cases[] = {
      {0600, 022, 0600}, {0600, 0, 0600}, {0640, 0, 0640}, {0644, 077, 0644}, {0755, 022, 0644},
      {04770, 0, 0660},  {-1, 022, 0644}, {-1, 077, 0600}, {-1, 0, 0666},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.config_mode << " umask " << c.mask);
    fs::remove("config.db");
    if (c.config_mode >= 0) {
      write_file("config.db", "");
      ASSERT_EQ(chmod("config.db", (mode_t)c.config_mode), 0);
    }
    umask(c.mask);
    std::string temp;
    int fd = temp_with("setting.config", "", &temp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode_of(temp), c.want);
    close(fd);
    unlink(temp.c_str());

    // A file made by someone else is given the same mode.
    fs::remove("other");
    fd = open("other", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform_file_set_data_mode(fd, (dir() / "other").c_str()), 0);
    EXPECT_EQ(mode_of("other"), c.want);
    close(fd);
  }

  // config.db as a link: the mode of the file it names.  As root, its owner and group too.
  fs::remove("config.db");
  fs::create_directory("elsewhere");
  write_file("elsewhere/real.db", "");
  ASSERT_EQ(chmod("elsewhere/real.db", 0604), 0);
  fs::create_symlink("elsewhere/real.db", "config.db");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("elsewhere/real.db", 4242, 4343), 0);
  }
  umask(022);
  std::string temp;
  int fd = temp_with("x", "", &temp);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
  } else {
    EXPECT_EQ(st.st_uid, geteuid());
  }
  close(fd);
}

TEST_F(PlatformFileTest, ReplacingPutsTheWholeFileInPlaceAndNeverFollowsALink) {
  struct Case {
    const char *name;
    const char *before;  // "link": a link to a file outside; NULL: no file
  } cases[] = {{"fresh", nullptr}, {"old", "old content, longer"}, {"linked", "link"}};
  fs::create_directory("outside");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir() / "outside" / c.name;
    if (c.before && strcmp(c.before, "link") == 0) {
      write_file(target, "not yours");
      fs::create_symlink(target, c.name);
    } else if (c.before) {
      write_file(c.name, c.before);
    }
    std::string temp;
    int fd = temp_with(c.name, "new", &temp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform_file_put_in_place(fd, temp.c_str(), c.name, PLATFORM_PLACE_REPLACE),
              PLATFORM_PLACE_OK);
    close(fd);
    EXPECT_FALSE(fs::is_symlink(c.name));
    EXPECT_EQ(read_file(c.name), "new");
    EXPECT_FALSE(fs::exists(temp));
    if (fs::exists(target)) {
      EXPECT_EQ(read_file(target), "not yours");
    }
  }

  // A name that cannot be replaced: the temporary file goes, what is there stays.
  fs::create_directory("a-dir");
  write_file("a-dir/inside", "kept");
  std::string temp;
  int fd = temp_with("a-dir", "new", &temp);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform_file_put_in_place(fd, temp.c_str(), "a-dir", PLATFORM_PLACE_REPLACE),
            PLATFORM_PLACE_FAILED);
  close(fd);
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_file("a-dir/inside"), "kept");
}

TEST_F(PlatformFileTest, NoReplaceLeavesEveryExistingNameAlone) {
  write_file("taken", "first");
  fs::create_symlink(dir() / "nowhere", "dangling");
  for (const char *name : {"taken", "dangling"}) {
    SCOPED_TRACE(name);
    std::string temp;
    int fd = temp_with(name, "second", &temp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform_file_put_in_place(fd, temp.c_str(), name, PLATFORM_PLACE_NO_REPLACE),
              PLATFORM_PLACE_TAKEN);
    // Still there, whole, for another name.
    EXPECT_EQ(read_file(temp), "second");
    EXPECT_EQ(platform_file_put_in_place(fd, temp.c_str(), "free", PLATFORM_PLACE_NO_REPLACE),
              PLATFORM_PLACE_OK);
    close(fd);
    EXPECT_EQ(read_file("free"), "second");
    EXPECT_FALSE(fs::exists(temp));
    fs::remove("free");
  }
  EXPECT_EQ(read_file("taken"), "first");
  EXPECT_TRUE(fs::is_symlink("dangling"));
  EXPECT_FALSE(fs::exists(dir() / "nowhere"));
}

TEST_F(PlatformFileTest, WholeFileWriteKeepsTheOldFileOnFailure) {
  const std::string big(9 * 1024, 'u');
  ASSERT_EQ(platform_file_write_whole("setting.config", "old", 3), 0);
  ASSERT_EQ(platform_file_write_whole("setting.config", big.data(), big.size()), 0);
  EXPECT_EQ(read_file("setting.config"), big);
  ASSERT_EQ(platform_file_write_whole("setting.config", "", 0), 0);
  EXPECT_TRUE(fs::exists("setting.config"));
  EXPECT_EQ(read_file("setting.config"), "");
  ASSERT_EQ(platform_file_write_whole("setting.config", "old", 3), 0);
  {
    orvo_test::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(platform_file_write_whole("setting.config", big.data(), big.size()), -1);
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(read_file("setting.config"), "old");
  fs::create_directory("a-dir");
  EXPECT_EQ(platform_file_write_whole("a-dir", "x", 1), -1);
  EXPECT_EQ(platform_file_write_whole("missing-dir/x", "x", 1), -1);
  EXPECT_EQ(names(), (std::vector<std::string>{"a-dir", "setting.config"}));
}

/* The notices the platform layer gave, in order. */
std::vector<std::string> g_notices;
void record_notice(const char *text) { g_notices.push_back(text); }

// A directory sync after the rename that fails does not undo the rename: the new file is in
// place, so the write succeeded.  A file system that refuses to sync directories passes silently;
// any other failure is told once per rename through the host's notice.
TEST_F(PlatformFileTest, ADirectoryThatCannotBeSyncedFailsNoWrite) {
  platform_set_notice(record_notice);
  struct Case {
    int err;  // what the directory's fsync fails with; 0: it is synced
    bool told;
  } cases[] = {{0, false}, {EINVAL, false}, {ENOTSUP, false}, {EIO, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.err);
    g_notices.clear();
    int old = platform_file_test_directory_sync_errno(c.err);
    std::string temp;
    int fd = temp_with("replaced.config", "one", &temp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(
        platform_file_put_in_place(fd, temp.c_str(), "replaced.config", PLATFORM_PLACE_REPLACE),
        PLATFORM_PLACE_OK);
    close(fd);
    fd = temp_with("new.xml", "two", &temp);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform_file_put_in_place(fd, temp.c_str(), "new.xml", PLATFORM_PLACE_NO_REPLACE),
              PLATFORM_PLACE_OK);
    close(fd);
    EXPECT_EQ(platform_file_write_whole("whole.config", "three", 5), 0);
    errno = 0;
    EXPECT_EQ(platform_file_sync_directory("renamed.db"), c.told ? -1 : 0);
    if (c.told) {
      EXPECT_EQ(errno, c.err);
    }
    platform_file_test_directory_sync_errno(old);

    EXPECT_EQ(read_file("replaced.config"), "one");
    EXPECT_EQ(read_file("new.xml"), "two");
    EXPECT_EQ(read_file("whole.config"), "three");
    std::vector<std::string> want;
    if (c.told) {
      for (const char *name : {"replaced.config", "new.xml", "whole.config", "renamed.db"}) {
        want.push_back(std::string("Warning: the directory of ") + name + " cannot be synced (" +
                       strerror(c.err) + "): the new file may not survive a crash");
      }
    }
    EXPECT_EQ(g_notices, want);
    for (const char *name : {"replaced.config", "new.xml", "whole.config"}) fs::remove(name);
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
  platform_set_notice(nullptr);
  // Without a notice function the warning goes nowhere.
  g_notices.clear();
  int old = platform_file_test_directory_sync_errno(EIO);
  EXPECT_EQ(platform_file_write_whole("whole.config", "four", 4), 0);
  platform_file_test_directory_sync_errno(old);
  EXPECT_TRUE(g_notices.empty());
}

TEST_F(PlatformFileTest, TemporaryFilesAreRemovedOnlyOnceTheirOwnerIsGone) {
  std::string owned, orphan, other;
  int owned_fd = temp_with("config.db", "live", &owned);
  int orphan_fd = temp_with("db-20240102030405-export.xml", "cut", &orphan);
  int other_fd = temp_with("setting.config", "not matched", &other);
  ASSERT_GE(owned_fd, 0);
  ASSERT_GE(orphan_fd, 0);
  ASSERT_GE(other_fd, 0);
  close(orphan_fd);  // its owner is gone
  close(other_fd);
  // What SQLite keeps beside a database: its journal, or its write-ahead log and index.
  std::vector<std::string> want = {".config.db.tmp-0123456789ab.kept", fs::path(other).filename(),
                                   "config.db", fs::path(owned).filename()};
  for (const char *side : {"-journal", "-wal", "-shm"}) {
    write_file(owned + side, "of a live database");
    write_file(orphan + side, "of a dead one");
    write_file(std::string(".config.db.tmp-0123456789ab") + side, "without its database");
    want.push_back(fs::path(owned).filename().string() + side);
  }
  write_file(".config.db.tmp-0123456789ab.kept", "no temporary name");
  write_file("config.db", "the database itself");

  // A second clean-up finds nothing more to do.
  const char *const patterns[] = {"config.db", "db-*-export.xml"};
  EXPECT_EQ(platform_file_remove_orphans(".", patterns, 2), 7);
  EXPECT_EQ(platform_file_remove_orphans(dir().c_str(), patterns, 2), 0);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);

  // The owner's lock ends with its descriptor: the next clean-up removes the file.
  close(owned_fd);
  EXPECT_EQ(platform_file_remove_orphans(".", patterns, 2), 4);
  EXPECT_FALSE(fs::exists(owned));
  want = {".config.db.tmp-0123456789ab.kept", "config.db", fs::path(other).filename()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(platform_file_remove_orphans("missing-dir", patterns, 2), -1);
}

TEST_F(PlatformFileTest, LinksAtTemporaryNamesAreNeverFollowed) {
  write_file("outside", "not yours");
  fs::create_symlink(dir() / "outside", ".x.config.tmp-00000000000a");
  platform_file_test_next_temp_suffix("00000000000a");
  std::string temp;
  int fd = temp_with("x.config", "new", &temp);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fs::path(temp).filename(), ".x.config.tmp-00000000000a");
  EXPECT_FALSE(fs::is_symlink(temp));
  EXPECT_EQ(read_file("outside"), "not yours");
  // The link is no temporary file of ours: the clean-up leaves it too.
  const char *const patterns[] = {"x.config"};
  EXPECT_EQ(platform_file_remove_orphans(".", patterns, 1), 0);
  EXPECT_TRUE(fs::is_symlink(".x.config.tmp-00000000000a"));
  close(fd);
}

TEST_F(PlatformFileTest, LockFilesAreMadeOnceTakenByOneDescriptorAndNeverALink) {
  write_file("config.db", "");
  ASSERT_EQ(chmod("config.db", 0600), 0);
  umask(0);
  int a = platform_file_open_lock("config.db.lock");
  int b = platform_file_open_lock("config.db.lock");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(mode_of("config.db.lock"), 0600u);
  EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(platform_file_try_lock(a), 0);
  EXPECT_EQ(platform_file_try_lock(a), 0);
  EXPECT_EQ(platform_file_try_lock(b), 1);
  platform_file_unlock(a);
  EXPECT_EQ(platform_file_try_lock(b), 0);
  close(a);
  close(b);
  EXPECT_TRUE(fs::exists("config.db.lock"));

  write_file("outside", "not yours");
  fs::create_symlink(dir() / "outside", "linked.lock");
  errno = 0;
  EXPECT_EQ(platform_file_open_lock("linked.lock"), -1);
  EXPECT_EQ(errno, ELOOP);
  fs::create_directory("dir.lock");
  EXPECT_EQ(platform_file_open_lock("dir.lock"), -1);
  EXPECT_EQ(read_file("outside"), "not yours");
}

/* The user a child process becomes to do what root may always do but others may not. */
const uid_t kOtherUser = 65534;

/* Runs `body` in a child process that has become user and group kOtherUser; the exit code of the
** child, or -1 when it could not become that user or did not exit. */
int as_other_user(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
      _exit(125);
    }
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 125 ? -1 : WEXITSTATUS(status);
}

/* What a run that may not write the lock file finds: 0 when it opens it read-only and takes the
** lock; else the step that failed. */
int lock_read_only(const char *path) {
  int fd = platform_file_open_lock(path);
  if (fd < 0) return 1;
  int rc = (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY ? 2
           : platform_file_try_lock(fd) != 0            ? 3
                                                        : 0;
  close(fd);
  return rc;
}

// The lock file is first made by whoever runs first (root, before config.db exists); a later run
// by a user who may not write it (the service user) still takes the lock, through a read-only
// descriptor, and leaves the file as it is.
TEST_F(PlatformFileTest, LockFileThatCannotBeWrittenIsUsedReadOnly) {
  write_file("config.db", "");
  ASSERT_EQ(chmod("config.db", 0640), 0);
  umask(022);
  int made = platform_file_open_lock("config.db.lock");
  ASSERT_GE(made, 0);
  close(made);
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod("config.db.lock", 0644), 0);
    EXPECT_EQ(as_other_user([] { return lock_read_only("config.db.lock"); }), 0);
    struct stat st;
    ASSERT_EQ(stat("config.db.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "changed by a run that may not";
    EXPECT_EQ(st.st_uid, 0u);
  } else {
    // A file of its own that it may not write (0444), with no config.db whose mode it would
    // take.
    fs::remove("config.db");
    ASSERT_EQ(chmod("config.db.lock", 0444), 0);
    EXPECT_EQ(lock_read_only("config.db.lock"), 0);
    EXPECT_EQ(mode_of("config.db.lock"), 0444u);
  }
}

// A lock file made before config.db has the umask's mode; once config.db exists, the next run that
// may (root, or the lock file's owner) gives it config.db's mode and, as root, its owner.
TEST_F(PlatformFileTest, LockFileTakesTheModeOfConfigDbOnceThereIsOne) {
  const bool root = geteuid() == 0;
  umask(0);
  int fd = platform_file_open_lock("config.db.lock");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(mode_of("config.db.lock"), 0666u);
  write_file("config.db", "");
  ASSERT_EQ(chmod("config.db", 0640), 0);
  if (root) {
    ASSERT_EQ(chown("config.db", 4242, 4343), 0);
  }
  fd = platform_file_open_lock("config.db.lock");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(platform_file_try_lock(fd), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(lstat("config.db.lock", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);

    // The owner of the lock file who is not root: the mode, never the owner.
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(chown("config.db.lock", kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod("config.db.lock", 0666), 0);
    ASSERT_EQ(chmod("config.db", 0604), 0);
    EXPECT_EQ(as_other_user([] {
                int fd = platform_file_open_lock("config.db.lock");
                if (fd < 0) return 1;
                close(fd);
                return 0;
              }),
              0);
    ASSERT_EQ(lstat("config.db.lock", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, kOtherUser);
  }
}

// A run that replaces nothing brings the lock file in step the same way, on the same file: a lock
// held on it meanwhile stays held.  It never makes a lock file, nor follows a link, nor opens a
// FIFO for good.
TEST_F(PlatformFileTest, AligningTheLockFileKeepsItAndItsLock) {
  platform_file_align_lock("config.db.lock");
  EXPECT_FALSE(fs::exists("config.db.lock"));
  umask(0);
  int held = platform_file_open_lock("config.db.lock");
  ASSERT_GE(held, 0);
  ASSERT_EQ(platform_file_try_lock(held), 0);
  struct stat before, after;
  ASSERT_EQ(lstat("config.db.lock", &before), 0);
  write_file("config.db", "");
  ASSERT_EQ(chmod("config.db", 0600), 0);
  platform_file_align_lock("config.db.lock");
  ASSERT_EQ(lstat("config.db.lock", &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  int other = platform_file_open_lock("config.db.lock");
  ASSERT_GE(other, 0);
  EXPECT_EQ(platform_file_try_lock(other), 1);
  close(other);
  close(held);

  fs::remove("config.db.lock");
  ASSERT_EQ(mkfifo("config.db.lock", 0644), 0);
  platform_file_align_lock("config.db.lock");
  EXPECT_EQ(mode_of("config.db.lock"), 0644u);
  fs::remove("config.db.lock");
  write_file("target", "");
  ASSERT_EQ(chmod("target", 0666), 0);
  fs::create_symlink("target", "config.db.lock");
  platform_file_align_lock("config.db.lock");
  EXPECT_EQ(mode_of("target"), 0666u);
}

TEST_F(PlatformFileTest, OnlyRegularFilesAreOpenedForReading) {
  write_file("plain", "42");
  fs::create_symlink("plain", "link-to-plain");
  ASSERT_EQ(mkfifo("fifo", 0644), 0);  // no writer: a blocking open would never return
  fs::create_directory("a-dir");
  fs::create_symlink("/dev/null", "device");
  for (const char *name : {"plain", "link-to-plain"}) {
    int fd = platform_file_open_regular(name);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << name;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << name;
    char buf[4] = {0};
    EXPECT_EQ(read(fd, buf, sizeof buf), 2) << name;
    close(fd);
  }
  struct Case {
    const char *name;
    int err;
  } refused[] = {{"fifo", EINVAL}, {"a-dir", EINVAL}, {"device", EINVAL}, {"missing", ENOENT}};
  for (const Case &c : refused) {
    errno = 0;
    EXPECT_EQ(platform_file_open_regular(c.name), -1) << c.name;
    EXPECT_EQ(errno, c.err) << c.name;
  }
}

TEST(PlatformUtf8, StrictFormOnly) {
  struct Case {
    std::string text;
    int strict;
  } cases[] = {
      {"", 1},
      {"plain ascii", 1},
      {"M\xc3\xbcller Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5\xe6\x9c\xac",
       1},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", 1},
      {"\xed\x9f\xbf \xee\x80\x80", 1},  // around the surrogates
      {std::string("a\0b", 3), 1},
      {"M\xfcller", 0},  // CP1252
      {"\x80", 0},       // lone continuation byte
      {"\xc3", 0},       // cut at the end
      {"\xe6\x97", 0},
      {"\xc3\x28", 0},  // bad continuation
      {"\xc0\xaf", 0},  // overlong
      {"\xc1\xbf", 0},
      {"\xe0\x9f\xbf", 0},
      {"\xf0\x8f\xbf\xbf", 0},
      {"\xed\xa0\x80", 0},  // surrogate U+D800
      {"\xed\xbf\xbf", 0},
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xff", 0},
      {"12345678\xc3\xbc"
       "12345678\xfe",
       0},
  };
  for (const Case &c : cases) {
    platform_utf8_check whole;
    platform_utf8_check_init(&whole);
    platform_utf8_check_piece(&whole, c.text.data(), c.text.size());
    EXPECT_EQ(platform_utf8_check_strict(&whole), c.strict) << c.text;
    platform_utf8_check bytes;
    platform_utf8_check_init(&bytes);
    for (char b : c.text) platform_utf8_check_piece(&bytes, &b, 1);
    EXPECT_EQ(platform_utf8_check_strict(&bytes), c.strict) << c.text;
  }
}

/* Any cut of a text into pieces converts to what the whole text gives, in single-byte,
** multi-byte and stateful code pages. */
TEST(PlatformLegacyStream, PiecesGiveWhatTheWholeTextGives) {
  struct Case {
    const char *codepage;
    std::string text;
  } cases[] = {
      {"CP1252", "M\xfcller \x80 \x81\x8d\x8f\x90\x9d end"},
      {"CP1252", "plain"},
      {"CP1252", ""},
      {"SHIFT_JIS", "\x93\xfa\x96\x7b x \x93"},                     // a lead byte cut at the end
      {"SHIFT_JIS", "\x93\x20\x82\xa0\xff"},                        // undefined pairs and bytes
      {"ISO-2022-JP", "a\x1b$B\x46\x7c\x4b\x5c\x1b(Bb\x1b$B\x46"},  // shifted, left shifted
  };
  for (const Case &c : cases) {
    setenv("ORVO_LEGACY_CODEPAGE", c.codepage, 1);
    char *whole = platform_legacy_to_utf8(c.text.c_str());
    ASSERT_NE(whole, nullptr) << c.codepage;
    platform_legacy_stream *s = platform_legacy_stream_open();
    ASSERT_NE(s, nullptr) << c.codepage;
    for (size_t cut1 = 0; cut1 <= c.text.size(); cut1++) {
      for (size_t cut2 = cut1; cut2 <= c.text.size(); cut2++) {
        platform_legacy_stream_reset(s);
        std::string out;
        ASSERT_EQ(platform_legacy_stream_piece(s, c.text.data(), cut1, 0, &out), 0);
        ASSERT_EQ(platform_legacy_stream_piece(s, c.text.data() + cut1, cut2 - cut1, 0, &out), 0);
        ASSERT_EQ(
            platform_legacy_stream_piece(s, c.text.data() + cut2, c.text.size() - cut2, 1, &out),
            0);
        EXPECT_EQ(out, whole) << c.codepage << " cut at " << cut1 << ", " << cut2;
      }
    }
    platform_legacy_stream_close(s);
    free(whole);
  }
  setenv("ORVO_LEGACY_CODEPAGE", "NO-SUCH-CODEPAGE", 1);
  EXPECT_EQ(platform_legacy_stream_open(), nullptr);
  platform_legacy_stream_close(nullptr);
}

}  // namespace

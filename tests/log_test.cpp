// Tests of the logging back ends: the line format and its bounds, the file back end's start-up
// choices from log.idx, rotation, silence when stopped, and lines from several threads.
#include "log/log_private.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdlib.h>
#include <string>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "test_support.h"

namespace {

struct timespec fixed_now;
void fixed_clock(struct timespec *now) { *now = fixed_now; }

// Local 2021-03-03 14:03:09.042, whatever the machine's time zone.
void use_fixed_clock() {
  struct tm tm = {};
  tm.tm_year = 2021 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  fixed_now.tv_sec = mktime(&tm);
  fixed_now.tv_nsec = 42999999;  // milliseconds are cut, not rounded
  log_test_clock = fixed_clock;
}

const std::string kPrefix = "[2021-03-03 14:03:09.042 ";

/* A missing file reads as "<missing>", so that it cannot pass for an empty one. */
std::string read_file(const std::string &path) {
  if (access(path.c_str(), F_OK) != 0) return "<missing>";
  return orvo_test::read_file(path);
}

void write_file(const std::string &path, const std::string &data) {
  ASSERT_TRUE(orvo_test::write_file(path, data)) << path;
}

std::string le32(int v) {
  unsigned u = (unsigned)v;
  return std::string{(char)(u & 0xff), (char)((u >> 8) & 0xff), (char)((u >> 16) & 0xff),
                     (char)((u >> 24) & 0xff)};
}

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "text after the last newline";
  return lines;
}

// "[YYYY-MM-DD hh:mm:ss.mmm INFO thr] t<T> n<N> payload": the time text, T and N.
bool parse_thread_line(const std::string &line, std::string *time, int *t, int *n) {
  const char *shape = "[0000-00-00 00:00:00.000 INFO thr] ";
  size_t len = strlen(shape);
  if (line.size() <= len) return false;
  for (size_t i = 0; i < len; i++) {
    bool ok = shape[i] == '0' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return false;
  }
  *time = line.substr(1, 23);
  int used = -1;
  if (sscanf(line.c_str() + len, "t%d n%d payload%n", t, n, &used) != 2) return false;
  return used == (int)(line.size() - len);
}

class LogTest : public orvo_test::TempDirTest {
 protected:
  bool enter_dir() const override { return false; }
  void SetUp() override {
    TempDirTest::SetUp();
    base_ = dir().string();
    logs_ = base_ + "/logs";
    log_test_clock = nullptr;
  }
  void TearDown() override {
    log_stop();
    log_test_clock = nullptr;
    TempDirTest::TearDown();
  }
  std::string log_path(int i) const {
    char name[32];
    snprintf(name, sizeof name, "/log%03d.log", i);
    return logs_ + name;
  }
  std::string index_bytes() const { return read_file(logs_ + "/log.idx"); }
  void start_small(int max_files, int max_bytes) {
    log_file_config cfg = {};
    cfg.max_files = max_files;
    cfg.max_bytes = max_bytes;
    snprintf(cfg.dir, sizeof cfg.dir, "%s", logs_.c_str());
    log_file_init(&cfg);
  }
  std::string base_, logs_;
};

TEST_F(LogTest, LineFormatAndLevelWidth) {
  use_fixed_clock();
  struct Case {
    const char *level, *tag, *msg, *want;
  } cases[] = {
      {"INFO", "db", "started", "[2021-03-03 14:03:09.042 INFO db] started\n"},
      {"WARNING", "db", "x=%d", "[2021-03-03 14:03:09.042 WARN db] x=7\n"},
      {"E", "net", "", "[2021-03-03 14:03:09.042 E    net] \n"},
      {"", "a-rather-long-tag-shown-whole", "m",
       "[2021-03-03 14:03:09.042      a-rather-long-tag-shown-whole] m\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_console_write(c.level, c.tag, c.msg, 7), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
  }
  // The file back end writes the same line.
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  EXPECT_EQ(log_file_write("INFO", "db", "started"), 0);
  EXPECT_EQ(read_file(log_path(0)), cases[0].want);
}

TEST_F(LogTest, LineIsCutAt4093CharactersBeforeTheNewline) {
  use_fixed_clock();
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  std::string prefix = kPrefix + "INFO t] ";
  std::string fits(4093 - prefix.size(), 'y');
  std::string huge(6000, 'x');
  std::string long_tag(5000, 't');
  log_file_write("INFO", "t", "%s", fits.c_str());
  log_file_write("INFO", "t", "%s", huge.c_str());
  log_file_write("INFO", long_tag.c_str(), "%s", "lost");
  auto lines = split_lines(read_file(log_path(0)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], prefix + fits);
  EXPECT_EQ(lines[1], prefix + huge.substr(0, 4093 - prefix.size()));
  EXPECT_EQ(lines[2].size(), 4093u);  // a prefix that alone is too long is itself cut
  EXPECT_EQ(lines[2].find("lost"), std::string::npos);
}

TEST_F(LogTest, FirstStartInAnEmptyDirectory) {
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(logs_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(index_bytes(), le32(0));
  EXPECT_EQ(read_file(log_path(0)), "");
  log_file_write("INFO", "db", "one");
  log_stop();
  // A later run appends to the same file.
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  log_file_write("INFO", "db", "two");
  auto lines = split_lines(read_file(log_path(0)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] one"), std::string::npos);
  EXPECT_NE(lines[1].find("] two"), std::string::npos);
}

// Start-up choices from what log.idx and the files hold.  max_bytes is the real 10000000; big
// files are made sparse with truncate.
TEST_F(LogTest, StartChoosesTheFileFromTheIndex) {
  use_fixed_clock();
  struct Case {
    std::string index_file;  // contents of log.idx ("<none>" for no file)
    int old_index;           // number of the file given old_size bytes
    off_t old_size;
    int want_index;
    bool truncated;  // the chosen file starts empty rather than keeping its text
  } cases[] = {
      {"<none>", 0, 0, 0, false},
      {le32(3), 3, 500, 3, false},
      {le32(3), 3, 10000000, 4, true},  // exactly max_bytes has no room
      {le32(3), 3, 9999999, 3, false},
      {le32(9), 9, 10000000, 0, true},
      {le32(12), 0, 0, 0, true},  // outside the set
      {le32(-1), 0, 0, 0, true},  // damaged: never a file outside the set
      {le32(-7), 0, 0, 0, true},
      {le32(0x7fffffff), 0, 0, 0, true},             // the next number must not overflow
      {std::string("\x03\x00", 2), 0, 0, 0, false},  // short file reads as 0
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n++);
    std::string cmd = "rm -rf '" + logs_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
    if (c.index_file != "<none>") write_file(logs_ + "/log.idx", c.index_file);
    for (int i = 0; i < 10; i++) write_file(log_path(i), "old\n");
    if (c.old_size) {
      ASSERT_EQ(truncate(log_path(c.old_index).c_str(), c.old_size), 0);
    }
    ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
    EXPECT_EQ(index_bytes(), le32(c.want_index));
    log_file_write("INFO", "db", "new");
    log_stop();
    std::string line = kPrefix + "INFO db] new\n";
    std::string got = read_file(log_path(c.want_index));
    if (c.truncated) {
      EXPECT_EQ(got, line);
    } else {
      ASSERT_GE(got.size(), line.size());
      EXPECT_EQ(got.substr(got.size() - line.size()), line);
      EXPECT_GT(got.size(), line.size()) << "the earlier text must be kept";
    }
  }
}

TEST_F(LogTest, CountStartsAtTheSizeOfTheFileAppendedTo) {
  use_fixed_clock();
  ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
  write_file(logs_ + "/log.idx", le32(3));
  std::string line = kPrefix + "INFO db] 0123456789\n";
  write_file(log_path(3), std::string(100 - line.size() + 1, 'o') + "\n");  // 1 byte over the line
  start_small(10, 100);
  log_file_write("INFO", "db", "0123456789");  // 100 - |line| + 2 + |line| > 100: rotates
  EXPECT_EQ(index_bytes(), le32(4));
  EXPECT_EQ(read_file(log_path(4)), "");
}

TEST_F(LogTest, RotatesAfterTheLineThatCrossesTheLimit) {
  use_fixed_clock();
  std::string prefix = kPrefix + "INFO t] ";
  std::string msg(50 - prefix.size() - 1, 'm');  // lines of exactly 50 bytes
  start_small(3, 100);
  for (int i = 0; i < 2; i++) log_file_write("INFO", "t", "%s", msg.c_str());
  EXPECT_EQ(read_file(log_path(0)).size(), 100u);  // a count equal to the limit stays
  EXPECT_EQ(index_bytes(), le32(0));
  log_file_write("INFO", "t", "%s", msg.c_str());
  EXPECT_EQ(read_file(log_path(0)).size(), 150u);  // the crossing line stays in the old file
  EXPECT_EQ(index_bytes(), le32(1));
  EXPECT_EQ(read_file(log_path(1)), "");
  // Fill 1 and 2; the set then starts again at 0, which is truncated.
  for (int i = 0; i < 6; i++) log_file_write("INFO", "t", "%s", msg.c_str());
  EXPECT_EQ(read_file(log_path(1)).size(), 150u);
  EXPECT_EQ(read_file(log_path(2)).size(), 150u);
  EXPECT_EQ(index_bytes(), le32(0));
  EXPECT_EQ(read_file(log_path(0)), "");
  log_file_write("INFO", "t", "last");
  EXPECT_EQ(read_file(log_path(0)), prefix + "last\n");
  EXPECT_EQ(read_file(log_path(3)), "<missing>");
}

// The count must rotate for every max_bytes, also when a file of 2 GiB and more takes it past
// the range of an int.  The big file is made sparse with truncate.
TEST_F(LogTest, RotatesPastTwoGibibytes) {
  use_fixed_clock();
  const std::string line = kPrefix + "INFO db] past\n";
  for (int max_bytes : {INT_MAX - 4094 + 1, INT_MAX}) {
    SCOPED_TRACE(max_bytes);
    std::string cmd = "rm -rf '" + logs_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
    write_file(log_path(0), "");
    const off_t start_size = (off_t)max_bytes - 2;  // room for the start, not for the line
    ASSERT_EQ(truncate(log_path(0).c_str(), start_size), 0);
    start_small(10, max_bytes);
    EXPECT_EQ(index_bytes(), le32(0));
    log_file_write("INFO", "db", "past");
    EXPECT_EQ(index_bytes(), le32(1)) << "no rotation";
    struct stat st;
    ASSERT_EQ(stat(log_path(0).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, start_size + (off_t)line.size());  // the crossing line stays
    EXPECT_EQ(read_file(log_path(1)), "");
    log_file_write("INFO", "db", "past");
    EXPECT_EQ(read_file(log_path(1)), line);
    log_stop();
  }
}

/* The descriptors of this process open on `path`, and whether each is closed on exec. */
std::vector<bool> open_descriptors(const std::string &path) {
  std::vector<bool> cloexec;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target != path) continue;
    int flags = fcntl(atoi(e.path().filename().c_str()), F_GETFD);
    if (flags >= 0) cloexec.push_back((flags & FD_CLOEXEC) != 0);
  }
  return cloexec;
}

// A hosting process, often root, must never write through a link planted at the name of a log
// file or of log.idx: the link is left as it is and its target is never written.
TEST_F(LogTest, PlantedLinksAreNotFollowed) {
  use_fixed_clock();
  const std::string victim = base_ + "/victim";
  struct Case {
    const char *planted;  // the name in logs/ that is a link to victim
    bool victim_exists;   // else the link dangles: nothing may be created through it
    int want_index;       // log.idx afterwards; -1: not looked at (it is the link)
  } cases[] = {
      {"log000.log", true, 0}, {"log000.log", false, 0}, {"log.idx", true, -1},
      {"log.idx", false, -1},  {"log001.log", true, 1},  // reached by a rotation, which truncates
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.victim_exists ? "" : " (dangling)"));
    std::string cmd = "rm -rf '" + logs_ + "' '" + victim + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
    const std::string victim_text = le32(5) + "precious\n";
    if (c.victim_exists) write_file(victim, victim_text);
    const std::string link = logs_ + "/" + c.planted;
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

    start_small(3, 100);
    std::string msg(60, 'm');
    for (int i = 0; i < 3; i++) log_file_write("INFO", "db", "%s", msg.c_str());
    log_stop();

    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(victim), c.victim_exists ? victim_text : "<missing>");
    if (c.want_index >= 0) {
      EXPECT_EQ(index_bytes(), le32(c.want_index));
    }
  }

  // The back end's own files are not handed to the children of a hosting process.
  std::filesystem::remove_all(logs_);
  start_small(3, 100);
  log_file_write("INFO", "db", "open");
  EXPECT_EQ(open_descriptors(log_path(0)), std::vector<bool>{true});
  log_stop();
}

// Log lines of a hosting process may hold what its configuration holds: its log files are no
// more open than config.db of the base directory, with its owner when it runs as root.
TEST_F(LogTest, FilesTakeTheModeOfConfigDb) {
  const bool root = geteuid() == 0;
  struct Case {
    int config_mode;  // -1: no config.db
    mode_t mask;
    mode_t want;
  } cases[] = {{0600, 0, 0600}, {0640, 022, 0640}, {-1, 022, 0644}, {-1, 077, 0600}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.config_mode << " umask " << c.mask);
    std::filesystem::remove_all(logs_);
    std::filesystem::remove(base_ + "/config.db");
    if (c.config_mode >= 0) {
      write_file(base_ + "/config.db", "");
      ASSERT_EQ(chmod((base_ + "/config.db").c_str(), (mode_t)c.config_mode), 0);
      if (root) {
        ASSERT_EQ(chown((base_ + "/config.db").c_str(), 4242, 4343), 0);
      }
    }
    umask(c.mask);
    start_small(2, 100);  // the second file is made by a rotation
    std::string msg(120, 'm');
    log_file_write("INFO", "db", "%s", msg.c_str());
    log_stop();
    for (const std::string &p : {log_path(0), log_path(1), logs_ + "/log.idx"}) {
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, c.want) << p;
      if (root) {
        EXPECT_EQ(st.st_uid, c.config_mode >= 0 ? 4242u : 0u) << p;
      }
    }
  }
}

/* Runs `body` in a child process that a SIGALRM ends after `seconds`, so that a start that blocks
** fails the test rather than hanging it; true when the child returned from `body` and exited. */
bool ends_in_child(int seconds, const std::function<void()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm((unsigned)seconds);
    body();
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

/* The kind of file at `path`, not following a link: 'f' regular, 'p' FIFO, 'c' character
** device, 'l' link, 'd' directory, '-' none, '?' another. */
char kind_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return '-';
  if (S_ISREG(st.st_mode)) return 'f';
  if (S_ISFIFO(st.st_mode)) return 'p';
  if (S_ISCHR(st.st_mode)) return 'c';
  if (S_ISLNK(st.st_mode)) return 'l';
  if (S_ISDIR(st.st_mode)) return 'd';
  return '?';
}

// A FIFO or a device under the name of a log file or of log.idx must never block a hosting
// process nor take its lines: only regular files are used.  A file that is none counts as one
// that cannot be opened: log.idx reads as missing and is not written, a log file is not used (the
// back end then has no file).
TEST_F(LogTest, OnlyRegularFilesAreUsed) {
  use_fixed_clock();
  const bool root = geteuid() == 0;
  struct Case {
    const char *name;    // in logs/
    char kind;           // 'p' a FIFO, 'c' the null device (mknod, root only), 'l' a link to it
    const char *logged;  // the file that gets the line, NULL: none
    int want_index;      // log.idx afterwards; -1: it is the special file
  } cases[] = {
      {"log.idx", 'p', "log000.log", -1}, {"log000.log", 'p', nullptr, 0},
      {"log001.log", 'p', nullptr, 1},  // reached by a rotation
      {"log.idx", 'c', "log000.log", -1}, {"log000.log", 'c', nullptr, 0},
      {"log000.log", 'l', nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.kind);
    if (c.kind == 'c' && !root) continue;
    std::filesystem::remove_all(logs_);
    ASSERT_EQ(mkdir(logs_.c_str(), 0777), 0);
    const std::string special = logs_ + "/" + c.name;
    if (c.kind == 'p') {
      ASSERT_EQ(mkfifo(special.c_str(), 0666), 0);
    } else if (c.kind == 'l') {
      ASSERT_EQ(symlink("/dev/null", special.c_str()), 0);
    } else {
      ASSERT_EQ(mknod(special.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    // Lines of 60 bytes in files of 100: the second rotates to log001.log.
    const std::string msg(60 - (kPrefix + "INFO db] \n").size(), 'm');
    EXPECT_TRUE(ends_in_child(60, [&] {
      start_small(3, 100);
      log_file_write("INFO", "db", "%s", msg.c_str());
      log_file_write("INFO", "db", "%s", msg.c_str());
      log_file_write("INFO", "db", "%s", msg.c_str());
      // Nothing may stay open on the special file.
      if (!open_descriptors(special).empty()) _exit(3);
      log_stop();
    })) << "blocked, or held the special file open";
    EXPECT_EQ(kind_of(special), c.kind);
    if (c.logged) {
      EXPECT_EQ(read_file(logs_ + "/" + c.logged).substr(0, kPrefix.size()), kPrefix);
    }
    if (c.want_index >= 0) {
      EXPECT_EQ(index_bytes(), le32(c.want_index));
    }
  }
}

// logs/ may be a link to a directory on another disk: the files are written there, and take the
// mode of config.db in the base directory, not beside the link's target.
TEST_F(LogTest, LogDirectoryMayBeALinkToADirectory) {
  const std::string elsewhere = base_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(mkdir((elsewhere + "/disk").c_str(), 0777), 0);
  ASSERT_EQ(symlink((elsewhere + "/disk").c_str(), logs_.c_str()), 0);
  write_file(base_ + "/config.db", "");
  ASSERT_EQ(chmod((base_ + "/config.db").c_str(), 0600), 0);
  umask(022);
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  log_file_write("INFO", "db", "on another disk");
  log_stop();
  EXPECT_EQ(kind_of(logs_), 'l');
  EXPECT_NE(read_file(elsewhere + "/disk/log000.log").find("] on another disk\n"),
            std::string::npos);
  EXPECT_EQ(read_file(elsewhere + "/disk/log.idx"), le32(0));
  for (const char *name : {"log000.log", "log.idx"}) {
    struct stat st;
    ASSERT_EQ(stat((elsewhere + "/disk/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

TEST_F(LogTest, SilentWhenStoppedOrWithoutAFile) {
  EXPECT_EQ(log_stop(), 0);  // without a start: nothing happens
  EXPECT_EQ(log_stop(), 0);
  EXPECT_EQ(log_file_write("INFO", "t", "before"), 0);
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  log_file_write("INFO", "t", "during");
  EXPECT_EQ(log_stop(), 0);
  EXPECT_EQ(log_file_write("INFO", "t", "after"), 0);
  auto lines = split_lines(read_file(log_path(0)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("during"), std::string::npos);

  // A base "directory" that is a file: logs cannot be created, so there is no log file.
  std::string file_base = base_ + "/plain";
  write_file(file_base, "");
  ASSERT_EQ(log_start_in_dir(file_base.c_str()), 0);
  EXPECT_EQ(log_file_write("INFO", "t", "nowhere"), 0);
  log_stop();
  EXPECT_EQ(read_file(file_base), "");

  // The console needs no start.
  testing::internal::CaptureStdout();
  log_console_write("INFO", "t", "console");
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("] console\n"), std::string::npos);
}

TEST_F(LogTest, SecondStartWithoutStopReplacesTheBackEnd) {
  ASSERT_EQ(log_start_in_dir(base_.c_str()), 0);
  log_file_write("INFO", "t", "first");
  std::string other = base_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(log_start_in_dir(other.c_str()), 0);  // the first back end is stopped, not leaked
  log_file_write("INFO", "t", "second");
  EXPECT_EQ(split_lines(read_file(log_path(0))).size(), 1u);
  EXPECT_NE(read_file(other + "/logs/log000.log").find("] second\n"), std::string::npos);
}

TEST_F(LogTest, LinesFromSeveralThreadsArriveWholeAndInTimeOrder) {
  const int kThreads = 6, kLines = 400;
  start_small(10, 20000);  // several rotations, no wrap-around
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; i++) log_file_write("INFO", "thr", "t%d n%d %s", t, i, "payload");
    });
  for (auto &t : ts) t.join();
  log_stop();

  std::map<int, int> next;  // per thread, the next number expected
  std::string last_time;
  int total = 0, files = 0;
  for (int f = 0; f < 10; f++) {
    std::string text = read_file(log_path(f));
    if (text == "<missing>") break;
    files++;
    for (const std::string &line : split_lines(text)) {
      std::string time;
      int t = -1, n = -1;
      ASSERT_TRUE(parse_thread_line(line, &time, &t, &n)) << "torn line: " << line;
      EXPECT_LE(last_time, time) << "out of time order";
      last_time = time;
      EXPECT_EQ(n, next[t]) << "thread " << t;
      next[t] = n + 1;
      total++;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_GT(files, 2);
}

}  // namespace

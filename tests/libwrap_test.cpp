// Tests of the portability library: recursive mutexes, sleeping, directories, listings and the
// wide-text twins with their UTF-8 conversion.
#include "libwrap/libwrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "test_support.h"

namespace {

class LibwrapDir : public orvo_test::TempDirTest {
 protected:
  bool enter_dir() const override { return false; }
  /* A listing is tried as another user too. */
  bool for_other_users() const override { return true; }
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = dir().string();
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void write_file(const std::string &name, const std::string &data) {
    ASSERT_TRUE(orvo_test::write_file(path(name), data)) << name;
  }
  std::string dir_;
};

std::map<std::string, libwrap_dirent> list_all(const std::string &dir) {
  std::map<std::string, libwrap_dirent> seen;
  libwrap_dir_handle *h = libwrap_opendir(dir.c_str());
  EXPECT_NE(h, nullptr);
  if (!h) return seen;
  for (;;) {
    libwrap_dirent e = libwrap_readdir(h);
    if (!libwrap_dirent_valid(e)) break;
    char name[LIBWRAP_NAME_MAX];
    libwrap_dirent_name(e, name, sizeof name);
    EXPECT_EQ(seen.count(name), 0u) << "listed twice: " << name;
    seen[name] = e;
  }
  // The end marker stays the end marker.
  EXPECT_EQ(libwrap_dirent_valid(libwrap_readdir(h)), 0);
  EXPECT_EQ(libwrap_dirent_valid(libwrap_readdir(h)), 0);
  EXPECT_EQ(libwrap_closedir(h), 0);
  return seen;
}

TEST(LibwrapMutex, RecursiveAndHeldUntilLastUnlock) {
  libwrap_mutex m;
  ASSERT_EQ(libwrap_mutex_init(&m), 0);
  ASSERT_EQ(libwrap_mutex_lock(&m), 0);
  ASSERT_EQ(libwrap_mutex_lock2(&m), 0);  // the holder does not wait for itself
  std::atomic<int> got{0};
  std::thread other([&] {
    libwrap_mutex_lock(&m);
    got = 1;
    libwrap_mutex_unlock(&m);
  });
  libwrap_sleep_ms(50);
  EXPECT_EQ(got.load(), 0);
  ASSERT_EQ(libwrap_mutex_unlock(&m), 0);
  libwrap_sleep_ms(50);
  EXPECT_EQ(got.load(), 0) << "one unlock of two must not free the mutex";
  ASSERT_EQ(libwrap_mutex_unlock(&m), 0);
  other.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(libwrap_mutex_destroy(&m), 0);
}

TEST(LibwrapMutex, ExcludesOtherThreads) {
  libwrap_mutex m;
  libwrap_mutex_init(&m);
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        libwrap_mutex_lock(&m);
        counter++;
        libwrap_mutex_unlock(&m);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(counter, 80000);
  libwrap_mutex_destroy(&m);
}

TEST(LibwrapSleep, SleepsAtLeastThatLong) {
  auto t0 = std::chrono::steady_clock::now();
  libwrap_sleep_ms(120);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(ms, 120);
  EXPECT_LT(ms, 2000);
  libwrap_sleep_ms(0);  // returns at once
}

TEST_F(LibwrapDir, MkdirRmdirAndPathTest) {
  mode_t old = umask(022);
  // mode is ignored: 0 would give an unusable directory.
  EXPECT_EQ(libwrap_mkdir(path("a").c_str(), 0), 0);
  struct stat st;
  ASSERT_EQ(stat(path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  umask(old);

  EXPECT_EQ(libwrap_mkdir(path("a").c_str(), 0777), 1);    // exists already
  EXPECT_EQ(libwrap_mkdir(path("x/y").c_str(), 0777), 1);  // parent missing
  EXPECT_NE(access(path("x").c_str(), F_OK), 0);           // and nothing created
  write_file("file", "12345");
  ASSERT_EQ(symlink(path("a").c_str(), path("link").c_str()), 0);

  struct Case {
    const char *name;
    int not_dir;
  } cases[] = {{"a", 0}, {"link", 0}, {"file", 1}, {"missing", 1}, {"file/", 1}};
  for (const Case &c : cases) EXPECT_EQ(libwrap_not_dir(path(c.name).c_str()), c.not_dir) << c.name;

  EXPECT_EQ(libwrap_mkdir(path("a/sub").c_str(), 0777), 0);
  EXPECT_EQ(libwrap_rmdir(path("a").c_str()), 1);  // not empty
  EXPECT_EQ(libwrap_rmdir(path("a/sub").c_str()), 0);
  EXPECT_EQ(libwrap_rmdir(path("a/sub").c_str()), 1);  // missing
  EXPECT_EQ(libwrap_rmdir(path("file").c_str()), 1);   // not a directory
}

TEST_F(LibwrapDir, Getcwd) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  char buf[4096];
  EXPECT_EQ(libwrap_getcwd(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), dir_);
  char small[4] = "xyz";
  EXPECT_EQ(libwrap_getcwd(small, sizeof small), 1);
  EXPECT_STREQ(small, "");
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(LibwrapDir, GetcwdAllocTakesADirectoryOfAnyLength) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // Made one level at a time: the whole path is longer than any path a system call takes.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  std::string deep = dir_;
  for (int i = 0; i < 20; i++) {
    std::string name(250, (char)('a' + i));
    ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
    deep += "/" + name;
  }
  char *cwd = libwrap_getcwd_alloc();
  char buf[4096];
  int fixed = libwrap_getcwd(buf, sizeof buf);
  ASSERT_EQ(chdir(old), 0);
  ASSERT_NE(cwd, nullptr);
  EXPECT_EQ(std::string(cwd), deep);
  free(cwd);
  EXPECT_EQ(fixed, 1);
}

TEST_F(LibwrapDir, ListingReturnsEveryEntryOnceThenTheEndMarker) {
  write_file("five", "12345");
  ASSERT_EQ(mkdir(path("sub").c_str(), 0777), 0);
  write_file(".hidden", "");
  ASSERT_EQ(symlink(path("gone").c_str(), path("dangling").c_str()), 0);

  libwrap_dir_handle *h = libwrap_opendir(dir_.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->find_handle, nullptr);  // no search before the first read
  EXPECT_EQ(h->searched, 0);
  libwrap_closedir(h);

  auto seen = list_all(dir_);
  ASSERT_EQ(seen.size(), 6u);
  for (const char *n : {".", "..", "five", "sub", ".hidden", "dangling"})
    ASSERT_EQ(seen.count(n), 1u) << n;
  EXPECT_EQ(libwrap_dirent_is_dir(nullptr, seen["."]), 1);
  EXPECT_EQ(libwrap_dirent_is_dir(nullptr, seen[".."]), 1);
  EXPECT_EQ(libwrap_dirent_is_dir(nullptr, seen["sub"]), 1);
  EXPECT_EQ(libwrap_dirent_is_dir(nullptr, seen["five"]), 0);
  EXPECT_EQ(seen["five"].size, 5);
  EXPECT_GT(seen["five"].write_time, 1600000000LL);
  // A dangling link is measured itself: a link, not a directory, its size the target's length.
  EXPECT_EQ(libwrap_dirent_is_dir(nullptr, seen["dangling"]), 0);
  EXPECT_EQ(seen["dangling"].size, (long long)path("gone").size());
}

// A directory that may be read but not searched (mode 0444, listed by another user): no entry
// can be measured, yet a subdirectory is still told from a file by the type the listing gives.
// The tests run as root, whom no mode stops, so the listing runs in a child under another uid.
TEST_F(LibwrapDir, UnsearchableDirectoryStillTellsDirectoriesApart) {
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(mkdir(path("ro").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(path("ro/sub").c_str(), 0777), 0);
  write_file("ro/five", "12345");
  ASSERT_EQ(chmod(path("ro").c_str(), 0444), 0);

  int fd[2];
  ASSERT_EQ(pipe(fd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fd[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // One line per entry in name order: name, 'd' or '-', and whether size and times are 0.
    std::map<std::string, std::string> lines;
    libwrap_dir_handle *h = libwrap_opendir(path("ro").c_str());
    if (h == nullptr) _exit(3);
    for (libwrap_dirent e = libwrap_readdir(h); libwrap_dirent_valid(e); e = libwrap_readdir(h)) {
      bool zero = e.size == 0 && e.change_time == 0 && e.access_time == 0 && e.write_time == 0;
      lines[e.name] = std::string(e.name) + (libwrap_dirent_is_dir(h, e) ? " d" : " -") +
                      (zero ? " 0\n" : " measured\n");
    }
    libwrap_closedir(h);
    std::string out;
    for (const auto &l : lines) out += l.second;
    if (write(fd[1], out.data(), out.size()) != (ssize_t)out.size()) _exit(4);
    _exit(0);
  }
  close(fd[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  close(fd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, ". d 0\n.. d 0\nfive - 0\nsub d 0\n");
}

TEST_F(LibwrapDir, OpenRefusesNonDirectoriesAndCloseRefusesNull) {
  write_file("file", "x");
  EXPECT_EQ(libwrap_opendir(path("file").c_str()), nullptr);
  EXPECT_EQ(libwrap_opendir(path("missing").c_str()), nullptr);
  EXPECT_EQ(libwrap_opendir_w(L"/nonexistent-libwrap-dir"), nullptr);
  EXPECT_EQ(libwrap_closedir(nullptr), 1);
  EXPECT_EQ(libwrap_closedir_w(nullptr), 1);
}

TEST_F(LibwrapDir, SearchThatCannotStartEndsAtOnce) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0777), 0);
  libwrap_dir_handle *h = libwrap_opendir(path("d").c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(rmdir(path("d").c_str()), 0);  // gone before the first read
  EXPECT_EQ(libwrap_dirent_valid(libwrap_readdir(h)), 0);
  EXPECT_EQ(h->searched, 1);
  EXPECT_EQ(h->find_handle, nullptr);
  EXPECT_EQ(libwrap_dirent_valid(libwrap_readdir(h)), 0);
  EXPECT_EQ(libwrap_closedir(h), 0);
}

TEST(LibwrapEntry, NameCopyCutsAndTerminates) {
  libwrap_dirent e = {};
  snprintf(e.name, sizeof e.name, "abcdef");
  libwrap_dirent_w w = {};
  wcscpy(w.name, L"abcdef");
  struct Case {
    size_t n;
    const char *want;
  } cases[] = {{1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {50, "abcdef"}};
  for (const Case &c : cases) {
    char dst[64];
    memset(dst, 'Z', sizeof dst);
    libwrap_dirent_name(e, dst, c.n);
    EXPECT_STREQ(dst, c.want) << c.n;
    EXPECT_EQ(dst[c.n], 'Z') << "wrote past n=" << c.n;
    wchar_t wdst[64];
    libwrap_dirent_name_w(w, wdst, c.n);
    EXPECT_EQ(std::wstring(wdst), std::wstring(c.want, c.want + strlen(c.want))) << c.n;
  }
  char untouched = 'Q';
  libwrap_dirent_name(e, &untouched, 0);
  EXPECT_EQ(untouched, 'Q');

  libwrap_dirent zero = {};
  EXPECT_EQ(libwrap_dirent_valid(zero), 0);
  EXPECT_EQ(libwrap_dirent_valid(e), 1);
  zero.size = 1;
  EXPECT_EQ(libwrap_dirent_valid(zero), 1);
  libwrap_dirent_w wzero = {};
  EXPECT_EQ(libwrap_dirent_valid_w(wzero), 0);
  EXPECT_EQ(libwrap_dirent_valid_w(w), 1);

  struct {
    unsigned attr;
    int is_dir;
  } attrs[] = {{0, 0}, {0x10, 1}, {0x20, 0}, {0x31, 1}, {0xFFFFFFEFu, 0}};
  for (auto &a : attrs) EXPECT_EQ(libwrap_attr_is_dir(a.attr), a.is_dir) << a.attr;
}

TEST_F(LibwrapDir, WidePathsAreUtf8OnDisk) {
  // The test process never calls setlocale: the conversion must not need it.
  const std::wstring wname = L"Z\u00fcrich-\u20ac-\U0001F600";
  const std::string utf8 = "Z\xc3\xbcrich-\xe2\x82\xac-\xf0\x9f\x98\x80";
  std::wstring wdir(dir_.begin(), dir_.end());
  std::wstring wpath = wdir + L"/" + wname;
  EXPECT_EQ(libwrap_mkdir_w(wpath.c_str()), 0);
  EXPECT_EQ(libwrap_mkdir_w(wpath.c_str()), 1);
  EXPECT_EQ(libwrap_not_dir(path(utf8).c_str()), 0);
  EXPECT_EQ(libwrap_not_dir_w(wpath.c_str()), 0);
  EXPECT_EQ(libwrap_not_dir_w((wdir + L"/nope").c_str()), 1);

  // A name that is not UTF-8 lists as escaped bytes and can be reached again through them.
  write_file("bad\xff\xc3", "");
  // Characters with no UTF-8 form make the path unusable.
  const wchar_t lone[] = {L'/', L't', L'm', L'p', L'/', (wchar_t)0xD800, 0};
  EXPECT_EQ(libwrap_mkdir_w(lone), 1);
  const wchar_t too_big[] = {L'/', L't', L'm', L'p', L'/', (wchar_t)0x110000, 0};
  EXPECT_EQ(libwrap_mkdir_w(too_big), 1);

  libwrap_dir_handle_w *h = libwrap_opendir_w(wdir.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->find_handle, nullptr);
  std::map<std::wstring, libwrap_dirent_w> seen;
  for (;;) {
    libwrap_dirent_w e = libwrap_readdir_w(h);
    if (!libwrap_dirent_valid_w(e)) break;
    wchar_t n[LIBWRAP_NAME_MAX];
    libwrap_dirent_name_w(e, n, LIBWRAP_NAME_MAX);
    seen[n] = e;
  }
  EXPECT_EQ(libwrap_dirent_valid_w(libwrap_readdir_w(h)), 0);
  EXPECT_EQ(libwrap_closedir_w(h), 0);
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(seen.count(wname), 1u);
  EXPECT_EQ(libwrap_attr_is_dir(seen[wname].attributes), 1);
  const std::wstring escaped = {L'b', L'a', L'd', (wchar_t)0xDCFF, (wchar_t)0xDCC3};
  ASSERT_EQ(seen.count(escaped), 1u);
  EXPECT_EQ(libwrap_attr_is_dir(seen[escaped].attributes), 0);
  // Back to the same bytes: a directory under the escaped name's path is a directory's child.
  ASSERT_EQ(unlink(path("bad\xff\xc3").c_str()), 0);
  EXPECT_EQ(libwrap_mkdir_w((wdir + L"/" + escaped).c_str()), 0);
  EXPECT_EQ(libwrap_not_dir(path("bad\xff\xc3").c_str()), 0);
}

}  // namespace

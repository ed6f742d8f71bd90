/*
** Files beside config.db: created under a temporary name without following a link, given
** config.db's mode (and, for root, its owner), locked by their owner, and put in place whole
** after an fsync, with the directory synced after the rename; temporary files whose owner is
** gone are found by that lock and removed.  Also the lock files of the data directory, and the
** one way small files are opened for reading, so that a FIFO or a device under a file's name can
** never block a run.
*/
#include "platform/platform_private.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

/* Names tried before giving up when every one is taken (each is 48 random bits). */
const int kTempNameTries = 100;
const char kTempInfix[] = ".tmp-";
const size_t kTempHexDigits = 12;
/* Links followed on the way to a file that an administrator names, as the kernel allows. */
const int kMaxLinks = 40;

/* TEST-ONLY: the random part of the next temporary name this thread creates. */
thread_local std::string t_test_suffix;

/* Keeps errno across the clean-up calls of a failure path. */
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

/* A path's directory part as written, up to and including its last "/" ("" without one). */
std::string directory_prefix(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? std::string(path, (size_t)(slash - path + 1)) : std::string();
}

/* Random lower-case hex digits; the kernel's generator, or the clock, the process and a counter
** when it cannot be had (the exclusive create still keeps a taken name from being shared). */
std::string random_hex(size_t digits) {
  unsigned char bytes[16];
  size_t n = (digits + 1) / 2;
  if (n > sizeof bytes) n = sizeof bytes;
  if (getrandom(bytes, n, GRND_NONBLOCK) != (ssize_t)n) {
    static std::atomic<unsigned long long> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long mix = (unsigned long long)ts.tv_nsec * 0x9E3779B97F4A7C15ULL ^
                             ((unsigned long long)getpid() << 32) ^ (unsigned long long)ts.tv_sec ^
                             (counter++ * 0xBF58476D1CE4E5B9ULL);
    for (size_t i = 0; i < n; i++) bytes[i] = (unsigned char)(mix >> (8 * (i % 8)));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n && out.size() < digits; i++) {
    out += kHex[bytes[i] >> 4];
    if (out.size() < digits) out += kHex[bytes[i] & 15];
  }
  return out;
}

/* Path of config.db in the directory of `path`. */
std::string reference_path(const char *path) {
  return directory_prefix(path) + PLATFORM_MODE_REFERENCE_FILE;
}

/* stat of config.db in the directory of `path`, following a link; false when there is none or
** it cannot be examined. */
bool reference_stat(const char *path, struct stat *st) {
  return stat(reference_path(path).c_str(), st) == 0;
}

/* Owner and group (root only), then the mode, exactly: no umask applies to fchmod.  Another
** user gives its file the reference's group where it belongs to that group, and keeps its own
** where not. */
int apply_reference(int fd, const struct stat &st) {
  if (geteuid() == 0) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) return -1;
  } else {
    struct stat own;
    if (fstat(fd, &own) == 0 && own.st_gid != st.st_gid) {
      ErrnoKeeper keep;
      fchown(fd, (uid_t)-1, st.st_gid);
    }
  }
  return fchmod(fd, st.st_mode & 0666);
}

/* Removes the temporary file after a failure; the result is always PLATFORM_PLACE_FAILED. */
int fail_removing(const char *temp_path) {
  ErrnoKeeper keep;
  unlink(temp_path);
  return PLATFORM_PLACE_FAILED;
}

/* Links `temp_path` at `final_path` unless that name exists, then drops the temporary name. */
int place_without_replacing(const char *temp_path, const char *final_path) {
  if (renameat2(AT_FDCWD, temp_path, AT_FDCWD, final_path, RENAME_NOREPLACE) == 0) {
    return PLATFORM_PLACE_OK;
  }
  if (errno == EEXIST) return PLATFORM_PLACE_TAKEN;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return PLATFORM_PLACE_FAILED;
  // A file system without the flag: link() never replaces either.
  if (link(temp_path, final_path) != 0) {
    return errno == EEXIST ? PLATFORM_PLACE_TAKEN : PLATFORM_PLACE_FAILED;
  }
  unlink(temp_path);  // the file is in place even if its second name stays
  return PLATFORM_PLACE_OK;
}

/* TEST-ONLY: the errno every directory sync fails with in place of fsync; 0: fsync. */
std::atomic<int> g_test_directory_sync_errno{0};

/* Makes a rename in the directory of `path` durable, as platform_file_sync_directory tells. */
int sync_directory(const char *path) {
  int rc = -1;
  int dfd = open(platform_directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int test_errno = g_test_directory_sync_errno.load();
    rc = test_errno > 0 ? (errno = test_errno, -1) : fsync(dfd);
    ErrnoKeeper keep;
    close(dfd);
  }
  // Some file systems refuse to sync a directory at all; SQLite takes that as done, and so do we.
  if (rc == 0 || errno == EINVAL || errno == ENOTSUP) return 0;
  ErrnoKeeper keep;
  std::string text = std::string("Warning: the directory of ") + path + " cannot be synced (" +
                     strerror(errno) + "): the new file may not survive a crash";
  platform_notice(text.c_str());
  return -1;
}

/* Whether `fd` is the file that `path` names (not through a link), still linked. */
bool names_open_file(int fd, const char *path) {
  struct stat open_st, name_st;
  return fstat(fd, &open_st) == 0 && open_st.st_nlink > 0 && lstat(path, &name_st) == 0 &&
         open_st.st_dev == name_st.st_dev && open_st.st_ino == name_st.st_ino;
}

/* Takes the owner's lock on a new temporary file.  true when the file is ours to use: locked
** (or on a file system without locks, where no one else can take it either) and still under its
** name.  false when a clean-up got to it first and removes it: the caller tries another name. */
bool own_new_temp(int fd, const char *path) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK) return false;
  return names_open_file(fd, path);
}

/* The length of the side-file suffix that ends `name` (PLATFORM_SIDE_SUFFIXES), 0 for none. */
size_t side_suffix_length(const std::string &name) {
  for (const char *suffix : PLATFORM_SIDE_SUFFIXES) {
    const size_t len = strlen(suffix);
    if (name.size() > len && name.compare(name.size() - len, len, suffix) == 0) return len;
  }
  return 0;
}

/* The final name a temporary name was made for ("." + final + ".tmp-" + hex digits, and one of
** SQLite's side-file suffixes after it when `side` is set), or "" when `name` is no temporary
** name. */
std::string final_name_of(const std::string &name, bool *side) {
  std::string rest = name;
  const size_t side_len = side_suffix_length(rest);
  rest.resize(rest.size() - side_len);
  *side = side_len > 0;
  const size_t tail = (sizeof kTempInfix - 1) + kTempHexDigits;
  if (rest.size() <= tail + 1 || rest[0] != '.') return std::string();
  if (rest.compare(rest.size() - tail, sizeof kTempInfix - 1, kTempInfix) != 0) return "";
  for (size_t i = rest.size() - kTempHexDigits; i < rest.size(); i++) {
    if (!strchr("0123456789abcdef", rest[i])) return std::string();
  }
  return rest.substr(1, rest.size() - tail - 1);
}

bool matches_any(const std::string &name, const char *const *patterns, int count) {
  for (int i = 0; i < count; i++) {
    if (patterns[i] != nullptr && fnmatch(patterns[i], name.c_str(), 0) == 0) return true;
  }
  return false;
}

/* Removes the temporary file `path` when its owner is gone (its lock can be taken), with the
** side files SQLite may have left beside it; the number of names removed. */
int remove_if_orphaned(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  int removed = 0;
  // The lock is held until the name is gone, so that an owner that locks after us sees it gone.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      names_open_file(fd, path.c_str())) {
    for (const char *suffix : PLATFORM_SIDE_SUFFIXES)
      if (unlink((path + suffix).c_str()) == 0) removed++;
    if (unlink(path.c_str()) == 0) removed++;
  }
  close(fd);
  return removed;
}

/* Opens the existing lock file `path` for reading and writing, or for reading only where writing
** is refused (a lock file made by root, used by the service user; a read-only file system).
** Read-write comes first because flock on NFS needs a descriptor open for writing; a local
** file system locks a read-only one as well.  Never through a link; a FIFO never blocks it. */
int open_existing_lock(const char *path) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, O_RDWR | flags);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path, O_RDONLY | flags);
  return fd;
}

/* A lock file made before config.db existed has the umask's mode and its maker's owner.  Once
** there is a config.db, the lock file (open as `fd`, `st` its fstat) takes config.db's mode and,
** as root, its owner and group, like every other file beside it: when this run may change it
** (root, or the lock file's owner), and, in a run that works for root (platform_work_as_owner),
** with root's rights for an empty lock file of another user, as a first run as root leaves it.
** Only a regular file with one name is changed: a hard link is another file's name too, whoever
** made it, and a lock file never holds a byte, so one with content is something else put there.
** true when the file has config.db's owner and mode now, or when it is this run's own and its
** mode is config.db's; false when it was not changed.  A run that may not uses it as it is: the
** lock works whatever the file's mode. */
bool give_lock_data_mode(int fd, const struct stat &st, const char *path) {
  ErrnoKeeper keep;
  struct stat ref;
  try {
    if (!reference_stat(path, &ref)) return false;
  } catch (...) {
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  const uid_t me = geteuid();
  const bool same_owner = st.st_uid == ref.st_uid && st.st_gid == ref.st_gid;
  const bool same_mode = (st.st_mode & 07777) == (ref.st_mode & 0666);
  if (me == 0 || st.st_uid == me) {
    if ((me == 0 && !same_owner) || !same_mode) return apply_reference(fd, ref) == 0;
    return true;
  }
  if (same_owner && same_mode) return true;
  if (!platform_works_for_root() || st.st_size != 0) return false;
  PlatformRootRights root;
  return root.held() && apply_reference(fd, ref) == 0;
}

/* A lock file that this run cannot open as it works, opened with root's rights in a run that
** works for root and given config.db's owner and mode on that descriptor
** (give_lock_data_mode), so that the service user can use it from now on.  The descriptor, or
** -1 with errno kept when the file cannot be had or is not given (a hard link, say). */
int open_lock_as_root(const char *path) {
  const int refused = errno;
  if (!platform_works_for_root()) return -1;
  int fd = -1;
  {
    PlatformRootRights root;
    if (root.held()) fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && give_lock_data_mode(fd, st, path)) return fd;
  if (fd >= 0) close(fd);
  errno = refused;
  return -1;
}

/* Opens `path` with `flags` (O_NOFOLLOW added for the last name) with root's rights, walking it
** one name at a time from a descriptor of each directory, and following a link only when it
** belongs to root; no name is looked up twice, so none can be swapped meanwhile.  A descriptor,
** or -1 with errno set (EACCES for a link of another user). */
int open_through_roots_links(const char *path, int flags) {
  std::vector<std::string> names;  // the names still to walk, the next last
  auto push_path = [&names](const std::string &p) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= p.size()) {
      size_t slash = p.find('/', at);
      if (slash == std::string::npos) slash = p.size();
      if (slash > at) parts.push_back(p.substr(at, slash - at));
      at = slash + 1;
    }
    names.insert(names.end(), parts.rbegin(), parts.rend());
  };
  push_path(path);
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int links = 0;
  int fd = -1;
  while (dir >= 0) {
    if (names.empty()) {  // the path ended on a directory, or was "/"
      fd = openat(dir, ".", flags | O_CLOEXEC);
      break;
    }
    std::string name = names.back();
    names.pop_back();
    int at = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (at < 0 || fstat(at, &st) != 0) {
      ErrnoKeeper keep;
      if (at >= 0) close(at);
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX + 1];
      ssize_t n = -1;
      if (st.st_uid != 0) {
        errno = EACCES;  // another user's link leads root's rights nowhere
      } else if (++links > kMaxLinks) {
        errno = ELOOP;
      } else {
        n = readlinkat(at, "", target, PATH_MAX);
      }
      ErrnoKeeper keep;
      close(at);
      if (n <= 0) break;
      target[n] = '\0';
      push_path(target);
      if (target[0] == '/') {
        close(dir);
        dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
      continue;
    }
    if (names.empty()) {
      // Swapped for a link since it was examined: O_NOFOLLOW refuses it.
      close(at);
      fd = openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      break;
    }
    close(dir);
    dir = at;
  }
  ErrnoKeeper keep;
  if (dir >= 0) close(dir);
  return fd;
}

}  // namespace

bool platform_write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    size -= (size_t)n;
  }
  return true;
}

int platform_file_create_temp(const char *final_path, char **temp_path) {
  if (temp_path != nullptr) *temp_path = nullptr;
  if (final_path == nullptr || temp_path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    std::string prefix = directory_prefix(final_path);
    std::string base = final_path + prefix.size();
    if (base.empty()) {
      errno = EINVAL;
      return -1;
    }
    struct stat reference;
    bool has_reference = reference_stat(final_path, &reference);
    // Never more open than the reference while the mode is not yet set.
    mode_t create_mode = has_reference ? 0600 : 0666;
    for (int i = 0; i < kTempNameTries; i++) {
      std::string suffix = random_hex(kTempHexDigits);
      if (!t_test_suffix.empty()) {
        suffix = t_test_suffix;
        t_test_suffix.clear();
      }
      std::string name = prefix + "." + base + kTempInfix + suffix;
      int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
      if (!own_new_temp(fd, name.c_str())) {
        close(fd);  // the clean-up that holds it removes it
        continue;
      }
      char *copy =
          (has_reference && apply_reference(fd, reference) != 0) ? nullptr : strdup(name.c_str());
      if (copy == nullptr) {
        ErrnoKeeper keep;
        close(fd);
        unlink(name.c_str());
        return -1;
      }
      *temp_path = copy;
      return fd;
    }
    errno = EEXIST;
    return -1;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int platform_file_set_data_mode(int fd, const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    return platform_file_set_mode_of(fd, reference_path(path).c_str());
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int platform_file_set_mode_of(int fd, const char *reference) {
  if (reference == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(reference, &st) != 0) return 0;
  return apply_reference(fd, st) == 0 ? 0 : -1;
}

int platform_file_put_in_place(int fd, const char *temp_path, const char *final_path, int how) {
  if (temp_path == nullptr) {
    errno = EINVAL;
    return PLATFORM_PLACE_FAILED;
  }
  if (final_path == nullptr || fd < 0) {
    errno = EINVAL;
    return fail_removing(temp_path);
  }
  if (fsync(fd) != 0) return fail_removing(temp_path);
  if (how == PLATFORM_PLACE_NO_REPLACE) {
    int rc = place_without_replacing(temp_path, final_path);
    if (rc == PLATFORM_PLACE_TAKEN) return rc;
    if (rc != PLATFORM_PLACE_OK) return fail_removing(temp_path);
  } else if (rename(temp_path, final_path) != 0) {
    return fail_removing(temp_path);
  }
  // The file is in place whatever the directory's sync gives.
  platform_file_sync_directory(final_path);
  return PLATFORM_PLACE_OK;
}

int platform_file_write_whole(const char *path, const void *data, size_t size) {
  char *temp = nullptr;
  int fd = platform_file_create_temp(path, &temp);
  if (fd < 0) return -1;
  int rc = PLATFORM_PLACE_FAILED;
  if (size == 0 || (data != nullptr && platform_write_all(fd, data, size))) {
    rc = platform_file_put_in_place(fd, temp, path, PLATFORM_PLACE_REPLACE);
  } else {
    if (data == nullptr) errno = EINVAL;
    fail_removing(temp);
  }
  ErrnoKeeper keep;
  close(fd);
  free(temp);
  return rc == PLATFORM_PLACE_OK ? 0 : -1;
}

int platform_file_open_regular(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int flags = -1;
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  if (ok) flags = fcntl(fd, F_GETFL);
  if (ok && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) ok = false;
  if (!ok) {
    ErrnoKeeper keep;
    close(fd);
    return -1;
  }
  return fd;
}

int platform_file_sync_directory(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    return sync_directory(path);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int platform_file_remove_orphans(const char *dir, const char *const *patterns, int count) {
  if (dir == nullptr || patterns == nullptr || count < 0) {
    errno = EINVAL;
    return -1;
  }
  try {
    std::vector<std::string> files, sides;
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d)) {
      bool side = false;
      std::string final_name = final_name_of(e->d_name, &side);
      if (final_name.empty() || !matches_any(final_name, patterns, count)) continue;
      (side ? sides : files).push_back(platform_join(dir, e->d_name));
    }
    closedir(d);
    int removed = 0;
    for (const std::string &path : files) removed += remove_if_orphaned(path);
    // A side file whose database is gone has no owner either.
    for (const std::string &path : sides) {
      struct stat st;
      std::string database = path.substr(0, path.size() - side_suffix_length(path));
      if (lstat(database.c_str(), &st) != 0 && errno == ENOENT && unlink(path.c_str()) == 0) {
        removed++;
      }
    }
    return removed;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int platform_file_open_lock(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  for (int tries = 0; tries < 2; tries++) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (platform_file_set_data_mode(fd, path) == 0) return fd;
      ErrnoKeeper keep;
      close(fd);
      unlink(path);
      return -1;
    }
    if (errno != EEXIST) return -1;
    fd = open_existing_lock(path);
    if (fd < 0 && errno == ENOENT) continue;  // removed meanwhile: create it
    if (fd < 0 && (errno == EACCES || errno == EPERM)) return open_lock_as_root(path);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      give_lock_data_mode(fd, st, path);
      return fd;
    }
    close(fd);
    errno = EINVAL;
    return -1;
  }
  errno = ENOENT;
  return -1;
}

void platform_file_align_lock(const char *path) {
  if (path == nullptr) return;
  ErrnoKeeper keep;
  int fd = open_existing_lock(path);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {
    fd = open_lock_as_root(path);  // given config.db's owner, or not opened
  } else if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) give_lock_data_mode(fd, st, path);
  }
  if (fd >= 0) close(fd);  // a flock held through another descriptor of the file stays held
}

int platform_file_open_named(const char *path, int flags) {
  if (path == nullptr || path[0] == '\0' || (flags & O_CREAT) != 0) {
    errno = path != nullptr && path[0] == '\0' ? ENOENT : EINVAL;
    return -1;
  }
  int fd = open(path, flags | O_CLOEXEC);
  if (fd >= 0 || (errno != EACCES && errno != EPERM) || !platform_works_for_root()) return fd;
  const int refused = errno;
  try {
    PlatformRootRights root;
    if (!root.held()) {
      errno = refused;
      return -1;
    }
    return open_through_roots_links(path, flags);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

int platform_file_try_lock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 1 : -1;
  }
}

void platform_file_unlock(int fd) { flock(fd, LOCK_UN); }

void platform_file_test_next_temp_suffix(const char *hex) {
  t_test_suffix = hex != nullptr ? hex : "";
}

int platform_file_test_directory_sync_errno(int err) {
  return g_test_directory_sync_errno.exchange(err);
}

/*
** Files beside config.db: created under a temporary name without following a link, given
** config.db's mode (and, for root, its owner), and put in place whole after an fsync, with the
** directory synced after the rename.  Also the one way small files are opened for reading, so
** that a FIFO or a device under a file's name can never block a run.
*/
#include "platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

/* Names tried before giving up when every one is taken (each is 48 random bits). */
const int kTempNameTries = 100;
const char kTempInfix[] = ".tmp-";
const size_t kTempHexDigits = 12;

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

/* The directory itself, for open(). */
std::string directory_of(const char *path) {
  std::string prefix = directory_prefix(path);
  return prefix.empty() ? std::string(".") : prefix;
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

/* stat of config.db in the directory of `path`, following a link; false when there is none or
** it cannot be examined. */
bool reference_stat(const char *path, struct stat *st) {
  std::string reference = directory_prefix(path) + PLATFORM_MODE_REFERENCE_FILE;
  return stat(reference.c_str(), st) == 0;
}

/* Owner and group (root only), then the mode, exactly: no umask applies to fchmod. */
int apply_reference(int fd, const struct stat &st) {
  if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) return -1;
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

/* Makes a rename in the directory of `path` durable. */
int sync_directory(const char *path) {
  int dfd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = fsync(dfd);
  ErrnoKeeper keep;
  close(dfd);
  return rc;
}

bool write_all(int fd, const void *data, size_t size) {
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

}  // namespace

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
      std::string name = prefix + "." + base + kTempInfix + random_hex(kTempHexDigits);
      int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    create_mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
      char *copy = (has_reference && apply_reference(fd, reference) != 0)
                       ? nullptr
                       : strdup(name.c_str());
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
    struct stat reference;
    if (!reference_stat(path, &reference)) return 0;
    return apply_reference(fd, reference) == 0 ? 0 : -1;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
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
  try {
    return sync_directory(final_path) == 0 ? PLATFORM_PLACE_OK : PLATFORM_PLACE_FAILED;
  } catch (...) {
    errno = ENOMEM;
    return PLATFORM_PLACE_FAILED;
  }
}

int platform_file_write_whole(const char *path, const void *data, size_t size) {
  char *temp = nullptr;
  int fd = platform_file_create_temp(path, &temp);
  if (fd < 0) return -1;
  int rc = PLATFORM_PLACE_FAILED;
  if (size == 0 || (data != nullptr && write_all(fd, data, size))) {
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

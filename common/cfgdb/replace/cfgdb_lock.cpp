/*
** The replacement lock of the data directory: an exclusive flock on config.db.lock, so that
** config.db is replaced (by an upgrade or an import) by one run at a time, with a bounded wait
** and a notice to the user when the wait lasts.
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/platform_private.h"

namespace {

std::recursive_timed_mutex g_replace_mutex;  // other threads of this process
int g_lock_fd = -1;                          // guarded by g_replace_mutex
int g_lock_count = 0;                        // guarded by g_replace_mutex
std::atomic<int> g_lock_limit_ms{10 * 60 * 1000};
std::atomic<int> g_lock_notice_ms{3000};

const char kWaitNotice[] =
    "Waiting for another run to finish replacing config.db (at most 10 minutes)...";
const char kLockHeld[] =
    "Another run holds the data directory: config.db was not replaced after waiting 10 minutes";

/* Whether a wait for the lock begun at `start` may go on; gives the notice once, when the wait
** has lasted long enough.  false with the last error set when the limit is passed. */
bool may_wait_on(std::chrono::steady_clock::time_point start, bool *noticed) {
  long long waited = cfgdb_elapsed_ms(start);
  if (waited >= g_lock_limit_ms.load()) {
    rowdb_set_error("%s", kLockHeld);
    return false;
  }
  if (!*noticed && waited >= g_lock_notice_ms.load()) {
    *noticed = true;
    platform_notice(kWaitNotice);
  }
  return true;
}

/* The last error for a lock file that cannot be opened (errno `err`).  A lock file this run may
** not even read is another user's: a run as root gives it config.db's owner, and nothing else
** may, since a lock file made again would let a second run lock while one holds the old file. */
void set_open_error(int err) {
  const char *what = "The lock file " CFGDB_LOCK_FILE " of the data directory cannot be opened";
  struct stat lock_st, config_st;
  if (lstat(CFGDB_LOCK_FILE, &lock_st) != 0) {
    rowdb_set_error("%s: %s", what, strerror(err));
  } else if (!S_ISREG(lock_st.st_mode)) {
    rowdb_set_error("%s: it is not a regular file", what);  // named as other odd files are
  } else if (err != EACCES && err != EPERM) {
    rowdb_set_error("%s: %s", what, strerror(err));
  } else if (lock_st.st_nlink != 1 || lock_st.st_size != 0) {
    // Another file's name too, or something else put there: no run gives it away.
    rowdb_set_error(
        "%s: %s (it belongs to uid %lu and has mode %04o, and is given to no one, since %s: put "
        "an empty file of the owner of %s in its place)",
        what, strerror(err), (unsigned long)lock_st.st_uid, (unsigned)(lock_st.st_mode & 07777),
        lock_st.st_nlink != 1 ? "it is another file's name too" : "it is not empty",
        CFGDB_CONFIG_FILE);
  } else {
    std::string owner;
    if (stat(CFGDB_CONFIG_FILE, &config_st) == 0)
      owner = ", uid " + std::to_string((unsigned long)config_st.st_uid);
    rowdb_set_error(
        "%s: %s (it belongs to uid %lu and has mode %04o: give it the owner of %s%s, as any run "
        "as root does)",
        what, strerror(err), (unsigned long)lock_st.st_uid, (unsigned)(lock_st.st_mode & 07777),
        CFGDB_CONFIG_FILE, owner.c_str());
  }
}

/* Takes the flock of the lock file, waiting up to the limit.  0, or 1 with the last error. */
int take_file_lock(std::chrono::steady_clock::time_point start, bool *noticed) {
  int fd = platform_file_open_lock(CFGDB_LOCK_FILE);
  if (fd < 0) {
    set_open_error(errno);
    return 1;
  }
  for (;;) {
    int rc = platform_file_try_lock(fd);
    if (rc == 0) {
      g_lock_fd = fd;
      return 0;
    }
    if (rc < 0) {
      int err = errno;
      close(fd);
      rowdb_set_error("The data directory cannot be locked (%s): config.db was not replaced",
                      strerror(err));
      return 1;
    }
    if (!may_wait_on(start, noticed)) {
      close(fd);
      return 1;
    }
    libwrap_sleep_ms(CFGDB_POLL_MS);
  }
}

}  // namespace

int cfgdb_replace_lock(void) {
  auto start = std::chrono::steady_clock::now();
  bool noticed = false;
  // Another thread of this process: wait for it within the same limit.
  while (!g_replace_mutex.try_lock_for(std::chrono::milliseconds(CFGDB_POLL_MS))) {
    if (!may_wait_on(start, &noticed)) return 1;
  }
  if (g_lock_count == 0 && take_file_lock(start, &noticed) != 0) {
    g_replace_mutex.unlock();
    return 1;
  }
  g_lock_count++;
  return 0;
}

void cfgdb_replace_unlock(void) {
  if (--g_lock_count == 0) {
    platform_file_unlock(g_lock_fd);
    close(g_lock_fd);
    g_lock_fd = -1;
  }
  g_replace_mutex.unlock();
}

void cfgdb_test_lock_wait(int limit_ms, int notice_ms) {
  g_lock_limit_ms = limit_ms;
  g_lock_notice_ms = notice_ms;
}

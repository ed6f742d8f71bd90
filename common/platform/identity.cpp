/*
** The user a run as root works as.  The data directory belongs to the server's service user, who
** may put anything into it at any moment: a link, a hard link of another file, a name swapped
** between two opens.  A run that met those with root's rights could be led to give away, or
** write, any file of root's, and SQLite opens its side files again by name at every write.  So a
** run as root does its work there as the directory's owner, and meets every name with no more
** right than the service user has.  Root's rights come back for a scope, on one thread, only
** where the platform layer needs them.
*/
#include "platform/platform_private.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

/* Who the process works as, and what root's was; written once, before other threads start. */
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  gid_t root_gid = 0;
  std::vector<gid_t> root_groups;
};

Identity g_identity;
std::atomic<bool> g_works_for_root{false};

/* The groups of the account `uid`: its own group into *gid and every group it belongs to into
** *groups.  false when it has no account (or it cannot be read). */
bool account_groups(uid_t uid, gid_t *gid, std::vector<gid_t> *groups) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? (size_t)size : 16384);
  struct passwd pw, *found = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found == nullptr) return false;
  *gid = pw.pw_gid;
  int n = 32;
  for (;;) {
    groups->assign((size_t)n, 0);
    int got = n;
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups->data(), &got) >= 0) {
      groups->resize((size_t)got);
      return true;
    }
    if (got <= n) return false;
    n = got;
  }
}

/* The identity of the calling thread alone: the raw system calls, since the C library's wrappers
** change every thread of the process.  false with errno set. */
bool thread_identity(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
  // Groups and group first, while the thread still has the right to change them.
  return syscall(SYS_setgroups, groups.size(), groups.data()) == 0 &&
         syscall(SYS_setresgid, -1, gid, -1) == 0 && syscall(SYS_setresuid, -1, uid, -1) == 0;
}

}  // namespace

int platform_work_as_owner(const char *dir) {
  if (dir == nullptr) {
    platform_set_error("No data directory to work in");
    errno = EINVAL;
    return -1;
  }
  if (geteuid() != 0 || g_works_for_root.load()) return 0;
  struct stat st;
  if (stat(dir, &st) != 0) {
    platform_set_error("The data directory cannot be examined: %s", strerror(errno));
    return -1;
  }
  // Only root may change a directory of root's: there is nothing to meet with less right.
  if (st.st_uid == 0) return 0;
  try {
    Identity id;
    id.uid = st.st_uid;
    if (!account_groups(id.uid, &id.gid, &id.groups)) {
      // A user without an account: the directory's group, as the service would have it.
      id.gid = st.st_gid;
      id.groups.assign(1, st.st_gid);
    }
    id.root_gid = getegid();
    int n = getgroups(0, nullptr);
    if (n < 0) n = 0;
    id.root_groups.assign((size_t)n, 0);
    if (n > 0 && getgroups(n, id.root_groups.data()) != n) id.root_groups.clear();
    // The real and saved ids stay root's, so that PlatformRootRights can take root's back.
    if (setgroups(id.groups.size(), id.groups.data()) != 0 || setresgid(-1, id.gid, -1) != 0 ||
        setresuid(-1, id.uid, -1) != 0) {
      int err = errno;
      setresuid(-1, 0, -1);
      setresgid(-1, id.root_gid, -1);
      setgroups(id.root_groups.size(), id.root_groups.data());
      platform_set_error(
          "A run as root cannot work as uid %lu, the owner of the data directory: %s",
          (unsigned long)st.st_uid, strerror(err));
      errno = err;
      return -1;
    }
    g_identity = id;
    g_works_for_root = true;
    return 0;
  } catch (...) {
    platform_set_error("A run as root cannot work as uid %lu, the owner of the data directory: %s",
                       (unsigned long)st.st_uid, strerror(ENOMEM));
    errno = ENOMEM;
    return -1;
  }
}

int platform_works_for_root(void) { return g_works_for_root.load() ? 1 : 0; }

PlatformRootRights::PlatformRootRights() {
  if (!g_works_for_root.load()) return;
  int err = errno;
  // The uid first: only root may then set root's group and groups.
  if (syscall(SYS_setresuid, -1, 0, -1) == 0) {
    held_ = thread_identity(0, g_identity.root_gid, g_identity.root_groups);
    if (!held_) back_to_owner();
  }
  errno = err;
}

PlatformRootRights::~PlatformRootRights() {
  if (!held_) return;
  int err = errno;
  back_to_owner();
  errno = err;
}

void PlatformRootRights::back_to_owner() {
  // Going on with root's rights where the run meant to have none is never an option.
  if (!thread_identity(g_identity.uid, g_identity.gid, g_identity.groups)) abort();
}

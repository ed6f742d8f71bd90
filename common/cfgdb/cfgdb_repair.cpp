/*
** The repair of a config.db that SQLite finds no database or damaged: the new database is put in
** its place by a rename, and the broken file is kept beside it, never destroyed, so that the
** bytes a user may still want stay within reach.  Only the import command repairs, under the
** replacement lock and after its service check.
*/
#include "cfgdb/cfgdb_files_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform_private.h"

namespace {

/* The file that config.db names: its target when it is a link (resolved whole), else itself. */
bool config_target(std::string *target) {
  struct stat st;
  if (lstat(CFGDB_CONFIG_FILE, &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) {
    *target = CFGDB_CONFIG_FILE;
    return true;
  }
  char *resolved = realpath(CFGDB_CONFIG_FILE, nullptr);
  if (resolved == nullptr) return false;
  *target = resolved;
  free(resolved);
  return true;
}

bool same_directory(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(platform_directory_of(a).c_str(), &sa) == 0 &&
         stat(platform_directory_of(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

/* Copies the bytes of `from` (from its start) into `to`.  false with errno set. */
bool copy_bytes(int from, int to) {
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(from, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!platform_write_all(to, buf, (size_t)n)) return false;
    at += n;
  }
}

/* Keeps `path` (and its journal, when there is one) under a new name beside it that nothing
** has: "<path>.broken-YYYYMMDDhhmmss", with "-2", "-3"... after it when that is taken.  The file
** itself gets a second name (its first is replaced next), the journal is moved.  0, or -1 with
** the last error set. */
int keep_broken_file(const std::string &path) {
  std::string stamp = cfgdb_time_name("%04d%02d%02d%02d%02d%02d", time(nullptr));
  for (int n = 1; n < 1000; n++) {
    std::string kept = path + ".broken-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    if (!cfgdb_name_is_free(kept) || !cfgdb_name_is_free(kept + "-journal")) continue;
    if (link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      rowdb_set_error("The broken %s cannot be kept as %s: %s", path.c_str(), kept.c_str(),
                      strerror(errno));
      return -1;
    }
    // A journal left beside the broken file would be rolled into the new one: it goes with the
    // broken file instead.
    std::string journal = path + "-journal";
    if (!cfgdb_name_is_free(journal) && rename(journal.c_str(), (kept + "-journal").c_str()) != 0) {
      rowdb_set_error("The journal %s cannot be moved aside: %s", journal.c_str(), strerror(errno));
      return -1;
    }
    return 0;
  }
  rowdb_set_error("No free name to keep the broken %s", path.c_str());
  return -1;
}

}  // namespace

int cfgdb_rename_into_place(CfgdbTempFile *built) {
  std::string target;
  if (!config_target(&target)) {
    rowdb_set_error("config.db cannot be examined: %s", strerror(errno));
    return -1;
  }
  // The new file must lie in the target's directory for the rename.
  CfgdbTempFile beside;
  CfgdbTempFile *source = built;
  if (!same_directory(target, built->path())) {
    if (!beside.create(target.c_str())) return -1;
    if (!copy_bytes(built->fd(), beside.fd())) {
      rowdb_set_error("The new database cannot be written beside %s: %s", target.c_str(),
                      strerror(errno));
      return -1;
    }
    source = &beside;
  }
  if (fsync(source->fd()) != 0 || platform_file_set_mode_of(source->fd(), target.c_str()) != 0) {
    rowdb_set_error("The new database cannot be prepared: %s", strerror(errno));
    return -1;
  }
  if (keep_broken_file(target) != 0) return -1;
  if (rename(source->path(), target.c_str()) != 0) {
    rowdb_set_error("The new database cannot be renamed onto %s: %s", target.c_str(),
                    strerror(errno));
    return -1;
  }
  source->placed();
  // SQLite names a journal after the path it opened; an older one may have used the link's.
  if (target != CFGDB_CONFIG_FILE) {
    std::string link_journal = std::string(CFGDB_CONFIG_FILE) + "-journal";
    if (!cfgdb_name_is_free(link_journal)) unlink(link_journal.c_str());
  }
  platform_file_sync_directory(target.c_str());
  return 0;
}

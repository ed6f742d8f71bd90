/*
** The repair of a config.db that SQLite finds no database or damaged: the new database is put in
** its place by a rename, and the broken file is kept beside it, never destroyed, so that the
** bytes a user may still want stay within reach.  Only the import command repairs, under the
** replacement lock and after its service check.
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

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

/* Whether `base` and the names of its side files are all free. */
bool names_free(const std::string &base) {
  if (!cfgdb_name_is_free(base)) return false;
  for (const char *suffix : PLATFORM_SIDE_SUFFIXES)
    if (!cfgdb_name_is_free(base + suffix)) return false;
  return true;
}

/* "<path>.broken-<stamp>", with "-2", "-3"... after it, the first from *n on whose name and
** side-file names are all free; *n is left at its number.  "" when none is free below 1000. */
std::string free_kept_name(const std::string &path, const std::string &stamp, int *n) {
  for (; *n < 1000; ++*n) {
    std::string kept = path + ".broken-" + stamp + (*n > 1 ? "-" + std::to_string(*n) : "");
    if (names_free(kept)) return kept;
  }
  return "";
}

/* Side files moved to other names, by rename alone: a process that still has them open, or
** maps the index, keeps using the same files, and no log is ever left with two indexes, as a
** removed and remade index would give it.  Nothing but lstat and rename touches them, since
** this process may still hold SQLite's POSIX locks on the database, which any close() of a
** descriptor of the file would drop. */
class MovedSideFiles {
 public:
  /* Moves each side file of `from` that exists to the same suffix after `to`.  true; false
  ** with the last error set (those moved stay moved until undo). */
  bool move(const std::string &from, const std::string &to) {
    for (const char *suffix : PLATFORM_SIDE_SUFFIXES) {
      std::string side = from + suffix;
      if (cfgdb_name_is_free(side)) continue;
      if (rename(side.c_str(), (to + suffix).c_str()) != 0) {
        rowdb_set_error("%s cannot be moved aside: %s", side.c_str(), strerror(errno));
        return false;
      }
      moved_.emplace_back(side, to + suffix);
    }
    return true;
  }
  /* Puts back what was moved, the last first. */
  void undo() {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it)
      rename(it->second.c_str(), it->first.c_str());
    moved_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::string>> moved_;
};

/* Keeps `path` under a new name beside it that nothing has, "<path>.broken-YYYYMMDDhhmmss" (or
** with "-2", "-3"... after it), together with its journal, log and index: a journal or a log
** left beside the new file would be read into it.  The file itself gets a second name (its
** first is replaced next); the side files are moved (recorded in *moved).  0, or -1 with the
** last error set. */
int keep_broken_file(const std::string &path, const std::string &stamp, MovedSideFiles *moved) {
  for (int n = 1;; n++) {
    std::string kept = free_kept_name(path, stamp, &n);
    if (kept.empty()) break;
    if (link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      rowdb_set_error("The broken %s cannot be kept as %s: %s", path.c_str(), kept.c_str(),
                      strerror(errno));
      return -1;
    }
    return moved->move(path, kept) ? 0 : -1;
  }
  rowdb_set_error("No free name to keep the broken %s", path.c_str());
  return -1;
}

/* SQLite names the side files after the path it resolved, the link's target; a program that
** did not resolve it left them under the link's own name.  Those are kept too, under the
** link's name with the broken file's stamp.  0, or -1 with the last error set. */
int keep_side_files_of_link(const std::string &stamp, MovedSideFiles *moved) {
  bool any = false;
  for (const char *suffix : PLATFORM_SIDE_SUFFIXES)
    any = any || !cfgdb_name_is_free(std::string(CFGDB_CONFIG_FILE) + suffix);
  if (!any) return 0;
  int n = 1;
  std::string kept = free_kept_name(CFGDB_CONFIG_FILE, stamp, &n);
  if (kept.empty()) {
    rowdb_set_error("No free name to keep the files beside %s", CFGDB_CONFIG_FILE);
    return -1;
  }
  return moved->move(CFGDB_CONFIG_FILE, kept) ? 0 : -1;
}

}  // namespace

int cfgdb_rename_into_place(CfgdbTempFile *built, void (*close_connections)(void)) {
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
  // This process's connections to the broken file close before anything is renamed, without a
  // checkpoint: the file keeps its bytes as found, and a log of its own goes with it.  The
  // caller opens them again whatever the outcome.
  if (close_connections != nullptr) close_connections();
  std::string stamp = cfgdb_time_name("%04d%02d%02d%02d%02d%02d", time(nullptr));
  MovedSideFiles moved;
  if (keep_broken_file(target, stamp, &moved) != 0 ||
      (target != CFGDB_CONFIG_FILE && keep_side_files_of_link(stamp, &moved) != 0)) {
    moved.undo();
    return -1;
  }
  if (rename(source->path(), target.c_str()) != 0) {
    rowdb_set_error("The new database cannot be renamed onto %s: %s", target.c_str(),
                    strerror(errno));
    moved.undo();
    return -1;
  }
  source->placed();
  platform_file_sync_directory(target.c_str());
  return 0;
}

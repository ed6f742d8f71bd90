/*
** Exporting config.db and putting a database built from an XML file in its place, for the
** upgrade of the open and for the import command, and the lock that keeps replacements one at a
** time per data directory.
**
** An export never reads config.db itself for long: it takes a snapshot (one commit, copied
** through SQLite) into a temporary database and exports that.  A replacement builds the new
** database in a temporary file and copies it into config.db in one SQLite transaction; when the
** caller names the commit its XML came from, the copy is abandoned if config.db holds another,
** so no write made meanwhile is lost.  Every file made here lives under a temporary name owned
** by this run until it is whole, and is removed on every failure path.
*/
#include "cfgdb/cfgdb_replace_private.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/platform_private.h"
#include "rowdb/rowdb_private.h"

namespace {

/* Final-name patterns of the temporary files made here, for the clean-up. */
const char *const kTempPatterns[] = {CFGDB_CONFIG_FILE, "db-*-export.xml"};
const char kExportFormat[] = "db-%04d%02d%02d%02d%02d%02d-export.xml";
const char kPostExportFormat[] = "db-%04d%02d%02d%02d%02d%02d-post-export.xml";
/* How long an export looks for a free name, in seconds. */
std::atomic<int> g_export_name_wait{10};
/* How often a wait looks again. */
const int kPollMs = 50;

/* ---- the replacement lock ---- */

std::recursive_timed_mutex g_replace_mutex;  // other threads of this process
int g_lock_fd = -1;                          // guarded by g_replace_mutex
int g_lock_count = 0;                        // guarded by g_replace_mutex
std::atomic<int> g_lock_limit_ms{10 * 60 * 1000};
std::atomic<int> g_lock_notice_ms{3000};

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

const char kWaitNotice[] =
    "Waiting for another run to finish replacing config.db (at most 10 minutes)...";
const char kLockHeld[] =
    "Another run holds the data directory: config.db was not replaced after waiting 10 minutes";

/* Whether a wait for the lock begun at `start` may go on; gives the notice once, when the wait
** has lasted long enough.  false with the last error set when the limit is passed. */
bool may_wait_on(std::chrono::steady_clock::time_point start, bool *noticed) {
  long long waited = elapsed_ms(start);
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

/* Takes the flock of the lock file, waiting up to the limit.  0, or 1 with the last error. */
int take_file_lock(std::chrono::steady_clock::time_point start, bool *noticed) {
  int fd = platform_file_open_lock(CFGDB_LOCK_FILE);
  if (fd < 0) {
    rowdb_set_error("The lock file %s of the data directory cannot be opened: %s", CFGDB_LOCK_FILE,
                    strerror(errno));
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
    libwrap_sleep_ms(kPollMs);
  }
}

/* ---- test knobs ---- */

std::atomic<int> g_fault_step{0};
std::atomic<int> g_fault_action{0};
void (*g_step_hook)(int, void *) = nullptr;
void *g_step_hook_arg = nullptr;

void kill_self() {
  raise(SIGKILL);
  _exit(137);  // not reached
}

/* ---- names and files ---- */

std::string name_at(const char *format, time_t when) {
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&when, &lt);
  char name[64];
  snprintf(name, sizeof name, format, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
           lt.tm_min, lt.tm_sec);
  return name;
}

/* Whether nothing, not even a dangling link, has the name. */
bool name_is_free(const std::string &name) {
  struct stat st;
  return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
}

/* Exports `h` into the temporary file `tmp` (created here beside `final_name`). */
bool export_to_temp(rowdb_handle *h, int version, const std::string &final_name,
                    CfgdbTempFile *tmp) {
  if (!tmp->create(final_name.c_str())) return false;
  return rowdb_xml_export_fd(h, tmp->fd(), version) == 0;  // the export says why it failed
}

/* Puts the written export `tmp` in place under `name` without replacing anything.  PLATFORM_PLACE_*
** with the last error set on failure. */
int place_export(CfgdbTempFile *tmp, const std::string &name) {
  int rc =
      platform_file_put_in_place(tmp->fd(), tmp->path(), name.c_str(), PLATFORM_PLACE_NO_REPLACE);
  if (rc == PLATFORM_PLACE_OK) {
    tmp->placed();
  } else if (rc == PLATFORM_PLACE_FAILED) {
    tmp->placed();  // removed by the failed put_in_place
    rowdb_set_error("The export file %s cannot be written: %s", name.c_str(), strerror(errno));
  }
  return rc;
}

/* ---- export ---- */

/* The export names of the second `when` (local time). */
std::string export_name(time_t when) { return name_at(kExportFormat, when); }
std::string post_export_name(time_t when) { return name_at(kPostExportFormat, when); }

/* Takes a snapshot of config.db into `copy` (created here), through `watch` when it is not
** NULL, and opens it on `h`, with every table of the description.  0 done; 1 with the last
** error set and `h` closed. */
int take_snapshot(CfgdbTempFile *copy, rowdb_handle *h, RowdbWatchedFile *watch) {
  memset(h, 0, sizeof *h);
  if (!copy->create(CFGDB_CONFIG_FILE)) return 1;
  uint32_t counter = 0;
  int rc = watch != nullptr ? watch->snapshot(CFGDB_CONFIG_FILE, copy->path())
                            : rowdb_snapshot_database(CFGDB_CONFIG_FILE, copy->path(), &counter);
  if (rc != 0) return 1;
  // Tables of the description that config.db lacks are created in the copy, so they are listed.
  return rowdb_open_file_single_thread(h, copy->path(), &cfgdb_description) == 0 ? 0 : 1;
}

/* Writes the open database `h` into a new export file, as cfgdb_export_snapshot tells. */
int write_export(rowdb_handle *h, int version, bool post_too, time_t *when, std::string *name) {
  CfgdbTempFile tmp;
  if (!export_to_temp(h, version, *name, &tmp)) return 1;
  auto begun = std::chrono::steady_clock::now();
  time_t tried = (time_t)-1;
  std::string taken;  // the name last found taken, export or post-export
  for (;;) {
    time_t now = time(nullptr);
    if (now != tried) {
      tried = now;
      *name = export_name(now);
      std::string post = post_export_name(now);
      if (post_too && !name_is_free(post)) {
        taken = post;
      } else {
        int rc = place_export(&tmp, *name);
        if (rc == PLATFORM_PLACE_OK) {
          *when = now;
          return 0;
        }
        if (rc == PLATFORM_PLACE_FAILED) return 1;
        taken = *name;
      }
    }
    if (elapsed_ms(begun) >= g_export_name_wait.load() * 1000LL) break;
    libwrap_sleep_ms(kPollMs);
  }
  rowdb_set_error("No free name for the export file within %d seconds (%s is taken)",
                  g_export_name_wait.load(), taken.c_str());
  return 1;
}

/* ---- the broken config.db ---- */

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
  std::string stamp = name_at("%04d%02d%02d%02d%02d%02d", time(nullptr));
  for (int n = 1; n < 1000; n++) {
    std::string kept = path + ".broken-" + stamp + (n > 1 ? "-" + std::to_string(n) : "");
    if (!name_is_free(kept) || !name_is_free(kept + "-journal")) continue;
    if (link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      rowdb_set_error("The broken %s cannot be kept as %s: %s", path.c_str(), kept.c_str(),
                      strerror(errno));
      return -1;
    }
    // A journal left beside the broken file would be rolled into the new one: it goes with the
    // broken file instead.
    std::string journal = path + "-journal";
    if (!name_is_free(journal) && rename(journal.c_str(), (kept + "-journal").c_str()) != 0) {
      rowdb_set_error("The journal %s cannot be moved aside: %s", journal.c_str(), strerror(errno));
      return -1;
    }
    return 0;
  }
  rowdb_set_error("No free name to keep the broken %s", path.c_str());
  return -1;
}

/* Puts the new database `built` in the place of a config.db that is no database: synced, given
** the broken file's mode and owner, the broken file kept beside it, a journal there moved
** aside, renamed onto config.db (onto its target when config.db is a link), directory synced.
** Only with the replacement lock held and the server stopped.  0, or -1 with the last error. */
int rename_into_place(CfgdbTempFile *built) {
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
    if (!name_is_free(link_journal)) unlink(link_journal.c_str());
  }
  platform_file_sync_directory(target.c_str());
  return 0;
}

/* ---- building and copying ---- */

/* Builds the new database from the XML file into `built`.  0, with *emptied the line that
** tells of passwords the import read as empty ("" when none); or 1 with the last error. */
int build_from_xml(const char *xml_path, int convert_ansi, CfgdbTempFile *built,
                   std::string *emptied_line) {
  emptied_line->clear();
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  bool ok = cfgdb_run_step(CFGDB_UPGRADE_STEP_OPEN_IMPORT, [&] {
    return built->create(CFGDB_CONFIG_FILE) &&
           rowdb_open_file_single_thread(&h, built->path(), &cfgdb_description) == 0;
  });
  if (!ok) {
    rowdb_close(&h);
    if (rowdb_last_error()[0] == '\0') rowdb_set_error("The new database cannot be made");
    return 1;
  }
  // Rows that the new layout refuses (say, a duplicate in a column now UNIQUE) are dropped by
  // the import; they stay in the XML file.
  rowdb_clear_error();
  ok = cfgdb_run_step(CFGDB_UPGRADE_STEP_IMPORT,
                      [&] { return rowdb_xml_import(&h, xml_path, convert_ansi) == 0; });
  if (!ok && rowdb_last_error()[0] == '\0') {
    rowdb_set_error("The file %s cannot be imported", xml_path);
  }
  // A few passwords that could not be deciphered were read as empty: the user must know which.
  const RowdbXmlImportSummary &emptied = rowdb_xml_last_import();
  if (ok && emptied.passwords_emptied > 0) {
    std::string line =
        std::to_string(emptied.passwords_emptied) +
        (emptied.passwords_emptied == 1 ? " password that cannot be deciphered was"
                                        : " passwords that cannot be deciphered were") +
        " emptied: ";
    for (size_t i = 0; i < emptied.tables.size(); i++) line += (i ? ", " : "") + emptied.tables[i];
    *emptied_line = line;
  }
  // Whatever version the file carried, the new database is of the current schema; without the
  // stamp the next open would upgrade it again.
  ok = ok && cfgdb_run_step(CFGDB_UPGRADE_STEP_STAMP, [&] {
         rowdb_clear_error();
         if (param_set_int(&h, "db_version", CFGDB_DB_VERSION) == 0) return true;
         std::string why = rowdb_last_error();
         rowdb_set_error("The schema version cannot be written into the new database%s%s",
                         why.empty() ? "" : ": ", why.c_str());
         return false;
       });
  rowdb_close(&h);
  return ok ? 0 : 1;
}

}  // namespace

/* ---- lock ---- */

int cfgdb_replace_lock(void) {
  auto start = std::chrono::steady_clock::now();
  bool noticed = false;
  // Another thread of this process: wait for it within the same limit.
  while (!g_replace_mutex.try_lock_for(std::chrono::milliseconds(kPollMs))) {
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

// The data layer's one notice channel is the platform layer's, so that its renames can tell too.
void cfgdb_set_notice(cfgdb_notice_fn fn) { platform_set_notice(fn); }

/* ---- temporary files ---- */

bool CfgdbTempFile::create(const char *final_name) {
  remove();
  char *temp = nullptr;
  fd_ = platform_file_create_temp(final_name, &temp);
  if (fd_ < 0) {
    rowdb_set_error("A temporary file beside %s cannot be created: %s", final_name,
                    strerror(errno));
    return false;
  }
  path_ = temp;
  free(temp);
  return true;
}

void CfgdbTempFile::remove() {
  if (!path_.empty()) {
    unlink((path_ + "-journal").c_str());
    unlink(path_.c_str());
    path_.clear();
  }
  // Closed last: the lock held through it marks the file as ours until its name is gone.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void cfgdb_remove_orphans(void) {
  platform_file_remove_orphans(".", kTempPatterns,
                               (int)(sizeof kTempPatterns / sizeof kTempPatterns[0]));
}

/* ---- export ---- */

int cfgdb_export_snapshot(bool post_too, RowdbWatchedFile *watch, time_t *when, std::string *name) {
  *name = export_name(time(nullptr));
  CfgdbTempFile copy;
  rowdb_handle h;
  int rc = 1;
  if (take_snapshot(&copy, &h, watch) == 0) {
    int version = 0;  // the snapshot's own, which the file carries; 0 when it cannot be read
    param_get_int(&h, "db_version", &version);
    rc = write_export(&h, version, post_too, when, name);
  }
  rowdb_close(&h);
  return rc;
}

int cfgdb_write_post_export(const char *db_path, time_t when) {
  std::string name = post_export_name(when);
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  CfgdbTempFile tmp;
  bool ok = rowdb_open_file_single_thread(&h, db_path, &cfgdb_description) == 0 &&
            export_to_temp(&h, CFGDB_DB_VERSION, name, &tmp);
  rowdb_close(&h);
  int rc = ok ? place_export(&tmp, name) : PLATFORM_PLACE_FAILED;
  if (rc == PLATFORM_PLACE_OK) return 0;
  std::string why = rc == PLATFORM_PLACE_TAKEN ? "the name is taken" : rowdb_last_error();
  rowdb_set_error("The post-export file %s was not written: %s", name.c_str(), why.c_str());
  return 1;
}

int cfgdb_export_database(char *name, int name_size) {
  std::string chosen;
  int result = CFGDB_EXPORT_FAILED;
  try {
    rowdb_clear_error();
    chosen = export_name(time(nullptr));
    struct stat st;
    if (stat(CFGDB_CONFIG_FILE, &st) != 0) {
      result = CFGDB_EXPORT_NO_DATABASE;
    } else {
      cfgdb_remove_orphans();
      time_t when = 0;
      if (cfgdb_export_snapshot(false, nullptr, &when, &chosen) == 0) result = CFGDB_EXPORT_OK;
    }
  } catch (...) {
    rowdb_set_error("Out of memory");
  }
  if (name != nullptr && name_size > 0) snprintf(name, (size_t)name_size, "%s", chosen.c_str());
  return result;
}

/* ---- replacement ---- */

int cfgdb_replace_from_xml(const char *xml_path, const CfgdbReplaceOptions &options,
                           CfgdbTempFile *built) {
  std::string emptied;
  if (build_from_xml(xml_path, options.convert_ansi, built, &emptied) != 0)
    return CFGDB_REPLACE_FAILED;
  // Told once the new content is in place: a refused or failed replacement emptied nothing.
  auto replaced = [&emptied] {
    if (!emptied.empty()) platform_notice(emptied.c_str());
    return CFGDB_REPLACE_OK;
  };
  CfgdbReplaceGuard lock;
  if (!lock.held()) return CFGDB_REPLACE_FAILED;
  if (options.may_replace != nullptr && options.may_replace(options.arg) != 0) {
    rowdb_clear_error();
    return CFGDB_REPLACE_REFUSED;
  }
  cfgdb_close();
  int copied = ROWDB_COPY_FAILED;
  bool ok = cfgdb_run_step(CFGDB_UPGRADE_STEP_COPY, [&] {
    // A damaged file that SQLite's backup would still write over keeps bytes a user may want.
    if (options.repair && rowdb_check_database(CFGDB_CONFIG_FILE) == ROWDB_CHECK_DAMAGED)
      copied = ROWDB_COPY_UNUSABLE;
    else if (options.watched != nullptr)
      copied = options.watched->copy_over(built->path());
    else
      copied = rowdb_copy_database_checked(built->path(), CFGDB_CONFIG_FILE, nullptr);
    return copied == ROWDB_COPY_OK;
  });
  if (ok) return replaced();
  if (copied == ROWDB_COPY_CHANGED) return CFGDB_REPLACE_CHANGED;
  if (copied == ROWDB_COPY_UNUSABLE && options.repair) {
    return rename_into_place(built) == 0 ? replaced() : CFGDB_REPLACE_COPY_FAILED;
  }
  return CFGDB_REPLACE_COPY_FAILED;
}

int cfgdb_import_database(const char *xml_path, int convert_ansi, cfgdb_check_fn may_replace,
                          void *arg) {
  try {
    rowdb_clear_error();
    if (xml_path == nullptr || xml_path[0] == '\0') {
      rowdb_set_error("No file to import");
      return 1;
    }
    cfgdb_remove_orphans();
    CfgdbReplaceOptions options;
    options.convert_ansi = convert_ansi;
    options.may_replace = may_replace;
    options.arg = arg;
    options.repair = may_replace != nullptr;
    CfgdbTempFile built;
    int rc = cfgdb_replace_from_xml(xml_path, options, &built);
    built.remove();
    if (cfgdb_handle.db == nullptr) {
      // Later work of the caller runs on the imported configuration, or on the old one, intact;
      // the open's own failure, if any, is not the import's.
      std::string why = rowdb_last_error();
      cfgdb_open(1, convert_ansi);
      rowdb_set_error("%s", why.c_str());
      if (why.empty()) rowdb_clear_error();
    }
    if (rc == CFGDB_REPLACE_OK) return 0;
    return rc == CFGDB_REPLACE_COPY_FAILED ? -1 : 1;
  } catch (...) {
    rowdb_set_error("Out of memory");
    return 1;
  }
}

/* ---- test knobs ---- */

void cfgdb_test_upgrade_fault(int step, int action) {
  g_fault_step = step;
  g_fault_action = action;
}

void cfgdb_test_upgrade_hook(void (*fn)(int step, void *arg), void *arg) {
  g_step_hook = fn;
  g_step_hook_arg = arg;
}

void cfgdb_test_export_name_wait(int seconds) { g_export_name_wait = seconds; }

void cfgdb_test_lock_wait(int limit_ms, int notice_ms) {
  g_lock_limit_ms = limit_ms;
  g_lock_notice_ms = notice_ms;
}

bool cfgdb_run_step_knobs(int step, bool before) {
  bool armed = g_fault_step.load() != 0 && g_fault_step.load() == step;
  int action = g_fault_action.load();
  if (before) {
    if (g_step_hook != nullptr) g_step_hook(step, g_step_hook_arg);
    if (armed && action == CFGDB_FAULT_KILL_BEFORE) kill_self();
    if (armed && action == CFGDB_FAULT_FAIL) {
      rowdb_set_error("Step %d failed (test fault)", step);
      return false;
    }
  } else if (armed && action == CFGDB_FAULT_KILL_AFTER) {
    kill_self();
  }
  return true;
}

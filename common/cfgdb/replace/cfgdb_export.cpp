/*
** Exporting config.db: a snapshot of it (one commit, copied through SQLite) into a temporary
** database, written into a new export file of the data directory under the name of the current
** second, or of the next free one, never over an existing file or link.  The upgrade exports the
** old database this way and the new one into its post-export file; -cExportDatabase exports the
** current one.  An export file appears whole under its final name or not at all.
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "platform/platform.h"

namespace {

const char kExportFormat[] = "db-%04d%02d%02d%02d%02d%02d-export.xml";
const char kPostExportFormat[] = "db-%04d%02d%02d%02d%02d%02d-post-export.xml";
/* How long an export looks for a free name, in seconds. */
std::atomic<int> g_export_name_wait{10};

/* Exports `h` into the temporary file `tmp` (created here beside `final_name`), and into
** `feed` (ended here) when it is not NULL. */
bool export_to_temp(rowdb_handle *h, int version, const std::string &final_name, CfgdbTempFile *tmp,
                    RowdbXmlFeed *feed = nullptr,
                    const std::atomic<bool> *hold_write_back = nullptr) {
  if (!tmp->create(final_name.c_str())) {
    if (feed != nullptr) feed->end(false);
    return false;
  }
  // the export says why it failed
  return rowdb_xml_export_fd_feeding(h, tmp->fd(), version, feed, hold_write_back) == 0;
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
std::string export_name(time_t when) { return cfgdb_time_name(kExportFormat, when); }
std::string post_export_name(time_t when) { return cfgdb_time_name(kPostExportFormat, when); }

/* Takes a snapshot of config.db into `copy` (created here), through `watch` when it is not
** NULL, and opens it on `h`, with every table of the description.  0 done; 1 with the last
** error set and `h` closed. */
int take_snapshot(CfgdbTempFile *copy, rowdb_handle *h, RowdbWatchedFile *watch) {
  memset(h, 0, sizeof *h);
  if (!copy->create_database(CFGDB_CONFIG_FILE)) return 1;
  uint32_t counter = 0;
  int rc = watch != nullptr ? watch->snapshot(CFGDB_CONFIG_FILE, copy->path())
                            : rowdb_snapshot_database(CFGDB_CONFIG_FILE, copy->path(), &counter);
  if (rc != 0) return 1;
  // Tables of the description that config.db lacks are created in the copy, so they are listed.
  return rowdb_open_file_scratch(h, copy->path(), &cfgdb_description) == 0 ? 0 : 1;
}

/* Writes the open snapshot `h` into a new export file, as cfgdb_export_snapshot tells, with the
** snapshot's own db_version in its start line (0 when it cannot be read). */
int write_export(rowdb_handle *h, bool post_too, time_t *when, std::string *name,
                 RowdbXmlFeed *feed = nullptr) {
  int version = 0;
  param_get_int(h, "db_version", &version);
  CfgdbTempFile tmp;
  if (!export_to_temp(h, version, *name, &tmp, feed)) return 1;
  auto begun = std::chrono::steady_clock::now();
  time_t tried = (time_t)-1;
  std::string taken;  // the name last found taken, export or post-export
  for (;;) {
    time_t now = time(nullptr);
    if (now != tried) {
      tried = now;
      *name = export_name(now);
      std::string post = post_export_name(now);
      if (post_too && !cfgdb_name_is_free(post)) {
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
    if (cfgdb_elapsed_ms(begun) >= g_export_name_wait.load() * 1000LL) break;
    libwrap_sleep_ms(CFGDB_POLL_MS);
  }
  rowdb_set_error("No free name for the export file within %d seconds (%s is taken)",
                  g_export_name_wait.load(), taken.c_str());
  return 1;
}

}  // namespace

int cfgdb_export_snapshot(bool post_too, RowdbWatchedFile *watch, time_t *when, std::string *name) {
  *name = export_name(time(nullptr));
  CfgdbTempFile copy;
  rowdb_handle h;
  int rc = 1;
  if (take_snapshot(&copy, &h, watch) == 0) rc = write_export(&h, post_too, when, name);
  rowdb_close(&h);
  return rc;
}

CfgdbFeedingExport::~CfgdbFeedingExport() {
  if (thread_.joinable()) {
    feed_->stop();
    thread_.join();
    if (rc_ == 0) unlink(name_.c_str());  // never finished: the caller knows nothing of it
  }
  rowdb_close(&h_);
}

bool CfgdbFeedingExport::begin(RowdbWatchedFile *watch) {
  name_ = export_name(time(nullptr));
  if (take_snapshot(&copy_, &h_, watch) != 0) {
    feed_->end(false);
    return false;
  }
  try {
    thread_ = std::thread(&CfgdbFeedingExport::run, this);
  } catch (const std::system_error &e) {
    rowdb_set_error("The export cannot be started: %s", e.what());
    feed_->end(false);
    return false;
  }
  return true;
}

void CfgdbFeedingExport::run() {
  rc_ = write_export(&h_, true, &when_, &name_, feed_);
  feed_->end(rc_ == 0);  // a file that was not put in place never reads as whole
  if (rc_ != 0) why_ = rowdb_last_error();
}

int CfgdbFeedingExport::finish(time_t *when, std::string *name) {
  if (thread_.joinable()) thread_.join();
  rowdb_close(&h_);
  copy_.remove();
  *name = name_;
  if (rc_ != 0) {
    rowdb_set_error("%s", why_.c_str());
    return 1;
  }
  *when = when_;
  return 0;
}

void CfgdbPostExport::start(const char *db_path, time_t when, bool beside) {
  db_path_ = db_path;
  name_ = post_export_name(when);
  started_ = true;
  if (!beside) return;
  try {
    thread_ = std::thread(&CfgdbPostExport::write, this);
    beside_ = true;
  } catch (const std::system_error &) {
    // place() writes it.
  }
  if (beside_ && cfgdb_post_export_ahead()) thread_.join();
}

void CfgdbPostExport::write() {
  ran_ = true;
  rowdb_handle h;
  memset(&h, 0, sizeof h);
  written_ = rowdb_open_file_read_only(&h, db_path_.c_str(), &cfgdb_description) == 0 &&
             export_to_temp(&h, CFGDB_DB_VERSION, name_, &tmp_, nullptr, &copying_);
  rowdb_close(&h);
  if (!written_) why_ = rowdb_last_error();
}

void CfgdbPostExport::copy_returned() { copying_.store(false, std::memory_order_release); }

int CfgdbPostExport::place() {
  copy_returned();
  if (thread_.joinable()) thread_.join();
  // Written after the copy, as without the thread, when the thread's write failed.
  if (started_ && (!ran_ || (beside_ && !written_))) write();
  int rc = written_ ? place_export(&tmp_, name_) : PLATFORM_PLACE_FAILED;
  if (rc == PLATFORM_PLACE_OK) return 0;
  if (rc == PLATFORM_PLACE_TAKEN) {
    rowdb_set_error("the name is taken");
  } else if (!written_) {
    rowdb_set_error("%s", why_.c_str());  // the thread's reason
  }
  rowdb_prefix_error("The post-export file %s was not written", name_.c_str());
  tmp_.remove();
  return 1;
}

void CfgdbPostExport::abandon() {
  copy_returned();
  if (thread_.joinable()) thread_.join();
  tmp_.remove();
}

int cfgdb_export_database(char *name, int name_size) {
  std::string chosen;
  int result = CFGDB_EXPORT_FAILED;
  try {
    rowdb_clear_error();
    chosen = export_name(time(nullptr));
    struct stat st;
    // Only a missing config.db is nothing to export; one that cannot be reached says why.
    if (stat(CFGDB_CONFIG_FILE, &st) != 0 && errno == ENOENT) {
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

void cfgdb_test_export_name_wait(int seconds) { g_export_name_wait = seconds; }

/*
** Opening and closing the configuration database, and the version upgrade by XML round trip;
** the host's reason for a failure (cfgdb_last_error) and its notice channel (cfgdb_set_notice).
**
** The upgrade never puts the configuration at risk: under the replacement lock, a snapshot of
** config.db is exported, a new database is built from the export and stamped, and its content is
** copied into config.db in one SQLite transaction (the file keeps its inode, owner and mode, and
** a server that has it open sees the new content), but only while config.db still holds the
** commit exported: a write made meanwhile by another connection starts the upgrade again.  Any
** failure keeps config.db as it was and removes that attempt's export file, which config.db
** still holds in full.
*/
#include "cfgdb/cfgdb.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cfgdb/replace/cfgdb_replacement_private.h"
#include "cfgdb/cfgdb_rows_private.h"
#include "platform/platform_private.h"

rowdb_handle cfgdb_handle;

namespace {

/* Attempts of an upgrade whose config.db keeps being written meanwhile. */
constexpr int kUpgradeAttempts = 3;

enum UpgradeOutcome {
  UPGRADED,
  FAILED,
  AGAIN,          /* a commit made meanwhile: a new attempt */
  AGAIN_IN_ORDER, /* failed where its overlapped steps may be why: a new one, steps in order */
  NOT_REOPENED    /* config.db upgraded, but the handle could not be opened on it again */
};

/* The handle is this file's: opened and closed here only, the upgrade's copy included. */
bool open_config() {
  return rowdb_open(&cfgdb_handle, "config", &cfgdb_description, ROWDB_OPEN_FILE) == 0;
}

/* The upgrade's copy into config.db, with the handle closed around it: the copy would count a
** commit through this process's own connection as another writer's, and the rest of the open
** goes on with the handle on whatever config.db then holds.  CFGDB_REPLACE_*, with the copy's
** reason in the last error; *reopen_failure is empty, or says why the handle could not be
** opened again (it then stays closed). */
int put_in_place_with_handle_closed(CfgdbTempFile *built, const CfgdbReplaceOptions &options,
                                    std::string *reopen_failure) {
  rowdb_close(&cfgdb_handle);
  int rc = cfgdb_put_in_place(built, options);
  const std::string copy_why = rc != CFGDB_REPLACE_OK ? rowdb_last_error() : "";
  reopen_failure->clear();
  if (!open_config()) *reopen_failure = rowdb_last_error();
  rowdb_set_error("%s", copy_why.c_str());
  return rc;
}

/* The upgrade's export and the build of the new database from it.  With `overlapped`, the
** export is written on a thread of its own while this thread imports its bytes as they come
** (RowdbXmlFeed); the copy that follows still waits for the export file, written, synced and in
** place.  true with *when and *export_name set and `built` stamped; false with the last error
** set and no export file left, and *in_order_may_differ telling whether the steps one after the
** other might end otherwise: overlapped, the snapshot of config.db stays on the disk beside the
** new database, so any failure may, but the import's refusal of the XML (the same bytes either
** way). */
bool export_and_build(int convert_ansi, bool overlapped, RowdbWatchedFile *watch, time_t *when,
                      std::string *export_name, CfgdbTempFile *built, RowdbXmlImportSummary *read,
                      bool *in_order_may_differ) {
  *in_order_may_differ = false;
  if (!overlapped) {
    bool ok = cfgdb_step_begin(CFGDB_UPGRADE_STEP_EXPORT) &&
              cfgdb_export_snapshot(true, watch, when, export_name) == 0;
    cfgdb_step_end(CFGDB_UPGRADE_STEP_EXPORT);
    if (!ok) return false;
    if (cfgdb_build_from_xml(export_name->c_str(), convert_ansi, built, read) == 0) return true;
    unlink(export_name->c_str());  // config.db still holds everything the export does
    return false;
  }
  *in_order_may_differ = true;
  RowdbXmlFeed feed;
  CfgdbFeedingExport exporting(&feed);
  if (!cfgdb_step_begin(CFGDB_UPGRADE_STEP_EXPORT) || !exporting.begin(watch)) {
    cfgdb_step_end(CFGDB_UPGRADE_STEP_EXPORT);
    return false;
  }
  const int built_rc = cfgdb_build_from_xml(nullptr, convert_ansi, built, read, &feed);
  const bool built_ok = built_rc == 0;
  std::string import_why = built_ok ? "" : rowdb_last_error();
  // The export's own failure is the reason, whatever the import made of its cut bytes.
  bool exported = exporting.finish(when, export_name) == 0;
  cfgdb_step_end(CFGDB_UPGRADE_STEP_EXPORT);
  if (!exported) return false;
  if (built_ok) return true;
  unlink(export_name->c_str());
  rowdb_set_error("%s", import_why.c_str());
  *in_order_may_differ = built_rc != CFGDB_BUILD_REFUSED;
  return false;
}

/* One attempt of the upgrade, with the replacement lock held and the handle open on entry and on
** return (unless NOT_REOPENED, or FAILED saying so): export and build, copy (with the handle
** closed over it), post-export.  With `overlapped`, the export is fed into the import, and the
** post-export is written while the copy runs and put in place after it.  Side by side they hold
** more on the disk at once than one after the other: an attempt that failed where that may be
** why ends AGAIN_IN_ORDER, so that the overlaps never fail an upgrade that the steps in order
** would complete.  (The copy is not simply made again: its own failed write moves the data
** version of the connection that guards it, RowdbWatchedFile.) */
UpgradeOutcome upgrade_once(int convert_ansi, bool overlapped) {
  time_t when = 0;
  std::string export_name;
  RowdbWatchedFile watch;
  CfgdbTempFile built;
  RowdbXmlImportSummary read;
  bool in_order_may_differ = false;
  if (!export_and_build(convert_ansi, overlapped, &watch, &when, &export_name, &built, &read,
                        &in_order_may_differ))
    return in_order_may_differ ? AGAIN_IN_ORDER : FAILED;

  CfgdbPostExport post;
  post.start(built.path(), when, overlapped);
  CfgdbReplaceOptions options;
  options.watched = &watch;
  std::string reopen_failure;
  int rc = put_in_place_with_handle_closed(&built, options, &reopen_failure);
  post.copy_returned();
  if (rc != CFGDB_REPLACE_OK) {
    // Its thread ends, and its file goes, before the new database does.
    post.abandon();
    // config.db still holds everything the export does.
    unlink(export_name.c_str());
    if (!reopen_failure.empty()) {
      rowdb_set_error("%s. %s", std::string(rowdb_last_error()).c_str(), reopen_failure.c_str());
      return FAILED;
    }
    if (rc == CFGDB_REPLACE_CHANGED) return AGAIN;
    // The post-export may have taken the room that the copy needed.
    return post.beside() && watch.no_room() ? AGAIN_IN_ORDER : FAILED;
  }
  cfgdb_tell_emptied_passwords(read);
  cfgdb_tell_left_out_rows(read, export_name.c_str());
  // The post-export is the new database as copied; a failure of it leaves the upgrade done,
  // and is told.
  if (!cfgdb_step_begin(CFGDB_UPGRADE_STEP_POST_EXPORT) || post.place() != 0) {
    post.abandon();
    platform_notice((std::string("config.db was upgraded. ") + rowdb_last_error()).c_str());
  }
  cfgdb_step_end(CFGDB_UPGRADE_STEP_POST_EXPORT);
  cfgdb_step_begin(CFGDB_UPGRADE_STEP_REMOVE);
  built.remove();
  cfgdb_step_end(CFGDB_UPGRADE_STEP_REMOVE);
  if (!reopen_failure.empty()) {
    rowdb_set_error("config.db was upgraded. %s", reopen_failure.c_str());
    return NOT_REOPENED;
  }
  return UPGRADED;
}

/* Brings config.db to CFGDB_DB_VERSION.  The handle is open on config.db on entry, and on
** return unless it could not be opened again after a copy (the last error then says so); on the
** new content when the upgrade succeeded, else on the old.  0 upgraded (or by now of the current
** version), 1 failed with the last error set. */
int upgrade(int convert_ansi) {
  CfgdbReplaceGuard lock;
  if (!lock.held()) {
    rowdb_prefix_error("config.db was not upgraded");
    return 1;
  }
  // Another run may have upgraded it while this one waited.
  int version = 0;
  param_get_int(&cfgdb_handle, "db_version", &version);
  if (version == CFGDB_DB_VERSION) return 0;
  cfgdb_remove_orphans();
  bool overlapped = cfgdb_upgrade_overlaps();
  for (int attempt = 0; attempt < kUpgradeAttempts;) {
    switch (upgrade_once(convert_ansi, overlapped)) {
      case UPGRADED:
        return 0;
      case NOT_REOPENED:
        return 1;
      case FAILED:
        rowdb_prefix_error("config.db was not upgraded and is kept as it was");
        return 1;
      case AGAIN:
        attempt++;
        break;
      case AGAIN_IN_ORDER:
        overlapped = false;  // so at most once
        break;
    }
  }
  rowdb_set_error(
      "config.db was not upgraded and is kept as it was: other programs kept "
      "writing to it meanwhile");
  return 1;
}

/* Marks the open under way on its thread for as long as it runs (cfgdb_tx_opening): its steps
** before the configuration is open use the handle alone, and other threads are refused. */
class OpeningThread {
 public:
  OpeningThread() { cfgdb_tx_opening(true); }
  ~OpeningThread() { cfgdb_tx_opening(false); }
  OpeningThread(const OpeningThread &) = delete;
  OpeningThread &operator=(const OpeningThread &) = delete;
};

// Creates the built-in user "Admin" when no user has that name.  The open's result: 0, or 1
// when the row could not be inserted.
int ensure_admin() {
  void *found = cfgdb_find_user_by_name(CFGDB_ADMIN_USERNAME);
  if (found != nullptr) {
    free(found);
    return 0;
  }
  // A default password outside the rules is never written; the tool reports the setting.
  if (cfgdb_admin_password_check() != 0) return 1;
  void *row = cfgdb_admin_row(nullptr);
  if (row == nullptr) return 1;
  int rc = cfgdb_insert_admin_row(row);
  free(row);
  return rc;
}

}  // namespace

int cfgdb_open(int reserved, int convert_ansi) {
  (void)reserved;
  OpeningThread opening;
  rowdb_clear_error();
  // The first failure's reason is the open's; later steps still run and may set others.
  std::string why;
  auto failed = [&why](const char *reason) {
    if (why.empty()) why = reason[0] != '\0' ? reason : "config.db cannot be used";
  };
  try {
    // Runs creating config.db together would both create its tables: one creates (and
    // upgrades) it under the replacement lock, the other waits and finds them.  An open that
    // met such a creation half-way tries once more under the lock.
    CfgdbReplaceGuard creating(false);
    struct stat st;
    if (lstat(CFGDB_CONFIG_FILE, &st) != 0 && errno == ENOENT) creating.acquire();
    bool opened = open_config();
    if (!opened && !creating.held()) {
      // Without the lock the open's own reason stands, not the lock's.
      const std::string why_not_opened = rowdb_last_error();
      if (creating.acquire()) {
        opened = open_config();
      } else {
        rowdb_set_error("%s", why_not_opened.c_str());
      }
    }
    if (!opened) {
      failed(rowdb_last_error());
    } else {
      // A lock file that a first run made as root is given to config.db's owner now, not at
      // the next replacement, which that owner could not even start.
      platform_file_align_lock(CFGDB_LOCK_FILE);
      rowdb_clear_error();
      param_apply_defaults(&cfgdb_handle);
      if (rowdb_last_error()[0] != '\0') failed(rowdb_last_error());  // a default not stored
      int version = 0;
      param_get_int(&cfgdb_handle, "db_version", &version);
      if (version != CFGDB_DB_VERSION && upgrade(convert_ansi) != 0) failed(rowdb_last_error());
    }
  } catch (...) {
    failed("Out of memory");
  }

  if (cfgdb_handle.db == nullptr) {  // nothing more can be done, nor locked, on a closed handle
    rowdb_set_error("%s", why.c_str());
    return 1;
  }
  // From here other threads may use the configuration, under the lock, which is made now unless
  // it still lives (an open repeated without a close, or threads of the last close not yet gone).
  cfgdb_tx_mark_open();

  rowdb_clear_error();
  if (ensure_admin() != 0) {
    rowdb_prefix_error("The built-in user \"Admin\" cannot be created");
    failed(rowdb_last_error());
  }
  rowdb_clear_error();
  // A role that cannot be inserted (its table out of ids) leaves the commit of the others
  // standing, and its reason in the last error.  Refused updates and a failed commit stay
  // unreported, as the roles are rewritten by every open, read-only databases included.
  int role_not_added = 0;
  if (cfgdb_ensure_roles_checked(&role_not_added) == 0 && role_not_added) {
    rowdb_prefix_error("The built-in roles cannot be stored");
    failed(rowdb_last_error());
  }
  cfgdb_fix_all_references();
  // The clean-up's own statements may have set the last error: the open's reason stands.
  if (!why.empty()) {
    rowdb_set_error("%s", why.c_str());
    return 1;
  }
  rowdb_clear_error();
  return 0;
}

namespace {

/* Every other thread is refused from the start; the handle is closed under the lock, once the
** operations under way and another thread's transaction are done (only its owner ends it).  This
** thread's own transaction, left open, is rolled back, not committed.  The lock goes with the
** last thread that gives it up, this one when no other waits for it. */
int close_config(bool checkpoint) {
  const bool locked = cfgdb_tx_mark_closed();
  if (locked && cfgdb_tx_active) cfgdb_rollback();
  int rc = checkpoint ? rowdb_close(&cfgdb_handle) : rowdb_close_without_checkpoint(&cfgdb_handle);
  if (locked) cfgdb_tx_leave();
  return rc;
}

}  // namespace

int cfgdb_close(void) { return close_config(true); }

void cfgdb_close_without_checkpoint(void) { close_config(false); }

const char *cfgdb_last_error(void) { return rowdb_last_error(); }

// The data layer's one notice channel is the platform layer's, so that its renames can tell too.
void cfgdb_set_notice(cfgdb_notice_fn fn) { platform_set_notice(fn); }

int cfgdb_db_time(void) {
  CfgdbTxGuard guard;
  if (guard.refused()) return 0;
  int now = 0;
  if (rowdb_db_time(&cfgdb_handle, &now) != 0) return 0;
  return now;
}

/*
** Opening and closing the configuration database, and the version upgrade by XML round trip.
**
** The upgrade never puts the configuration at risk: the old config.db is read (exported) but
** not written until config-import.db has been filled from the export (rows that the new layout
** refuses are dropped, as the import command drops them; the export file keeps them) and
** stamped; then the new content is copied into config.db in one SQLite transaction (the
** file keeps its inode, owner and mode, and a server that has it open sees the new content).
** Any failure before that copy closes config-import.db, deletes it, and reopens the untouched
** config.db.
*/
#include "cfgdb/cfgdb.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

rowdb_handle cfgdb_handle;
libwrap_mutex cfgdb_tx_lock;
int32_t cfgdb_tx_active = 0;

namespace {

// USER row buffer layout (the fields the open writes).
constexpr int kUserRowSize = 1248;
constexpr int kUserId = 4;
constexpr int kUserUsername = 8;
constexpr int kUserPassword = 40;
constexpr int kUserPasswordSize = 64;
constexpr int kUserFlags = 604;

constexpr const char *kConfigFile = "config.db";
constexpr const char *kImportFile = "config-import.db";

bool g_tx_lock_ready = false;

// Test-only fault injection (cfgdb_test_upgrade_fault).
int g_fault_step = 0;
int g_fault_action = 0;

void kill_self() {
  raise(SIGKILL);
  _exit(137);  // not reached
}

// Runs one upgrade step `ok_fn` under the test knob: kill before or after it, or report a
// failure in its place.  Returns whether the step succeeded.
template <typename Fn>
bool run_step(int step, Fn ok_fn) {
  bool armed = g_fault_step != 0 && g_fault_step == step;
  if (armed && g_fault_action == CFGDB_FAULT_KILL_BEFORE) kill_self();
  if (armed && g_fault_action == CFGDB_FAULT_FAIL) return false;
  bool ok = ok_fn();
  if (armed && g_fault_action == CFGDB_FAULT_KILL_AFTER) kill_self();
  return ok;
}

bool remove_file(const char *path) { return unlink(path) == 0 || errno == ENOENT; }

// Goes back to the old database after a failed upgrade step: the new file is dropped and the
// process-wide handle reopened on config.db, which no step before the copy has written.
void keep_old_database() {
  rowdb_close(&cfgdb_handle);
  remove_file(kImportFile);
  rowdb_open(&cfgdb_handle, "config", &cfgdb_description, ROWDB_OPEN_FILE);
}

// Brings config.db from `old_version` to CFGDB_DB_VERSION.  The handle is open on config.db
// on entry and on return, on the new content when the upgrade succeeded, else on the old.
void upgrade(int old_version, int convert_ansi) {
  time_t now = time(nullptr);
  struct tm lt;
  memset(&lt, 0, sizeof lt);
  localtime_r(&now, &lt);
  char export_name[64], post_name[64];
  snprintf(export_name, sizeof export_name, "db-%04d%02d%02d%02d%02d%02d-export.xml",
           lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  snprintf(post_name, sizeof post_name, "db-%04d%02d%02d%02d%02d%02d-post-export.xml",
           lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);

  bool ok = run_step(CFGDB_UPGRADE_STEP_EXPORT, [&] {
    return rowdb_xml_export(&cfgdb_handle, export_name, old_version) == 0;
  });
  if (!ok) return;  // nothing written yet: the handle stays on config.db

  rowdb_close(&cfgdb_handle);
  remove_file(kImportFile);  // left by an interrupted upgrade, or missing
  ok = run_step(CFGDB_UPGRADE_STEP_OPEN_IMPORT, [&] {
    return rowdb_open(&cfgdb_handle, "config-import", &cfgdb_description, ROWDB_OPEN_FILE) == 0;
  });
  // Rows that the new layout refuses (say, a duplicate in a column now UNIQUE) are dropped by
  // the import; they stay in the export file.
  ok = ok && run_step(CFGDB_UPGRADE_STEP_IMPORT, [&] {
         return rowdb_xml_import(&cfgdb_handle, export_name, convert_ansi) == 0;
       });
  ok = ok && run_step(CFGDB_UPGRADE_STEP_STAMP, [&] {
         return param_set_int(&cfgdb_handle, "db_version", CFGDB_DB_VERSION) == 0;
       });
  if (!ok) {
    keep_old_database();
    return;
  }
  rowdb_close(&cfgdb_handle);
  ok = run_step(CFGDB_UPGRADE_STEP_COPY,
                [&] { return rowdb_copy_database(kImportFile, kConfigFile) == 0; });
  if (!ok) {
    keep_old_database();
    return;
  }
  run_step(CFGDB_UPGRADE_STEP_REMOVE, [&] { return remove_file(kImportFile); });
  rowdb_open(&cfgdb_handle, "config", &cfgdb_description, ROWDB_OPEN_FILE);
  run_step(CFGDB_UPGRADE_STEP_POST_EXPORT, [&] {
    return rowdb_xml_export(&cfgdb_handle, post_name, CFGDB_DB_VERSION) == 0;
  });
}

// Creates the built-in user "Admin" when no user has that name.  The open's result: 0, or 1
// when the row could not be inserted.
int ensure_admin() {
  void *found = cfgdb_find_user_by_name("Admin");
  if (found != nullptr) {
    free(found);
    return 0;
  }
  // A default password outside the rules is never written; the tool reports the setting.
  if (cfgdb_admin_password_check() != 0) return 1;
  unsigned char *row = static_cast<unsigned char *>(calloc(1, kUserRowSize));
  if (row == nullptr) return 1;
  uint32_t row_size = kUserRowSize;
  int32_t id = 1, flags = 1;
  memcpy(row, &row_size, 4);
  memcpy(row + kUserId, &id, 4);
  memcpy(row + kUserUsername, "Admin", 6);
  strncpy(reinterpret_cast<char *>(row + kUserPassword), CFGDB_ADMIN_DEFAULT_PASSWORD,
          kUserPasswordSize - 1);
  memcpy(row + kUserFlags, &flags, 4);
  int rc = rowdb_insert(&cfgdb_handle, "USER", row, &id) == 0 ? 0 : 1;
  dbhook_changed(id, TT_USER, DBHOOK_OP_INSERT);
  free(row);
  return rc;
}

}  // namespace

void cfgdb_test_upgrade_fault(int step, int action) {
  g_fault_step = step;
  g_fault_action = action;
}

int cfgdb_open(int reserved, int convert_ansi) {
  (void)reserved;
  rowdb_open(&cfgdb_handle, "config", &cfgdb_description, ROWDB_OPEN_FILE);
  param_apply_defaults(&cfgdb_handle);
  int version = 0;
  param_get_int(&cfgdb_handle, "db_version", &version);
  if (version != CFGDB_DB_VERSION) upgrade(version, convert_ansi);

  libwrap_mutex_init(&cfgdb_tx_lock);
  g_tx_lock_ready = true;

  int rc = ensure_admin();
  cfgdb_ensure_roles();
  cfgdb_fix_all_references();
  return rc;
}

int cfgdb_close(void) {
  if (cfgdb_tx_active) cfgdb_rollback();  // a transaction left open is not committed
  if (g_tx_lock_ready) {
    libwrap_mutex_destroy(&cfgdb_tx_lock);
    g_tx_lock_ready = false;
  }
  return rowdb_close(&cfgdb_handle);
}

const char *cfgdb_last_error(void) { return rowdb_last_error(); }

int cfgdb_db_time(void) {
  int now = 0;
  if (rowdb_db_time(&cfgdb_handle, &now) != 0) return 0;
  return now;
}

void *cfgdb_find_user_by_name(const char *username) {
  if (username == nullptr) return nullptr;
  rowdb_cond *conds = nullptr;
  if (rowdb_cond_add(&conds, "username", username, ROWDB_EQ) != 0) return nullptr;
  void *rows = nullptr;
  int count = 0;
  int rc = rowdb_select(&cfgdb_handle, "USER", conds, &rows, &count, 0, 0);
  rowdb_cond_free(conds);
  if (rc != 0) return nullptr;
  if (count > 0 && rows != nullptr) return rows;
  free(rows);
  return nullptr;
}

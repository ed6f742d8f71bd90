/*
** The replacement of config.db, this folder: writing config.db out whole and putting a whole new
** database in its place, while a server may have it open.  Its files share this header:
**   cfgdb_lock.cpp     the replacement lock, so that one run at a time replaces config.db
**   cfgdb_files.cpp    the run's temporary files and the names of the files beside config.db
**   cfgdb_export.cpp   the export of a snapshot of config.db, and the post-export
**   cfgdb_replace.cpp  the building of a new database from XML and its copy into config.db
**   cfgdb_repair.cpp   the rename of a new database over a broken config.db
**   cfgdb_import.cpp   the import command
**   cfgdb_steps.cpp    the steps' checkpoints and their test knobs
** Only the import command closes and reopens cfgdb_handle, after its copy; its owner, the open
** (cfgdb_open.cpp, above this folder, whose upgrade replaces config.db), closes it over its own.
** Not part of the configuration database's public interface.
*/
#ifndef ORVO_CFGDB_REPLACEMENT_PRIVATE_H
#define ORVO_CFGDB_REPLACEMENT_PRIVATE_H

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cfgdb/cfgdb.h"
#include "rowdb/rowdb_private.h"

/* Files in the data directory (the current directory). */
#define CFGDB_CONFIG_FILE "config.db"
/* Taken by every replacement of config.db; never removed. */
#define CFGDB_LOCK_FILE "config.db.lock"

/* How often a wait here looks again: for the replacement lock, for a free export name. */
constexpr int CFGDB_POLL_MS = 50;

/* The milliseconds passed since `since`. */
inline long long cfgdb_elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

/* ---- the replacement lock (cfgdb_lock.cpp) ----
** An exclusive flock on CFGDB_LOCK_FILE, one descriptor per process with a count, and a
** recursive mutex for the other threads of the process; who takes it and what may run under it:
** the THREAD SAFETY NOTES of cfgdb.h. */

/* Takes the lock, waiting as long as another process holds it, up to 10 minutes; when the wait
** passes a few seconds the host's notice (cfgdb_set_notice) is called once.  0 held (release it
** with cfgdb_replace_unlock on the same thread); 1 not held, the last error saying why (another
** run held it past the wait, or the file system keeps no locks). */
int cfgdb_replace_lock(void);
void cfgdb_replace_unlock(void);

/* Holds the lock for a scope: from its construction, or, with `now` false, from acquire(). */
class CfgdbReplaceGuard {
 public:
  explicit CfgdbReplaceGuard(bool now = true) {
    if (now) acquire();
  }
  ~CfgdbReplaceGuard() {
    if (held_) cfgdb_replace_unlock();
  }
  /* Takes the lock unless held; whether it is held. */
  bool acquire() {
    if (!held_) held_ = cfgdb_replace_lock() == 0;
    return held_;
  }
  bool held() const { return held_; }
  CfgdbReplaceGuard(const CfgdbReplaceGuard &) = delete;
  CfgdbReplaceGuard &operator=(const CfgdbReplaceGuard &) = delete;

 private:
  bool held_ = false;
};

/* ---- the handle's owner (cfgdb_open.cpp) ---- */

/* cfgdb_close, with the connection closed without a checkpoint (rowdb_close_without_checkpoint):
** for a broken config.db about to be set aside with its log as found.  cfgdb_open reopens. */
void cfgdb_close_without_checkpoint(void);

/* ---- temporary files and names beside config.db (cfgdb_files.cpp) ---- */

/* A temporary file beside a final name (platform_file_create_temp), owned by this run: removed,
** with the side files SQLite may have left beside it, when the object ends, unless it was put in
** place.  Close every SQLite connection on it before the object ends. */
class CfgdbTempFile {
 public:
  CfgdbTempFile() = default;
  ~CfgdbTempFile() { remove(); }
  CfgdbTempFile(const CfgdbTempFile &) = delete;
  CfgdbTempFile &operator=(const CfgdbTempFile &) = delete;

  /* true when created; false with the last error set. */
  bool create(const char *final_name);
  /* create() for a database that SQLite opens and writes by name: writable by its owner while
  ** it is written, whatever config.db's mode (an export of a read-only config.db only reads it). */
  bool create_database(const char *final_name);
  const char *path() const { return path_.c_str(); }
  int fd() const { return fd_; }
  /* The file now lives under another name: only the descriptor is left to close. */
  void placed() { path_.clear(); }
  void remove();

 private:
  std::string path_;
  int fd_ = -1;
};

/* Removes the temporary databases and exports that runs now gone left in the data directory. */
void cfgdb_remove_orphans(void);

/* The name of the second `when` (local time) by `format`, whose six conversions take the year,
** month, day, hour, minute and second. */
std::string cfgdb_time_name(const char *format, time_t when);

/* Whether nothing, not even a dangling link, has the name. */
bool cfgdb_name_is_free(const std::string &name);

/* ---- export (cfgdb_export.cpp) ---- */

/* Takes a snapshot of config.db (one commit, copied through SQLite into a temporary database
** that has every table of the description) and writes it, with its own db_version in the start
** line, into a new export file in the data directory: a temporary file, synced, then linked
** under the export name of the current second, or of the next second whose name is free,
** waiting at most 10 s; with `post_too` that second's post-export name must be free as well.  No
** existing file or link is ever replaced.  With `watch` not NULL the snapshot is taken through
** it (RowdbWatchedFile::snapshot), so that a later copy over config.db can tell a commit made
** meanwhile.  0 with *when and *name set; 1 with the last error set, no file left, and *name
** the name last tried. */
int cfgdb_export_snapshot(bool post_too, RowdbWatchedFile *watch, time_t *when, std::string *name);

/* cfgdb_export_snapshot(true, watch, ...) whose file is written on a thread of its own, which
** puts the file's bytes into `feed` as they are written (RowdbXmlFeed) so that the caller can
** import them meanwhile; the snapshot is taken on the caller's thread.  The feed must outlive
** the object. */
class CfgdbFeedingExport {
 public:
  explicit CfgdbFeedingExport(RowdbXmlFeed *feed) : feed_(feed) {}
  /* Joins a thread left running, stopping the feed first so that it never waits. */
  ~CfgdbFeedingExport();
  CfgdbFeedingExport(const CfgdbFeedingExport &) = delete;
  CfgdbFeedingExport &operator=(const CfgdbFeedingExport &) = delete;

  /* Takes the snapshot through `watch` and starts the export's thread.  true started; false
  ** with the last error set, the feed ended as failed and nothing left. */
  bool begin(RowdbWatchedFile *watch);
  /* Waits for the export: 0 with its file written, synced and in place, *when and *name set (as
  ** cfgdb_export_snapshot sets them); 1 with the last error saying why and no file left. */
  int finish(time_t *when, std::string *name);

 private:
  void run();

  RowdbXmlFeed *feed_;
  CfgdbTempFile copy_;
  rowdb_handle h_{};
  std::thread thread_;
  int rc_ = 1;
  std::string why_; /* the export's reason, set on its thread */
  time_t when_ = 0;
  std::string name_;
};

/* The post-export of a new database (of the current schema) into the post-export file of the
** second `when`, which must be free.  start() with `beside` writes the file `db_path`, opened
** read-only, into a temporary file on a thread of its own, so that it overlaps the copy of the
** same file into config.db (both only read it); place() waits for it and only then puts it under
** its name.  Until copy_returned() (or place(), or abandon()), the thread starts no write-back of
** its file: on a journalled file system the copy's sync would wait for those blocks too, and the
** copy holds config.db write-locked.
** Without `beside`, or without a thread to be had, place() writes it all, after the copy.  A
** file that could not be written beside the copy (the copy's journal holds room on the disk
** until the copy ends) is written once more by place(), as it would be after the copy.  Call
** place() or abandon() before `db_path` goes away. */
class CfgdbPostExport {
 public:
  CfgdbPostExport() = default;
  ~CfgdbPostExport() { abandon(); }
  CfgdbPostExport(const CfgdbPostExport &) = delete;
  CfgdbPostExport &operator=(const CfgdbPostExport &) = delete;

  void start(const char *db_path, time_t when, bool beside);
  /* Whether its file is written on a thread beside the copy, taking room on the disk meanwhile. */
  bool beside() const { return beside_; }
  /* The copy returned, whatever its result: the file's write-back may start. */
  void copy_returned();
  /* 0 in place; 1 with the last error naming the file and why, and its temporary file
  ** removed. */
  int place();
  /* Waits for the thread and removes its temporary file: for a copy that did not go through. */
  void abandon();

 private:
  void write();

  std::string db_path_;
  std::string name_;
  CfgdbTempFile tmp_;
  std::thread thread_;
  bool started_ = false;
  bool beside_ = false;
  bool ran_ = false;
  bool written_ = false;
  std::atomic<bool> copying_{true}; /* read on the thread */
  std::string why_;                 /* why it was not written, set on its thread */
};

/* ---- the repair of a broken config.db (cfgdb_repair.cpp) ---- */

/* Puts the new database `built` in the place of a config.db that is no database or a damaged
** one: synced and given the broken file's mode and owner; then close_connections (may be NULL)
** is called to close this process's connections to config.db without a checkpoint; the broken
** file is kept beside it as "<name>.broken-YYYYMMDDhhmmss" with its journal, log and index
** ("-journal", "-wal", "-shm") moved to that name, and those left under the name of a config.db
** that is a link kept under the link's name; then the new file is renamed onto config.db (onto
** its target when config.db is a link) and the directory synced.  The side files are only ever
** renamed, never removed, and are put back when the rename fails.  Only with the replacement
** lock held and the server stopped.  0, or -1 with the last error set; the caller reopens what
** close_connections closed, whatever the result. */
int cfgdb_rename_into_place(CfgdbTempFile *built, void (*close_connections)(void));

/* ---- building a new database and copying it into config.db (cfgdb_replace.cpp) ---- */

/* Builds a new database of the current schema from the XML file `xml_path` (convert_ansi as
** for rowdb_xml_import) in the temporary file `built` (created here), with config.db's page size
** (rowdb_page_size; SQLite's default when it cannot be read) so that it can be copied into
** config.db in any journal mode, and stamps the current db_version into it.  0, with *read
** telling of the passwords the import read as empty and the rows it left out, for
** cfgdb_tell_emptied_passwords and cfgdb_tell_left_out_rows once the new database is in place;
** 1 with the last error set; CFGDB_BUILD_REFUSED likewise when the import refused the XML
** itself, not a write into the new database, as any import of the same bytes would.  With
** `feed` not NULL the XML comes from it (rowdb_xml_import_feed) in place of `xml_path` (which
** may then be NULL), and the feed is stopped whatever happens. */
enum { CFGDB_BUILD_REFUSED = 2 };
int cfgdb_build_from_xml(const char *xml_path, int convert_ansi, CfgdbTempFile *built,
                         RowdbXmlImportSummary *read, RowdbXmlFeed *feed = nullptr);

/* Tells the host (platform_notice) how many passwords the import of a database now in place
** read as empty, and in which tables; nothing when none.  The one text of it, for the tool and
** a hosting server alike. */
void cfgdb_tell_emptied_passwords(const RowdbXmlImportSummary &read);

/* Tells the host (platform_notice) how many rows of the file the import of a database now in
** place left out because the database refused them, and of which tables; nothing when none.
** `kept_in`, when not NULL, names the file that still holds them (the upgrade's export).  The
** one text of it, for the tool and a hosting server alike. */
void cfgdb_tell_left_out_rows(const RowdbXmlImportSummary &read, const char *kept_in);

/* How cfgdb_put_in_place goes about it. */
struct CfgdbReplaceOptions {
  /* When set, the snapshot the XML came from (cfgdb_export_snapshot): a commit made in
  ** config.db since abandons the copy with CFGDB_REPLACE_CHANGED. */
  RowdbWatchedFile *watched = nullptr;
  /* When config.db is damaged (rowdb_check_database), or SQLite finds it no database while
  ** copying, put the new file in its place by a rename (cfgdb_rename_into_place).  Only where
  ** the caller checked that no server has the database open. */
  bool repair = false;
  /* For a repair: closes this process's connections to config.db, without a checkpoint, right
  ** before the broken file is set aside (cfgdb_rename_into_place); NULL when none is open. */
  void (*close_connections)(void) = nullptr;
};

enum {
  CFGDB_REPLACE_OK = 0,
  CFGDB_REPLACE_CHANGED = 2,    /* config.db as it was: it no longer holds the expected commit */
  CFGDB_REPLACE_COPY_FAILED = 4 /* config.db as it was; the last error says why */
};

/* Copies the new database `built` into config.db in one SQLite transaction (or, for a broken
** config.db with options.repair, renames it into place).  The caller holds the replacement
** lock; cfgdb_handle is not touched here (its owner closes it over the copy and reopens it).
** `built` is left for the caller (the upgrade exports it once more).  CFGDB_REPLACE_*. */
int cfgdb_put_in_place(CfgdbTempFile *built, const CfgdbReplaceOptions &options);

/* ---- the steps and their test knobs (cfgdb_steps.cpp): the product never sets them ---- */

/* Steps of the upgrade and of the replacement, for the knobs below. */
enum {
  CFGDB_UPGRADE_STEP_EXPORT = 1,      /* snapshot of config.db exported to its export file */
  CFGDB_UPGRADE_STEP_OPEN_IMPORT = 2, /* the new database created */
  CFGDB_UPGRADE_STEP_IMPORT = 3,      /* XML import into it */
  CFGDB_UPGRADE_STEP_STAMP = 4,       /* db_version written into it */
  CFGDB_UPGRADE_STEP_COPY = 5,        /* the new database copied into config.db */
  CFGDB_UPGRADE_STEP_REMOVE = 6,      /* the new database's file removed */
  CFGDB_UPGRADE_STEP_POST_EXPORT = 7, /* the new database exported to its post-export file */
  CFGDB_UPGRADE_STEP_TEMP_FILE = 8    /* a temporary file just made, opened by name next */
};
enum { CFGDB_FAULT_FAIL = 1, CFGDB_FAULT_KILL_BEFORE = 2, CFGDB_FAULT_KILL_AFTER = 3 };

/* Makes one step of the next upgrades and replacements fail, or kills the process (SIGKILL) just
** before or just after it.  step 0 switches the fault off. */
void cfgdb_test_upgrade_fault(int step, int action);

/* Calls fn(step, arg) right before each step; NULL switches it off. */
void cfgdb_test_upgrade_hook(void (*fn)(int step, void *arg), void *arg);

/* The longest wait for the replacement lock and the wait after which the notice is given, in
** milliseconds (600000 and 3000 unless changed). */
void cfgdb_test_lock_wait(int limit_ms, int notice_ms);

/* The longest search of cfgdb_export_snapshot for a free export name, in seconds (10 unless
** changed). */
void cfgdb_test_export_name_wait(int seconds);

/* Whether the upgrade overlaps its steps: its export with its import, its post-export with its
** copy (1, the start value), or runs them one after the other (0), with the same result.  Side
** by side the steps hold more on the disk at once (the snapshot with the new database, the
** post-export with the copy's journal): an attempt whose overlapped steps failed where that may
** be why is made again with the steps one after the other (upgrade_once, cfgdb_open.cpp).
** Returns the previous value. */
int cfgdb_test_upgrade_overlap(int on);
bool cfgdb_upgrade_overlaps(void);

/* Whether a post-export written beside the copy has its file written before the copy starts (1),
** as a large one that outpaces the copy has, or runs beside it as it may (0, the start value).
** Returns the previous value. */
int cfgdb_test_post_export_ahead(int on);
bool cfgdb_post_export_ahead(void);

/* Checkpoints around a step, in the spirit of a fault simulator: the product calls them and
** never sets the knobs above.  cfgdb_step_begin runs the hook, then kills the process or fails
** the step as asked; false means the step must not run and counts as failed, the last error
** saying so.  cfgdb_step_end kills the process as asked; it is called whether the step
** succeeded or not. */
bool cfgdb_step_begin(int step);
void cfgdb_step_end(int step);

#endif /* ORVO_CFGDB_REPLACEMENT_PRIVATE_H */

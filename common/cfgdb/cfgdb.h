/*
** Configuration database: the "config" schema of 30 tables on the record store, typed
** parameters in PARAM, opening and version upgrade, typed row access by table type,
** transactions, users and lifts, the built-in roles and the referential clean-up.
**
** THREAD SAFETY NOTES.  These notes are the one place that names every lock of the data layer
** and orders them.  A thread that holds several took them in this order:
**   1. The replacement lock of the data directory: an exclusive flock on "config.db.lock" between
**      processes, and a recursive timed mutex with a count between the threads of one, so that
**      its holder may take it again (the flock is taken by the first hold and released by the
**      last).  Taken by cfgdb_open while it creates a missing config.db, and again, nested, for
**      the whole of the upgrade that follows; by cfgdb_open for the whole of any other upgrade;
**      and by cfgdb_import_database from after it built the new database to the end of its copy
**      (it opens the configuration again after releasing it).  A wait lasts at most 10 minutes.
**      The holder may call anything of the data layer on its own thread.
**   2. The transaction lock cfgdb_tx_lock (recursive).  Taken by cfgdb_begin until the
**      cfgdb_commit or cfgdb_rollback of the same thread, by the clean-up for each step of its
**      scan and each page of a table it repairs in one SQLite transaction, by cfgdb_close while
**      it waits for another thread's transaction to end, and by every row, user and parameter
**      operation on cfgdb_handle for its own duration: called outside a transaction, such an
**      operation waits while another thread's transaction is open, and on the thread that owns
**      it runs at once.  Every hook runs under it, on the thread of the operation that calls it.
**      While it is held: row operations, users, roles, parameters, transactions and hooks of the
**      same thread; never cfgdb_open, cfgdb_close, cfgdb_import_database or the replacement lock.
**      What other threads get around an open and a close: the configuration is open from the
**      point where a cfgdb_open is done creating and upgrading config.db (its own operations
**      before that take no lock) to the call of cfgdb_close.  Outside that (before the first
**      open, during an open's creation and upgrade, during and after a close, and so during the
**      reopen of cfgdb_import_database) every operation on cfgdb_handle and every cfgdb_begin of
**      any thread fails at once as its contract says for a failed statement, with the last error
**      "database closed", touching nothing and calling no hook.  So does one that was waiting
**      for the lock when the close came (it asks again once it has the lock), and one of the
**      thread whose transaction is open, which may still end it with cfgdb_commit or
**      cfgdb_rollback.  The close waits for that end and for the operations under way, then
**      closes the handle under the lock.  The lock is made when the configuration becomes open
**      (unless it still lives) and destroyed once it is closed and no thread holds or waits for
**      it: by cfgdb_close itself when no other thread does, else by the last of them to give it
**      up.  A thread that called an operation before the close and gets the lock after a later
**      cfgdb_open has made the configuration open again runs on the new handle.
**   3. The insert lock of a record-store handle (rowdb_handle.lock), taken by rowdb_insert from
**      before it builds its statement until the new row id is read, and by the configuration
**      database's readers of the change count (cfgdb_reset_admin) from before their statement
**      until the count is read; under it only the value formatter and SQLite run.
**   4. SQLite's mutex of a connection that threads share (serialized mode; rowdb_open,
**      rowdb_open_file).  The record store holds it for one row or one statement
**      (RowdbConnectionLock), so that the calls of a row (binds, a step, the reads of its values)
**      re-enter it instead of taking it anew; under it only SQLite runs.  A connection that one
**      thread uses alone (rowdb_open_file_single_thread) has no mutex.
**   5. Locks under which nothing else is locked and nothing of the data layer is called:
**      - the mutex of the record store's kept statements (those that read the largest id of a
**        table), held while their map is read or changed;
**      - the queue of the import of a large file (rowdb_xml_import.cpp), between its reading
**        thread and the caller's thread, which runs every SQLite call; either side may stop the
**        other, and the reading thread is joined before the import returns;
**      - the chunks of a large export (rowdb_xml_output.cpp), between the caller's thread, which
**        formats the rows, and the writer thread, which only writes them; joined by the close;
**      - the feed of the upgrade's export into its import (RowdbXmlFeed, rowdb_private.h), a
**        queue of at most 8 MiB between the thread that writes the export and the import's
**        reading thread; either side may stop the other, and a failed export reaches the import
**        as an error, never as an end;
**      - the locks of the log back ends (log.h), one each, and the console's, taken by a write
**        for its whole line and by a rotation.
** Never waited for: every temporary file of the data directory (platform_file_create_temp)
** carries an exclusive flock of the process that made it, its owner's mark, held until the file
** is closed; the clean-up of orphans (platform_file_remove_orphans) removes a file only when it
** takes that flock without waiting, so no living run's file is ever removed.
** The upgrade's own thread keeps every step checkpoint and every use of cfgdb_handle, and starts
** and joins its two threads (cfgdb_export.cpp):
**   - the thread that writes its export (CfgdbFeedingExport) feeds the import through the queue
**     above and is joined before the snapshot goes and before the copy;
**   - the thread of its post-export (CfgdbPostExport) reads the new database read-only into a
**     temporary file during the copy, without starting the kernel's write-back of it until the
**     copy has returned; it is joined before that file is put in place or removed, and before
**     the new database is removed or another attempt begins.
** A last error either sets comes back to the upgrade as text, since the last error is per thread.
*/
#ifndef ORVO_CFGDB_H
#define ORVO_CFGDB_H

#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__STDC_NO_ATOMICS__)
#include <stdatomic.h>
#endif

#include "rowdb/rowdb.h"
#include "cfgdb/dbhook.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
** Table types, schema, parameters, opening and upgrade, user/password rules.
** ------------------------------------------------------------------------------------- */

/* Table codes of both databases.  The numbers are stored in data (STATE_TABLE.table_type,
** NOTIFICATION.table_type) and passed to the change hooks: they never shift.  32 is not
** assigned; every function taking a table_type treats it like a number outside 0..38. */
typedef int32_t table_type;
enum {
  TT_PARAM = 0,
  TT_STATE_TABLE = 1,
  TT_USER = 2,
  TT_ROLE = 3,
  TT_COMPANY = 4,
  TT_USER_CHANNEL_TYPE = 5,
  TT_USER_TRIGGER_TYPE = 6,
  TT_NOTIFICATION = 7, /* runtime_db */
  TT_LIFT = 8,
  TT_USER_LIFT = 9,
  TT_LIFT_GROUP = 10,
  TT_CONNECTION = 11, /* runtime_db */
  TT_TUNNEL = 12,     /* runtime_db */
  TT_LINES_CFG = 13,
  TT_LINES_STATE = 14, /* runtime_db */
  TT_LINE_CFG = 15,
  TT_LINE_STATE = 16,              /* runtime_db */
  TT_CHECKING_CALL_PROCESSOR = 17, /* runtime_db */
  TT_CHECKING_CALL = 18,
  TT_ALARM_CALL = 19,
  TT_FS_ROOT = 20, /* runtime_db */
  TT_FS_STORAGE = 21,
  TT_PLAN = 22,
  TT_OUTGOING_CALL = 23,
  TT_LIFT_TEL_NUM = 24,
  TT_SCHEDULER = 25,
  TT_TASK = 26,
  TT_SMTP_CLIENT = 27,
  TT_LIFT_GROUP_USER = 28,
  TT_SHAFT = 29,
  TT_CHECKING_CALL_LAST = 30,
  TT_ALARM_CALL_LAST = 31,
  /* 32 is not assigned */
  TT_LIFT_GROUP_PLAN = 33,
  TT_REPORT = 34,
  TT_REPORT_EMAIL_DESTINATION = 35,
  TT_REPORT_USER_DESTINATION = 36,
  TT_TASK_STATE = 37, /* runtime_db */
  TT_ERROR_CALL = 38
};

/* The schema "config": 30 tables in creation order, ended by NULL.  The stored layout is a
** file format shared with the server; read-only, shared by every configuration handle. */
extern const rowdb_description cfgdb_description;

/* The process-wide handle of the configuration database: closed until cfgdb_open, closed
** again by cfgdb_close; opened and closed by those two alone (the upgrade inside the open closes
** it over its copy, the import closes it and opens it again once config.db holds the new
** content). */
extern rowdb_handle cfgdb_handle;

/* Current schema version, stored in "db_version" as "%d" text ("-1827387656"). */
#define CFGDB_DB_VERSION ((int32_t)0x931446f8u)

/* Transaction lock (recursive) and flag: the lock is initialised by a cfgdb_open that leaves the
** handle open (after its upgrade step) and destroyed once the configuration is closed and no
** thread holds or waits for it (THREAD SAFETY NOTES); the flag is 1 while a transaction is open
** and is changed only by the transaction operations.  The flag is atomic, as any thread may
** read it; C before C11 has no atomics, so a program in it should read the flag through
** cfgdb_in_transaction, which is free of races. */
extern libwrap_mutex cfgdb_tx_lock;
#ifdef __cplusplus
extern std::atomic<int32_t> cfgdb_tx_active;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L && !defined(__STDC_NO_ATOMICS__)
extern _Atomic int32_t cfgdb_tx_active;
#else
extern int32_t cfgdb_tx_active; /* the same object; read it through cfgdb_in_transaction */
#endif

/* --- parameters (table PARAM) --- */

enum { PARAM_INT = 0, PARAM_TEXT = 1 };

/* Codes passed to dbhook_changed (with TT_PARAM, DBHOOK_OP_UPDATE) after a cfgdb_ setter. */
enum {
  PARAM_CODE_LISTEN_PORT = 0,
  PARAM_CODE_LOG_LEVEL = 1,
  PARAM_CODE_MAX_USER_TCP_CON = 2,
  PARAM_CODE_MAX_LIFT_TCP_CON = 3,
  PARAM_CODE_MAX_USER_TCP_CON2 = 4 /* the second max_user_tcp_con setter */
};

typedef struct param_def {
  char name[32]; /* matched exactly, case-sensitive */
  int32_t type;  /* PARAM_INT or PARAM_TEXT */
  char default_text[256];
  int32_t min; /* inclusive: the value (INT) or the text length in bytes (TEXT) */
  int32_t max; /* inclusive, in the same sense */
} param_def;

/* The definitions, ended by an entry whose name is empty. */
extern const param_def param_defs[];

/* Result codes of the param_ functions: 0 done; 1 value missing or operation failed; 2 no
** definition of that name; 3 the definition has the other type; 4 out of min..max.
** Names and values are cut to 99 characters when stored.  No hook is called.  On cfgdb_handle
** they hold cfgdb_tx_lock for their own duration, as the row operations do, and while the
** configuration is not open they fail (1) with the last error "database closed". */

/* The first definition named exactly `name`, or NULL. */
const param_def *param_find_definition(const char *name);
/* Copies the stored text (at most out_size-1 chars, terminated; out_size >= 1).  0, 1 (no
** single row, or the select failed) or 2; `out` is untouched on failure. */
int param_get_text(rowdb_handle *h, const char *name, char *out, int out_size);
/* Updates the one PARAM row of `name` or inserts it; no definition consulted.  0 or 1. */
int param_store_value(rowdb_handle *h, const char *name, const char *value);
/* 2, 3, 4, else param_store_value's result. */
int param_set_text(rowdb_handle *h, const char *name, const char *text);
/* Decimal value of the stored text (saturating atoi); 0, or 1 with *value untouched. */
int param_get_int(rowdb_handle *h, const char *name, int *value);
/* 2, 3, 4 (nothing read or written), else param_store_value of "%d" text. */
int param_set_int(rowdb_handle *h, const char *name, int value);
/* Stores the default of every defined parameter that cannot be read; existing rows are
** never rewritten.  Always 0. */
int param_apply_defaults(rowdb_handle *h);

/* Accessors on cfgdb_handle.  Getters: 0, or 1 with *value untouched.  Setters: the code of
** param_set_int; on 0 (and only then) dbhook_changed(code, TT_PARAM, DBHOOK_OP_UPDATE).  A
** setter empties the last error first, so that after a failed write it holds the reason.  A
** setter holds cfgdb_tx_lock from its read to its hook. */
int cfgdb_get_log_level(int *value);
int cfgdb_set_log_level(int value);
int cfgdb_get_db_version(int *value);
int cfgdb_get_listen_port(int *value);
int cfgdb_set_listen_port(int value); /* 1 at once, storing nothing, when the port is unreadable */
int cfgdb_get_max_user_tcp_con(int *value);
int cfgdb_set_max_user_tcp_con(int value);
int cfgdb_get_max_user_tcp_con2(int *value); /* same parameter; the setter passes code 4 */
int cfgdb_set_max_user_tcp_con2(int value);
int cfgdb_get_max_lift_tcp_con(int *value);
int cfgdb_set_max_lift_tcp_con(int value);
/* 1 when "listen_port" cannot be read, else 0. */
int cfgdb_listen_port_missing(void);

/* --- opening, upgrade, closing --- */

/* Opens ./config.db on cfgdb_handle, fills missing parameters, upgrades a database of another
** db_version, creates "Admin" when missing, ensures the roles and repairs references.
** `reserved` is not read.  `convert_ansi` goes to the upgrade's XML import.
** The upgrade takes the replacement lock (waiting for another run's replacement), reads
** db_version again, exports a snapshot of config.db to "db-<time>-export.xml", builds the new
** database from that file, and copies it into config.db only while config.db still holds the
** commit exported (otherwise it starts again, three times at most); then it exports the new
** database to "db-<time>-post-export.xml" of the same second.  When it fails, config.db is kept
** as it was and open, and its export file is removed (config.db still holds everything).  An
** attempt whose overlapped steps may have failed for the room they take together is made once
** more with its steps in order.
** Result: 0; 1 when config.db cannot be opened, before the upgrade or again after its copy (the
** handle then stays closed and nothing else is done), when the upgrade failed (the rest of the
** open still runs), or when "Admin" was
** missing and could not be inserted (also when the default password setting is unusable).  The
** last error is cleared at the start and says why for each of these. */
int cfgdb_open(int reserved, int convert_ansi);
/* Why the open (its upgrade included) or another operation of the data layer that says so
** last failed on this thread: one line without line end; "" when nothing was reported.  It is
** the thread's one last error (platform_last_error), which the service manager sets too.  The
** data layer never prints; the tool shows this text. */
const char *cfgdb_last_error(void);
/* Closes the configuration; 0.  From the call on, every operation and begin of any thread fails
** with "database closed" (THREAD SAFETY NOTES).  A transaction of this thread left open is
** rolled back; one of another thread is waited for, until its owner ends it, and so are the
** operations under way.  Then cfgdb_handle is closed and cfgdb_tx_lock destroyed, or left to the
** last thread that still waits for it.  A later cfgdb_open works again. */
int cfgdb_close(void);
/* The database's time in seconds since 1970; 0 when the query fails or the configuration is not
** open. */
int cfgdb_db_time(void);
/* The USER rows whose username equals `username` exactly (at most one), a heap block the
** caller frees; NULL when none matched or the select failed.  row_size words are not set. */
void *cfgdb_find_user_by_name(const char *username);

/* The default password of "Admin": setting ORVO_ADMIN_DEFAULT_PASSWORD, default "4q".  The
** returned text lives as long as the process environment is unchanged. */
const char *cfgdb_admin_default_password(void);
#define CFGDB_ADMIN_DEFAULT_PASSWORD (cfgdb_admin_default_password())
/* 0 when the setting passes cfgdb_check_password, else -1 (then it is never written). */
int cfgdb_admin_password_check(void);

/* Results of cfgdb_password_cipher_check. */
enum {
  CFGDB_CIPHER_USABLE = 0,
  CFGDB_CIPHER_SHORT_KEY = 1, /* setting ORVO_PWD_KEY holds fewer than 8 bytes */
  CFGDB_CIPHER_MISSING = 2    /* OpenSSL's single DES cannot be loaded or gives wrong results */
};
/* Whether the enciphered password columns can be written and read: the key first, then the
** cipher's known-answer test (rowdb_pwd_key_usable, rowdb_pwd_cipher_usable).  While it is not
** CFGDB_CIPHER_USABLE no password is written and every stored one reads as empty.  Never shows
** the key. */
int cfgdb_password_cipher_check(void);

/* --- export and import of the whole configuration ---
**
** Both work on config.db in the current directory (the data directory) while a server may have
** it open.  Every file they create there is made under a temporary name that no other run uses,
** without following a link, with config.db's mode (platform_file_create_temp), and appears under
** its final name whole or not at all; temporary files of runs that are gone are removed when an
** export or a replacement starts.  Replacements of config.db (the upgrade of cfgdb_open, the
** import) take the data directory's replacement lock, one at a time. */

/* The host's way to hear what a user waiting for it should know, one line without line end:
** that a replacement waits for another run's (said once per wait, after a few seconds), that an
** upgrade that went through could not write its post-export file, and why, that an upgrade or
** an import that went through read passwords as empty or left out rows of its file that the
** database refused (the upgrade's line names its export, which still holds them), and that a
** directory could not be synced after a file was put in place in it.  The data layer itself never prints.
** NULL (the default) tells nothing.  Process-wide. */
typedef void (*cfgdb_notice_fn)(const char *text);
void cfgdb_set_notice(cfgdb_notice_fn fn);

/* Results of cfgdb_export_database. */
enum {
  CFGDB_EXPORT_OK = 0,
  CFGDB_EXPORT_FAILED = 1,     /* no file under the export's name; the last error says why */
  CFGDB_EXPORT_NO_DATABASE = 2 /* there is no config.db: nothing done */
};

/* Exports a snapshot of config.db (one commit, taken through SQLite, with the tables of the
** description that it lacks listed empty) with its own db_version into
** "db-YYYYMMDDhhmmss-export.xml" in the current directory: the local time of the current
** second, or of the next second whose name is free, waiting at most 10 s; no existing file or
** link is replaced.  The name (the one last tried, on failure) goes to `name`, cut to
** name_size - 1 bytes.  CFGDB_EXPORT_*.  Does not need cfgdb_open. */
int cfgdb_export_database(char *name, int name_size);

/* Asked by the import right before config.db is replaced, with the replacement lock held: 0 to
** go on, non-zero to refuse (leaving in the last error why, or empty when it told its user
** itself). */
typedef int (*cfgdb_check_fn)(void *arg);

/* Replaces the configuration with the XML file `xml_path` (one plain path; `convert_ansi` as for
** the open): builds a new database of the current schema from it and stamps the current
** db_version into it; then, under the replacement lock and after may_replace (NULL: no check),
** copies the new content into config.db in one SQLite transaction (config.db keeps its inode,
** owner and mode), and then closes the configuration database (cfgdb_close) and opens it again
** (cfgdb_open), so that the open's repairs run on the new content.  A config.db that SQLite finds
** no database or damaged is put right by a rename instead, with may_replace given: the broken
** file is kept beside it as "<name>.broken-YYYYMMDDhhmmss" with its journal, write-ahead log
** and index, never destroyed; the configuration database is closed, without a checkpoint, just
** before.  0 replaced.  On failure config.db and the configuration database stay as they were
** (open or not; a repair that failed opens it again): 1 the file cannot be imported, the new
** database cannot be made, the lock was not had, or may_replace refused; -1 the copy or rename
** failed.  The last error says why for every failure but a refusal of may_replace, which leaves
** it as the check left it. */
int cfgdb_import_database(const char *xml_path, int convert_ansi, cfgdb_check_fn may_replace,
                          void *arg);

/* --- user and password rules --- */

/* 0 when c is in a-z, A-Z, 0-9, '-', '_', else -1. */
int cfgdb_check_password_char(char c);
/* 0 when the length is 1..16 bytes, else -1 (characters not tested). */
int cfgdb_check_username(const char *username);
/* 0 when the length is 2..32 bytes and every byte passes cfgdb_check_password_char. */
int cfgdb_check_password(const char *password);

/* ---------------------------------------------------------------------------------------
** Typed rows, transactions, users and lifts, roles, referential clean-up.
** ------------------------------------------------------------------------------------- */

/* Typed row access.  A code is a table_type value; the configuration codes are 0-6, 8-10,
** 13, 15, 18, 19, 21-31, 33-36 and 38 (compared as unsigned, so negatives are refused).
** Every function below but cfgdb_row_size and cfgdb_row_get_id/set_id refuses any other code.
** They work on cfgdb_handle, hold cfgdb_tx_lock for their own duration (waiting for another
** thread's transaction; hooks run under it) and begin no transaction.  While the configuration
** is not open they fail as for a failed statement, with the last error "database closed".
** Rows belong to the caller; selected blocks are released with one free(). */

/* Row size of the table of any listed code of either database; 0 for any other value. */
uint32_t cfgdb_row_size(int code);

/* 0 for a configuration code (count, when given, written only if the COUNT query succeeded);
** 1 for any other code, count unwritten. */
int cfgdb_count_rows(int code, int *count);

/* 1 for a configuration code, 0 otherwise (nothing written).  total (optional) gets the row
** count of the whole table (where does not narrow it); *row_size (required) the table's row
** size; only when rows and count are both given are the rows selected (where: a fixed raw SQL
** condition of the system, never outside input; limit <= 0 selects all).  Returned rows carry
** their row_size word.  A failed select leaves *rows and *count unwritten: callers preset them. */
int cfgdb_select_rows_where(int code, const char *where, int limit, int offset, void **rows,
                            int *count, int *total, int *row_size);
int cfgdb_select_rows(int code, int limit, int offset, void **rows, int *count, int *total,
                      int *row_size);

/* 1 for a configuration code and id != 0 (also when no row matched: *rows stays as preset),
** else 0 with nothing written.  *row_size (required) is written; the row, when rows is given
** and it exists, comes back with its row_size word set.  A negative id is used unchanged. */
int cfgdb_select_by_id(int code, int id, void **rows, int *row_size);

int cfgdb_row_get_id(int code, const void *row);    /* the row's id word; code unused */
void cfgdb_row_set_id(int code, void *row, int id); /* stores id into the row; code unused */

/* 1 inserted, 0 refused or failed.  The database assigns the id (the row's id is cleared
** first; the row and *new_id carry the new id on success, *new_id is written only then, and
** new_id may be NULL).  Refused: a table holding more than 0x7ffffffe rows or whose row count
** cannot be read, a row_size word other than the table's, a code that is not a configuration
** code.  USER/LIFT rows go through cfgdb_add_user/_lift.
** Hooks on success: USER/LIFT dbhook_changed then dbhook_id_map_update; others the reverse. */
int cfgdb_insert_row(int code, void *row, int *new_id);

/* 1 updated (also when the id matches no row), 0 refused or failed.  A negative id is first
** offered to dbhook_resolve_row_id (a non-zero answer is stored in the row).  USER/LIFT rows go
** through cfgdb_update_user/_lift, which call dbhook_changed whatever notify says; other
** tables call it only when notify is exactly 1. */
int cfgdb_update_row(int code, void *row, int notify);
int cfgdb_update_row_notify(int code, void *row); /* notify 1 */
int cfgdb_update_row_quiet(int code, void *row);  /* notify 0 */

/* 1 deleted (also when no row matched; both hooks called), 0 refused or failed.  Refused:
** id 0, TT_USER id 1 ("Admin", before any hook), a code that is not a configuration code.
** A negative id is offered to dbhook_resolve_row_id. */
int cfgdb_delete_row(int code, int id);

/* Transactions: one process-wide transaction on cfgdb_handle, guarded by cfgdb_tx_lock
** (recursive) and cfgdb_tx_active.  cfgdb_begin takes cfgdb_tx_lock and keeps it until
** cfgdb_commit or cfgdb_rollback on the same thread releases it; another thread's begin waits
** that long (what may run under it: the THREAD SAFETY NOTES above).
** Results 0 success, 1 failure. */
/* 0 opened; 1 nested on the owning thread, or the configuration not open (the last error then
** "database closed", also after a wait for another thread's transaction). */
int cfgdb_begin(void);
/* 0 committed (hooks before_commit + ended, then END); 1 none open by this thread (nothing
** changed: another thread's transaction is only ended by that thread), a hook ended it (called
** cfgdb_rollback or cfgdb_commit: nothing more is done here, and no ending hook is called a
** second time for it), or the END did not commit (rowdb_end_transaction: refused and rolled back,
** or SQLite had rolled back by itself; the last error says why).  Lock released and flag cleared
** whenever this thread had one open.  Works also once another thread's close has begun. */
int cfgdb_commit(void);
/* 0 rolled back (hook ended, then ROLLBACK); 1 none open by this thread, nothing changed, or the
** hook ended it (as for cfgdb_commit). */
int cfgdb_rollback(void);
int cfgdb_in_transaction(void); /* cfgdb_tx_active (of any thread), read without the lock */
/* Deletes one row in a transaction of its own: 1 when begin refused (nothing deleted), else
** the result of cfgdb_commit; whether the row was deleted is not reported. */
int cfgdb_delete_row_tx(int code, int id);

/* Users and lifts.  Result codes (part of the interface). */
#define CFGDB_USER_NO_ROW (-1)          /* NULL row, or the table is full or uncountable */
#define CFGDB_PWD_NO_USER 1             /* cfgdb_change_password: id 0, mode != 2, no user */
#define CFGDB_USER_INSERT_FAILED 0x101  /* 257 */
#define CFGDB_USER_RULE_OR_UPDATE 0x102 /* 258: "Admin" rules broken, or the UPDATE failed */
#define CFGDB_USER_BAD_NAME 0x110       /* 272: username length outside 1..16 */
#define CFGDB_LIFT_INSERT_FAILED 0x201  /* 513 */
#define CFGDB_LIFT_UPDATE_FAILED 0x202  /* 514 */
#define CFGDB_PWD_BAD 0x401             /* 1025: password outside the rules / old one wrong */
#define CFGDB_PWD_BAD_NEW 0x402         /* 1026: new password outside the rules */

/* The record store's result (0 done, 1 failed).  With rows: the USER rows of that id (row_size
** words set; caller frees; NULL when none); without: only counted.  *count (optional) gets the
** number of rows, 0 when the query failed. */
int cfgdb_get_user_by_id(int id, void **rows, int *count);
/* 0 (row's id = assigned id), -1, 272, 1025, 258, 257.  Calls dbhook_changed on success. */
int cfgdb_add_user(void *row);
/* 0, -1, 272, 1025, 258.  Calls dbhook_changed on success. */
int cfgdb_update_user(void *row);
/* The one LIFT row with that sn_num (row_size set; caller frees), or NULL (NULL text, no row,
** more than one row, failed select). */
void *cfgdb_find_lift_by_sn_num(const char *sn_num);
int cfgdb_add_lift(void *row);    /* 0 (row's id = assigned id), -1, 513 */
int cfgdb_update_lift(void *row); /* 0, -1, 514 */
/* 0, 1, 1026, 1025, 258 (see the codes above); only mode 2 is accepted. */
int cfgdb_change_password(const char *old_password, const char *new_password, int user_id,
                          int mode);
/* Writes user "Admin" (id 1, default password, user_flags 1, role 1; other columns kept):
** 0 when a row was written, 1 when not (no row changed, invalid default password setting,
** out of memory, failed statement).  Calls dbhook_changed after the statement. */
int cfgdb_reset_admin(void);

/* Built-in roles: ensures DB_ADMIN, DB_TECHNICIAN, DB_DISPATCHER, DB_SUPERUSER and gives
** "Admin" the role DB_ADMIN, in one transaction.  1 when cfgdb_begin refused, else the result
** of cfgdb_commit. */
int cfgdb_ensure_roles(void);

/* Referential clean-up, run by cfgdb_open after the roles. */
typedef int (*cfgdb_row_handler)(void *row);

typedef struct cfgdb_cleanup_entry {
  int32_t table_type;        /* table whose rows are examined */
  cfgdb_row_handler handler; /* examines and repairs one row; result unused */
} cfgdb_cleanup_entry;

#define CFGDB_CLEANUP_ENTRIES 14
extern const cfgdb_cleanup_entry cfgdb_cleanup_table[CFGDB_CLEANUP_ENTRIES];

typedef struct cfgdb_ref {
  int32_t table_type;        /* referenced table */
  int32_t *field;            /* column of the examined row holding the referenced id */
  int32_t delete_if_missing; /* 1: a missing (or 0) reference deletes the row; 0: clears it */
} cfgdb_ref;

/* Runs the 14 entries in order.  Each table's rows are first narrowed by a scan of its reference
** columns to those with a reference that is 0 where 0 counts as missing or that names no row (a
** superset of the rows any handler changes), so the outcome, its order and its hooks are those
** of cfgdb_for_each_row over every row; the quiet updates of a call log's page share one SQLite
** transaction.  A table whose scan fails is walked whole from where it stopped. */
void cfgdb_fix_all_references(void);
/* Calls handler on every row of the table in ascending id, reading pages of 1024 rows (a
** handler changes at most its own row, so this is the same as reading them all first). */
void cfgdb_for_each_row(int code, cfgdb_row_handler handler);
/* Checks refs[0..n-1] of one row (code, id): deletes the row (own transaction) at the first
** missing delete-reference, else clears missing references and writes the row once (quiet).
** A lookup that fails leaves its reference alone.  Returns the number of columns cleared, or
** -1 when the row was deleted. */
int cfgdb_fix_references(int code, void *row, int id, int n, cfgdb_ref *refs);
/* 1 the table holds a row with that id; 0 it holds none (also for id 0 and for a code that is
** not a configuration code); -1 the lookup itself failed (neither may be assumed). */
int cfgdb_row_exists(int code, int id);

int cfgdb_fix_lift(void *row);
int cfgdb_fix_user(void *row);
int cfgdb_fix_lift_group_plan(void *row);
int cfgdb_fix_scheduler(void *row);
int cfgdb_fix_shaft(void *row);
int cfgdb_fix_user_lift(void *row);
int cfgdb_fix_outgoing_call(void *row);
int cfgdb_fix_checking_call(void *row);
int cfgdb_fix_checking_call_last(void *row);
int cfgdb_fix_alarm_call(void *row);
int cfgdb_fix_alarm_call_last(void *row);
int cfgdb_fix_lift_group(void *row);
int cfgdb_fix_lift_group_user(void *row);
int cfgdb_fix_error_call(void *row);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_CFGDB_H */

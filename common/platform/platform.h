/*
** Stand-ins for the platform services the data layer and the tool were written against:
** settings from the environment, path joining, the files written beside config.db, the legacy
** code-page conversion and the service manager.  Every setting of the system is an environment
** variable whose name starts with ORVO_; each has a built-in default.
*/
#ifndef ORVO_PLATFORM_H
#define ORVO_PLATFORM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Value of the environment variable `name`, or `fallback` when it is not set.  A variable set
** to the empty string gives "" (callers decide whether empty is usable).  The text belongs to
** the environment (or to the caller for `fallback`); do not free or keep it across setenv. */
const char *platform_setting(const char *name, const char *fallback);

/* Joins `dir` and `name` with one "/" into `out` (NUL-terminated).  An empty `dir` gives
** `name` alone; NULL counts as empty.  Returns 0 on success, 1 when the result would not fit in
** `out_size` bytes or memory runs out (out then holds an empty string). */
int platform_join_path(char *out, size_t out_size, const char *dir, const char *name);

/* Decimal text to integer as atoi / atoll read it (leading white space, an optional sign,
** digits up to the first other character, 0 when there are none), but saturating: a number
** below the type's range gives its minimum, above it its maximum.  NULL gives 0. */
int platform_atoi_sat(const char *text);
long long platform_atoll_sat(const char *text);

/* ---- why an operation failed ----
**
** One text per thread says why the last operation that reports one failed.  The record store
** (rowdb_last_error), the configuration database (cfgdb_last_error) and the service manager
** below (platform_service_last_error) all keep their reasons in this one text, and those
** functions read it; each operation's comment says whether it sets it.  The data layer never
** prints: its callers show the text. */

/* Longest text kept, in bytes without the NUL; a longer one is cut there. */
#define PLATFORM_ERROR_MAX 2047

/* The calling thread's last error; "" when none was set.  It holds line ends only when its
** source wrote them (systemctl's standard error).  Valid until the thread's next set or clear. */
const char *platform_last_error(void);

/* Replaces the calling thread's last error with the formatted text, cut to PLATFORM_ERROR_MAX
** bytes.  The arguments may point into the current text.  A NULL format changes nothing. */
void platform_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Empties the calling thread's last error. */
void platform_clear_error(void);

/* ---- the user a run as root works as ----
**
** The data directory belongs to the server's service user, who may put anything into it at any
** moment.  A run as root does its work there as that user, so that whatever it meets there it
** meets with no more right than the service user has: a link to a file of root's, a hard link of
** one, a temporary name swapped for a link between two opens of it. */

/* In a process whose effective user is root, and when the directory `dir` belongs to another
** user, makes the process work as that user from here on: its effective user becomes the
** directory's owner, its effective group and supplementary groups those of the owner's account
** (without an account, the directory's group alone).  Every file the process opens, creates,
** renames or removes is then met with that user's rights, and what it creates is that user's.
** The real and saved user stay root: the platform layer takes root's rights back on one thread,
** for one scope, where it needs them (the runs of systemctl, and the lock file of
** platform_file_open_lock); nothing else does.  A directory of root's changes nothing: only
** root may change it.  Call it before the process starts any thread.  0 done, or nothing to do;
** -1 with the last error set (the directory cannot be examined, or the identity cannot be
** taken): the process is then still root and must not work in the directory. */
int platform_work_as_owner(const char *dir);

/* 1 when platform_work_as_owner made the process work as another user, else 0. */
int platform_works_for_root(void);

/* Opens `path` with open(2)'s `flags` (O_CREAT excepted), as the process works.  When that is
** refused (EACCES, EPERM) in a process that works for root (platform_work_as_owner), opens it
** again with root's rights, following only links that belong to root: a file that an
** administrator names may lie where only root may read it, but a link of another user never
** leads root's rights anywhere.  A descriptor, or -1 with errno set. */
int platform_file_open_named(const char *path, int flags);

/* ---- files in the data directory ----
**
** Every file that the tool or the data layer creates beside config.db follows the rules below,
** kept here only: it is created under a temporary name without following a link, given the mode
** of config.db, and appears under its final name whole or not at all.  config.db itself may be a
** link an administrator set up; it is read through (stat), never replaced by these functions.
** Paths are used as given: a name without a directory lies in the current directory.  The
** functions may be called from any thread; on failure errno says why. */

/* The file in the data directory whose mode, owner and group the files created there take. */
#define PLATFORM_MODE_REFERENCE_FILE "config.db"

/* Creates a new, empty file beside `final_path` (in the same directory) under a temporary name
** that no other run can use, with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, open for reading and
** writing, and gives it the data mode (platform_file_set_data_mode) before anything is written.
** The name is "." + the final name's last component + ".tmp-" + 12 lower-case hex digits, so it
** never matches the final name's pattern (a leading dot, another ending).  The descriptor holds
** an exclusive flock on the file, the owner's mark: platform_file_remove_orphans leaves the file
** alone while the descriptor is open.  Returns the descriptor, with *temp_path set to the new
** file's path (malloc'd; the caller frees it), or -1 with *temp_path NULL and nothing left
** behind.  The caller owns the file: it puts it in place (platform_file_put_in_place) or removes
** it (unlink), and closes the descriptor last, after every other user of the file (SQLite)
** closed it. */
int platform_file_create_temp(const char *final_path, char **temp_path);

/* Removes from directory `dir` the temporary files of platform_file_create_temp whose final name
** matches one of the `count` fnmatch patterns and whose owner is gone (its lock can be taken:
** the process ended, or closed the file without removing it), each with the side files SQLite
** may have left beside it ("-journal", "-wal", "-shm"), and such side files whose file is gone.  Files still owned are never
** touched.  Returns the number of names removed, or -1 when the directory cannot be read. */
int platform_file_remove_orphans(const char *dir, const char *const *patterns, int count);

/* Gives the open file `fd` the mode of config.db in the directory of `path` (stat, following a
** link), masked with 0666, set exactly with fchmod; when the process runs as root, also
** config.db's owner and group (fchown), and otherwise config.db's group where the process
** belongs to it (a failure of that is no failure).  Without a config.db (or when it cannot be examined) the
** file keeps the mode it was created with, the umask default.  0 done; -1 when fchown or
** fchmod failed. */
int platform_file_set_data_mode(int fd, const char *path);

/* Gives the open file `fd` the mode of the file `reference` (stat, following a link), masked
** with 0666 and set exactly with fchmod, and its owner and group as platform_file_set_data_mode
** does.  A missing reference
** changes nothing.  0 done; -1 when fchown or fchmod failed. */
int platform_file_set_mode_of(int fd, const char *reference);

/* How platform_file_put_in_place treats an existing final name. */
enum {
  PLATFORM_PLACE_REPLACE = 0,   /* rename over it (a link there is replaced, never followed) */
  PLATFORM_PLACE_NO_REPLACE = 1 /* never replace an existing file or link */
};

/* Results of platform_file_put_in_place. */
enum {
  PLATFORM_PLACE_OK = 0,
  PLATFORM_PLACE_FAILED = -1, /* errno set */
  PLATFORM_PLACE_TAKEN = 1    /* NO_REPLACE only: the final name exists */
};

/* Puts the fully written temporary file `temp_path` (open as `fd`) in place under `final_path`,
** in the same directory: fsyncs the file, renames it over the final name (REPLACE) or links it
** there without replacing anything (NO_REPLACE: renameat2 with RENAME_NOREPLACE, or link and
** unlink where the file system lacks it), then syncs the directory
** (platform_file_sync_directory, whose failure is told, never returned).
**   PLATFORM_PLACE_OK: the final name holds the whole file; the temporary name is gone.
**   PLATFORM_PLACE_TAKEN: nothing changed; the temporary file is still there for another name.
**   PLATFORM_PLACE_FAILED: before the rename only; the temporary file is removed, the old file
**     under the final name untouched.
** `fd` stays open in every case; the caller closes it. */
int platform_file_put_in_place(int fd, const char *temp_path, const char *final_path, int how);

/* Replaces the file `path` with exactly the `size` bytes at `data`, whole or not at all:
** a temporary file (platform_file_create_temp), written, put in place with
** PLATFORM_PLACE_REPLACE.  0 done; -1 with the old file (or its absence) untouched and no
** temporary file left. */
int platform_file_write_whole(const char *path, const void *data, size_t size);

/* Syncs the directory that holds `path` after a rename there, so that the rename survives a
** crash: the one way every rename of the data layer is made durable.  A failed sync does not
** undo the rename, so it is no failure of the write: as SQLite does, a file system that refuses
** to sync directories (EINVAL, ENOTSUP) passes silently, and any other failure (EIO, a
** directory that cannot be opened) is told once through the host's notice (cfgdb_set_notice):
**   "Warning: the directory of <path> cannot be synced (<reason>): the new file may not survive
**   a crash"
** 0 synced, or refused by the file system; -1 with errno set when the warning was given (or
** `path` is NULL).  Callers need not tell the failure again. */
int platform_file_sync_directory(const char *path);

/* Opens the lock file `path` for platform_file_try_lock, creating it (with the data mode) when it
** is missing; never through a link (ELOOP) and only a regular file (EINVAL otherwise).  It is
** opened for reading and writing, or for reading only when writing is refused (EACCES, EROFS):
** a lock file made by root is still usable by the service user.  An existing lock file is given
** the data mode (platform_file_set_data_mode's rule) when config.db exists, the lock file is a
** regular file with one name (a hard link is another file's name too), and this run may change
** it: root, or the lock file's owner, or, in a process that works for root
** (platform_work_as_owner), root's rights for an empty file of another user, on a descriptor
** opened with them where the process could not open it.  Otherwise, or when that fails, it is
** used as it is, or, when it could be opened only with root's rights, not at all (EACCES).  The descriptor is close-on-exec, so no child process inherits a lock taken on it.  A lock
** file is never removed.  Returns the descriptor, or -1 with errno set. */
int platform_file_open_lock(const char *path);

/* Gives the existing lock file `path` the data mode by platform_file_open_lock's rule (root's
** rights included), so that a lock file a first run made stays usable by config.db's owner
** although nothing replaces config.db.
** The file is never created, removed, made again or locked here; one that is missing, is no
** regular file or cannot be opened is left as it is.  errno is kept. */
void platform_file_align_lock(const char *path);

/* Takes the exclusive flock of `fd` without waiting: 0 taken (also when this descriptor held it
** already), 1 another descriptor holds it, -1 failed (errno; ENOLCK: the file system keeps no
** locks).  The lock lasts until platform_file_unlock or until every copy of the descriptor is
** closed. */
int platform_file_try_lock(int fd);
void platform_file_unlock(int fd);

/* Opens `path` for reading only when it is a regular file (a link to one is followed): opened
** with O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC, so that a FIFO or a device never blocks the
** open, then checked with fstat.  Returns a blocking descriptor the caller closes, or -1: the
** file cannot be opened, or it is a FIFO, a device, a directory or a socket (errno EINVAL). */
int platform_file_open_regular(const char *path);

/* ---- legacy code page ---- */

/* Converts the NUL-terminated `text` from the legacy code page named by the setting
** ORVO_LEGACY_CODEPAGE (default "CP1252") to UTF-8.  A byte (or sequence) the code page leaves
** undefined becomes the code point of the byte's value.  Returns a malloc'd UTF-8 text that
** the caller frees, or NULL when the code page is unusable or memory runs out. */
char *platform_legacy_to_utf8(const char *text);

/* 1 when iconv can convert from the code page of ORVO_LEGACY_CODEPAGE (an empty value cannot);
** 0 otherwise: then no line of a legacy file can be read. */
int platform_legacy_codepage_usable(void);
/* Whether a text is strict UTF-8, checked in pieces of any size: every sequence complete and
** in its shortest form, no surrogate (U+D800..U+DFFF), nothing above U+10FFFF.  Start with
** platform_utf8_check_init, feed the pieces in order, then ask platform_utf8_check_strict. */
typedef struct platform_utf8_check {
  unsigned char need; /* continuation bytes still due */
  unsigned char lo;   /* range of the next continuation byte */
  unsigned char hi;
  unsigned char bad; /* a byte broke the form */
} platform_utf8_check;

void platform_utf8_check_init(platform_utf8_check *c);
void platform_utf8_check_piece(platform_utf8_check *c, const char *text, size_t len);
/* 1 when everything fed since the init is strict UTF-8 (the empty text included), else 0. */
int platform_utf8_check_strict(const platform_utf8_check *c);

/* ---- service manager ---- */

/* The server's service is the systemd unit named by the setting ORVO_SERVICE_UNIT (default
** "orvo-vantrel-server.service"), controlled by running the program named by ORVO_SYSTEMCTL
** (default "systemctl", looked up in PATH) with an argument vector, never through a shell:
** "--no-ask-password", the verb and its options, "--", the unit; standard input /dev/null.
**
** Every operation below that fails sets the calling thread's last error (platform_last_error):
** systemctl's standard error when it cannot be run or exits non-zero (a text of our own when it
** printed nothing), or a fixed text naming the reason.  Successful operations leave the last
** error as it was.  All operations may be called from any
** thread; each run of systemctl is a child process of its own, in a process group of its own,
** with every signal at its default action and none blocked, whatever the caller ignores or
** blocks.
**
** Every run of systemctl has a deadline: 30 s for a state query, 120 s for "start" and "stop"
** (above systemd's default start timeout of 90 s, since killing systemctl does not cancel the
** job).  Past it the child's process group is killed, the child reaped, and the operation fails
** with a time-out text that says the state of the service is unknown.  Once systemctl itself
** has exited, its output is read for a moment more (150 ms) and its answer taken: a process it
** left behind that still holds its output neither delays the answer nor is killed. */

/* States as the front end tells them apart. */
enum {
  PLATFORM_SERVICE_OTHER = 0,   /* activating, deactivating, ... */
  PLATFORM_SERVICE_STOPPED = 1, /* ActiveState "inactive" or "failed" */
  PLATFORM_SERVICE_RUNNING = 4  /* ActiveState "active" or "reloading" */
};

/* Results of the operations. */
enum {
  PLATFORM_SERVICE_OK = 0,
  PLATFORM_SERVICE_FAILED = 1,       /* systemctl failed, refused, or a wait failed */
  PLATFORM_SERVICE_NOT_INSTALLED = 2 /* LoadState "not-found" */
};

/* Reads the unit's state ("show --property=LoadState,ActiveState") into *state.  0 with *state
** set; 1 or 2 with *state untouched. */
int platform_service_state(int *state);

/* Starts the unit: refused ("The service is already running.") unless it is stopped; else
** "start" (which waits for its job), then the state is polled every 100 ms, the first time after
** one sleep, until it is running.  0 running; 1 or 2 on failure: refused, systemctl failed or
** ran past its deadline, a poll failed, the unit stopped again, or it was not running within the
** wait limit (30 s). */
int platform_service_start(void);

/* Stops the unit: refused ("The service is not running.") unless it is running; else "stop",
** then the state is polled at once and every 100 ms until it is stopped.  0 stopped; 1 or 2
** on failure as for the start. */
int platform_service_stop(void);

/* The calling thread's last error (platform_last_error), where the operations above leave why
** they failed, as systemctl wrote it (it may hold line ends); "" when nothing failed yet. */
const char *platform_service_last_error(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORVO_PLATFORM_H */

/*
** Logging: time-stamped lines to standard output (the console back end) and to a rotating set of
** log files with an index file (the file back end).  Every call writes its line; the level is only
** shown.  Line format: "[YYYY-MM-DD hh:mm:ss.mmm LEVL tag] message\n" in local time, the level cut
** or blank-padded to 4 characters; a line holds at most 4093 characters before its newline.
**
** Files, all in the log directory: "log000.log" .. "log%03d.log" (max_files of them, each
** rotated after the line that takes it above max_bytes) and "log.idx", exactly 4 bytes: the
** current file's number, a signed 32-bit little-endian integer.  They are opened without
** following a link planted at their names, never wait on what is there, are used only when
** they are regular files (a link, a FIFO or a device under such a name counts as a file that
** cannot be opened: a log file then is not written, log.idx is neither read nor written) and
** are not inherited across exec.  The log directory itself may be a link to a directory.  A
** file the back end creates gets the mode (masked with 0666) of "config.db" in the log
** directory's parent as written (the base directory of log_start_in_dir, also when the log
** directory is a link), and as root its owner and group; without one it keeps the umask's
** mode.
**
** THREAD SAFETY: each back end has one recursive mutex of its own and never takes the other's
** (their place among the data layer's locks: the THREAD SAFETY NOTES of cfgdb/cfgdb.h).
** The console lock is held while a line's time is read, the line built and written (standard
** output is not flushed).  The file back end's lock is held for a whole write, rotation
** included, so each file's lines are whole and in time order.  Starting and stopping are not
** guarded against writes running at the same time: start before the first line, stop after the
** last.
*/
#ifndef ORVO_LOG_H
#define ORVO_LOG_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "libwrap/libwrap.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LOG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define LOG_PRINTF_FORMAT(f, a)
#endif

#define LOG_MAX_FILES 10
#define LOG_MAX_BYTES 10000000
#define LOG_DIR_SIZE 1000

/* Configuration of the file back end. */
typedef struct log_file_config {
  int max_files;          /* files in the rotation */
  int max_bytes;          /* a file rotates once its count goes above this */
  char dir[LOG_DIR_SIZE]; /* the log directory, NUL-terminated */
} log_file_config;

/* State of the started file back end: one per process, owned by the back end. */
typedef struct log_file_state {
  log_file_config *cfg;  /* the back end's own copy */
  int64_t bytes_written; /* bytes counted into the current file (LF only, so equal to its size);
                         ** 64 bits, so that the line crossing any int max_bytes still counts */
  int index;             /* number of the current file, 0 .. max_files - 1 */
  FILE *file;            /* the current file, or NULL: the back end then writes nothing */
  libwrap_mutex lock;
} log_file_state;

/* Starts both back ends: the file back end with 10 files of 10000000 bytes in base_dir + "/logs"
** (cut to 999 characters), stopping a running one first.  Always 0. */
int log_start_in_dir(const char *base_dir);
/* Stops the file back end (nothing when it is stopped); the console stays usable.  Always 0. */
int log_stop(void);

/* Initialises the console lock, once per process; a console write does so itself.  Always 0. */
int log_console_init(void);
/* Writes one line to standard output.  Always 0. */
int log_console_write(const char *level, const char *tag, const char *fmt, ...)
    LOG_PRINTF_FORMAT(3, 4);

/* Starts the file back end with a copy of *cfg (a running one is stopped first): creates the
** last level of cfg->dir, reads log.idx and opens the current file, or the next one when it has
** no room.  Without a file (cannot be opened, no memory) the back end stays silent until it is
** stopped and started again. */
void log_file_init(const log_file_config *cfg);
/* Stops the file back end: closes the file, destroys the lock, frees the state. */
void log_file_close(void);
/* Writes one line to the current log file and flushes it; rotates when the count goes above
** max_bytes.  Does nothing when stopped or without a file.  Always 0. */
int log_file_write(const char *level, const char *tag, const char *fmt, ...)
    LOG_PRINTF_FORMAT(3, 4);

/* The file back end's steps, for a started back end; the caller holds its lock or is starting it.
**   log_file_load_index: index from log.idx, 0 when missing or shorter than 4 bytes.
**   log_file_save_index: index into log.idx; a failure is ignored.
**   log_file_path: new heap path (caller frees) of log file `index`, NULL without memory.
**   log_file_has_room: 1 when `index` is within 0 .. max_files - 1 and the file at `path` is
**     missing (*size 0) or smaller than max_bytes (*size its size); else 0.
**   log_file_choose: new heap path of the file to use (NULL without memory); sets bytes_written,
**     and index with *rotated = 1 when the current file has no room (the next number, or 0 after
**     the last or for a number outside the set), else *rotated = 0.
**   log_file_open: chooses, saves the index, opens the file ("a", or "w" after a rotation). */
void log_file_load_index(void);
void log_file_save_index(void);
char *log_file_path(int index);
int log_file_has_room(const char *path, int *size);
char *log_file_choose(int *rotated);
void log_file_open(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_LOG_H */

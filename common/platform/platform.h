/*
** Stand-ins for the platform services the data layer and the tool were written against:
** settings from the environment, path joining, the legacy code-page conversion and the
** service manager.  Every setting of the system is an environment variable whose name
** starts with ORVO_; each has a built-in default.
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
** `name` alone.  Returns 0 on success, 1 when the result would not fit in `out_size` bytes
** (out then holds an empty string). */
int platform_join_path(char *out, size_t out_size, const char *dir, const char *name);

/* Decimal text to integer as atoi / atoll read it (leading white space, an optional sign,
** digits up to the first other character, 0 when there are none), but saturating: a number
** below the type's range gives its minimum, above it its maximum.  NULL gives 0. */
int platform_atoi_sat(const char *text);
long long platform_atoll_sat(const char *text);

/* ---- legacy code page ---- */

/* Converts the NUL-terminated `text` from the legacy code page named by the setting
** ORVO_LEGACY_CODEPAGE (default "CP1252") to UTF-8.  A byte (or sequence) the code page leaves
** undefined becomes the code point of the byte's value.  Returns a malloc'd UTF-8 text that
** the caller frees, or NULL when the code page is unusable or memory runs out. */
char *platform_legacy_to_utf8(const char *text);

/* Whether a text is strict UTF-8, checked in pieces of any size: every sequence complete and
** in its shortest form, no surrogate (U+D800..U+DFFF), nothing above U+10FFFF.  Start with
** platform_utf8_check_init, feed the pieces in order, then ask platform_utf8_check_strict. */
typedef struct platform_utf8_check {
  unsigned char need; /* continuation bytes still due */
  unsigned char lo;   /* range of the next continuation byte */
  unsigned char hi;
  unsigned char bad;  /* a byte broke the form */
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
** Every operation below that fails sets the calling thread's last error text, read by
** platform_service_last_error: systemctl's standard error when it cannot be run or exits
** non-zero (a text of our own when it printed nothing), or a fixed text naming the reason.
** Successful operations leave the last error as it was.  All operations may be called from any
** thread; each run of systemctl is a child process of its own. */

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
** one sleep, until it is running.  0 running; 1 or 2 on failure: refused, systemctl failed, a
** poll failed, the unit stopped again, or it was not running within the wait limit (30 s). */
int platform_service_start(void);

/* Stops the unit: refused ("The service is not running.") unless it is running; else "stop",
** then the state is polled at once and every 100 ms until it is stopped.  0 stopped; 1 or 2
** on failure as for the start. */
int platform_service_stop(void);

/* The calling thread's last error text of the operations above, as systemctl wrote it (may
** hold line ends); "" when none failed yet.  Valid until the thread's next failing call. */
const char *platform_service_last_error(void);

/* TEST-ONLY knob: the longest wait of start and stop in milliseconds (30000 unless changed).
** Returns the previous value.  The product never changes it. */
int platform_service_test_wait_limit_ms(int limit_ms);

#ifdef __cplusplus
}  /* extern "C" */

#include <string>
/* The same join for C++ callers, without a size limit. */
std::string platform_join(const std::string &dir, const std::string &name);

/* The conversion of platform_legacy_to_utf8 for one text at a time that arrives in pieces of
** any size: the pieces of one text, converted in order, give exactly what the whole text gives.
** A sequence cut at the end of a piece waits for the next one.  A stream reads the setting
** ORVO_LEGACY_CODEPAGE once, when it is opened, and belongs to one thread at a time. */
struct platform_legacy_stream;

/* A new stream, or NULL when the code page is unusable or memory runs out.  Close it with
** platform_legacy_stream_close (NULL is ignored). */
platform_legacy_stream *platform_legacy_stream_open(void);
void platform_legacy_stream_close(platform_legacy_stream *s);

/* Starts the next text: forgets a cut sequence and the shift state of the one before. */
void platform_legacy_stream_reset(platform_legacy_stream *s);

/* Converts the next `len` bytes of the text (NUL bytes included) and appends the UTF-8 to
** *out; `last` marks the text's last piece, after which a sequence still cut stands for its
** bytes.  0 done; 1 when memory runs out or the converter fails (*out may then hold part of the
** piece; the text is lost). */
int platform_legacy_stream_piece(platform_legacy_stream *s, const char *in, size_t len, int last,
                                 std::string *out);
#endif

#endif /* ORVO_PLATFORM_H */

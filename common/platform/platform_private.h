/*
** The platform layer's inside, for the C++ code of this tree and its tests: the path join
** without a size limit, the legacy code-page conversion in pieces, the host's notice channel and
** the test knobs.  A hosting process sees platform.h alone.
*/
#ifndef ORVO_PLATFORM_PRIVATE_H
#define ORVO_PLATFORM_PRIVATE_H

#include <string>

#include "platform/platform.h"

/* The join of platform_join_path for C++ callers, without a size limit; every path of the data
** layer and the tool is joined here.  Throws std::bad_alloc when memory runs out. */
std::string platform_join(const std::string &dir, const std::string &name);

/* The directory part of `path` as written, up to and including its last "/", or "./" when it
** has none: a prefix that names the directory itself, for opening it or for joining a name to.
** Throws std::bad_alloc when memory runs out. */
std::string platform_directory_of(const std::string &path);

/* Writes all `size` bytes of `data` to `fd`, going on after a short write or EINTR.  false with
** errno set (ENOSPC when the file takes no more bytes). */
bool platform_write_all(int fd, const void *data, size_t size);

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

/* ---- root's rights, where the platform layer needs them ---- */

/* Root's rights for the calling thread, from construction to destruction, in a process that
** works as another user (platform_work_as_owner); nothing otherwise.  The other threads keep
** working as that user.  held() tells whether the rights were taken.  Keep the scope to the one
** call that needs them; errno is kept across construction and destruction.  Should the rights
** fail to go, the process aborts rather than go on with them. */
class PlatformRootRights {
 public:
  PlatformRootRights();
  ~PlatformRootRights();
  PlatformRootRights(const PlatformRootRights &) = delete;
  PlatformRootRights &operator=(const PlatformRootRights &) = delete;
  bool held() const { return held_; }

 private:
  void back_to_owner();
  bool held_ = false;
};

/* The files SQLite keeps beside a database under its name plus these suffixes: the rollback
** journal, the write-ahead log and its index. */
constexpr const char *PLATFORM_SIDE_SUFFIXES[] = {"-journal", "-wal", "-shm"};

/* ---- notices ----
**
** The host's way to hear what a user should know while the data layer works for it: one line
** without line end (a replacement that waits for another run's, a rename that may not survive a
** crash).  The data layer itself never prints; cfgdb_set_notice, the public face, registers the
** host's function here.  NULL (the default) tells nothing.  Process-wide; the function is called
** on the thread that has something to tell. */
typedef void (*platform_notice_fn)(const char *text);
void platform_set_notice(platform_notice_fn fn);
/* Passes `text` to the host's function, when there is one. */
void platform_notice(const char *text);

/* ---- test knobs: the product never calls them ---- */

/* The 12 hex digits of the next temporary name this thread creates (once). */
void platform_file_test_next_temp_suffix(const char *hex);

/* Above 0, every directory sync after a rename (platform_file_sync_directory) fails with this
** errno in place of calling fsync; 0 puts fsync back.  Returns the previous value. */
int platform_file_test_directory_sync_errno(int err);

/* Each returns the previous value.
**   platform_service_test_wait_limit_ms: the longest wait of start and stop in milliseconds
**     (30000 unless changed).
**   platform_service_test_query_deadline_ms: above 0, the deadline of every state query
**     ("show") in milliseconds in place of 30 s; 0 puts that back.
**   platform_service_test_control_deadline_ms: the same for "start" and "stop", in place of
**     120 s.  A test that makes one verb hang gives only that one a short deadline. */
int platform_service_test_wait_limit_ms(int limit_ms);
int platform_service_test_query_deadline_ms(int deadline_ms);
int platform_service_test_control_deadline_ms(int deadline_ms);

#endif /* ORVO_PLATFORM_PRIVATE_H */

/*
** Logging back ends: the line builder shared by both, the console back end and the file back end
** with its rotation over log000.log .. log%03d.log and its index file log.idx.
*/
#include "log/log_private.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/platform_private.h"

namespace {

/* Both the prefix and the message are formatted into one of these. */
const int kBufSize = 4096;
/* The prefix and the message together, before the newline. */
const int kLineMax = 4093;
static_assert(kLineMax + 2 <= kBufSize, "the line, its newline and terminator fit the buffer");

const char kIndexName[] = "log.idx";

/* Builds the whole line into line[kBufSize], using msg[kBufSize] for the message.  The time is
** one clock reading turned into local time, so its fields never straddle a second. */
void build_line(char *line, char *msg, const char *level, const char *tag, const char *fmt,
                va_list ap) {
  struct timespec now;
  if (log_test_clock)
    log_test_clock(&now);
  else
    clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&now.tv_sec, &tm);
  snprintf(line, kBufSize, "[%04d-%02d-%02d %02d:%02d:%02d.%03d %-4.4s %s] ", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           (int)(now.tv_nsec / 1000000), level ? level : "", tag ? tag : "");
  vsnprintf(msg, kBufSize, fmt ? fmt : "", ap);
  size_t len = strnlen(line, kLineMax);
  size_t mlen = strnlen(msg, kLineMax - len);
  memcpy(line + len, msg, mlen);
  len += mlen;
  line[len++] = '\n';
  line[len] = '\0';
}

/* ---- console back end ---- */

libwrap_mutex console_lock;
pthread_once_t console_once = PTHREAD_ONCE_INIT;

void console_lock_init() { libwrap_mutex_init(&console_lock); }

/* ---- file back end ---- */

/* Read without the lock by writers (only to see whether the back end runs); set by start/stop. */
std::atomic<log_file_state *> file_state{nullptr};

/* How the back end opens its files, as fopen's modes would. */
struct OpenMode {
  int flags;
  const char *stdio_mode;
};
const OpenMode kRead = {O_RDONLY, "r"};
const OpenMode kAppend = {O_WRONLY | O_CREAT | O_APPEND, "a"};
const OpenMode kTruncate = {O_WRONLY | O_CREAT | O_TRUNC, "w"};

/* config.db of the base directory whose "logs" holds `path`: the file whose mode and owner the
** log files take, as every file made beside the configuration does.  The base directory is the
** log directory's parent as written, not as the file system resolves "..": a "logs" that is a
** link to a directory on another disk still belongs to its base directory. */
std::string mode_reference(const char *path) {
  std::string dir = platform_directory_of(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (last == "." || last == ".." || last.empty())
    return dir + "/../" + PLATFORM_MODE_REFERENCE_FILE;
  return platform_directory_of(dir) + PLATFORM_MODE_REFERENCE_FILE;
}

/* fopen for the back end's own files: a hosting process (often root) must not write through a
** link planted at their names, nor hand them to its children, nor wait on a FIFO or a device
** under their names: it opens them without waiting (O_NONBLOCK: a FIFO without a writer opens at
** once for reading, one without a reader fails for writing) and uses only regular files.  A file
** it creates gets the mode of config.db (platform_file_set_mode_of), or keeps the umask's
** without one.  NULL when it cannot be opened or is no regular file. */
FILE *open_own_file(const char *path, const OpenMode &mode) {
  const int flags = mode.flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  if (mode.flags & O_CREAT) {
    fd = open(path, flags | O_EXCL, 0666);
    if (fd >= 0) {
      try {
        platform_file_set_mode_of(fd, mode_reference(path).c_str());  // else the umask's mode
      } catch (...) {
      }
    } else if (errno != EEXIST) {
      return nullptr;
    }
  }
  if (fd < 0) fd = open(path, flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  int fl = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fl = fcntl(fd, F_GETFL)) < 0 ||
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, mode.stdio_mode);
  if (!f) close(fd);
  return f;
}

/* Opens log.idx; NULL when it cannot be opened or its path cannot be built (no exception leaves
** the C interface). */
FILE *open_index(const log_file_state *s, const OpenMode &mode) {
  try {
    return open_own_file(platform_join(s->cfg->dir, kIndexName).c_str(), mode);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void (*log_test_clock)(struct timespec *now) = nullptr;

extern "C" {

int log_console_init(void) {
  pthread_once(&console_once, console_lock_init);
  return 0;
}

int log_console_write(const char *level, const char *tag, const char *fmt, ...) {
  log_console_init();
  char line[kBufSize], msg[kBufSize];
  libwrap_mutex_lock(&console_lock);
  va_list ap;
  va_start(ap, fmt);
  build_line(line, msg, level, tag, fmt, ap);
  va_end(ap);
  fputs(line, stdout);
  libwrap_mutex_unlock(&console_lock);
  return 0;
}

void log_file_load_index(void) {
  log_file_state *s = file_state.load();
  if (!s) return;
  s->index = 0;
  FILE *f = open_index(s, kRead);
  if (!f) return;
  unsigned char b[4];
  if (fread(b, 1, 4, f) == 4)
    s->index =
        (int)((unsigned)b[0] | (unsigned)b[1] << 8 | (unsigned)b[2] << 16 | (unsigned)b[3] << 24);
  fclose(f);
}

void log_file_save_index(void) {
  log_file_state *s = file_state.load();
  if (!s) return;
  FILE *f = open_index(s, kTruncate);
  if (!f) return;
  unsigned v = (unsigned)s->index;
  unsigned char b[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                        (unsigned char)(v >> 24)};
  fwrite(b, 1, 4, f);
  fclose(f);
}

char *log_file_path(int index) {
  log_file_state *s = file_state.load();
  if (!s) return nullptr;
  char name[32];
  snprintf(name, sizeof name, "log%03d.log", index);
  try {
    return strdup(platform_join(s->cfg->dir, name).c_str());
  } catch (...) {
    return nullptr;
  }
}

int log_file_has_room(const char *path, int *size) {
  log_file_state *s = file_state.load();
  *size = 0;
  if (!s || s->index < 0 || s->index >= s->cfg->max_files) return 0;
  FILE *f = open_own_file(path, kRead);
  if (!f) return 1;
  long end = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  fclose(f);
  if (end < 0) return 0;
  *size = end > 0x7fffffffL ? 0x7fffffff : (int)end;
  return *size < s->cfg->max_bytes ? 1 : 0;
}

char *log_file_choose(int *rotated) {
  log_file_state *s = file_state.load();
  *rotated = 0;
  if (!s) return nullptr;
  char *path = log_file_path(s->index);
  if (!path) return nullptr;
  int size = 0;
  if (log_file_has_room(path, &size)) {
    s->bytes_written = size;
    return path;
  }
  free(path);
  /* A number outside the set (a damaged index file) starts the set again at 0. */
  if (s->index < 0 || (long long)s->index + 1 >= s->cfg->max_files)
    s->index = 0;
  else
    s->index++;
  s->bytes_written = 0;
  *rotated = 1;
  return log_file_path(s->index);
}

void log_file_open(void) {
  log_file_state *s = file_state.load();
  if (!s) return;
  int rotated = 0;
  char *path = log_file_choose(&rotated);
  log_file_save_index();
  if (path) s->file = open_own_file(path, rotated ? kTruncate : kAppend);
  free(path);
}

void log_file_close(void) {
  log_file_state *s = file_state.load();
  if (!s) return;
  file_state.store(nullptr);
  if (s->file) fclose(s->file);
  libwrap_mutex_destroy(&s->lock);
  free(s->cfg);
  free(s);
}

void log_file_init(const log_file_config *cfg) {
  log_file_close();
  log_file_state *s = (log_file_state *)calloc(1, sizeof *s);
  log_file_config *copy = (log_file_config *)malloc(sizeof *copy);
  if (!s || !copy || !cfg) {
    free(s);
    free(copy);
    return;
  }
  *copy = *cfg;
  copy->dir[LOG_DIR_SIZE - 1] = '\0';
  s->cfg = copy;
  libwrap_mutex_init(&s->lock);
  file_state.store(s);
  libwrap_mkdir(copy->dir, 0777); /* an existing directory is fine */
  log_file_load_index();
  log_file_open();
}

int log_file_write(const char *level, const char *tag, const char *fmt, ...) {
  log_file_state *s = file_state.load();
  if (!s) return 0;
  char line[kBufSize], msg[kBufSize];
  libwrap_mutex_lock(&s->lock);
  if (s->file) {
    va_list ap;
    va_start(ap, fmt);
    build_line(line, msg, level, tag, fmt, ap);
    va_end(ap);
    s->bytes_written += (int64_t)strlen(line);
    fputs(line, s->file);
    fflush(s->file);
    if (s->bytes_written > s->cfg->max_bytes) {
      fclose(s->file);
      s->file = nullptr;
      log_file_open();
    }
  }
  libwrap_mutex_unlock(&s->lock);
  return 0;
}

int log_start_in_dir(const char *base_dir) {
  log_file_config cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.max_files = LOG_MAX_FILES;
  cfg.max_bytes = LOG_MAX_BYTES;
  try {
    std::string dir = platform_join(base_dir ? base_dir : "", "logs");
    snprintf(cfg.dir, sizeof cfg.dir, "%s", dir.c_str()); /* cut to 999 characters */
  } catch (...) {
    return 0;
  }
  log_file_init(&cfg);
  log_console_init();
  return 0;
}

int log_stop(void) {
  log_file_close();
  return 0;
}

} /* extern "C" */

/*
** Portability library: mutexes, sleeping, directories and directory listings over POSIX.
** Every operation returns 0 for success and 1 for failure unless its comment says otherwise.
*/
#ifndef ORVO_LIBWRAP_H
#define ORVO_LIBWRAP_H

#include <pthread.h>
#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A recursive mutex, stored by value inside the record that owns it.  Initialise once before
** first use, destroy after last use, never copy or move an initialised one. */
typedef pthread_mutex_t libwrap_mutex;

int libwrap_mutex_init(libwrap_mutex *m);    /* always 0 */
int libwrap_mutex_lock(libwrap_mutex *m);    /* always 0; returns once the caller holds m */
int libwrap_mutex_lock2(libwrap_mutex *m);   /* same as libwrap_mutex_lock */
int libwrap_mutex_unlock(libwrap_mutex *m);  /* always 0 */
int libwrap_mutex_destroy(libwrap_mutex *m); /* always 0 */
void libwrap_sleep_ms(int milliseconds);

/* Directories.  Narrow paths are passed to the system as they are; wide paths (wchar_t, that is
** UTF-32 on this platform) are converted to UTF-8 whatever the locale.  A wide path that holds
** no valid character (a lone surrogate other than an escaped byte, see below, or a value above
** 0x10FFFF) cannot be converted and makes the operation fail. */

/* Creates the last level of `path` with 0777 less the umask; `mode` is ignored.  1 when the
** directory exists already, its parent is missing, or the system refuses. */
int libwrap_mkdir(const char *path, int mode);
int libwrap_mkdir_w(const wchar_t *path);
/* Removes an empty directory; 1 when it is missing, not empty or may not be removed. */
int libwrap_rmdir(const char *path);
/* 0 when `path` names an existing directory (a link to one counts); 1 otherwise. */
int libwrap_not_dir(const char *path);
int libwrap_not_dir_w(const wchar_t *path);
/* The current directory into buf (len bytes with the terminator).  1 when it does not fit or
** cannot be read; buf then holds "" (when len > 0). */
int libwrap_getcwd(char *buf, unsigned len);
/* The current directory, however long, as a malloc'd text the caller frees; NULL when it cannot
** be read or memory runs out. */
char *libwrap_getcwd_alloc(void);

/* Directory listings.
**
** An entry is a plain record returned by value.  A valid entry always has a name, so the record
** whose every byte is zero can and does mark the end of a listing (and any failed read).  The
** records have no padding, so that test sees only the fields.  `attributes` holds
** LIBWRAP_ATTR_DIRECTORY for a directory (a link to one counts) and nothing else; size and times
** come from stat, or from lstat for a link whose target is missing.  An entry that cannot be
** measured (it vanished, or the directory may be read but not searched) has size and times 0,
** and is a directory when the listing itself reports it as one (never a link to one).  Times are
** seconds since 1970.  Names are those the system reports, "." and ".." included, in the
** system's order; nothing is filtered.
**
** A wide entry carries the name decoded from UTF-8; a byte that is not part of valid UTF-8
** becomes the lone surrogate 0xDC00 + byte, which the wide path operations turn back into that
** byte, so every listed name can be opened again. */
#define LIBWRAP_ATTR_DIRECTORY 0x10u
#define LIBWRAP_NAME_MAX 256 /* characters of a name, terminator included */

typedef struct libwrap_dirent {
  unsigned int attributes;
  unsigned int reserved; /* always 0 */
  long long size;
  long long change_time; /* status change: this platform records no creation time */
  long long access_time;
  long long write_time;
  char name[LIBWRAP_NAME_MAX];
} libwrap_dirent;

typedef struct libwrap_dirent_w {
  unsigned int attributes;
  unsigned int reserved;
  long long size;
  long long change_time;
  long long access_time;
  long long write_time;
  wchar_t name[LIBWRAP_NAME_MAX];
} libwrap_dirent_w;

/* One open listing, allocated by the open and freed by the close; one thread at a time.
** `find_handle` (a DIR *) stays NULL until the first read starts the search; `searched` is then
** 1, and `find_handle` stays NULL when the search could not start. */
typedef struct libwrap_dir_handle {
  void *find_handle;
  int searched;
  char *dir_path;
} libwrap_dir_handle;

typedef struct libwrap_dir_handle_w {
  void *find_handle;
  int searched;
  wchar_t *dir_path;
} libwrap_dir_handle_w;

/* A new handle, or NULL when `path` is not an existing directory.  No search starts here.  An
** allocation failure ends the process with an assertion message; NULL never means that. */
libwrap_dir_handle *libwrap_opendir(const char *path);
libwrap_dir_handle_w *libwrap_opendir_w(const wchar_t *path);
/* The next entry, or the all-zero entry at the end (and on every later read) or on failure. */
libwrap_dirent libwrap_readdir(libwrap_dir_handle *dir);
libwrap_dirent_w libwrap_readdir_w(libwrap_dir_handle_w *dir);
/* 1 for NULL; otherwise ends the search, frees the handle and its path, and returns 0. */
int libwrap_closedir(libwrap_dir_handle *dir);
int libwrap_closedir_w(libwrap_dir_handle_w *dir);
/* 1 when any byte of the entry is non-zero, 0 for the end marker. */
int libwrap_dirent_valid(libwrap_dirent entry);
int libwrap_dirent_valid_w(libwrap_dirent_w entry);
/* Copies the entry's name into dst: at most n characters with the terminator, a longer name cut.
** Nothing is written when n is 0. */
void libwrap_dirent_name(libwrap_dirent entry, char *dst, size_t n);
void libwrap_dirent_name_w(libwrap_dirent_w entry, wchar_t *dst, size_t n);
/* 1 when the entry is a directory; `dir` is not consulted. */
int libwrap_dirent_is_dir(libwrap_dir_handle *dir, libwrap_dirent entry);
/* 1 when LIBWRAP_ATTR_DIRECTORY is set in `attributes`. */
int libwrap_attr_is_dir(unsigned int attributes);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_LIBWRAP_H */

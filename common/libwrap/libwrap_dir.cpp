/*
** Directories, the path test, the current directory and directory listings over POSIX, in
** narrow and wide variants.  Wide text is converted to and from UTF-8 here, by hand, so the
** result never depends on the process locale.
*/
#include "libwrap/libwrap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

/* The end marker is found by looking at every byte, so no byte may be padding. */
static_assert(sizeof(libwrap_dirent) == 2 * sizeof(unsigned int) + 4 * sizeof(long long) +
                                            LIBWRAP_NAME_MAX * sizeof(char),
              "libwrap_dirent must have no padding");
static_assert(sizeof(libwrap_dirent_w) == 2 * sizeof(unsigned int) + 4 * sizeof(long long) +
                                              LIBWRAP_NAME_MAX * sizeof(wchar_t),
              "libwrap_dirent_w must have no padding");
static_assert(sizeof(wchar_t) == 4, "wide text is taken to be UTF-32");

namespace {

/* The one assertion of the library: an allocation that must not fail. */
#define LIBWRAP_ASSERT(e)                                                                       \
  do {                                                                                          \
    if (!(e)) {                                                                                 \
      fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", #e, "libwrap_dir", __LINE__); \
      abort();                                                                                  \
    }                                                                                           \
  } while (0)

/* Escaped raw bytes: a byte that is not valid UTF-8 travels in wide text as 0xDC00 + byte. */
const unsigned kEscapeBase = 0xDC00u;

/* Wide text to UTF-8.  false for a character that has no UTF-8 form. */
bool wide_to_utf8(const wchar_t *w, std::string *out) {
  out->clear();
  for (; *w; w++) {
    unsigned c = (unsigned)*w;
    if (c < 0x80) {
      out->push_back((char)c);
    } else if (c < 0x800) {
      out->push_back((char)(0xC0 | (c >> 6)));
      out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (c < kEscapeBase + 0x80 || c > kEscapeBase + 0xFF) return false;
      out->push_back((char)(c - kEscapeBase));
    } else if (c < 0x10000) {
      out->push_back((char)(0xE0 | (c >> 12)));
      out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out->push_back((char)(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out->push_back((char)(0xF0 | (c >> 18)));
      out->push_back((char)(0x80 | ((c >> 12) & 0x3F)));
      out->push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out->push_back((char)(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

/* Length of the valid UTF-8 sequence at s and its character in *c, or 0 when the bytes there
** are not one (bad lead byte, missing continuation, overlong form, surrogate, above 0x10FFFF). */
int utf8_sequence(const unsigned char *s, unsigned *c) {
  unsigned b = s[0];
  int len;
  unsigned min;
  if (b < 0x80) {
    *c = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80, *c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800, *c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000, *c = b & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < len; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0; /* also stops at the terminator */
    *c = (*c << 6) | (s[i] & 0x3F);
  }
  if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return 0;
  return len;
}

/* UTF-8 (or any bytes) to wide text in dst of n characters with the terminator, cut when longer. */
void utf8_to_wide(const char *s, wchar_t *dst, size_t n) {
  if (n == 0) return;
  const unsigned char *p = (const unsigned char *)s;
  size_t k = 0;
  while (*p && k + 1 < n) {
    unsigned c;
    int len = utf8_sequence(p, &c);
    if (len == 0) {
      c = kEscapeBase + *p;
      len = 1;
    }
    dst[k++] = (wchar_t)c;
    p += len;
  }
  dst[k] = 0;
}

wchar_t *wide_dup(const wchar_t *w) {
  size_t n = wcslen(w) + 1;
  wchar_t *copy = (wchar_t *)malloc(n * sizeof(wchar_t));
  if (copy) memcpy(copy, w, n * sizeof(wchar_t));
  return copy;
}

bool is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* The next entry of an open search, or the all-zero entry. */
libwrap_dirent next_entry(DIR *d) {
  libwrap_dirent e;
  memset(&e, 0, sizeof e);
  if (d == nullptr) return e;
  struct dirent *de = readdir(d);
  if (de == nullptr) return e;
  struct stat st;
  bool measured = fstatat(dirfd(d), de->d_name, &st, 0) == 0 ||
                  fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (measured) {
    if (S_ISDIR(st.st_mode)) e.attributes = LIBWRAP_ATTR_DIRECTORY;
    e.size = (long long)st.st_size;
    e.change_time = (long long)st.st_ctime;
    e.access_time = (long long)st.st_atime;
    e.write_time = (long long)st.st_mtime;
  } else if (de->d_type == DT_DIR) {
    /* A directory that may be read but not searched names its entries without letting them be
    ** measured; the type the listing reports still tells a subdirectory from a file. */
    e.attributes = LIBWRAP_ATTR_DIRECTORY;
  }
  size_t len = strlen(de->d_name);
  if (len > LIBWRAP_NAME_MAX - 1) len = LIBWRAP_NAME_MAX - 1;
  memcpy(e.name, de->d_name, len);
  return e;
}

bool all_zero(const void *p, size_t n) {
  const unsigned char *b = (const unsigned char *)p;
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

}  // namespace

extern "C" {

int libwrap_mkdir(const char *path, int mode) {
  (void)mode; /* always 0777 less the umask, whatever the caller asks */
  return mkdir(path, 0777) == 0 ? 0 : 1;
}

int libwrap_mkdir_w(const wchar_t *path) {
  try {
    std::string p;
    if (!wide_to_utf8(path, &p)) return 1;
    return libwrap_mkdir(p.c_str(), 0777);
  } catch (...) {
    return 1;
  }
}

int libwrap_rmdir(const char *path) { return rmdir(path) == 0 ? 0 : 1; }

int libwrap_not_dir(const char *path) { return is_directory(path) ? 0 : 1; }

int libwrap_not_dir_w(const wchar_t *path) {
  try {
    std::string p;
    if (!wide_to_utf8(path, &p)) return 1;
    return libwrap_not_dir(p.c_str());
  } catch (...) {
    return 1;
  }
}

char *libwrap_getcwd_alloc(void) { return getcwd(nullptr, 0); }

int libwrap_getcwd(char *buf, unsigned len) {
  if (buf == nullptr || len == 0) return 1;
  char *cwd = libwrap_getcwd_alloc();
  size_t n = cwd != nullptr ? strlen(cwd) : 0;
  if (cwd == nullptr || n >= len) {
    free(cwd);
    buf[0] = '\0';
    return 1;
  }
  memcpy(buf, cwd, n + 1);
  free(cwd);
  return 0;
}

libwrap_dir_handle *libwrap_opendir(const char *path) {
  if (!is_directory(path)) return nullptr;
  libwrap_dir_handle *ret = (libwrap_dir_handle *)malloc(sizeof *ret);
  LIBWRAP_ASSERT(((void *)0) != ret);
  ret->find_handle = nullptr;
  ret->searched = 0;
  ret->dir_path = strdup(path);
  LIBWRAP_ASSERT(((void *)0) != ret->dir_path);
  return ret;
}

libwrap_dir_handle_w *libwrap_opendir_w(const wchar_t *path) {
  if (libwrap_not_dir_w(path)) return nullptr;
  libwrap_dir_handle_w *ret = (libwrap_dir_handle_w *)malloc(sizeof *ret);
  LIBWRAP_ASSERT(((void *)0) != ret);
  ret->find_handle = nullptr;
  ret->searched = 0;
  ret->dir_path = wide_dup(path);
  LIBWRAP_ASSERT(((void *)0) != ret->dir_path);
  return ret;
}

libwrap_dirent libwrap_readdir(libwrap_dir_handle *dir) {
  if (dir && !dir->searched) {
    dir->searched = 1;
    dir->find_handle = opendir(dir->dir_path);
  }
  return next_entry(dir ? (DIR *)dir->find_handle : nullptr);
}

libwrap_dirent_w libwrap_readdir_w(libwrap_dir_handle_w *dir) {
  libwrap_dirent_w w;
  memset(&w, 0, sizeof w);
  if (dir == nullptr) return w;
  if (!dir->searched) {
    dir->searched = 1;
    try {
      std::string p;
      if (wide_to_utf8(dir->dir_path, &p)) dir->find_handle = opendir(p.c_str());
    } catch (...) {
      dir->find_handle = nullptr;
    }
  }
  libwrap_dirent e = next_entry((DIR *)dir->find_handle);
  if (!libwrap_dirent_valid(e)) return w;
  w.attributes = e.attributes;
  w.size = e.size;
  w.change_time = e.change_time;
  w.access_time = e.access_time;
  w.write_time = e.write_time;
  utf8_to_wide(e.name, w.name, LIBWRAP_NAME_MAX);
  return w;
}

int libwrap_closedir(libwrap_dir_handle *dir) {
  if (dir == nullptr) return 1;
  if (dir->find_handle) closedir((DIR *)dir->find_handle);
  free(dir->dir_path);
  free(dir);
  return 0;
}

int libwrap_closedir_w(libwrap_dir_handle_w *dir) {
  if (dir == nullptr) return 1;
  if (dir->find_handle) closedir((DIR *)dir->find_handle);
  free(dir->dir_path);
  free(dir);
  return 0;
}

int libwrap_dirent_valid(libwrap_dirent entry) { return all_zero(&entry, sizeof entry) ? 0 : 1; }

int libwrap_dirent_valid_w(libwrap_dirent_w entry) {
  return all_zero(&entry, sizeof entry) ? 0 : 1;
}

void libwrap_dirent_name(libwrap_dirent entry, char *dst, size_t n) {
  if (dst == nullptr || n == 0) return;
  size_t len = strnlen(entry.name, LIBWRAP_NAME_MAX);
  if (len > n - 1) len = n - 1;
  memcpy(dst, entry.name, len);
  dst[len] = '\0';
}

void libwrap_dirent_name_w(libwrap_dirent_w entry, wchar_t *dst, size_t n) {
  if (dst == nullptr || n == 0) return;
  size_t len = 0;
  while (len < LIBWRAP_NAME_MAX && entry.name[len]) len++;
  if (len > n - 1) len = n - 1;
  memcpy(dst, entry.name, len * sizeof(wchar_t));
  dst[len] = 0;
}

int libwrap_dirent_is_dir(libwrap_dir_handle *dir, libwrap_dirent entry) {
  (void)dir;
  return libwrap_attr_is_dir(entry.attributes);
}

int libwrap_attr_is_dir(unsigned int attributes) {
  return (attributes & LIBWRAP_ATTR_DIRECTORY) ? 1 : 0;
}

} /* extern "C" */

/*
** Settings and path joining: the two helpers every module uses to find its files.
*/
#include "platform/platform.h"

#include <stdlib.h>
#include <string.h>

const char *platform_setting(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

std::string platform_join(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  return dir + "/" + name;
}

int platform_join_path(char *out, size_t out_size, const char *dir, const char *name) {
  if (out == nullptr || out_size == 0) return 1;
  size_t dl = dir ? strlen(dir) : 0;
  size_t nl = name ? strlen(name) : 0;
  size_t need = dl + (dl ? 1 : 0) + nl + 1;
  if (need > out_size) {
    out[0] = '\0';
    return 1;
  }
  char *p = out;
  if (dl) {
    memcpy(p, dir, dl);
    p += dl;
    *p++ = '/';
  }
  if (nl) memcpy(p, name, nl);
  p[nl] = '\0';
  return 0;
}

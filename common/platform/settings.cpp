/*
** Settings and path joining: the two helpers every module uses to find its files.
*/
#include "platform/platform_private.h"

#include <stdlib.h>
#include <string.h>
#include <limits.h>

// Only an unset variable gives the fallback: a variable set to the empty string returns "", so
// callers such as run_systemctl check for that themselves.
const char *platform_setting(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v ? v : fallback;
}

// Keeps everything up to and including the last slash, so "/a/b" gives "/a/"; a path with no slash
// gives "./".
std::string platform_directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string platform_join(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  return dir + "/" + name;
}

// Fails with out emptied when the joined text and its NUL do not fit: "d" and "f" join to "d/f",
// which needs out_size 4.
int platform_join_path(char *out, size_t out_size, const char *dir, const char *name) {
  if (out == nullptr || out_size == 0) return 1;
  try {
    std::string joined = platform_join(dir ? dir : "", name ? name : "");
    if (joined.size() < out_size) {
      memcpy(out, joined.c_str(), joined.size() + 1);
      return 0;
    }
  } catch (...) {
  }
  out[0] = '\0';
  return 1;
}

long long platform_atoll_sat(const char *text) {
  if (text == nullptr) return 0;
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  // Accumulate as a negative number: its range is one larger, so LLONG_MIN needs no special case.
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int d = *p - '0';
    // v * 10 - d would fall below LLONG_MIN here, so the value saturates and the remaining digits
    // are skipped.
    if (v < (LLONG_MIN + d) / 10) {
      v = LLONG_MIN;
      for (p++; *p >= '0' && *p <= '9'; p++) {
      }
      break;
    }
    v = v * 10 - d;
  }
  if (neg) return v;
  // A positive text that saturated to LLONG_MIN cannot be negated, so it becomes LLONG_MAX.
  return v == LLONG_MIN ? LLONG_MAX : -v;
}

int platform_atoi_sat(const char *text) {
  long long v = platform_atoll_sat(text);
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return (int)v;
}

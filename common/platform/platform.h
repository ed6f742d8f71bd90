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

/* ---- service manager ---- */

#ifdef __cplusplus
}  /* extern "C" */

#include <string>
/* The same join for C++ callers, without a size limit. */
std::string platform_join(const std::string &dir, const std::string &name);
#endif

#endif /* ORVO_PLATFORM_H */

/*
** The per-thread last error: one text per thread that says why the last operation reporting one
** failed.  The record store, the configuration database and the service manager keep their
** reasons here alone, so that a caller reads one place whichever layer failed.
*/
#include "platform/platform.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

/* A plain array: setting a reason never allocates, so it cannot fail when memory runs out. */
thread_local char t_last_error[PLATFORM_ERROR_MAX + 1];

}  // namespace

const char *platform_last_error(void) { return t_last_error; }

void platform_clear_error(void) { t_last_error[0] = '\0'; }

void platform_set_error(const char *format, ...) {
  if (format == nullptr) return;
  // Formatted aside first: an argument may be the current text itself.
  char text[PLATFORM_ERROR_MAX + 1];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  memcpy(t_last_error, text, strlen(text) + 1);
}

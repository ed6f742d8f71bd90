/*
** The record store's face of the last error: why the last operation of this thread that reports
** one failed (an open, an upgrade, an import, an export).  The text itself is the platform
** layer's one per-thread last error, which the service manager sets too; these functions only
** forward to it.  The data layer never prints, since a server links it; its callers show the
** text.
*/
#include "rowdb/rowdb.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "platform/platform.h"
#include "rowdb/rowdb_private.h"

const char *rowdb_last_error(void) { return platform_last_error(); }

void rowdb_clear_error(void) { platform_clear_error(); }

void rowdb_set_error(const char *format, ...) {
  if (format == nullptr) return;
  // Cut to 1023 bytes as the contract in rowdb.h says, though the one last error keeps more.
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  platform_set_error("%s", text);
}

void rowdb_prefix_error(const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const std::string why = rowdb_last_error();
  if (why.empty())
    rowdb_set_error("%s", text);
  else
    rowdb_set_error("%s: %s", text, why.c_str());
}

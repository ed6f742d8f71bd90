/*
** The data layer's last-error text: why the last operation of this thread that reports one
** failed (an open, an upgrade, an import, an export).  The data layer never prints, since a
** server links it; its callers show the text.
*/
#include "rowdb/rowdb.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace {

thread_local std::string t_last_error;

}  // namespace

const char *rowdb_last_error(void) { return t_last_error.c_str(); }

void rowdb_clear_error(void) { t_last_error.clear(); }

void rowdb_set_error(const char *format, ...) {
  if (format == nullptr) return;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  try {
    t_last_error = buf;
  } catch (...) {
    t_last_error.clear();
  }
}

/*
** The public headers of the data layer, as a hosting process written in C99 includes them: they
** must compile without a C++ compiler and without warnings.  Built with the tests, never run.
*/
#include "cfgdb/cfgdb.h"
#include "cfgdb/dbhook.h"
#include "libwrap/libwrap.h"
#include "log/log.h"
#include "platform/platform.h"
#include "rowdb/rowdb.h"
#include "rtdb/rtdb.h"

/* One use of a type of each header, so that the unit is not empty. */
int public_headers_row_size(const rowdb_table *t, const rowdb_handle *h);
int public_headers_row_size(const rowdb_table *t, const rowdb_handle *h) {
  return (int)t->row_size + (h->db != NULL ? TT_ERROR_CALL : 0);
}

/*
** Helpers shared by the typed row access, users, roles and clean-up of the configuration
** database; not part of its public interface.
*/
#ifndef ORVO_CFGDB_ROWS_PRIVATE_H
#define ORVO_CFGDB_ROWS_PRIVATE_H

#include <stdint.h>
#include <string.h>

#include "cfgdb/cfgdb.h"
#include "rowdb/rowdb_private.h"

/* The table name of a configuration code, NULL for any other value. */
const char *cfgdb_config_table_name(int code);

/* Offset of the column `column` of the table of configuration code `code` in its row buffer,
** from cfgdb_description; -1 when the table or the column is unknown. */
int cfgdb_column_offset(int code, const char *column);

/* Reading and writing 32-bit words of a row buffer, which need not be aligned. */
static inline int32_t cfgdb_get32(const void *row, int offset) {
  int32_t v;
  memcpy(&v, (const char *)row + offset, sizeof v);
  return v;
}
static inline void cfgdb_put32(void *row, int offset, int32_t v) {
  memcpy((char *)row + offset, &v, sizeof v);
}

/* Row buffer words and the columns of USER and LIFT that this module reads or writes. */
enum {
  CFGDB_OFF_ROW_SIZE = 0,
  CFGDB_OFF_ID = 4,
  CFGDB_USER_ROW_SIZE = 1248,
  CFGDB_USER_USERNAME = 8,     /* TEXT 32 */
  CFGDB_USER_USERNAME_SIZE = 32,
  CFGDB_USER_PASSWORD = 40,    /* PWD 64 */
  CFGDB_USER_PASSWORD_SIZE = 64,
  CFGDB_USER_FLAGS = 604,
  CFGDB_USER_ROLE = 708,
  CFGDB_LIFT_ROW_SIZE = 868,
  CFGDB_ROLE_ROW_SIZE = 232,
  CFGDB_ROLE_NAME = 8,         /* TEXT 100 */
  CFGDB_ROLE_NAME_SIZE = 100
};

/* More than this many rows in a table refuses an insert (compared unsigned). */
#define CFGDB_MAX_ROWS 0x7ffffffeu

#endif /* ORVO_CFGDB_ROWS_PRIVATE_H */

/*
** Helpers shared by the typed row access, users, roles and clean-up of the configuration
** database; not part of its public interface.  Row offsets come from the schema's tables.
*/
#ifndef ORVO_CFGDB_ROWS_PRIVATE_H
#define ORVO_CFGDB_ROWS_PRIVATE_H

#include <stdint.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_schema_private.h"
#include "rowdb/rowdb_private.h"

/* The table name of a configuration code, NULL for any other value. */
const char *cfgdb_config_table_name(int code);

/* Offset of the column `column` of the table of configuration code `code` in its row buffer,
** from cfgdb_description; -1 when the table or the column is unknown. */
int cfgdb_column_offset(int code, const char *column);

/* The columns of USER, LIFT and ROLE that this module reads or writes. */
constexpr int CFGDB_USER_ROW_SIZE = cfgdb_table_user.row_size;
constexpr int CFGDB_USER_USERNAME = rowdb_column_of(cfgdb_table_user, "username").offset;
constexpr int CFGDB_USER_USERNAME_SIZE = rowdb_column_of(cfgdb_table_user, "username").size;
constexpr int CFGDB_USER_PASSWORD = rowdb_column_of(cfgdb_table_user, "password").offset;
constexpr int CFGDB_USER_PASSWORD_SIZE = rowdb_column_of(cfgdb_table_user, "password").size;
constexpr int CFGDB_USER_FLAGS = rowdb_column_of(cfgdb_table_user, "user_flags").offset;
constexpr int CFGDB_USER_ROLE = rowdb_column_of(cfgdb_table_user, "role").offset;
constexpr int CFGDB_LIFT_ROW_SIZE = cfgdb_table_lift.row_size;
constexpr int CFGDB_ROLE_ROW_SIZE = cfgdb_table_role.row_size;
constexpr int CFGDB_ROLE_NAME = rowdb_column_of(cfgdb_table_role, "name").offset;
constexpr int CFGDB_ROLE_NAME_SIZE = rowdb_column_of(cfgdb_table_role, "name").size;
static_assert(rowdb_column_of(cfgdb_table_user, "user_flags").size == 4 &&
                  rowdb_column_of(cfgdb_table_user, "role").size == 4,
              "USER.user_flags and USER.role are read and written as 32-bit words");

/* More than this many rows in a table refuses an insert (compared unsigned). */
#define CFGDB_MAX_ROWS 0x7ffffffeu

#endif /* ORVO_CFGDB_ROWS_PRIVATE_H */

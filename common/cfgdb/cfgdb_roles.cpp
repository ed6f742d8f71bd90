/*
** The four built-in roles.  At every opening each role that is missing is created with its
** initial permissions, each one that exists gets its short list of per-opening columns set
** again (an administrator's other changes stay), and user "Admin" is given DB_ADMIN; all in
** one configuration transaction.  The permission tables below are the whole definition.
*/
#include <stdlib.h>
#include <string.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_rows_private.h"

namespace {

enum { ROLE_ADMIN, ROLE_TECHNICIAN, ROLE_DISPATCHER, ROLE_SUPERUSER, ROLE_COUNT };

const char *const kRoleNames[ROLE_COUNT] = {"DB_ADMIN", "DB_TECHNICIAN", "DB_DISPATCHER",
                                            "DB_SUPERUSER"};
/* Fixed WHERE texts of the lookups, one per role in the same order. */
const char *const kRoleWhere[ROLE_COUNT] = {"name='DB_ADMIN'", "name='DB_TECHNICIAN'",
                                            "name='DB_DISPATCHER'", "name='DB_SUPERUSER'"};

/* Values of a newly created role: column, then DB_ADMIN, DB_TECHNICIAN, DB_DISPATCHER,
** DB_SUPERUSER.  Columns not listed (id aside) are 0. */
struct InitialValue {
  const char *column;
  char value[ROLE_COUNT];
};
const InitialValue kInitial[] = {
    {"default_role", {1, 1, 1, 1}},
    {"user_management", {1, 0, 0, 1}},
    {"role_management", {1, 0, 0, 1}},
    {"lift_management", {1, 1, 1, 1}},
    {"lift_management_create_lift", {1, 1, 0, 1}},
    {"lift_management_delete_lift", {1, 0, 0, 1}},
    {"group_management", {1, 0, 0, 1}},
    {"logs_alarm_calls", {1, 1, 1, 1}},
    {"logs_checking_calls", {1, 1, 1, 1}},
    {"logs_outgoing_calls", {1, 1, 1, 1}},
    {"plans", {1, 1, 0, 1}},
    {"storages", {1, 0, 0, 0}},
    {"planned_actions_within_all_lift_groups", {1, 0, 0, 1}},
    {"planned_actions_within_single_lift_group", {1, 1, 0, 1}},
    {"unplanned_actions_within_all_lift_groups", {1, 0, 0, 1}},
    {"unplanned_actions_within_single_lift_group", {1, 1, 0, 1}},
    {"statistics", {1, 0, 0, 1}},
    {"checking_calls_settings", {1, 0, 0, 0}},
    {"export_lifts", {1, 1, 1, 1}},
    {"export_users", {1, 0, 0, 1}},
    {"export_calls", {1, 1, 1, 1}},
    {"import_lifts", {1, 1, 0, 1}},
    {"import_users", {1, 0, 0, 1}},
    {"surveillance_global_map", {1, 1, 1, 1}},
    {"surveillance_io_modules", {1, 0, 0, 1}},
    {"is_technician", {1, 1, 0, 1}},
    {"is_dispatcher", {1, 0, 1, 1}},
    {"email_server", {1, 0, 0, 0}},
    {"license", {1, 0, 0, 0}},
    {"logs_error_calls", {1, 1, 1, 1}},
};
static_assert(sizeof kInitial / sizeof kInitial[0] == 30, "a role has 30 permission columns");

/* Columns set in a role that exists already, per role; ended by NULL. */
const char *const kAdminOnes[] = {"is_dispatcher",
                                  "is_technician",
                                  "lift_management_delete_lift",
                                  "import_lifts",
                                  "import_users",
                                  "surveillance_global_map",
                                  "surveillance_io_modules",
                                  "license",
                                  "email_server",
                                  "logs_error_calls",
                                  nullptr};
const char *const kTechnicianOnes[] = {"is_technician",
                                       "logs_outgoing_calls",
                                       "plans",
                                       "export_lifts",
                                       "export_calls",
                                       "import_lifts",
                                       "logs_error_calls",
                                       "surveillance_global_map",
                                       nullptr};
const char *const kDispatcherOnes[] = {
    "is_dispatcher",    "logs_outgoing_calls",     "export_lifts", "export_calls",
    "logs_error_calls", "surveillance_global_map", nullptr};
const char *const kSuperuserOnes[] = {"logs_error_calls", nullptr};
const char *const kSuperuserZeros[] = {"email_server", nullptr};
const char *const kNone[] = {nullptr};

struct PerOpening {
  const char *const *ones;
  const char *const *zeros;
};
const PerOpening kPerOpening[ROLE_COUNT] = {
    {kAdminOnes, kNone},
    {kTechnicianOnes, kNone},
    {kDispatcherOnes, kNone},
    {kSuperuserOnes, kSuperuserZeros},
};

void set_role_column(void *row, const char *column, int32_t value) {
  int off = cfgdb_column_offset(TT_ROLE, column);
  if (off >= 0) rowdb_put32(row, off, value);
}

void fill_new_role(void *row, int role) {
  memset(row, 0, CFGDB_ROLE_ROW_SIZE);
  rowdb_put32(row, ROWDB_ROW_SIZE_OFFSET, CFGDB_ROLE_ROW_SIZE);
  strncpy((char *)row + CFGDB_ROLE_NAME, kRoleNames[role], CFGDB_ROLE_NAME_SIZE - 1);
  for (const InitialValue &iv : kInitial) set_role_column(row, iv.column, iv.value[role]);
}

void apply_per_opening(void *row, int role) {
  for (const char *const *c = kPerOpening[role].ones; *c; c++) set_role_column(row, *c, 1);
  for (const char *const *c = kPerOpening[role].zeros; *c; c++) set_role_column(row, *c, 0);
}

/* Rows matching a fixed WHERE text; rows NULL and count 0 when none or the select failed. */
struct Selection {
  void *rows = nullptr;
  int count = 0;
  int row_size = 0;
  Selection(int code, const char *where) {
    cfgdb_select_rows_where(code, where, 0, 0, &rows, &count, nullptr, &row_size);
    if (!rows) count = 0;
  }
  ~Selection() { free(rows); }
  Selection(const Selection &) = delete;
  Selection &operator=(const Selection &) = delete;
};

void ensure_role(int role, void *new_row) {
  Selection found(TT_ROLE, kRoleWhere[role]);
  if (found.count == 0) {
    fill_new_role(new_row, role);
    int new_id = 0;
    cfgdb_insert_row(TT_ROLE, new_row, &new_id);
    memset(new_row, 0, CFGDB_ROLE_ROW_SIZE);
    return;
  }
  apply_per_opening(found.rows, role);
  cfgdb_update_row_notify(TT_ROLE, found.rows);
}

void give_admin_its_role() {
  Selection user(TT_USER, "username='Admin'");
  if (user.count != 1) return;
  rowdb_put32(user.rows, ROWDB_ROW_SIZE_OFFSET, user.row_size);
  Selection admin_role(TT_ROLE, "name='DB_ADMIN'");
  if (admin_role.count != 1) return;
  rowdb_put32(user.rows, CFGDB_USER_ROLE, rowdb_get32(admin_role.rows, ROWDB_ID_OFFSET));
  cfgdb_update_row_notify(TT_USER, user.rows);
}

}  // namespace

int cfgdb_ensure_roles(void) {
  char new_row[CFGDB_ROLE_ROW_SIZE];
  memset(new_row, 0, sizeof new_row);
  int rc = cfgdb_begin();
  if (rc != 0) return rc;
  for (int role = 0; role < ROLE_COUNT; role++) ensure_role(role, new_row);
  give_admin_its_role();
  return cfgdb_commit();
}

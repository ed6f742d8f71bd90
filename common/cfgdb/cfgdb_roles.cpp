/*
** The four built-in roles.  At every opening each role that is missing is created with its
** initial permissions, each one that exists gets its short list of per-opening columns set
** again (an administrator's other changes stay), and user "Admin" is given DB_ADMIN; all in
** one configuration transaction.  The names and the permission tables below are the whole
** definition; the compiler finds their columns and makes the lookups from the names.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_rows_private.h"

namespace {

enum { ROLE_ADMIN, ROLE_TECHNICIAN, ROLE_DISPATCHER, ROLE_SUPERUSER, ROLE_COUNT };

/* The roles' names, in the order they are ensured: a role is found by its name alone. */
constexpr const char *kRoleNames[ROLE_COUNT] = {"DB_ADMIN", "DB_TECHNICIAN", "DB_DISPATCHER",
                                                "DB_SUPERUSER"};

/* The fixed WHERE text `column`='`value`' of a lookup by one of the names of this module, made
** by the compiler: the column must be a text column of `t` that the value fits, and the value
** may hold no quote. */
struct WhereText {
  char text[192];
};
constexpr WhereText where_equals(const rowdb_table &t, const char *column, const char *value) {
  const rowdb_column &c = rowdb_column_of(t, column);
  if (c.type != ROWDB_TEXT) throw "the column is no text";
  WhereText w = {};
  int n = 0;
  for (const char *p = c.name; *p != 0; p++) w.text[n++] = *p;
  w.text[n++] = '=';
  w.text[n++] = '\'';
  for (const char *p = value; *p != 0; p++) {
    if (*p == '\'' || p - value >= c.size - 1) throw "the name holds a quote or does not fit";
    if (n + 2 >= (int)sizeof w.text) throw "the lookup is too long";
    w.text[n++] = *p;
  }
  w.text[n++] = '\'';
  return w;
}

constexpr std::array<WhereText, ROLE_COUNT> role_lookups() {
  std::array<WhereText, ROLE_COUNT> w = {};
  for (int r = 0; r < ROLE_COUNT; r++) w[r] = where_equals(cfgdb_table_role, "name", kRoleNames[r]);
  return w;
}
constexpr std::array<WhereText, ROLE_COUNT> kRoleWhere = role_lookups();
constexpr WhereText kAdminWhere = where_equals(cfgdb_table_user, "username", CFGDB_ADMIN_USERNAME);

/* The offset of a permission column of ROLE, found by the compiler: a misspelt name fails the
** build at the entry that gives it. */
constexpr int32_t permission(const char *name) {
  return cfgdb_int_column_of(cfgdb_table_role, name).offset;
}

/* Values of a newly created role: column, then DB_ADMIN, DB_TECHNICIAN, DB_DISPATCHER,
** DB_SUPERUSER.  Columns not listed (id aside) are 0. */
struct InitialValue {
  int32_t column;
  char value[ROLE_COUNT];
};
constexpr InitialValue kInitial[] = {
    {permission("default_role"), {1, 1, 1, 1}},
    {permission("user_management"), {1, 0, 0, 1}},
    {permission("role_management"), {1, 0, 0, 1}},
    {permission("lift_management"), {1, 1, 1, 1}},
    {permission("lift_management_create_lift"), {1, 1, 0, 1}},
    {permission("lift_management_delete_lift"), {1, 0, 0, 1}},
    {permission("group_management"), {1, 0, 0, 1}},
    {permission("logs_alarm_calls"), {1, 1, 1, 1}},
    {permission("logs_checking_calls"), {1, 1, 1, 1}},
    {permission("logs_outgoing_calls"), {1, 1, 1, 1}},
    {permission("plans"), {1, 1, 0, 1}},
    {permission("storages"), {1, 0, 0, 0}},
    {permission("planned_actions_within_all_lift_groups"), {1, 0, 0, 1}},
    {permission("planned_actions_within_single_lift_group"), {1, 1, 0, 1}},
    {permission("unplanned_actions_within_all_lift_groups"), {1, 0, 0, 1}},
    {permission("unplanned_actions_within_single_lift_group"), {1, 1, 0, 1}},
    {permission("statistics"), {1, 0, 0, 1}},
    {permission("checking_calls_settings"), {1, 0, 0, 0}},
    {permission("export_lifts"), {1, 1, 1, 1}},
    {permission("export_users"), {1, 0, 0, 1}},
    {permission("export_calls"), {1, 1, 1, 1}},
    {permission("import_lifts"), {1, 1, 0, 1}},
    {permission("import_users"), {1, 0, 0, 1}},
    {permission("surveillance_global_map"), {1, 1, 1, 1}},
    {permission("surveillance_io_modules"), {1, 0, 0, 1}},
    {permission("is_technician"), {1, 1, 0, 1}},
    {permission("is_dispatcher"), {1, 0, 1, 1}},
    {permission("email_server"), {1, 0, 0, 0}},
    {permission("license"), {1, 0, 0, 0}},
    {permission("logs_error_calls"), {1, 1, 1, 1}},
};
static_assert(sizeof kInitial / sizeof kInitial[0] == 30, "a role has 30 permission columns");

/* Every 4-byte INT column of ROLE but id is a permission, listed once in kInitial. */
constexpr bool initial_values_name_every_permission_once() {
  int permissions = 0;
  for (int c = 0; c < rowdb_column_count(cfgdb_table_role); c++) {
    const rowdb_column &col = cfgdb_table_role.columns[c];
    if (col.type != ROWDB_INT || col.offset == (int32_t)ROWDB_ID_OFFSET) continue;
    permissions++;
    int listed = 0;
    for (const InitialValue &iv : kInitial) listed += iv.column == col.offset ? 1 : 0;
    if (listed != 1) return false;
  }
  return permissions == (int)(sizeof kInitial / sizeof kInitial[0]);
}
static_assert(initial_values_name_every_permission_once(),
              "the values of a new role name every permission column of ROLE once");

/* Permission columns by offset, found by the compiler. */
struct Permissions {
  int n;
  int32_t columns[10];
};
template <int N>
constexpr Permissions permissions(const char *const (&names)[N]) {
  static_assert(N <= (int)(sizeof(Permissions::columns) / sizeof(int32_t)), "too many columns");
  Permissions p = {N, {}};
  for (int i = 0; i < N; i++) p.columns[i] = permission(names[i]);
  return p;
}

/* Columns set in a role that exists already, per role. */
struct PerOpening {
  Permissions ones;
  Permissions zeros;
};
constexpr PerOpening kPerOpening[ROLE_COUNT] = {
    {permissions({"is_dispatcher", "is_technician", "lift_management_delete_lift", "import_lifts",
                  "import_users", "surveillance_global_map", "surveillance_io_modules", "license",
                  "email_server", "logs_error_calls"}),
     {}},
    {permissions({"is_technician", "logs_outgoing_calls", "plans", "export_lifts", "export_calls",
                  "import_lifts", "logs_error_calls", "surveillance_global_map"}),
     {}},
    {permissions({"is_dispatcher", "logs_outgoing_calls", "export_lifts", "export_calls",
                  "logs_error_calls", "surveillance_global_map"}),
     {}},
    {permissions({"logs_error_calls"}), permissions({"email_server"})},
};

void fill_new_role(void *row, int role) {
  memset(row, 0, CFGDB_ROLE_ROW_SIZE);
  rowdb_put32(row, ROWDB_ROW_SIZE_OFFSET, CFGDB_ROLE_ROW_SIZE);
  strncpy((char *)row + CFGDB_ROLE_NAME, kRoleNames[role], CFGDB_ROLE_NAME_SIZE - 1);
  for (const InitialValue &iv : kInitial) rowdb_put32(row, iv.column, iv.value[role]);
}

void set_permissions(void *row, const Permissions &p, int32_t value) {
  for (int i = 0; i < p.n; i++) rowdb_put32(row, p.columns[i], value);
}

void apply_per_opening(void *row, int role) {
  set_permissions(row, kPerOpening[role].ones, 1);
  set_permissions(row, kPerOpening[role].zeros, 0);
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

/* Ensures one role; 1 when it is missing and could not be added, the last error saying why. */
int ensure_role(int role, void *new_row) {
  Selection found(TT_ROLE, kRoleWhere[role].text);
  if (found.count == 0) {
    fill_new_role(new_row, role);
    int new_id = 0;
    int failed = cfgdb_insert_row(TT_ROLE, new_row, &new_id) != 1;
    memset(new_row, 0, CFGDB_ROLE_ROW_SIZE);
    return failed;
  }
  apply_per_opening(found.rows, role);
  cfgdb_update_row_notify(TT_ROLE, found.rows);
  return 0;
}

void give_admin_its_role() {
  Selection user(TT_USER, kAdminWhere.text);
  if (user.count != 1) return;
  rowdb_put32(user.rows, ROWDB_ROW_SIZE_OFFSET, user.row_size);
  Selection admin_role(TT_ROLE, kRoleWhere[ROLE_ADMIN].text);
  if (admin_role.count != 1) return;
  rowdb_put32(user.rows, CFGDB_USER_ROLE, rowdb_get32(admin_role.rows, ROWDB_ID_OFFSET));
  cfgdb_update_row_notify(TT_USER, user.rows);
}

}  // namespace

int cfgdb_ensure_roles_checked(int *not_added) {
  *not_added = 0;
  char new_row[CFGDB_ROLE_ROW_SIZE];
  memset(new_row, 0, sizeof new_row);
  int rc = cfgdb_begin();
  if (rc != 0) return rc;
  // The first missing role's reason, which a later refused update must not replace.
  char why[1024] = "";
  for (int role = 0; role < ROLE_COUNT; role++) {
    if (ensure_role(role, new_row) != 0 && *not_added == 0) {
      *not_added = 1;
      snprintf(why, sizeof why, "%s", rowdb_last_error());
    }
  }
  give_admin_its_role();
  rc = cfgdb_commit();
  if (*not_added) rowdb_set_error("%s", why);
  return rc;
}

int cfgdb_ensure_roles(void) {
  int not_added = 0;
  return cfgdb_ensure_roles_checked(&not_added);
}

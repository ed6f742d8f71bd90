/*
** Typed row access: count, select, insert, update and delete row buffers of any table of the
** configuration database by its table_type code.  On top of the record store this checks row
** sizes, sets the row_size word of returned rows, lets the database assign inserted ids,
** routes USER and LIFT rows through the user and lift rules, protects user "Admin" from
** deletion and reports every change through the change hooks.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_rows_private.h"
#include "cfgdb/dbhook.h"

namespace {

/* Every code of both databases, indexed by its number; name NULL for the unassigned 32. */
struct code_info {
  const char *name;
  uint32_t row_size;
  bool config;  /* a table of "config" (the others belong to "runtime_db") */
};

constexpr code_info kCodes[] = {
    {"PARAM", 208, true},                     /* 0 */
    {"STATE_TABLE", 20, true},                /* 1 */
    {"USER", 1248, true},                     /* 2 */
    {"ROLE", 232, true},                      /* 3 */
    {"COMPANY", 112, true},                   /* 4 */
    {"USER_CHANNEL_TYPE", 20, true},          /* 5 */
    {"USER_TRIGGER_TYPE", 20, true},          /* 6 */
    {"NOTIFICATION", 24, false},              /* 7 */
    {"LIFT", 868, true},                      /* 8 */
    {"USER_LIFT", 24, true},                  /* 9 */
    {"LIFT_GROUP", 348, true},                /* 10 */
    {"CONNECTION", 136, false},               /* 11 */
    {"TUNNEL", 24, false},                    /* 12 */
    {"LINES_CFG", 4984, true},                /* 13 */
    {"LINES_STATE", 4244, false},             /* 14 */
    {"LINE_CFG", 2600, true},                 /* 15 */
    {"LINE_STATE", 4660, false},              /* 16 */
    {"CHECKING_CALL_PROCESSOR", 528, false},  /* 17 */
    {"CHECKING_CALL", 436, true},             /* 18 */
    {"ALARM_CALL", 864, true},                /* 19 */
    {"FS_ROOT", 128, false},                  /* 20 */
    {"FS_STORAGE", 738, true},                /* 21 */
    {"PLAN", 216, true},                      /* 22 */
    {"OUTGOING_CALL", 744, true},             /* 23 */
    {"LIFT_TEL_NUM", 340, true},              /* 24 */
    {"SCHEDULER", 240, true},                 /* 25 */
    {"TASK", 1732, true},                     /* 26 */
    {"SMTP_CLIENT", 528, true},               /* 27 */
    {"LIFT_GROUP_USER", 24, true},            /* 28 */
    {"SHAFT", 436, true},                     /* 29 */
    {"CHECKING_CALL_LAST", 436, true},        /* 30 */
    {"ALARM_CALL_LAST", 864, true},           /* 31 */
    {nullptr, 0, false},                      /* 32: not assigned */
    {"LIFT_GROUP_PLAN", 24, true},            /* 33 */
    {"REPORT", 8452, true},                   /* 34 */
    {"REPORT_EMAIL_DESTINATION", 324, true},  /* 35 */
    {"REPORT_USER_DESTINATION", 24, true},    /* 36 */
    {"TASK_STATE", 1636, false},              /* 37 */
    {"ERROR_CALL", 852, true},                /* 38 */
};
constexpr unsigned kCodeCount = sizeof kCodes / sizeof kCodes[0];
static_assert(kCodeCount == 39, "table_type runs from 0 to 38");

constexpr int count_config(unsigned i) {
  return i == kCodeCount ? 0 : (kCodes[i].config ? 1 : 0) + count_config(i + 1);
}
static_assert(count_config(0) == 30, "the configuration database has 30 tables");
static_assert(kCodes[TT_REPORT].row_size == 8452 && kCodes[TT_USER].row_size == 1248 &&
                  kCodes[TT_LIFT].row_size == 868 && kCodes[TT_ROLE].row_size == 232,
              "row sizes the user, lift and role code relies on");

/* The entry of a configuration code, or NULL. */
const code_info *config_code(int code) {
  unsigned u = (unsigned)code;
  if (u >= kCodeCount || !kCodes[u].config) return nullptr;
  return &kCodes[u];
}

uint32_t row_size_word(const void *row) {
  uint32_t v;
  memcpy(&v, row, sizeof v);
  return v;
}

}  // namespace

const char *cfgdb_config_table_name(int code) {
  const code_info *ci = config_code(code);
  return ci ? ci->name : nullptr;
}

int cfgdb_column_offset(int code, const char *column) {
  const char *name = cfgdb_config_table_name(code);
  if (!name) return -1;
  for (int t = 0; t < ROWDB_MAX_TABLES && cfgdb_description.tables[t]; t++) {
    const rowdb_table *tab = cfgdb_description.tables[t];
    if (strcmp(tab->name, name) != 0) continue;
    const rowdb_column *col = rowdb_find_column(tab, column);
    return col ? col->offset : -1;
  }
  return -1;
}

uint32_t cfgdb_row_size(int code) {
  unsigned u = (unsigned)code;
  return u < kCodeCount ? kCodes[u].row_size : 0;
}

int cfgdb_count_rows(int code, int *count) {
  const code_info *ci = config_code(code);
  if (!ci) return 1;
  if (count) {
    int n = 0;
    if (rowdb_count(&cfgdb_handle, ci->name, nullptr, &n) == 0) *count = n;
  }
  return 0;
}

int cfgdb_select_rows_where(int code, const char *where, int limit, int offset, void **rows,
                            int *count, int *total, int *row_size) {
  const code_info *ci = config_code(code);
  if (!ci) return 0;
  *row_size = (int)ci->row_size;
  rowdb_select_typed(&cfgdb_handle, ci->name, ci->row_size, where, limit, offset, rows, count,
                     total);
  return 1;
}

int cfgdb_select_rows(int code, int limit, int offset, void **rows, int *count, int *total,
                      int *row_size) {
  return cfgdb_select_rows_where(code, nullptr, limit, offset, rows, count, total, row_size);
}

int cfgdb_select_by_id(int code, int id, void **rows, int *row_size) {
  if (id == 0) return 0;
  const code_info *ci = config_code(code);
  if (!ci) return 0;
  *row_size = (int)ci->row_size;
  rowdb_select_typed_by_id(&cfgdb_handle, ci->name, ci->row_size, id, rows);
  return 1;
}

int cfgdb_row_get_id(int code, const void *row) {
  (void)code;
  return cfgdb_get32(row, CFGDB_OFF_ID);
}

void cfgdb_row_set_id(int code, void *row, int id) {
  (void)code;
  cfgdb_put32(row, CFGDB_OFF_ID, id);
}

int cfgdb_insert_row(int code, void *row, int *new_id) {
  /* A count that cannot be read (failed query, or a code without a table here) stays at -1,
  ** which the unsigned comparison refuses like a full table. */
  int count = -1;
  cfgdb_count_rows(code, &count);
  if ((uint32_t)count > CFGDB_MAX_ROWS) return 0;

  int old_id = cfgdb_get32(row, CFGDB_OFF_ID);
  cfgdb_put32(row, CFGDB_OFF_ID, 0);

  if (code == TT_USER || code == TT_LIFT) {
    uint32_t size = code == TT_USER ? CFGDB_USER_ROW_SIZE : CFGDB_LIFT_ROW_SIZE;
    if (row_size_word(row) != size) return 0;
    int rc = code == TT_USER ? cfgdb_add_user(row) : cfgdb_add_lift(row);
    if (rc != 0) return 0;
    int id = cfgdb_get32(row, CFGDB_OFF_ID);
    if (new_id) *new_id = id;
    dbhook_id_map_update(code, DBHOOK_ID_INSERTED, old_id, id);
    return 1;
  }

  const code_info *ci = config_code(code);
  if (!ci || row_size_word(row) != ci->row_size) return 0;
  int id = 0;
  if (rowdb_insert(&cfgdb_handle, ci->name, row, &id) != 0) return 0;
  if (new_id) *new_id = id;
  cfgdb_put32(row, CFGDB_OFF_ID, id);
  dbhook_id_map_update(code, DBHOOK_ID_INSERTED, old_id, id);
  dbhook_changed(id, code, DBHOOK_OP_INSERT);
  return 1;
}

int cfgdb_update_row(int code, void *row, int notify) {
  int id = cfgdb_get32(row, CFGDB_OFF_ID);
  if (id < 0) {
    int resolved = dbhook_resolve_row_id(code, id);
    if (resolved != 0) cfgdb_put32(row, CFGDB_OFF_ID, resolved);
  }

  if (code == TT_USER) {
    if (row_size_word(row) != CFGDB_USER_ROW_SIZE) return 0;
    return cfgdb_update_user(row) == 0 ? 1 : 0;
  }
  if (code == TT_LIFT) {
    if (row_size_word(row) != CFGDB_LIFT_ROW_SIZE) return 0;
    return cfgdb_update_lift(row) == 0 ? 1 : 0;
  }

  const code_info *ci = config_code(code);
  if (!ci || row_size_word(row) != ci->row_size) return 0;
  if (rowdb_update(&cfgdb_handle, ci->name, row) != 0) return 0;
  if (notify == 1) dbhook_changed(cfgdb_get32(row, CFGDB_OFF_ID), code, DBHOOK_OP_UPDATE);
  return 1;
}

int cfgdb_update_row_notify(int code, void *row) { return cfgdb_update_row(code, row, 1); }

int cfgdb_update_row_quiet(int code, void *row) { return cfgdb_update_row(code, row, 0); }

int cfgdb_delete_row(int code, int id) {
  if (id == 0) return 0;
  if (code == TT_USER && id == 1) return 0; /* "Admin" is never deleted */
  if (id < 0) {
    int resolved = dbhook_resolve_row_id(code, id);
    if (resolved != 0) id = resolved;
    /* A provisional id must not reach "Admin" either. */
    if (code == TT_USER && id == 1) return 0;
  }
  const code_info *ci = config_code(code);
  if (!ci) return 0;
  /* A delete never runs without its condition: no list, no delete. */
  rowdb_cond *conds = rowdb_id_condition(id);
  if (!conds) return 0;
  int rc = rowdb_delete(&cfgdb_handle, ci->name, conds);
  rowdb_cond_free(conds);
  if (rc != 0) return 0;
  dbhook_id_map_update(code, DBHOOK_ID_DELETED, id, 0);
  dbhook_changed(id, code, DBHOOK_OP_DELETE);
  return 1;
}

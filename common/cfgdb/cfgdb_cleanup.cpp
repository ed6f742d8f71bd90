/*
** Referential clean-up, run by cfgdb_open after the built-in roles.  Fourteen tables are
** walked in a fixed order (cfgdb_cleanup_table); each row's references are looked up, and a
** reference to a missing row is cleared or deletes the row.  The order lets a lift deleted in
** the first pass be repaired in the later tables of the same run.  A lookup that fails (as
** opposed to finding no row) changes nothing: a busy or damaged database must not wipe rows.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_rows_private.h"

namespace {

/* Rows are visited a page at a time, in ascending id, so that a table of millions of rows
** never sits in memory whole. */
const int kPageRows = 1024;

/* Lookups already answered during one pass of cfgdb_fix_all_references over one table.  A
** pass deletes rows only of the table it walks, and no entry refers to its own table with a
** deleting reference, so an answer stays true for the whole pass; the rows the pass deletes
** are forgotten all the same.  Active only inside cfgdb_fix_all_references. */
thread_local std::unordered_map<uint64_t, int> *t_known = nullptr;

uint64_t known_key(int code, int id) { return ((uint64_t)(uint32_t)code << 32) | (uint32_t)id; }

void delete_row(int code, int id) {
  cfgdb_delete_row_tx(code, id);
  if (t_known) t_known->erase(known_key(code, id));
}

/* A reference of one of the generic handlers: column of the examined row, referenced table,
** and whether a missing row deletes the examined one. */
struct ref_rule {
  const char *column;
  int32_t table_type;
  int32_t delete_if_missing;
};
struct generic_rules {
  int32_t table_type;
  int n;
  ref_rule refs[3];
};

const generic_rules kLift = {TT_LIFT, 3, {{"lift_group", TT_LIFT_GROUP, 0},
                                          {"plan", TT_PLAN, 0},
                                          {"tel_num", TT_LIFT_TEL_NUM, 1}}};
const generic_rules kUser = {TT_USER, 1, {{"role", TT_ROLE, 0}}};
const generic_rules kOutgoingCall = {TT_OUTGOING_CALL, 3, {{"user", TT_USER, 0},
                                                           {"called_user", TT_USER, 0},
                                                           {"called_lift", TT_LIFT, 0}}};
const generic_rules kCheckingCall = {TT_CHECKING_CALL, 2, {{"lift_tel_num", TT_LIFT_TEL_NUM, 0},
                                                           {"lift", TT_LIFT, 0}}};
const generic_rules kCheckingCallLast = {TT_CHECKING_CALL_LAST, 2,
                                         {{"lift_tel_num", TT_LIFT_TEL_NUM, 0},
                                          {"lift", TT_LIFT, 0}}};
const generic_rules kAlarmCall = {TT_ALARM_CALL, 3, {{"calling_user", TT_USER, 0},
                                                     {"lift_tel_num", TT_LIFT_TEL_NUM, 0},
                                                     {"lift", TT_LIFT, 0}}};
const generic_rules kAlarmCallLast = {TT_ALARM_CALL_LAST, 3,
                                      {{"calling_user", TT_USER, 0},
                                       {"lift_tel_num", TT_LIFT_TEL_NUM, 0},
                                       {"lift", TT_LIFT, 0}}};
const generic_rules kLiftGroup = {TT_LIFT_GROUP, 2, {{"lift_plan", TT_PLAN, 0},
                                                     {"lift_group", TT_LIFT_GROUP, 0}}};
const generic_rules kLiftGroupUser = {TT_LIFT_GROUP_USER, 2,
                                      {{"user_id", TT_USER, 1},
                                       {"lift_group_id", TT_LIFT_GROUP, 1}}};
const generic_rules kErrorCall = {TT_ERROR_CALL, 2, {{"lift_tel_num", TT_LIFT_TEL_NUM, 0},
                                                     {"lift", TT_LIFT, 0}}};

int fix_generic(const generic_rules &rules, void *row) {
  cfgdb_ref refs[3];
  int n = 0;
  for (int i = 0; i < rules.n; i++) {
    int off = cfgdb_column_offset(rules.table_type, rules.refs[i].column);
    if (off < 0) continue; /* cannot happen with the schema; checked by the tests */
    refs[n].table_type = rules.refs[i].table_type;
    refs[n].field = (int32_t *)((char *)row + off);
    refs[n].delete_if_missing = rules.refs[i].delete_if_missing;
    n++;
  }
  return cfgdb_fix_references(rules.table_type, row, cfgdb_get32(row, CFGDB_OFF_ID), n, refs);
}

int32_t column(int code, const void *row, const char *name) {
  int off = cfgdb_column_offset(code, name);
  return off < 0 ? 0 : cfgdb_get32(row, off);
}

/* The answer for the row-deleting rules: 1 keep, 0 delete, -1 leave alone (failed lookup). */
int both_exist(int code_a, int id_a, int code_b, int id_b) {
  int a = cfgdb_row_exists(code_a, id_a);
  if (a != 1) return a;
  return cfgdb_row_exists(code_b, id_b);
}

}  // namespace

const cfgdb_cleanup_entry cfgdb_cleanup_table[CFGDB_CLEANUP_ENTRIES] = {
    {TT_LIFT, cfgdb_fix_lift},
    {TT_USER, cfgdb_fix_user},
    {TT_LIFT_GROUP_PLAN, cfgdb_fix_lift_group_plan},
    {TT_SCHEDULER, cfgdb_fix_scheduler},
    {TT_SHAFT, cfgdb_fix_shaft},
    {TT_USER_LIFT, cfgdb_fix_user_lift},
    {TT_OUTGOING_CALL, cfgdb_fix_outgoing_call},
    {TT_CHECKING_CALL, cfgdb_fix_checking_call},
    {TT_CHECKING_CALL_LAST, cfgdb_fix_checking_call_last},
    {TT_ALARM_CALL, cfgdb_fix_alarm_call},
    {TT_ALARM_CALL_LAST, cfgdb_fix_alarm_call_last},
    {TT_LIFT_GROUP, cfgdb_fix_lift_group},
    {TT_LIFT_GROUP_USER, cfgdb_fix_lift_group_user},
    {TT_ERROR_CALL, cfgdb_fix_error_call},
};

void cfgdb_fix_all_references(void) {
  for (const cfgdb_cleanup_entry &e : cfgdb_cleanup_table) {
    std::unordered_map<uint64_t, int> known;
    t_known = &known;
    cfgdb_for_each_row(e.table_type, e.handler);
    t_known = nullptr;
  }
}

void cfgdb_for_each_row(int code, cfgdb_row_handler handler) {
  char where[64];
  snprintf(where, sizeof where, "1 ORDER BY id");
  for (;;) {
    void *rows = nullptr;
    int count = 0, row_size = 0;
    cfgdb_select_rows_where(code, where, kPageRows, 0, &rows, &count, nullptr, &row_size);
    if (!rows || count <= 0 || row_size <= 0) {
      free(rows);
      return;
    }
    for (int i = 0; i < count; i++) handler((char *)rows + (size_t)i * (size_t)row_size);
    int last_id = cfgdb_get32((char *)rows + (size_t)(count - 1) * (size_t)row_size, CFGDB_OFF_ID);
    free(rows);
    if (count < kPageRows) return;
    snprintf(where, sizeof where, "id>%d ORDER BY id", last_id);
  }
}

int cfgdb_row_exists(int code, int id) {
  const char *table = cfgdb_config_table_name(code);
  if (id == 0 || !table) return 0;
  if (t_known) {
    auto it = t_known->find(known_key(code, id));
    if (it != t_known->end()) return it->second;
  }
  char text[16];
  snprintf(text, sizeof text, "%d", id);
  rowdb_cond *conds = nullptr;
  if (rowdb_cond_add(&conds, "id", text, ROWDB_EQ) != 0) {
    rowdb_cond_free(conds);
    return -1;
  }
  int n = 0;
  int rc = rowdb_count(&cfgdb_handle, table, conds, &n);
  rowdb_cond_free(conds);
  if (rc != 0) return -1;
  int exists = n > 0 ? 1 : 0;
  if (t_known) (*t_known)[known_key(code, id)] = exists;
  return exists;
}

int cfgdb_fix_references(int code, void *row, int id, int n, cfgdb_ref *refs) {
  int cleared = 0;
  for (int i = 0; i < n; i++) {
    int32_t target = *refs[i].field;
    if (!refs[i].delete_if_missing && target == 0) continue;
    int exists = cfgdb_row_exists(refs[i].table_type, target);
    if (exists != 0) continue; /* found, or the lookup failed: leave it */
    if (refs[i].delete_if_missing) {
      delete_row(code, id);
      return -1;
    }
    *refs[i].field = 0;
    cleared++;
  }
  if (cleared > 0) cfgdb_update_row_quiet(code, row);
  return cleared;
}

int cfgdb_fix_lift(void *row) { return fix_generic(kLift, row); }
int cfgdb_fix_user(void *row) { return fix_generic(kUser, row); }
int cfgdb_fix_outgoing_call(void *row) { return fix_generic(kOutgoingCall, row); }
int cfgdb_fix_checking_call(void *row) { return fix_generic(kCheckingCall, row); }
int cfgdb_fix_checking_call_last(void *row) { return fix_generic(kCheckingCallLast, row); }
int cfgdb_fix_alarm_call(void *row) { return fix_generic(kAlarmCall, row); }
int cfgdb_fix_alarm_call_last(void *row) { return fix_generic(kAlarmCallLast, row); }
int cfgdb_fix_lift_group(void *row) { return fix_generic(kLiftGroup, row); }
int cfgdb_fix_lift_group_user(void *row) { return fix_generic(kLiftGroupUser, row); }
int cfgdb_fix_error_call(void *row) { return fix_generic(kErrorCall, row); }

int cfgdb_fix_lift_group_plan(void *row) {
  int id = cfgdb_get32(row, CFGDB_OFF_ID);
  int32_t group = column(TT_LIFT_GROUP_PLAN, row, "lift_group_id");
  int32_t plan = column(TT_LIFT_GROUP_PLAN, row, "plan_id");
  int keep = group == 0 || plan == 0 ? 0 : both_exist(TT_LIFT_GROUP, group, TT_PLAN, plan);
  if (keep == 0) delete_row(TT_LIFT_GROUP_PLAN, id);
  return keep;
}

int cfgdb_fix_scheduler(void *row) {
  int id = cfgdb_get32(row, CFGDB_OFF_ID);
  int32_t task = column(TT_SCHEDULER, row, "task");
  int keep = task == 0 ? 0 : cfgdb_row_exists(TT_TASK, task);
  if (keep == 0) delete_row(TT_SCHEDULER, id);
  return keep;
}

int cfgdb_fix_user_lift(void *row) {
  int id = cfgdb_get32(row, CFGDB_OFF_ID);
  int32_t user = column(TT_USER_LIFT, row, "user_id");
  int32_t lift = column(TT_USER_LIFT, row, "lift_id");
  int keep = user == 0 || lift == 0 ? 0 : both_exist(TT_LIFT, lift, TT_USER, user);
  if (keep == 0) delete_row(TT_USER_LIFT, id);
  return keep;
}

/* Unlike the generic checker, a shaft's plan or lift of 0 counts as missing, so such a shaft
** is written again (hook, new timestamp) at every opening. */
int cfgdb_fix_shaft(void *row) {
  int changed = 0;
  static const struct {
    const char *column;
    int32_t table_type;
  } kShaftRefs[] = {{"plan", TT_PLAN}, {"lift", TT_LIFT}};
  for (const auto &ref : kShaftRefs) {
    int off = cfgdb_column_offset(TT_SHAFT, ref.column);
    if (off < 0) continue;
    if (cfgdb_row_exists(ref.table_type, cfgdb_get32(row, off)) == 0) {
      cfgdb_put32(row, off, 0);
      changed++;
    }
  }
  if (changed > 0 && cfgdb_begin() == 0) {
    cfgdb_update_row_notify(TT_SHAFT, row);
    cfgdb_commit();
  }
  return changed;
}

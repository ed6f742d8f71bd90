/*
** Referential clean-up, run by cfgdb_open after the built-in roles.  Fourteen tables are
** walked in a fixed order (cfgdb_cleanup_table); each row's references are looked up, and a
** reference to a missing row is cleared or deletes the row.  The order lets a lift deleted in
** the first pass be repaired in the later tables of the same run.  A lookup that fails (as
** opposed to finding no row) changes nothing: a busy or damaged database must not wipe rows.
** The rules of each entry are data (cfgdb_cleanup_rules), written by column name and resolved to
** row offsets by the compiler, which also checks them against the order of the entries.
**
** The call logs hold millions of rows and every run of the tool opens the database, so
** cfgdb_fix_all_references does not hand every row to its handler: a scan of each table's
** reference columns (RowdbRefScan) finds, a page at a time in ascending id, only the rows that
** may need repair (a reference that is 0 where 0 counts as missing, or that names no row), and
** the handler decides each of them as the full walk would.  A row the scan passes over is one
** its handler would leave untouched, and a pass changes only rows of its own table at or before
** the row it is at, so the outcome, its order and its hook calls are those of
** cfgdb_for_each_row over every row.
*/
#include <stdlib.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfgdb/cfgdb.h"
#include "cfgdb/cfgdb_cleanup_private.h"
#include "cfgdb/cfgdb_rows_private.h"

namespace {

/* Rows are visited a page at a time, in ascending id, so that a table of millions of rows
** never sits in memory whole. */
const int kPageRows = 1024;

/* Lookups already answered during one pass of cfgdb_fix_all_references over one table.  A
** pass deletes rows only of the table it walks, and no pass that deletes looks up its own table
** (checked by the compiler below), so an answer stays true for the whole pass; the rows the pass
** deletes are forgotten all the same.  Active only inside cfgdb_fix_all_references. */
thread_local std::unordered_map<uint64_t, int> *t_known = nullptr;

uint64_t known_key(int code, int id) { return ((uint64_t)(uint32_t)code << 32) | (uint32_t)id; }

void delete_row(int code, int id) {
  cfgdb_delete_row_tx(code, id);
  if (t_known) t_known->erase(known_key(code, id));
}

/* A reference as the rules are written: by column name. */
struct NamedRef {
  const char *column;
  int32_t table_type;
  CfgdbOnMissing on_missing;
};

/* The rules of the examined table `code`, each column looked up in the schema by the compiler:
** a name that is no 4-byte INT column of that table fails the build at the rule that gives it. */
template <int N>
constexpr CfgdbCleanupRules rules(int32_t code, CfgdbRuleKind kind, const NamedRef (&refs)[N]) {
  static_assert(N <= (int)(sizeof(CfgdbCleanupRules::refs) / sizeof(CfgdbRefRule)),
                "an entry examines at most three references");
  CfgdbCleanupRules r = {code, kind, N, {}};
  for (int i = 0; i < N; i++) {
    const rowdb_column &c = cfgdb_int_column_of(*cfgdb_codes[code].config, refs[i].column);
    r.refs[i] = {c.name, c.offset, refs[i].table_type, refs[i].on_missing};
  }
  return r;
}

constexpr CfgdbRuleKind kGeneric = CFGDB_RULES_GENERIC;
constexpr CfgdbRuleKind kDeleteUnlessAllExist = CFGDB_RULES_DELETE_UNLESS_ALL_EXIST;
constexpr CfgdbRuleKind kClearAndNotify = CFGDB_RULES_CLEAR_AND_NOTIFY;
constexpr CfgdbOnMissing kClear = CFGDB_CLEAR_COLUMN;
constexpr CfgdbOnMissing kDelete = CFGDB_DELETE_ROW;

// The rules are data: per examined table, its references in the order they are looked up, one
// line each: the column, the table whose row it names, and what a missing row does.
// clang-format off
constexpr CfgdbCleanupRules kLift = rules(TT_LIFT, kGeneric, {
    {"lift_group", TT_LIFT_GROUP, kClear},
    {"plan", TT_PLAN, kClear},
    {"tel_num", TT_LIFT_TEL_NUM, kDelete}});
constexpr CfgdbCleanupRules kUser = rules(TT_USER, kGeneric, {
    {"role", TT_ROLE, kClear}});
constexpr CfgdbCleanupRules kLiftGroupPlan = rules(TT_LIFT_GROUP_PLAN, kDeleteUnlessAllExist, {
    {"lift_group_id", TT_LIFT_GROUP, kDelete},
    {"plan_id", TT_PLAN, kDelete}});
constexpr CfgdbCleanupRules kScheduler = rules(TT_SCHEDULER, kDeleteUnlessAllExist, {
    {"task", TT_TASK, kDelete}});
constexpr CfgdbCleanupRules kShaft = rules(TT_SHAFT, kClearAndNotify, {
    {"plan", TT_PLAN, kClear},
    {"lift", TT_LIFT, kClear}});
constexpr CfgdbCleanupRules kUserLift = rules(TT_USER_LIFT, kDeleteUnlessAllExist, {
    {"lift_id", TT_LIFT, kDelete},
    {"user_id", TT_USER, kDelete}});
constexpr CfgdbCleanupRules kOutgoingCall = rules(TT_OUTGOING_CALL, kGeneric, {
    {"user", TT_USER, kClear},
    {"called_user", TT_USER, kClear},
    {"called_lift", TT_LIFT, kClear}});
constexpr CfgdbCleanupRules kCheckingCall = rules(TT_CHECKING_CALL, kGeneric, {
    {"lift_tel_num", TT_LIFT_TEL_NUM, kClear},
    {"lift", TT_LIFT, kClear}});
constexpr CfgdbCleanupRules kAlarmCall = rules(TT_ALARM_CALL, kGeneric, {
    {"calling_user", TT_USER, kClear},
    {"lift_tel_num", TT_LIFT_TEL_NUM, kClear},
    {"lift", TT_LIFT, kClear}});
constexpr CfgdbCleanupRules kLiftGroup = rules(TT_LIFT_GROUP, kGeneric, {
    {"lift_plan", TT_PLAN, kClear},
    {"lift_group", TT_LIFT_GROUP, kClear}});
constexpr CfgdbCleanupRules kLiftGroupUser = rules(TT_LIFT_GROUP_USER, kGeneric, {
    {"user_id", TT_USER, kDelete},
    {"lift_group_id", TT_LIFT_GROUP, kDelete}});
constexpr CfgdbCleanupRules kErrorCall = rules(TT_ERROR_CALL, kGeneric, {
    {"lift_tel_num", TT_LIFT_TEL_NUM, kClear},
    {"lift", TT_LIFT, kClear}});
// clang-format on

/* The rules of a "_LAST" table, `code`: those of `log`, the call log whose layout the schema
** gives it, with each column looked up in the "_LAST" table itself by the compiler, as `rules`
** does for every other table. */
constexpr CfgdbCleanupRules rules_of_last(int32_t code, const CfgdbCleanupRules &log) {
  CfgdbCleanupRules r = log;
  r.table_type = code;
  for (int i = 0; i < r.n; i++) {
    const rowdb_column &c = cfgdb_int_column_of(*cfgdb_codes[code].config, log.refs[i].column);
    r.refs[i].column = c.name;
    r.refs[i].offset = c.offset;
  }
  return r;
}

constexpr CfgdbCleanupRules kCheckingCallLast = rules_of_last(TT_CHECKING_CALL_LAST, kCheckingCall);
constexpr CfgdbCleanupRules kAlarmCallLast = rules_of_last(TT_ALARM_CALL_LAST, kAlarmCall);

/* Whether the handler of `rules` can do nothing but clear columns in a quiet update that calls no
** hook: generic, no deleting reference, and not USER or LIFT, whose updates call the hook. */
constexpr bool quiet_updates_only(const CfgdbCleanupRules &rules) {
  if (rules.kind != CFGDB_RULES_GENERIC) return false;
  if (rules.table_type == TT_USER || rules.table_type == TT_LIFT) return false;
  for (int i = 0; i < rules.n; i++)
    if (rules.refs[i].on_missing == CFGDB_DELETE_ROW) return false;
  return true;
}

/* Groups the quiet updates of one page of a call log into one SQLite transaction: written one
** by one, each would wait for its own journal sync, and a lift deleted with its thousands of
** calls (or a busy disk) would stretch the opening to minutes.  No hook is called for it, the
** rows are written the same way in the same order, and a commit that fails leaves the page's
** rows as they were until the next opening, as a failed update does.  It is left out when a
** transaction of the system is open or cannot be begun; the updates then run one by one.
** It takes the write lock when it begins, where the busy handler waits out another writer: a
** deferred transaction holds its read lock once the first lookup ran, and SQLite then refuses
** its first update at once, without that wait, while another connection writes. */
class PageTransaction {
 public:
  explicit PageTransaction(bool wanted) : guard_(wanted) {
    if (!wanted || guard_.refused() || cfgdb_handle.db == nullptr) return;
    open_ = cfgdb_tx_active == 0 && !rowdb_in_transaction(&cfgdb_handle) &&
            rowdb_exec(&cfgdb_handle, "BEGIN IMMEDIATE TRANSACTION", nullptr, nullptr) == 0;
  }
  ~PageTransaction() {
    if (open_) rowdb_end_transaction(&cfgdb_handle);
  }
  PageTransaction(const PageTransaction &) = delete;
  PageTransaction &operator=(const PageTransaction &) = delete;

 private:
  CfgdbTxGuard guard_;  // ended after the transaction
  bool open_ = false;
};

/* The references of a generic handler's rules in `row`, checked as cfgdb_fix_references does. */
int fix_generic(const CfgdbCleanupRules &rules, void *row) {
  cfgdb_ref refs[sizeof rules.refs / sizeof rules.refs[0]];
  for (int i = 0; i < rules.n; i++) {
    refs[i].table_type = rules.refs[i].table_type;
    refs[i].field = reinterpret_cast<int32_t *>(static_cast<char *>(row) + rules.refs[i].offset);
    refs[i].delete_if_missing = rules.refs[i].on_missing == CFGDB_DELETE_ROW;
  }
  return cfgdb_fix_references(rules.table_type, row, rowdb_get32(row, ROWDB_ID_OFFSET), rules.n,
                              refs);
}

/* The rule of the handlers that delete their row: delete it when a reference is 0, else when
** one names no row, looked up in the rules' order.  1 kept, 0 deleted, -1 left alone (a lookup
** failed). */
int delete_unless_all_exist(const CfgdbCleanupRules &rules, void *row) {
  int keep = 1;
  for (int i = 0; i < rules.n; i++)
    if (rowdb_get32(row, rules.refs[i].offset) == 0) keep = 0;
  for (int i = 0; i < rules.n && keep == 1; i++)
    keep = cfgdb_row_exists(rules.refs[i].table_type, rowdb_get32(row, rules.refs[i].offset));
  if (keep == 0) delete_row(rules.table_type, rowdb_get32(row, ROWDB_ID_OFFSET));
  return keep;
}

/* Unlike the generic checker, a reference of 0 counts as missing here, so such a row is written
** again (hook, new timestamp) at every opening. */
int clear_and_notify(const CfgdbCleanupRules &rules, void *row) {
  int changed = 0;
  for (int i = 0; i < rules.n; i++) {
    const CfgdbRefRule &ref = rules.refs[i];
    if (cfgdb_row_exists(ref.table_type, rowdb_get32(row, ref.offset)) == 0) {
      rowdb_put32(row, ref.offset, 0);
      changed++;
    }
  }
  if (changed > 0 && cfgdb_begin() == 0) {
    cfgdb_update_row_notify(rules.table_type, row);
    cfgdb_commit();
  }
  return changed;
}

/* Examines and repairs one row of the table of `rules`, as its kind says. */
int fix_row(const CfgdbCleanupRules &rules, void *row) {
  switch (rules.kind) {
    case CFGDB_RULES_GENERIC:
      return fix_generic(rules, row);
    case CFGDB_RULES_DELETE_UNLESS_ALL_EXIST:
      return delete_unless_all_exist(rules, row);
    case CFGDB_RULES_CLEAR_AND_NOTIFY:
      return clear_and_notify(rules, row);
  }
  return 0;
}

}  // namespace

constexpr cfgdb_cleanup_entry cfgdb_cleanup_table[CFGDB_CLEANUP_ENTRIES] = {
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

constexpr const CfgdbCleanupRules *cfgdb_cleanup_rules[CFGDB_CLEANUP_ENTRIES] = {
    &kLift,          &kUser,         &kLiftGroupPlan, &kScheduler,        &kShaft,
    &kUserLift,      &kOutgoingCall, &kCheckingCall,  &kCheckingCallLast, &kAlarmCall,
    &kAlarmCallLast, &kLiftGroup,    &kLiftGroupUser, &kErrorCall};

namespace {

constexpr bool is_config_code(int32_t code) {
  return code >= 0 && code < (int32_t)CFGDB_CODE_COUNT && code != 32 &&
         cfgdb_codes[code].runtime == nullptr;
}

/* Entry i's rules are those of the table that cfgdb_cleanup_table's entry i examines. */
constexpr bool rules_follow_the_table() {
  for (int i = 0; i < CFGDB_CLEANUP_ENTRIES; i++)
    if (cfgdb_cleanup_rules[i]->table_type != cfgdb_cleanup_table[i].table_type) return false;
  return true;
}

/* Each rule names a configuration table, and its kind allows what it does on a missing row. */
constexpr bool rules_are_sound() {
  for (const CfgdbCleanupRules *r : cfgdb_cleanup_rules) {
    if (r->n < 1) return false;
    for (int i = 0; i < r->n; i++) {
      const CfgdbRefRule &ref = r->refs[i];
      if (!is_config_code(ref.table_type)) return false;
      if (r->kind == CFGDB_RULES_DELETE_UNLESS_ALL_EXIST && ref.on_missing != CFGDB_DELETE_ROW)
        return false;
      if (r->kind == CFGDB_RULES_CLEAR_AND_NOTIFY && ref.on_missing != CFGDB_CLEAR_COLUMN)
        return false;
    }
  }
  return true;
}

/* A pass deletes rows only of the table it walks; the lookups it remembers (t_known) and the
** keys its scan read stay true only while no pass that may delete looks up its own table. */
constexpr bool no_deleting_pass_looks_up_its_own_table() {
  for (const CfgdbCleanupRules *r : cfgdb_cleanup_rules) {
    bool deletes = false, own = false;
    for (int i = 0; i < r->n; i++) {
      deletes = deletes || r->refs[i].on_missing == CFGDB_DELETE_ROW;
      own = own || r->refs[i].table_type == r->table_type;
    }
    if (deletes && own) return false;
  }
  return true;
}

static_assert(rules_follow_the_table(),
              "the clean-up's rules are out of step with the order of cfgdb_cleanup_table");
static_assert(rules_are_sound(),
              "a clean-up rule names no configuration table, or does what its kind does not allow");
static_assert(no_deleting_pass_looks_up_its_own_table(),
              "a pass that deletes rows looks up rows of its own table");

/* Where a walk over one table has got to: nothing visited yet, or every selected row up to
** last_id. */
struct WalkPos {
  bool started;
  int last_id;
};

/* Hands `count` selected rows to `handler` in order, in one PageTransaction with `batch`, and
** records the last one in *pos. */
void hand_over(cfgdb_row_handler handler, void *rows, int count, int row_size, bool batch,
               WalkPos *pos) {
  {
    PageTransaction tx(batch);
    for (int i = 0; i < count; i++) handler((char *)rows + (size_t)i * (size_t)row_size);
  }
  const char *last = (char *)rows + (size_t)(count - 1) * (size_t)row_size;
  pos->last_id = rowdb_get32(last, ROWDB_ID_OFFSET);
  pos->started = true;
}

/* Hands every row of the table after *pos to `handler`, a page at a time in ascending id.
** false when a select failed; *pos then tells where the walk stopped. */
bool visit_pages(int code, cfgdb_row_handler handler, bool batch, WalkPos *pos) {
  for (;;) {
    std::string where = pos->started ? "\"id\">" + std::to_string(pos->last_id) : "1";
    where += " ORDER BY \"id\"";
    void *rows = nullptr;
    int count = -1, row_size = 0;
    cfgdb_select_rows_where(code, where.c_str(), kPageRows, 0, &rows, &count, nullptr, &row_size);
    if (count < 0) return false;
    if (!rows || count == 0 || row_size <= 0) {
      free(rows);
      return true;
    }
    hand_over(handler, rows, count, row_size, batch, pos);
    free(rows);
    /* An id past 32 bits reads back saturated; paging on from it would select it again. */
    if (count < kPageRows || pos->last_id == INT32_MAX) return true;
  }
}

/* Hands to `handler`, a page at a time in ascending id, only the rows that `scan` finds.
** false when the scan or a select failed; *pos then tells where it stopped. */
bool visit_candidates(int code, cfgdb_row_handler handler, RowdbRefScan *scan, bool batch,
                      WalkPos *pos) {
  std::vector<int64_t> ids;
  for (;;) {
    {
      CfgdbTxGuard guard;
      if (guard.refused() || scan->next(kPageRows, &ids) != 0) return false;
    }
    if (ids.empty()) return true;
    std::string where = "\"id\" IN (";
    for (size_t i = 0; i < ids.size(); i++) {
      if (i > 0) where += ',';
      where += std::to_string(ids[i]);
    }
    where += ") ORDER BY \"id\"";
    void *rows = nullptr;
    int count = -1, row_size = 0;
    cfgdb_select_rows_where(code, where.c_str(), 0, 0, &rows, &count, nullptr, &row_size);
    if (count < 0) return false;
    if (rows && count > 0 && row_size > 0) hand_over(handler, rows, count, row_size, batch, pos);
    free(rows);
  }
}

/* Starts the scan of entry i of cfgdb_cleanup_table for rows with a dangling reference; false
** when it cannot be started. */
bool start_scan(int i, RowdbRefScan *scan) {
  CfgdbTxGuard guard;
  if (guard.refused()) return false;
  const CfgdbCleanupRules &rules = *cfgdb_cleanup_rules[i];
  const rowdb_table *table =
      rowdb_find_table(&cfgdb_handle, cfgdb_config_table_name(rules.table_type));
  if (!table) return false;
  RowdbRefCheck checks[3];
  for (int r = 0; r < rules.n; r++) {
    checks[r].column = rules.refs[r].column;
    checks[r].ref =
        rowdb_find_table(&cfgdb_handle, cfgdb_config_table_name(rules.refs[r].table_type));
    checks[r].zero_is_missing = cfgdb_zero_is_missing(rules, rules.refs[r]);
  }
  return scan->start(&cfgdb_handle, table, checks, rules.n) == 0;
}

}  // namespace

void cfgdb_fix_all_references(void) {
  try {
    for (int i = 0; i < CFGDB_CLEANUP_ENTRIES; i++) {
      const cfgdb_cleanup_entry &e = cfgdb_cleanup_table[i];
      std::unordered_map<uint64_t, int> known;
      t_known = &known;
      bool batch = quiet_updates_only(*cfgdb_cleanup_rules[i]);
      WalkPos pos = {false, 0};
      /* A scan that cannot be started or run (a referenced table missing, say) gives way to the
      ** full walk from where it stopped, whose own lookups then decide.  No pass deletes rows
      ** of a table it refers to, so the keys the scan read stay true for the whole pass. */
      RowdbRefScan scan;
      if (!start_scan(i, &scan) || !visit_candidates(e.table_type, e.handler, &scan, batch, &pos))
        visit_pages(e.table_type, e.handler, batch, &pos);
      t_known = nullptr;
    }
  } catch (const std::bad_alloc &) {
    t_known = nullptr;
  }
}

void cfgdb_for_each_row(int code, cfgdb_row_handler handler) {
  try {
    WalkPos pos = {false, 0};
    visit_pages(code, handler, false, &pos);
  } catch (const std::bad_alloc &) {
  }
}

int cfgdb_row_exists(int code, int id) {
  const char *table = cfgdb_config_table_name(code);
  if (id == 0 || !table) return 0;
  if (t_known) {
    auto it = t_known->find(known_key(code, id));
    if (it != t_known->end()) return it->second;
  }
  CfgdbTxGuard guard;
  if (guard.refused()) return -1;
  rowdb_cond *conds = rowdb_id_condition(id);
  if (conds == nullptr) return -1;
  int n = 0;
  int rc = rowdb_count(&cfgdb_handle, table, conds, &n);
  rowdb_cond_free(conds);
  if (rc != 0) return -1;
  int exists = n > 0 ? 1 : 0;
  if (t_known) {
    try {
      (*t_known)[known_key(code, id)] = exists;
    } catch (const std::bad_alloc &) {
      /* the answer stands; it is only not remembered */
    }
  }
  return exists;
}

int cfgdb_fix_references(int code, void *row, int id, int n, cfgdb_ref *refs) {
  int cleared = 0;
  for (int i = 0; i < n; i++) {
    /* The rows are packed: a field may lie at any alignment. */
    int32_t target = rowdb_get32(refs[i].field, 0);
    if (!refs[i].delete_if_missing && target == 0) continue;
    int exists = cfgdb_row_exists(refs[i].table_type, target);
    if (exists != 0) continue; /* found, or the lookup failed: leave it */
    if (refs[i].delete_if_missing) {
      delete_row(code, id);
      return -1;
    }
    rowdb_put32(refs[i].field, 0, 0);
    cleared++;
  }
  if (cleared > 0) cfgdb_update_row_quiet(code, row);
  return cleared;
}

int cfgdb_fix_lift(void *row) { return fix_row(kLift, row); }
int cfgdb_fix_user(void *row) { return fix_row(kUser, row); }
int cfgdb_fix_lift_group_plan(void *row) { return fix_row(kLiftGroupPlan, row); }
int cfgdb_fix_scheduler(void *row) { return fix_row(kScheduler, row); }
int cfgdb_fix_shaft(void *row) { return fix_row(kShaft, row); }
int cfgdb_fix_user_lift(void *row) { return fix_row(kUserLift, row); }
int cfgdb_fix_outgoing_call(void *row) { return fix_row(kOutgoingCall, row); }
int cfgdb_fix_checking_call(void *row) { return fix_row(kCheckingCall, row); }
int cfgdb_fix_checking_call_last(void *row) { return fix_row(kCheckingCallLast, row); }
int cfgdb_fix_alarm_call(void *row) { return fix_row(kAlarmCall, row); }
int cfgdb_fix_alarm_call_last(void *row) { return fix_row(kAlarmCallLast, row); }
int cfgdb_fix_lift_group(void *row) { return fix_row(kLiftGroup, row); }
int cfgdb_fix_lift_group_user(void *row) { return fix_row(kLiftGroupUser, row); }
int cfgdb_fix_error_call(void *row) { return fix_row(kErrorCall, row); }

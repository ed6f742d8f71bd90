/*
** open_bench: what a run changed.  A snapshot counts the rows of every table, those rewritten
** since a given second, and the references that name no row; nothing is written.
*/
#include <stdio.h>

#include <string>
#include <vector>

#include "open_bench.h"

namespace open_bench {

namespace {

/* A reference the open examines: `zero_missing` when a 0 counts as missing (the deleting
** references and the shaft's two). */
struct Ref {
  // table and column name the reference being examined, and target is the table whose id column
  // that reference must match.
  const char *table;
  const char *column;
  const char *target;
  bool zero_missing;
};

// Each entry becomes one counting query in take_snapshot, and its count is added to its table.
// ALARM_CALL has three entries, so one of its rows with two bad references counts twice. Here a
// false zero_missing means 0 stands for "no reference": LIFT.plan = 0 is not dangling, but
// SHAFT.plan = 0 is.
const Ref kRefs[] = {
    {"LIFT", "lift_group", "LIFT_GROUP", false},
    {"LIFT", "plan", "PLAN", false},
    {"LIFT", "tel_num", "LIFT_TEL_NUM", true},
    {"USER", "role", "ROLE", false},
    {"LIFT_GROUP_PLAN", "lift_group_id", "LIFT_GROUP", true},
    {"LIFT_GROUP_PLAN", "plan_id", "PLAN", true},
    {"SCHEDULER", "task", "TASK", true},
    {"SHAFT", "plan", "PLAN", true},
    {"SHAFT", "lift", "LIFT", true},
    {"USER_LIFT", "user_id", "USER", true},
    {"USER_LIFT", "lift_id", "LIFT", true},
    {"OUTGOING_CALL", "user", "USER", false},
    {"OUTGOING_CALL", "called_user", "USER", false},
    {"OUTGOING_CALL", "called_lift", "LIFT", false},
    {"CHECKING_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"CHECKING_CALL", "lift", "LIFT", false},
    {"CHECKING_CALL_LAST", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"CHECKING_CALL_LAST", "lift", "LIFT", false},
    {"ALARM_CALL", "calling_user", "USER", false},
    {"ALARM_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL", "lift", "LIFT", false},
    {"ALARM_CALL_LAST", "calling_user", "USER", false},
    {"ALARM_CALL_LAST", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ALARM_CALL_LAST", "lift", "LIFT", false},
    {"LIFT_GROUP", "lift_plan", "PLAN", false},
    {"LIFT_GROUP", "lift_group", "LIFT_GROUP", false},
    {"LIFT_GROUP_USER", "user_id", "USER", true},
    {"LIFT_GROUP_USER", "lift_group_id", "LIFT_GROUP", true},
    {"ERROR_CALL", "lift_tel_num", "LIFT_TEL_NUM", false},
    {"ERROR_CALL", "lift", "LIFT", false},
};

}  // namespace

// Lists the user tables, then counts the rows of each and the rows whose timestamp is at or after
// `since`. Then it runs one NOT EXISTS query for each kRefs entry. The counts come from live
// queries, so on the full call logs each snapshot scans the whole database.
Snapshot take_snapshot(const std::string &db_path, time_t since) {
  // Read-write only so that a run killed in the middle of a write can be rolled back; nothing
  // is written here otherwise.
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open %s", db_path.c_str());
  Snapshot s;
  std::vector<std::string> tables;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                         "'sqlite_%' ORDER BY name",
                         -1, &st, nullptr) != SQLITE_OK)
    die("listing tables: %s", sqlite3_errmsg(db));
  while (sqlite3_step(st) == SQLITE_ROW) tables.push_back((const char *)sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  for (const std::string &t : tables) {
    s.rows[t] = query_int(db, "SELECT count(*) FROM \"" + t + "\"");
    // Only tables with a timestamp column get the rewritten query, because query_int would die on
    // a missing column. Other tables get 0.
    bool has_time = query_int(db, "SELECT count(*) FROM pragma_table_info('" + t +
                                      "') WHERE name='timestamp'") > 0;
    s.rewritten[t] =
        has_time ? query_int(db, "SELECT count(*) FROM \"" + t +
                                     "\" WHERE timestamp >= " + std::to_string((long long)since))
                 : 0;
  }
  for (const Ref &r : kRefs) {
    std::string missing = std::string("NOT EXISTS (SELECT 1 FROM \"") + r.target +
                          "\" AS t WHERE t.id = r.\"" + r.column + "\")";
    // Example for SHAFT.plan (zero_missing) with PLAN ids 1..8: the values 0 and 9 count, and 3
    // does not. For LIFT.plan the value 0 is skipped and only 9 counts.
    std::string where = r.zero_missing ? "r.\"" + std::string(r.column) + "\" = 0 OR " + missing
                                       : "r.\"" + std::string(r.column) + "\" <> 0 AND " + missing;
    long long n =
        query_int(db, std::string("SELECT count(*) FROM \"") + r.table + "\" AS r WHERE " + where);
    s.dangling[r.table] += n;
    s.dangling_total += n;
  }
  sqlite3_close(db);
  return s;
}

// Walks the tables of `after`. For each one, gone is the row count before minus the row count
// after: 1000 before and 997 after give 3 deleted. A table absent from `before` counts 0 there, so
// rows it gained show as a negative deletion. A table found only in `before` is not reported.
void print_changes(const Snapshot &before, const Snapshot &after) {
  long long deleted = 0, rewritten = 0;
  std::string detail;
  for (const auto &entry : after.rows) {
    const std::string &t = entry.first;
    auto old = before.rows.find(t);
    long long gone = (old == before.rows.end() ? 0 : old->second) - entry.second;
    // at() finds the entry, because take_snapshot sets rewritten for each table it sets rows for.
    long long written = after.rewritten.at(t);
    if (gone == 0 && written == 0) continue;
    deleted += gone;
    rewritten += written;
    detail += "      " + t + ":";
    if (gone != 0) detail += " " + std::to_string(gone) + " deleted";
    if (written != 0) detail += " " + std::to_string(written) + " rewritten";
    detail += "\n";
  }
  printf("    rows deleted %lld, rows rewritten %lld; dangling references %lld -> %lld\n", deleted,
         rewritten, before.dangling_total, after.dangling_total);
  fputs(detail.c_str(), stdout);
  // Lists only the tables that still have dangling references after the run, not the change since
  // `before`.
  for (const auto &entry : after.dangling)
    if (entry.second != 0)
      printf("      still dangling in %s: %lld\n", entry.first.c_str(), entry.second);
  fflush(stdout);
}

}  // namespace open_bench

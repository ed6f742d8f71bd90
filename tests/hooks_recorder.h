/*
** Recording change hooks for the test suites: every dbhook_ function of cfgdb/dbhook.h is
** defined in hooks_recorder.cpp with the same signature and appends its call to one list.
** A suite links hooks_recorder.cpp in place of the orvo_dbhook library.  Thread-safe.
*/
#ifndef ORVO_TESTS_HOOKS_RECORDER_H
#define ORVO_TESTS_HOOKS_RECORDER_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cfgdb/dbhook.h"

/* One recorded call: the hook's name without the "dbhook_" prefix ("changed", "id_map_update",
** "resolve_row_id", "before_commit", "transaction_ended", "spare_0".."spare_3") and its
** arguments in order. */
struct HookCall {
  std::string name;
  std::vector<int> args;
  bool operator==(const HookCall &o) const { return name == o.name && args == o.args; }
  bool operator!=(const HookCall &o) const { return !(*this == o); }
};

/* Shorthands for expected calls. */
inline HookCall hook_changed(int id, int table_type, int op) {
  return {"changed", {id, table_type, op}};
}
inline HookCall hook_id_map(int table_type, int kind, int old_id, int new_id) {
  return {"id_map_update", {table_type, kind, old_id, new_id}};
}
inline HookCall hook_resolve(int table_type, int id) {
  return {"resolve_row_id", {table_type, id}};
}
inline HookCall hook_before_commit() { return {"before_commit", {}}; }
inline HookCall hook_transaction_ended() { return {"transaction_ended", {}}; }

/* The calls recorded since the last clear, in call order. */
std::vector<HookCall> hooks_calls();
/* The recorded calls, and the list cleared. */
std::vector<HookCall> hooks_take();
/* Forgets the recorded calls (the resolver stays). */
void hooks_clear();
/* The calls of one hook only, in order. */
std::vector<HookCall> hooks_calls_named(const std::string &name);

/* What dbhook_resolve_row_id returns: a fixed value for every call (0 = the tool's body), or
** a function of (table_type, id). */
void hooks_set_resolve_result(int value);
void hooks_set_resolver(std::function<int(int table_type, int id)> resolver);
/* What a hook body does after it recorded its call, on the caller's thread (a hook may call the
** configuration database); an empty function does nothing.  `name` as in HookCall. */
void hooks_set_action(const std::string &name, std::function<void()> action);
/* Restores the tool's bodies (resolver 0, no action) and clears the list. */
void hooks_reset();

/* "changed(1,2,2)"-style text, for messages. */
std::string hooks_format(const HookCall &c);
std::string hooks_format(const std::vector<HookCall> &calls);

/* Lets GoogleTest print calls in failure messages. */
inline void PrintTo(const HookCall &c, std::ostream *os) { *os << hooks_format(c); }

#endif /* ORVO_TESTS_HOOKS_RECORDER_H */

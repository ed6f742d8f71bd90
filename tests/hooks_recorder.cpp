/*
** Recording bodies of the change hooks for the test suites (see hooks_recorder.h).  Each body
** appends its call under one mutex; dbhook_resolve_row_id answers from the configured
** resolver, every other body returns what the tool's body returns.  A body then runs the action
** set for its hook, outside the mutex.
*/
#include "hooks_recorder.h"

#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace {

std::mutex g_mutex;
std::vector<HookCall> g_calls;
std::function<int(int, int)> g_resolver;
std::map<std::string, std::function<void()>> g_actions;

/* Records the call, then runs the hook's action. */
void record(const char *name, std::vector<int> args) {
  // The action is copied out under the lock and run after it is released, because std::mutex is
  // not recursive: an action that calls a hook or any hooks_ function would otherwise deadlock.
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_calls.push_back(HookCall{name, std::move(args)});
    auto it = g_actions.find(name);
    if (it != g_actions.end()) action = it->second;
  }
  // The action runs on the thread that called the hook, after that call is already visible in
  // g_calls.
  if (action) action();
}

}  // namespace

std::vector<HookCall> hooks_calls() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_calls;
}

std::vector<HookCall> hooks_take() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::vector<HookCall> out;
  // Swapping reads and empties the list in one locked step, so no call can land between a read and
  // a clear and be lost.
  out.swap(g_calls);
  return out;
}

void hooks_clear() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls.clear();
}

std::vector<HookCall> hooks_calls_named(const std::string &name) {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::vector<HookCall> out;
  for (const HookCall &c : g_calls)
    if (c.name == name) out.push_back(c);
  return out;
}

void hooks_set_resolve_result(int value) {
  std::lock_guard<std::mutex> guard(g_mutex);
  // Zero drops the resolver, so dbhook_resolve_row_id returns 0; any other value, say 7, makes
  // every call return 7 whatever its arguments.
  if (value == 0)
    g_resolver = nullptr;
  else
    g_resolver = [value](int, int) { return value; };
}

void hooks_set_resolver(std::function<int(int, int)> resolver) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_resolver = std::move(resolver);
}

void hooks_set_action(const std::string &name, std::function<void()> action) {
  std::lock_guard<std::mutex> guard(g_mutex);
  // An empty function removes the hook's entry instead of storing it, so record sees no action for
  // that name.
  if (action)
    g_actions[name] = std::move(action);
  else
    g_actions.erase(name);
}

// Unlike hooks_clear, this also forgets the resolver and every action.
void hooks_reset() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_calls.clear();
  g_resolver = nullptr;
  g_actions.clear();
}

std::string hooks_format(const HookCall &c) {
  std::ostringstream os;
  os << c.name << '(';
  // For name "changed" and args {1,2,2} this gives "changed(1,2,2)"; with no args it gives
  // "before_commit()".
  for (size_t i = 0; i < c.args.size(); i++) os << (i ? "," : "") << c.args[i];
  os << ')';
  return os.str();
}

std::string hooks_format(const std::vector<HookCall> &calls) {
  std::string out;
  for (const HookCall &c : calls) {
    // A space goes only between calls, so an empty vector formats as "".
    if (!out.empty()) out += ' ';
    out += hooks_format(c);
  }
  return out;
}

extern "C" {

int dbhook_changed(int id, int table_type, int op) {
  record("changed", {id, table_type, op});
  return 1;
}

void dbhook_id_map_update(int table_type, int kind, int old_id, int new_id) {
  record("id_map_update", {table_type, kind, old_id, new_id});
}

int dbhook_resolve_row_id(int table_type, int id) {
  // Recording, including the configured action, runs before the resolver is read; the resolver is
  // then called outside the lock, so it may call other hooks.
  record("resolve_row_id", {table_type, id});
  std::function<int(int, int)> resolver;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    resolver = g_resolver;
  }
  return resolver ? resolver(table_type, id) : 0;
}

int dbhook_before_commit(void) {
  record("before_commit", {});
  return 0;
}

void dbhook_transaction_ended(void) { record("transaction_ended", {}); }

int dbhook_spare_0(void) {
  record("spare_0", {});
  return 0;
}

void dbhook_spare_1(void) { record("spare_1", {}); }
void dbhook_spare_2(void) { record("spare_2", {}); }
void dbhook_spare_3(void) { record("spare_3", {}); }

}  // extern "C"

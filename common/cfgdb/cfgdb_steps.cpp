/*
** The steps of the upgrade and of the replacement of config.db, as the tests see them: a hook
** before each step, and a fault that fails one step or kills the process around it, so that the
** tests can show that no step loses a row.  The product never sets them.
*/
#include "cfgdb/cfgdb_files_private.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_overlap{1};
std::atomic<int> g_fault_step{0};
std::atomic<int> g_fault_action{0};
void (*g_step_hook)(int, void *) = nullptr;
void *g_step_hook_arg = nullptr;

void kill_self() {
  raise(SIGKILL);
  _exit(137);  // not reached
}

}  // namespace

void cfgdb_test_upgrade_fault(int step, int action) {
  g_fault_step = step;
  g_fault_action = action;
}

void cfgdb_test_upgrade_hook(void (*fn)(int step, void *arg), void *arg) {
  g_step_hook = fn;
  g_step_hook_arg = arg;
}

bool cfgdb_run_step_knobs(int step, bool before) {
  bool armed = g_fault_step.load() != 0 && g_fault_step.load() == step;
  int action = g_fault_action.load();
  if (before) {
    if (g_step_hook != nullptr) g_step_hook(step, g_step_hook_arg);
    if (armed && action == CFGDB_FAULT_KILL_BEFORE) kill_self();
    if (armed && action == CFGDB_FAULT_FAIL) {
      rowdb_set_error("Step %d failed (test fault)", step);
      return false;
    }
  } else if (armed && action == CFGDB_FAULT_KILL_AFTER) {
    kill_self();
  }
  return true;
}

bool cfgdb_step_begin(int step) { return cfgdb_run_step_knobs(step, true); }

void cfgdb_step_end(int step) { cfgdb_run_step_knobs(step, false); }

int cfgdb_test_upgrade_overlap(int on) { return g_overlap.exchange(on); }

bool cfgdb_upgrade_overlaps(void) { return g_overlap.load() != 0; }

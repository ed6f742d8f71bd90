/*
** The checkpoints of the steps of the upgrade and of the replacement of config.db, as the tests
** see them: a hook before each step, and a fault that fails one step or kills the process around
** it, so that the tests can show that no step loses a row.  The product calls the checkpoints
** and never sets the knobs.
*/
#include "cfgdb/replace/cfgdb_replacement_private.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> g_overlap{1};
std::atomic<int> g_post_export_ahead{0};
std::atomic<int> g_fault_step{0};
std::atomic<int> g_fault_action{0};
void (*g_step_hook)(int, void *) = nullptr;
void *g_step_hook_arg = nullptr;

bool armed(int step, int action) {
  return step != 0 && g_fault_step.load() == step && g_fault_action.load() == action;
}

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

bool cfgdb_step_begin(int step) {
  if (g_step_hook != nullptr) g_step_hook(step, g_step_hook_arg);
  if (armed(step, CFGDB_FAULT_KILL_BEFORE)) kill_self();
  if (armed(step, CFGDB_FAULT_FAIL)) {
    rowdb_set_error("Step %d failed (test fault)", step);
    return false;
  }
  return true;
}

void cfgdb_step_end(int step) {
  if (armed(step, CFGDB_FAULT_KILL_AFTER)) kill_self();
}

int cfgdb_test_upgrade_overlap(int on) { return g_overlap.exchange(on); }

bool cfgdb_upgrade_overlaps(void) { return g_overlap.load() != 0; }

int cfgdb_test_post_export_ahead(int on) { return g_post_export_ahead.exchange(on); }

bool cfgdb_post_export_ahead(void) { return g_post_export_ahead.load() != 0; }

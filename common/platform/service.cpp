/*
** The service manager on systemd: the server's unit is queried, started and stopped by running
** systemctl as a child process with a fixed argument vector (no shell ever sees a setting), its
** standard input on /dev/null and both of its outputs read through pipes.  Every run has a
** deadline: a systemctl stuck on a busy or broken D-Bus would otherwise hang the tool for good.
** The child runs in a process group of its own, which is killed whole past the deadline.
** Failures leave their reason in the thread's last error (platform_last_error), the counterpart
** of the Windows last error that the tool reports.
*/
#include "platform/platform_private.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "libwrap/libwrap.h"

extern char **environ;

namespace {

const char kDefaultSystemctl[] = "systemctl";
const char kDefaultUnit[] = "orvo-vantrel-server.service";
const int kPollIntervalMs = 100;
const int kDefaultWaitLimitMs = 30000;
/* Deadlines of one run of systemctl.  A start or stop waits for its job, so it gets more than
** systemd's default start timeout of 90 s: killing systemctl does not cancel the job. */
const int kQueryDeadlineMs = 30000;
const int kControlDeadlineMs = 120000;
/* Output kept from one run of systemctl; the rest is read and dropped. */
const size_t kMaxOutput = 64 * 1024;

std::atomic<int> g_wait_limit_ms{kDefaultWaitLimitMs};
/* TEST-ONLY: above 0, the deadlines of a state query and of a start or stop. */
std::atomic<int> g_test_query_deadline_ms{0};
std::atomic<int> g_test_control_deadline_ms{0};

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_both(); }
  bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  void close_both() {
    close_end(0);
    close_end(1);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  bool ok;
  SpawnActions() { ok = posix_spawn_file_actions_init(&fa) == 0; }
  ~SpawnActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
};

/* Spawn attributes that put the child into a new process group of its own, with every signal at
** its default action and none blocked: whatever the tool ignores (SIGXFSZ) or a hosting process
** ignores or blocks is not handed on to systemctl. */
struct SpawnAttributes {
  posix_spawnattr_t attr;
  bool ok;
  SpawnAttributes() {
    ok = posix_spawnattr_init(&attr) == 0;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (ok && (posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                   POSIX_SPAWN_SETSIGMASK) != 0 ||
               posix_spawnattr_setpgroup(&attr, 0) != 0 ||
               posix_spawnattr_setsigdefault(&attr, &all) != 0 ||
               posix_spawnattr_setsigmask(&attr, &none) != 0)) {
      posix_spawnattr_destroy(&attr);
      ok = false;
    }
  }
  ~SpawnAttributes() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

/* Outcome of one run of systemctl. */
struct RunResult {
  bool ran = false; /* the child was started and waited for */
  int status = -1;  /* exit status when it exited normally, else -1 */
  std::string out;  /* standard output */
  std::string err;  /* standard error, or our own text when it could not be run */
};

/* How long the pipes are still read once systemctl has exited: what it wrote is in them by
** then.  A process it left behind that still holds them is not waited for. */
const int kReadAfterExitMs = 150;
/* The longest wait between two looks whether systemctl has exited while its pipes stay open. */
const int kMaxLookMs = 50;

/* Reads both pipes (so the child never blocks on a full pipe), keeping at most kMaxOutput bytes
** of each, and reaps the child, looking at it every few milliseconds: a process the child left
** behind may hold the pipes long after the child exited.  Reading ends at the pipes' ends, or
** kReadAfterExitMs after the child was reaped.  The pid when the child was reaped (*wstatus
** set), 0 when `deadline` (of now_ms) came first, -1 when it cannot be waited for. */
pid_t read_and_reap(pid_t pid, int out_fd, int err_fd, long long deadline, std::string *out,
                    std::string *err, int *wstatus) {
  struct pollfd pfd[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *dest[2] = {out, err};
  int open_count = 2;
  long long read_until = -1;  // set once the child is reaped
  int look_ms = 1;
  char buf[4096];
  for (;;) {
    if (read_until < 0) {
      pid_t w = waitpid(pid, wstatus, WNOHANG);
      if (w == pid) read_until = std::min(deadline, now_ms() + kReadAfterExitMs);
      if (w < 0 && errno != EINTR) return -1;
    }
    if (read_until >= 0 && open_count == 0) return pid;
    long long left = (read_until >= 0 ? read_until : deadline) - now_ms();
    if (left <= 0) return read_until >= 0 ? pid : 0;
    // While the child runs, poll only as long as the next look at it.
    int wait_ms = (int)std::min<long long>(left, read_until >= 0 ? left : look_ms);
    look_ms = std::min(2 * look_ms, kMaxLookMs);
    int n = poll(pfd, 2, wait_ms);
    if (n < 0 && errno != EINTR) {
      pfd[0].fd = pfd[1].fd = -1;  // the pipes cannot be read: only reap
      open_count = 0;
    }
    for (int i = 0; n > 0 && i < 2; i++) {
      if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
      ssize_t got = read(pfd[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        pfd[i].fd = -1;
        open_count--;
        look_ms = 1;  // the child closed it, most likely by exiting
        continue;
      }
      size_t room = kMaxOutput - std::min(kMaxOutput, dest[i]->size());
      dest[i]->append(buf, std::min(room, (size_t)got));
    }
  }
}

/* Ends the child and everything in its process group, and reaps the child.  SIGKILL, since a
** child that ignores SIGTERM must not keep the tool waiting. */
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL); /* in case it left its group */
  int wstatus;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

/* The deadline in milliseconds of one run for a state query or for a start or stop. */
int run_limit_ms(bool control) {
  int test_ms = control ? g_test_control_deadline_ms.load() : g_test_query_deadline_ms.load();
  if (test_ms > 0) return test_ms;
  return control ? kControlDeadlineMs : kQueryDeadlineMs;
}

/* Runs ORVO_SYSTEMCTL with "--no-ask-password", `verb_args`, "--" and the unit, and gives up
** on it after `limit_ms`: the child's process group is killed, the child reaped, and the run
** fails with a time-out text.  The pipes are not read after that, nor for long after systemctl
** exited, so a process that still holds them (left behind in the group, or out of it) cannot
** keep the run waiting; such a process is left alone once systemctl has answered. */
RunResult run_systemctl(const std::vector<std::string> &verb_args, int limit_ms) {
  RunResult r;
  const char *prog = platform_setting("ORVO_SYSTEMCTL", kDefaultSystemctl);
  const char *unit = platform_setting("ORVO_SERVICE_UNIT", kDefaultUnit);
  if (prog[0] == '\0') prog = kDefaultSystemctl;
  if (unit[0] == '\0') unit = kDefaultUnit;

  std::vector<std::string> args;
  args.push_back(prog);
  args.push_back("--no-ask-password");
  args.insert(args.end(), verb_args.begin(), verb_args.end());
  args.push_back("--");
  args.push_back(unit);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  Pipe out, err;
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!out.open() || !err.open() || !actions.ok || !attributes.ok ||
      posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions.fa, out.fd[1], 1) != 0 ||
      posix_spawn_file_actions_adddup2(&actions.fa, err.fd[1], 2) != 0) {
    r.err = std::string("Cannot run '") + prog + "': " + strerror(errno);
    return r;
  }
  long long deadline = now_ms() + limit_ms;
  pid_t pid;
  int rc;
  {
    // Controlling the service is root's business, even in a run that works as the data
    // directory's owner: the child starts with this thread's rights.
    PlatformRootRights root;
    rc = posix_spawnp(&pid, prog, &actions.fa, &attributes.attr, argv.data(), environ);
  }
  if (rc != 0) {
    r.err = std::string("Cannot run '") + prog + "': " + strerror(rc);
    return r;
  }
  out.close_end(1);
  err.close_end(1);
  int wstatus = 0;
  pid_t w = read_and_reap(pid, out.fd[0], err.fd[0], deadline, &r.out, &r.err, &wstatus);
  if (w == 0) {
    kill_and_reap(pid);
    r.err = std::string("'") + prog + " " + verb_args.front() + "' did not finish within " +
            std::to_string((limit_ms + 999) / 1000) +
            " seconds and was stopped; the state of the service is unknown.";
    return r;
  }
  r.ran = (w == pid);
  if (r.ran && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (!r.ran) {
    r.err = std::string("Cannot wait for '") + prog + "': " + strerror(errno);
  } else if (r.status != 0 && r.err.empty()) {
    if (r.status < 0 && WIFSIGNALED(wstatus)) {
      r.err = std::string("'") + prog + "' was ended by signal " +
              std::to_string(WTERMSIG(wstatus)) + ".";
    } else {
      r.err =
          std::string("'") + prog + "' failed with exit status " + std::to_string(r.status) + ".";
    }
  }
  return r;
}

/* 0 when systemctl ran and exited 0 within its deadline (that of a start or stop when
** `control`, else that of a query); otherwise 1 with its error text as the last error. */
int run_checked(const std::vector<std::string> &verb_args, bool control, std::string *out) {
  RunResult r = run_systemctl(verb_args, run_limit_ms(control));
  if (!r.ran || r.status != 0) {
    platform_set_error("%s", r.err.c_str());
    return PLATFORM_SERVICE_FAILED;
  }
  if (out) out->swap(r.out);
  return PLATFORM_SERVICE_OK;
}

/* Value of "Name=value" in systemctl show's output; false when the line is absent. */
bool property(const std::string &text, const char *name, std::string *value) {
  std::string key = std::string(name) + "=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, key.size(), key) == 0) {
      *value = text.substr(pos + key.size(), end - pos - key.size());
      return true;
    }
    pos = end + 1;
  }
  return false;
}

int query_state(int *state) {
  std::string out;
  if (run_checked({"show", "--property=LoadState,ActiveState"}, false, &out) != 0) {
    return PLATFORM_SERVICE_FAILED;
  }
  std::string load, active;
  if (!property(out, "LoadState", &load) || !property(out, "ActiveState", &active)) {
    platform_set_error("The state of the service cannot be read.");
    return PLATFORM_SERVICE_FAILED;
  }
  if (load == "not-found") {
    platform_set_error("The service is not installed.");
    return PLATFORM_SERVICE_NOT_INSTALLED;
  }
  if (active == "active" || active == "reloading") {
    *state = PLATFORM_SERVICE_RUNNING;
  } else if (active == "inactive" || active == "failed") {
    *state = PLATFORM_SERVICE_STOPPED;
  } else {
    *state = PLATFORM_SERVICE_OTHER;
  }
  return PLATFORM_SERVICE_OK;
}

/* Polls until the state is `wanted`; `sleep_first` sleeps before the first query.  A failed
** query ends the wait as a failure (its text stays the last error). */
int wait_for(int wanted, bool sleep_first) {
  const int limit_ms = g_wait_limit_ms.load();
  long long deadline = now_ms() + limit_ms;
  for (bool first = true;; first = false) {
    if (!first || sleep_first) libwrap_sleep_ms(kPollIntervalMs);
    int state = PLATFORM_SERVICE_OTHER;
    int rc = query_state(&state);
    if (rc != PLATFORM_SERVICE_OK) return rc;
    if (state == wanted) return PLATFORM_SERVICE_OK;
    if (wanted == PLATFORM_SERVICE_RUNNING && state == PLATFORM_SERVICE_STOPPED) {
      platform_set_error("The service stopped again while starting.");
      return PLATFORM_SERVICE_FAILED;
    }
    if (now_ms() >= deadline) {
      platform_set_error("The service did not reach the %s state within %d seconds.",
                         wanted == PLATFORM_SERVICE_RUNNING ? "running" : "stopped",
                         limit_ms / 1000);
      return PLATFORM_SERVICE_FAILED;
    }
  }
}

/* A start or a stop: what the unit must be before it, the verb that changes it, and the state
** then waited for. */
struct Transition {
  const char *verb;
  int required;        /* the state the unit must be in, else the verb is refused */
  const char *refusal; /* the last error of a refusal */
  int wanted;          /* the state waited for after the verb */
  bool sleep_first;    /* a start is never done at once; a stop may be when the verb returns */
};

const Transition kStart = {"start", PLATFORM_SERVICE_STOPPED, "The service is already running.",
                           PLATFORM_SERVICE_RUNNING, true};
const Transition kStop = {"stop", PLATFORM_SERVICE_RUNNING, "The service is not running.",
                          PLATFORM_SERVICE_STOPPED, false};

int change_state(const Transition &t) {
  try {
    int state = PLATFORM_SERVICE_OTHER;
    int rc = query_state(&state);
    if (rc != PLATFORM_SERVICE_OK) return rc;
    if (state != t.required) {
      platform_set_error("%s", t.refusal);
      return PLATFORM_SERVICE_FAILED;
    }
    rc = run_checked({t.verb}, true, nullptr);
    if (rc != PLATFORM_SERVICE_OK) return rc;
    return wait_for(t.wanted, t.sleep_first);
  } catch (...) {
    platform_set_error("Out of memory.");
    return PLATFORM_SERVICE_FAILED;
  }
}

}  // namespace

int platform_service_state(int *state) {
  try {
    return query_state(state);
  } catch (...) {
    platform_set_error("Out of memory.");
    return PLATFORM_SERVICE_FAILED;
  }
}

int platform_service_start(void) { return change_state(kStart); }

int platform_service_stop(void) { return change_state(kStop); }

const char *platform_service_last_error(void) { return platform_last_error(); }

int platform_service_test_wait_limit_ms(int limit_ms) { return g_wait_limit_ms.exchange(limit_ms); }

int platform_service_test_query_deadline_ms(int deadline_ms) {
  return g_test_query_deadline_ms.exchange(deadline_ms);
}

int platform_service_test_control_deadline_ms(int deadline_ms) {
  return g_test_control_deadline_ms.exchange(deadline_ms);
}

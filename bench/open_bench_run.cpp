/*
** open_bench: running the tool.  Each timed `cfgtool -l` (and each timed command beside it) is a
** child of a launcher process forked at start-up, so that its peak memory counts nothing of this
** process's generated database.
*/
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libwrap/libwrap.h"
#include "open_bench.h"
#include "platform/platform_private.h"

namespace open_bench {

namespace {

/* Resident set and its peak so far of a running process, in MB (from /proc), or -1. */
void read_memory(pid_t pid, double *rss_mb, double *hwm_mb) {
  *rss_mb = *hwm_mb = -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == nullptr) return;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    long kb;
    if (sscanf(line, "VmRSS: %ld", &kb) == 1) *rss_mb = kb / 1024.0;
    if (sscanf(line, "VmHWM: %ld", &kb) == 1) *hwm_mb = kb / 1024.0;
  }
  fclose(f);
}

/* Runs the program args[0] with `args` with standard output and error into `out_path` and
** standard input from /dev/null, and waits for it: after `timeout_s` seconds (0: never) it is
** killed.  SIGCHLD is blocked in this process (see main), so the wait can time out without
** polling. */
RunResult run_command(std::vector<std::string> args, const std::string &out_path, int timeout_s) {
  RunResult r;
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  double start = now_s();
  pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const double report_every = 30;
  double next_report = start + report_every;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  int wstatus = 0;
  for (;;) {
    pid_t w = wait4(pid, &wstatus, WNOHANG, &ru);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) die("wait4: %s", strerror(errno));
    double now = now_s();
    if (timeout_s > 0 && now - start >= timeout_s && !r.timed_out) {
      double rss, hwm;
      read_memory(pid, &rss, &hwm);
      printf("    stopping it after %.0f s (OPEN_BENCH_TIMEOUT): rss %.1f MB, peak %.1f MB\n",
             now - start, rss, hwm);
      fflush(stdout);
      kill(pid, SIGKILL);
      r.timed_out = true;
    }
    if (now >= next_report) {
      double rss, hwm;
      read_memory(pid, &rss, &hwm);
      printf("    ... %.0f s: rss %.1f MB, peak %.1f MB\n", now - start, rss, hwm);
      fflush(stdout);
      next_report += report_every;
    }
    double wait = next_report - now;
    if (timeout_s > 0 && !r.timed_out && start + timeout_s - now < wait)
      wait = start + timeout_s - now;
    if (wait < 0.001) wait = 0.001;
    struct timespec ts;
    ts.tv_sec = (time_t)wait;
    ts.tv_nsec = (long)((wait - (double)ts.tv_sec) * 1e9);
    sigtimedwait(&chld, nullptr, &ts);  // a SIGCHLD or the time limit; either way look again
  }
  r.seconds = now_s() - start;
  r.peak_mb = ru.ru_maxrss / 1024.0;
  if (WIFEXITED(wstatus)) {
    r.exit_status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.exit_status = -WTERMSIG(wstatus);
  }
  return r;
}

}  // namespace

void print_run(const char *label, const RunResult &r, const std::string &out_path) {
  printf("%-28s %8.2f s  peak %7.1f MB  exit %d%s\n", label, r.seconds, r.peak_mb, r.exit_status,
         r.timed_out ? "  (killed: time limit)" : "");
  fflush(stdout);
  if (r.exit_status != 0 && !r.timed_out) {
    FILE *f = fopen(out_path.c_str(), "r");
    if (f != nullptr) {
      char buf[2048];
      size_t n = fread(buf, 1, sizeof buf - 1, f);
      buf[n] = 0;
      fclose(f);
      printf("---- its output (start) ----\n%s\n----\n", buf);
    }
  }
}

namespace {

/* The peak that wait4 reports for a child also covers the memory it shared with its parent at
** fork time (it is counted until the exec), so the tool is never forked from this process once
** it holds the generated database's buffers: a launcher forked at start-up, while this process
** is still small, runs each timed child and sends back what came of it. */
struct LaunchRequest {
  char out_path[4096];
  /* The command's words, each ended by a NUL; none: `tool -l`. */
  char words[4096];
  size_t words_size;
};

int g_request_fd = -1;  // main process: write requests here
int g_result_fd = -1;   // main process: read results here

bool read_all(int fd, void *buf, size_t size) {
  char *p = (char *)buf;
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= (size_t)n;
  }
  return true;
}

}  // namespace

void start_launcher(const std::string &tool, int timeout_s) {
  int requests[2], results[2];
  if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0)
    die("pipe: %s", strerror(errno));
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    g_is_launcher = true;
    close(requests[1]);
    close(results[0]);
    LaunchRequest req;
    while (read_all(requests[0], &req, sizeof req)) {
      req.out_path[sizeof req.out_path - 1] = 0;
      std::vector<std::string> args;
      for (size_t at = 0; at < req.words_size && at < sizeof req.words;) {
        size_t len = strnlen(req.words + at, sizeof req.words - at);
        args.emplace_back(req.words + at, len);
        at += len + 1;
      }
      if (args.empty()) args = {tool, "-l"};
      RunResult r = run_command(args, req.out_path, timeout_s);
      if (!platform_write_all(results[1], &r, sizeof r)) _exit(1);
    }
    _exit(0);
  }
  close(requests[0]);
  close(results[1]);
  g_request_fd = requests[1];
  g_result_fd = results[0];
  double rss, hwm;
  read_memory(pid, &rss, &hwm);
  printf("launcher: rss %.1f MB (a floor under every peak below)\n", rss);
}

RunResult launch(const std::string &out_path) { return launch_command({}, out_path); }

RunResult launch_command(const std::vector<std::string> &args, const std::string &out_path) {
  LaunchRequest req;
  memset(&req, 0, sizeof req);
  if (out_path.size() >= sizeof req.out_path) die("path too long: %s", out_path.c_str());
  memcpy(req.out_path, out_path.c_str(), out_path.size());
  for (const std::string &a : args) {
    if (req.words_size + a.size() + 1 > sizeof req.words) die("command too long");
    memcpy(req.words + req.words_size, a.c_str(), a.size() + 1);
    req.words_size += a.size() + 1;
  }
  RunResult r;
  fflush(stdout);
  if (!platform_write_all(g_request_fd, &req, sizeof req) || !read_all(g_result_fd, &r, sizeof r))
    die("the launcher process ended");
  return r;
}

void stop_launcher() {
  close(g_request_fd);  // the launcher ends when it reads the end of its requests
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
}

time_t next_second() {
  time_t t0 = time(nullptr);
  while (time(nullptr) == t0) libwrap_sleep_ms(20);
  return time(nullptr);
}

}  // namespace open_bench

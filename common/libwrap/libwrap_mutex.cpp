/*
** Recursive mutexes and sleeping over POSIX threads.  Every owner relies on recursion (the
** configuration database's transaction lock is taken again by the thread that holds it), so the
** mutex is always created with PTHREAD_MUTEX_RECURSIVE.
*/
#include "libwrap/libwrap.h"

#include <errno.h>
#include <time.h>

extern "C" {

int libwrap_mutex_init(libwrap_mutex *m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return 0;
}

int libwrap_mutex_lock(libwrap_mutex *m) {
  pthread_mutex_lock(m);
  return 0;
}

int libwrap_mutex_lock2(libwrap_mutex *m) { return libwrap_mutex_lock(m); }

int libwrap_mutex_unlock(libwrap_mutex *m) {
  pthread_mutex_unlock(m);
  return 0;
}

int libwrap_mutex_destroy(libwrap_mutex *m) {
  pthread_mutex_destroy(m);
  return 0;
}

void libwrap_sleep_ms(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec req;
  req.tv_sec = milliseconds / 1000;
  req.tv_nsec = (long)(milliseconds % 1000) * 1000000L;
  /* A signal must not cut the wait short: resume with what is left. */
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

} /* extern "C" */

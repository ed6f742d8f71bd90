/*
** A test's stand-in for another program racing the tool: loaded into the tool with LD_PRELOAD,
** it plants a link to a missing file at the name that ORVO_TEST_LINK_AT gives (a last path
** component) right after the first removal of a file of that name.  SQLite removes a database's
** rollback journal through unlink() when a transaction commits, and this unlink() takes its
** place.  Built without the sanitizers, as it is loaded before their runtime.
*/
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int unlink(const char *path) {
  static int planted;
  int rc = unlinkat(AT_FDCWD, path, 0);
  const char *name = getenv("ORVO_TEST_LINK_AT");
  if (rc == 0 && name != NULL) {
    const char *last = strrchr(path, '/');
    last = last != NULL ? last + 1 : path;
    if (strcmp(last, name) == 0 && !__atomic_exchange_n(&planted, 1, __ATOMIC_SEQ_CST))
      (void)symlink("missing", path);
  }
  return rc;
}

/*
** Copying one database file over another with SQLite's online backup.  The configuration
** upgrade, the import command and the export command replace or copy whole databases while the
** server may have them open: the copy runs as one journaled write transaction on the
** destination under SQLite's own locks, so a crash leaves the old content whole, the file keeps
** its inode, owner and mode, and other connections see the new content on their next read.
*/
#include "rowdb/rowdb.h"

#include <sqlite3.h>

namespace {

/* How long the copy waits, in steps, for a lock that another connection holds. */
const int kBusySleepMs = 100;
const int kBusyRetries = 300;

struct Connection {
  sqlite3 *db = nullptr;
  ~Connection() {
    if (db) sqlite3_close(db);
  }
};

}  // namespace

int rowdb_copy_database(const char *src_path, const char *dst_path) {
  if (src_path == nullptr || dst_path == nullptr) return 1;
  Connection src, dst;
  /* Read-only: a missing source is an error and is never created. */
  if (sqlite3_open_v2(src_path, &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  if (sqlite3_open_v2(dst_path, &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    return 1;
  /* No busy handlers: the loop below is the one bounded wait (about 30 s). */

  sqlite3_backup *b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (b == nullptr) return 1;
  int rc;
  int waits = 0;
  for (;;) {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_DONE || rc == SQLITE_OK) {
      if (rc == SQLITE_DONE) break;
      continue;
    }
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && waits < kBusyRetries) {
      waits++;
      libwrap_sleep_ms(kBusySleepMs);
      continue;
    }
    break;
  }
  int fin = sqlite3_backup_finish(b);
  return (rc == SQLITE_DONE && fin == SQLITE_OK) ? 0 : 1;
}

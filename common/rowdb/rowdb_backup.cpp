/*
** Copying one database file over another with SQLite's online backup, and taking a snapshot of
** one.  The configuration upgrade, the import command and the export command replace or copy
** whole databases while the server may have them open: a copy runs as one journaled write
** transaction on the destination under SQLite's own locks, so a crash leaves the old content
** whole, the file keeps its inode, owner and mode, and other connections see the new content on
** their next read.
**
** Which content was copied is told by the file change counter (header bytes 24..27), which
** every commit in rollback-journal mode changes.  It is always read through the connection's
** own file: opening the database file a second time and closing it would drop the POSIX locks
** SQLite holds on it in this process.
*/
#include "rowdb/rowdb_private.h"

#include <sqlite3.h>

void (*rowdb_test_copy_hook)(void) = nullptr;

namespace {

/* Offset of the file change counter in the database header. */
const int kChangeCounterOffset = 24;

struct Connection {
  sqlite3 *db = nullptr;
  ~Connection() {
    if (db) sqlite3_close(db);
  }
};

/* The extended result code of the connection's last failure (SQLITE_CANTOPEN without one). */
int failure_code(sqlite3 *db) {
  return db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN;
}

/* Reads the main database's change counter of `db` into *counter (0 for an empty file). */
int read_change_counter(sqlite3 *db, uint32_t *counter) {
  sqlite3_file *file = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) return rc;
  if (file == nullptr || file->pMethods == nullptr) return SQLITE_CANTOPEN;
  unsigned char b[4] = {0, 0, 0, 0};
  rc = file->pMethods->xRead(file, b, 4, kChangeCounterOffset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;  // short: zero-filled
  *counter = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
  return SQLITE_OK;
}

/* One backup step of `pages`, waiting out other connections' locks as a statement does
** (rowdb_busy_handler). */
int backup_step(sqlite3_backup *b, int pages) {
  for (int retries = 0;; retries++) {
    int rc = sqlite3_backup_step(b, pages);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || !rowdb_busy_handler(nullptr, retries))
      return rc;
  }
}

/* Runs the first statement of a read on `db`, so that a transaction opened before holds its
** read lock from here on. */
int start_read(sqlite3 *db) {
  return rowdb_sqlite_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr);
}

}  // namespace

int rowdb_snapshot_database(const char *src_path, const char *dst_path, uint32_t *counter) {
  if (src_path == nullptr || dst_path == nullptr || counter == nullptr) return 1;
  Connection src, dst;
  int rc = sqlite3_open_v2(src_path, &src.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", src_path, rowdb_sqlite_reason(failure_code(src.db)));
    return 1;
  }
  sqlite3_busy_handler(src.db, rowdb_busy_handler, nullptr);
  /* The read transaction spans the counter and every page: both are of one commit. */
  uint32_t seen = 0;
  rc = rowdb_sqlite_exec(src.db, "BEGIN", nullptr, nullptr);
  if (rc == SQLITE_OK) rc = start_read(src.db);
  if (rc == SQLITE_OK) rc = read_change_counter(src.db, &seen);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", src_path, rowdb_sqlite_reason(rc));
    return 1;
  }
  rc = sqlite3_open_v2(dst_path, &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    rowdb_set_error("The copy of %s cannot be made: %s", src_path,
                    rowdb_sqlite_reason(failure_code(dst.db)));
    return 1;
  }
  sqlite3_backup *b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (b == nullptr) {
    rowdb_set_error("The copy of %s cannot be made: %s", src_path,
                    rowdb_sqlite_reason(failure_code(dst.db)));
    return 1;
  }
  rc = backup_step(b, -1);
  int fin = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE || fin != SQLITE_OK) {
    rowdb_set_error("The copy of %s cannot be made: %s", src_path,
                    rowdb_sqlite_reason(rc != SQLITE_DONE ? rc : fin));
    return 1;
  }
  rowdb_sqlite_exec(src.db, "COMMIT", nullptr, nullptr);  // ends a read: nothing to fail
  *counter = seen;
  return 0;
}

int rowdb_copy_database_checked(const char *src_path, const char *dst_path,
                                const uint32_t *expected_counter) {
  if (src_path == nullptr || dst_path == nullptr) return ROWDB_COPY_FAILED;
  Connection src, dst;
  /* Read-only: a missing source is an error and is never created. */
  int rc = sqlite3_open_v2(src_path, &src.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) rc = start_read(src.db);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", src_path, rowdb_sqlite_reason(failure_code(src.db)));
    return ROWDB_COPY_FAILED;
  }
  /* The comparison is made after a first step of one page: a source of one page would be
  ** copied whole by that step, before it. */
  if (expected_counter != nullptr) {
    int pages = 0;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(src.db, "PRAGMA page_count", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      pages = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (pages < 2) {
      rowdb_set_error("%s holds no table", src_path);
      return ROWDB_COPY_FAILED;
    }
  }
  rc = sqlite3_open_v2(dst_path, &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be written: %s", dst_path,
                    rowdb_sqlite_reason(failure_code(dst.db)));
    return ROWDB_COPY_FAILED;
  }
  /* No busy handlers: backup_step's loop is the one bounded wait. */
  sqlite3_backup *b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (b == nullptr) {
    rowdb_set_error("%s cannot be written: %s", dst_path,
                    rowdb_sqlite_reason(failure_code(dst.db)));
    return ROWDB_COPY_FAILED;
  }
  /* From the first step on, the destination's write transaction is open: no other connection
  ** can commit until the copy is done or abandoned, so the counter read now is final. */
  rc = backup_step(b, 1);
  if (rc == SQLITE_OK && expected_counter != nullptr) {
    uint32_t now = 0;
    int read_rc = read_change_counter(dst.db, &now);
    if (read_rc != SQLITE_OK || now != *expected_counter) {
      sqlite3_backup_finish(b);  // before SQLITE_DONE: the destination is rolled back
      if (read_rc != SQLITE_OK) {
        rowdb_set_error("%s cannot be read: %s", dst_path, rowdb_sqlite_reason(read_rc));
        return ROWDB_COPY_FAILED;
      }
      rowdb_set_error("%s was changed by another connection", dst_path);
      return ROWDB_COPY_CHANGED;
    }
  }
  if (rc == SQLITE_OK && rowdb_test_copy_hook != nullptr) rowdb_test_copy_hook();
  if (rc == SQLITE_OK) rc = backup_step(b, -1);
  int fin = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE && fin == SQLITE_OK) return ROWDB_COPY_OK;
  int code = rc != SQLITE_DONE ? rc : fin;
  rowdb_set_error("%s cannot be written: %s", dst_path, rowdb_sqlite_reason(code));
  /* The source opened and its schema was read; the backup copies its pages without parsing
  ** them, so a damaged or foreign file is the destination. */
  int primary = code & 0xff;
  return (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ? ROWDB_COPY_UNUSABLE
                                                                 : ROWDB_COPY_FAILED;
}

int rowdb_copy_database(const char *src_path, const char *dst_path) {
  return rowdb_copy_database_checked(src_path, dst_path, nullptr) == ROWDB_COPY_OK ? 0 : 1;
}

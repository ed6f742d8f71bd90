/*
** Copying one database file over another with SQLite's online backup, taking a snapshot of
** one, and telling whether a database file is damaged.  The configuration upgrade, the import
** command and the export command replace or copy whole databases while the server may have
** them open: a copy runs as one journaled write transaction on the destination under SQLite's
** own locks, so a crash leaves the old content whole, the file keeps its inode, owner and mode,
** and other connections see the new content on their next read.
**
** Which content was copied is told in one of two ways.  The file change counter (header bytes
** 24..27) changes with every commit in rollback-journal mode, but not with a commit that sits in
** a write-ahead log ("-wal").  A connection's data version (SQLITE_FCNTL_DATA_VERSION) changes
** whenever that connection finds a commit it did not make, in either mode; so the upgrade keeps
** one connection on config.db from its snapshot to the copy over it (RowdbWatchedFile).  Both
** are read through the connection's own file: opening the database file a second time and
** closing it would drop the POSIX locks SQLite holds on it in this process.
*/
#include "rowdb/rowdb_private.h"

#include <errno.h>

#include <sqlite3.h>

void (*rowdb_test_copy_hook)(void) = nullptr;

namespace {

/* Offsets in the database header: the file change counter, and the read version (2 when the
** file is in write-ahead-log mode). */
const int kChangeCounterOffset = 24;
const int kReadVersionOffset = 19;

struct Connection {
  sqlite3 *db = nullptr;
  ~Connection() {
    if (db) sqlite3_close(db);
  }
};

/* Reads `n` bytes of the main database file of `db` at `offset` (zero-filled past its end). */
int read_header(sqlite3 *db, unsigned char *b, int n, int offset) {
  sqlite3_file *file = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (rc != SQLITE_OK) return rc;
  if (file == nullptr || file->pMethods == nullptr) return SQLITE_CANTOPEN;
  memset(b, 0, (size_t)n);
  rc = file->pMethods->xRead(file, b, n, offset);
  return rc == SQLITE_IOERR_SHORT_READ ? SQLITE_OK : rc;
}

/* Reads the main database's change counter of `db` into *counter (0 for an empty file). */
int read_change_counter(sqlite3 *db, uint32_t *counter) {
  unsigned char b[4];
  int rc = read_header(db, b, 4, kChangeCounterOffset);
  if (rc == SQLITE_OK)
    *counter = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
  return rc;
}

/* Whether the main database of `db` is in write-ahead-log mode, where the counter tells
** nothing of the commits in the log. */
int read_is_wal(sqlite3 *db, bool *wal) {
  unsigned char b[1];
  int rc = read_header(db, b, 1, kReadVersionOffset);
  if (rc == SQLITE_OK) *wal = b[0] == 2;
  return rc;
}

/* The data version of the main database of `db`: it changes with every commit that `db` finds
** made by another connection, and with its own commits. */
int read_data_version(sqlite3 *db, unsigned *version) {
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, version);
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

/* The page size of the main database of `db` (PRAGMA page_size), or 0 when it cannot be read. */
int page_size_of(sqlite3 *db) {
  sqlite3_stmt *st = nullptr;
  int size = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    size = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return size;
}

/* Runs the first statement of a read on `db`, so that a transaction opened before holds its
** read lock from here on. */
int start_read(sqlite3 *db) {
  return rowdb_sqlite_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr);
}

/* Opens `path` for a copy; false with the last error set to "<path> <what>: <why>". */
bool open_for_copy(const char *path, int flags, const char *what, Connection *c) {
  const char *why = nullptr;
  if (rowdb_sqlite_open(path, flags, &c->db, &why) == SQLITE_OK) return true;
  rowdb_set_error("%s %s: %s", path, what, why);
  return false;
}

/* Copies the database of `src` (path `src_path`) into the file `dst_path` within one read
** transaction of `src`, which spans the copy; *counter and *version get the change counter
** and the data version of `src` read inside it.  0, or 1 with the last error set. */
int snapshot_from(sqlite3 *src, const char *src_path, const char *dst_path, uint32_t *counter,
                  unsigned *version) {
  sqlite3_busy_handler(src, rowdb_busy_handler, nullptr);
  int rc = rowdb_sqlite_exec(src, "BEGIN", nullptr, nullptr);
  if (rc == SQLITE_OK) rc = start_read(src);
  if (rc == SQLITE_OK) rc = read_change_counter(src, counter);
  if (rc == SQLITE_OK) rc = read_data_version(src, version);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", src_path, rowdb_sqlite_failure(src, rc).c_str());
    return 1;
  }
  Connection dst;
  const char *why = nullptr;
  // This thread's own: no mutex (rowdb_open_file_single_thread).
  if (rowdb_sqlite_open(dst_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        &dst.db, &why) != SQLITE_OK) {
    rowdb_set_error("The copy of %s cannot be made: %s", src_path, why);
    return 1;
  }
  sqlite3_backup *b = sqlite3_backup_init(dst.db, "main", src, "main");
  if (b == nullptr) {
    rowdb_set_error("The copy of %s cannot be made: %s", src_path,
                    rowdb_sqlite_failure(dst.db, sqlite3_extended_errcode(dst.db)).c_str());
    return 1;
  }
  rc = backup_step(b, -1);
  int fin = sqlite3_backup_finish(b);
  rowdb_sqlite_exec(src, "COMMIT", nullptr, nullptr);  // ends a read: nothing to fail
  sqlite3_busy_handler(src, nullptr, nullptr);
  if (rc != SQLITE_DONE || fin != SQLITE_OK) {
    rowdb_set_error("The copy of %s cannot be made: %s", src_path,
                    rowdb_sqlite_failure(dst.db, rc != SQLITE_DONE ? rc : fin).c_str());
    return 1;
  }
  return 0;
}

/* What a guarded copy compares once it holds the destination's write lock: ROWDB_COPY_OK to
** go on, else the copy's result, with the last error set. */
typedef int (*CopyGuard)(sqlite3 *dst, const char *dst_path, const void *expected);

int counter_guard(sqlite3 *dst, const char *dst_path, const void *expected) {
  uint32_t now = 0;
  bool wal = false;
  int rc = read_change_counter(dst, &now);
  if (rc == SQLITE_OK) rc = read_is_wal(dst, &wal);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", dst_path, rowdb_sqlite_reason(rc));
    return ROWDB_COPY_FAILED;
  }
  if (wal) {
    rowdb_set_error("%s is in WAL mode: a commit made meanwhile cannot be told", dst_path);
    return ROWDB_COPY_CHANGED;
  }
  if (now != *static_cast<const uint32_t *>(expected)) {
    rowdb_set_error("%s was changed by another connection", dst_path);
    return ROWDB_COPY_CHANGED;
  }
  return ROWDB_COPY_OK;
}

int version_guard(sqlite3 *dst, const char *dst_path, const void *expected) {
  unsigned now = 0;
  int rc = read_data_version(dst, &now);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", dst_path, rowdb_sqlite_reason(rc));
    return ROWDB_COPY_FAILED;
  }
  if (now != *static_cast<const unsigned *>(expected)) {
    rowdb_set_error("%s was changed by another connection", dst_path);
    return ROWDB_COPY_CHANGED;
  }
  return ROWDB_COPY_OK;
}

/* Whether the failure `code` of the connection `db` came from a lack of room: a full disk or
** quota, or a file-size limit.  SQLite tells only ENOSPC apart (SQLITE_FULL); the others are I/O
** errors whose system reason it keeps (rowdb_sqlite_errno). */
bool failed_for_room(sqlite3 *db, int code) {
  if ((code & 0xff) == SQLITE_FULL) return true;
  if ((code & 0xff) != SQLITE_IOERR) return false;
  const int err = rowdb_sqlite_errno(db, code);
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

/* Copies the database `src_path` (read-only) over the open destination `dst` (path
** `dst_path`), with `guard` (NULL: none) asked after a first step of one page, once the copy
** holds the destination's write lock and before a page is written.  ROWDB_COPY_*; *no_room
** (when not NULL) tells whether a failure came from a lack of room (failed_for_room). */
int copy_into(const char *src_path, sqlite3 *dst, const char *dst_path, CopyGuard guard,
              const void *expected, bool *no_room = nullptr) {
  if (no_room != nullptr) *no_room = false;
  Connection src;
  // Read-only: a missing source is an error and is never created.  This thread's own: no mutex.
  if (!open_for_copy(src_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, "cannot be read", &src))
    return ROWDB_COPY_FAILED;
  int rc = start_read(src.db);
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be read: %s", src_path, rowdb_sqlite_reason(rc));
    return ROWDB_COPY_FAILED;
  }
  // The comparison is made after a first step of one page: a source of one page would be
  // copied whole by that step, before it.
  if (guard != nullptr) {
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
  // No busy handler on the destination: backup_step's loop is the one bounded wait.
  sqlite3_busy_handler(dst, nullptr, nullptr);
  sqlite3_backup *b = sqlite3_backup_init(dst, "main", src.db, "main");
  if (b == nullptr) {
    rowdb_set_error("%s cannot be written: %s", dst_path,
                    rowdb_sqlite_reason(sqlite3_extended_errcode(dst)));
    return ROWDB_COPY_FAILED;
  }
  // From the first step on, the destination's write transaction is open: no other connection
  // can commit until the copy is done or abandoned, so what the guard reads now is final.
  rc = backup_step(b, 1);
  if (rc == SQLITE_OK && guard != nullptr) {
    int verdict = guard(dst, dst_path, expected);
    if (verdict != ROWDB_COPY_OK) {
      sqlite3_backup_finish(b);  // before SQLITE_DONE: the destination is rolled back
      return verdict;
    }
  }
  if (rc == SQLITE_OK && rowdb_test_copy_hook != nullptr) rowdb_test_copy_hook();
  if (rc == SQLITE_OK) rc = backup_step(b, -1);
  int fin = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE && fin == SQLITE_OK) return ROWDB_COPY_OK;
  int code = rc != SQLITE_DONE ? rc : fin;
  if (no_room != nullptr) *no_room = failed_for_room(dst, code);
  // The backup answers "read-only" for a destination in WAL mode whose page size is not the
  // source's: the user learns the real reason.
  bool wal = false;
  if ((code & 0xff) == SQLITE_READONLY && read_is_wal(dst, &wal) == SQLITE_OK && wal) {
    int dst_pages = page_size_of(dst), src_pages = page_size_of(src.db);
    if (dst_pages > 0 && src_pages > 0 && dst_pages != src_pages) {
      rowdb_set_error(
          "%s cannot be written: it is in WAL mode with pages of %d bytes, and SQLite copies "
          "into it no pages of another size (%d bytes)",
          dst_path, dst_pages, src_pages);
      return ROWDB_COPY_FAILED;
    }
  }
  rowdb_set_error("%s cannot be written: %s", dst_path, rowdb_sqlite_failure(dst, code).c_str());
  // The source opened and its schema was read; the backup copies its pages without parsing
  // them, so a damaged or foreign file is the destination.
  int primary = code & 0xff;
  return (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ? ROWDB_COPY_UNUSABLE
                                                                 : ROWDB_COPY_FAILED;
}

}  // namespace

int rowdb_snapshot_database(const char *src_path, const char *dst_path, uint32_t *counter) {
  if (src_path == nullptr || dst_path == nullptr || counter == nullptr) return 1;
  Connection src;
  if (!open_for_copy(src_path, SQLITE_OPEN_READONLY, "cannot be read", &src)) return 1;
  uint32_t seen = 0;
  unsigned version = 0;
  if (snapshot_from(src.db, src_path, dst_path, &seen, &version) != 0) return 1;
  *counter = seen;
  return 0;
}

int rowdb_copy_database_checked(const char *src_path, const char *dst_path,
                                const uint32_t *expected_counter) {
  if (src_path == nullptr || dst_path == nullptr) return ROWDB_COPY_FAILED;
  Connection dst;
  if (!open_for_copy(dst_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "cannot be written",
                     &dst))
    return ROWDB_COPY_FAILED;
  return copy_into(src_path, dst.db, dst_path, expected_counter ? counter_guard : nullptr,
                   expected_counter);
}

int rowdb_copy_database(const char *src_path, const char *dst_path) {
  return rowdb_copy_database_checked(src_path, dst_path, nullptr) == ROWDB_COPY_OK ? 0 : 1;
}

RowdbWatchedFile::~RowdbWatchedFile() { close(); }

void RowdbWatchedFile::close() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  path_.clear();
}

int RowdbWatchedFile::snapshot(const char *path, const char *copy_path) {
  close();
  if (path == nullptr || copy_path == nullptr) return 1;
  Connection c;
  // Read-write, as the copy over it will write; never created.
  if (!open_for_copy(path, SQLITE_OPEN_READWRITE, "cannot be read", &c)) return 1;
  uint32_t counter = 0;
  if (snapshot_from(c.db, path, copy_path, &counter, &version_) != 0) return 1;
  path_ = path;
  db_ = c.db;
  c.db = nullptr;
  return 0;
}

int RowdbWatchedFile::copy_over(const char *src_path) {
  if (db_ == nullptr || src_path == nullptr) {
    rowdb_set_error("No snapshot to copy over");
    return ROWDB_COPY_FAILED;
  }
  std::string path = path_;
  int rc = copy_into(src_path, db_, path.c_str(), version_guard, &version_, &no_room_);
  close();
  return rc;
}

int rowdb_page_size(const char *path) {
  if (path == nullptr) return 0;
  Connection c;
  const char *why = nullptr;
  if (rowdb_sqlite_open(path, SQLITE_OPEN_READONLY, &c.db, &why) != SQLITE_OK) return 0;
  sqlite3_busy_handler(c.db, rowdb_busy_handler, nullptr);
  // The pragma alone answers SQLite's default for a file it never read.
  return start_read(c.db) == SQLITE_OK ? page_size_of(c.db) : 0;
}

int rowdb_check_database(const char *path) {
  if (path == nullptr) return ROWDB_CHECK_FAILED;
  Connection c;
  const char *why = nullptr;
  int rc = rowdb_sqlite_open(path, SQLITE_OPEN_READONLY, &c.db, &why);
  std::string answer;
  if (rc == SQLITE_OK) {
    // A check never writes: a log it read stays beside the file, not checkpointed into it.
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_handler(c.db, rowdb_busy_handler, nullptr);
    sqlite3_stmt *st = nullptr;
    rc = sqlite3_prepare_v2(c.db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const unsigned char *t = sqlite3_column_text(st, 0);
        answer = t != nullptr ? reinterpret_cast<const char *>(t) : "";
        rc = SQLITE_OK;
      }
    }
    if (rc != SQLITE_OK) rc = sqlite3_extended_errcode(c.db);
    sqlite3_finalize(st);
    why = rowdb_sqlite_reason(rc);
  }
  int primary = rc & 0xff;
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ||
      (rc == SQLITE_OK && answer != "ok")) {
    rowdb_set_error("%s is damaged", path);
    return ROWDB_CHECK_DAMAGED;
  }
  if (rc != SQLITE_OK) {
    rowdb_set_error("%s cannot be checked: %s", path, why);
    return ROWDB_CHECK_FAILED;
  }
  return ROWDB_CHECK_OK;
}

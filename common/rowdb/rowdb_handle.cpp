/*
** The database handle: opening a file (or memory) under a static description with the missing
** tables created, closing, the busy handler that waits out other connections' locks, raw
** statements, the end of a transaction and the database's own clock.  File databases keep
** SQLite's default rollback journal, so a crash inside a transaction cannot leave a corrupt
** file.
*/
#include "rowdb/rowdb_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include <sqlite3.h>

#include "platform/platform_private.h"

int rowdb_busy_sleep_ms = 100;

namespace {

/* Largest value of SQLite's retry count at which the busy handler still waits: 301 waits of
** 100 ms, about half a minute. */
const int kBusyMaxRetries = 300;

void clear_handle(rowdb_handle *h) { memset(h, 0, sizeof(*h)); }

}  // namespace

int rowdb_busy_handler(void *arg, int retries) {
  (void)arg;
  if (retries > kBusyMaxRetries) return 0;
  libwrap_sleep_ms(rowdb_busy_sleep_ms);
  return 1;
}

int rowdb_cb_table_exists(void *arg, int ncols, char **values, char **names) {
  (void)values;
  (void)names;
  *(int *)arg = ncols;
  return 0;
}

int rowdb_ensure_tables(rowdb_handle *h, const rowdb_description *desc) {
  if (h == nullptr || h->db == nullptr || desc == nullptr) return 1;
  try {
    for (int i = 0; i < ROWDB_MAX_TABLES && desc->tables[i] != nullptr; i++) {
      const rowdb_table *table = desc->tables[i];
      std::string sql = "SELECT name FROM sqlite_master WHERE name=";
      rowdb_append_quoted(&sql, table->name);
      int found = 0;
      if (rowdb_sqlite_exec(h->db, sql.c_str(), rowdb_cb_table_exists, &found) != SQLITE_OK)
        return 1;
      if (found == 0 && rowdb_create_table(h, table)) return 1;
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

int rowdb_open(rowdb_handle *h, const char *name, const rowdb_description *desc, uint32_t flags) {
  if (h == nullptr) return 1;
  clear_handle(h);
  if (name == nullptr) return 1;
  if (flags & ROWDB_OPEN_MEMORY) return rowdb_open_file(h, ":memory:", desc, flags);
  char path[sizeof h->file_name];
  snprintf(path, 255, "./%s.db", name);
  return rowdb_open_file(h, path, desc, flags);
}

namespace {

/* rowdb_open_file with SQLite's `open_flags` for the connection: SQLITE_OPEN_FULLMUTEX for a
** handle any thread may use, SQLITE_OPEN_NOMUTEX for one that a single thread uses.  With
** SQLITE_OPEN_READONLY in them, the file is only read: nothing is created or set in it. */
int open_file(rowdb_handle *h, const char *path, const rowdb_description *desc, uint32_t flags,
              int open_flags, int page_size = 0, const char *synchronous = "NORMAL") {
  const bool read_only = (open_flags & SQLITE_OPEN_READONLY) != 0;
  if (h == nullptr) return 1;
  clear_handle(h);
  if (sqlite3_threadsafe() == 0 || path == nullptr || desc == nullptr) return 1;
  if (strlen(path) >= sizeof h->file_name) {
    rowdb_set_error("%s cannot be opened: the path is too long", path);
    return 1;
  }
  libwrap_mutex_init(&h->lock);
  snprintf(h->file_name, sizeof h->file_name, "%s", path);
  if (flags & ROWDB_OPEN_MEMORY) h->in_memory = 1;

  sqlite3 *db = nullptr;
  const char *why = nullptr;
  int rc = rowdb_sqlite_open(
      h->file_name, (read_only ? 0 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | open_flags, &db,
      &why);
  std::string failure;
  if (rc == SQLITE_OK && read_only) {
    sqlite3_busy_handler(db, rowdb_busy_handler, db);
    h->db = db;
    h->description = desc;
    return 0;
  }
  if (rc == SQLITE_OK) {
    char sync_sql[48];
    snprintf(sync_sql, sizeof sync_sql, "PRAGMA synchronous = %s", synchronous);
    rowdb_sqlite_exec(db, sync_sql, nullptr, nullptr);
    if (page_size > 0) {
      char sql[48];
      snprintf(sql, sizeof sql, "PRAGMA page_size = %d", page_size);
      rowdb_sqlite_exec(db, sql, nullptr, nullptr);
    }
    sqlite3_busy_handler(db, rowdb_busy_handler, db);
    h->db = db;
    h->description = desc;
    if (rowdb_ensure_tables(h, desc) == 0) return 0;
    // A table that cannot be written (a file-size limit, a full disk) says what the system said.
    try {
      failure = rowdb_sqlite_failure(db, sqlite3_extended_errcode(db));
      why = failure.c_str();
    } catch (const std::bad_alloc &) {
      why = rowdb_sqlite_reason(sqlite3_extended_errcode(db));
    }
  }
  // The file as a user knows it, without the "./" of rowdb_open.
  rowdb_set_error("%s cannot be opened: %s", strncmp(path, "./", 2) == 0 ? path + 2 : path, why);
  sqlite3_close(db);
  libwrap_mutex_destroy(&h->lock);
  clear_handle(h);
  return 1;
}

}  // namespace

int rowdb_open_file(rowdb_handle *h, const char *path, const rowdb_description *desc,
                    uint32_t flags) {
  return open_file(h, path, desc, flags, SQLITE_OPEN_FULLMUTEX);
}

int rowdb_open_file_single_thread(rowdb_handle *h, const char *path, const rowdb_description *desc,
                                  int page_size) {
  return open_file(h, path, desc, ROWDB_OPEN_FILE, SQLITE_OPEN_NOMUTEX, page_size);
}

int rowdb_open_file_scratch(rowdb_handle *h, const char *path, const rowdb_description *desc,
                            int page_size) {
  return open_file(h, path, desc, ROWDB_OPEN_FILE, SQLITE_OPEN_NOMUTEX, page_size, "OFF");
}

int rowdb_open_file_read_only(rowdb_handle *h, const char *path, const rowdb_description *desc) {
  return open_file(h, path, desc, ROWDB_OPEN_FILE, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

int rowdb_close(rowdb_handle *h) {
  if (h == nullptr || h->db == nullptr) return 0;
  rowdb_finalize_picks(h->db);  // else the close fails busy and leaves the connection open
  sqlite3_close(h->db);
  libwrap_mutex_destroy(&h->lock);
  h->db = nullptr;
  h->description = nullptr;
  h->file_name[0] = '\0';
  return 0;
}

int rowdb_close_without_checkpoint(rowdb_handle *h) {
  if (h != nullptr && h->db != nullptr)
    sqlite3_db_config(h->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return rowdb_close(h);
}

RowdbConnectionLock::RowdbConnectionLock(sqlite3 *db) : mutex_(sqlite3_db_mutex(db)) {
  sqlite3_mutex_enter(mutex_);
}

RowdbConnectionLock::~RowdbConnectionLock() { sqlite3_mutex_leave(mutex_); }

int rowdb_sqlite_exec(sqlite3 *db, const char *sql, rowdb_exec_cb cb, void *arg) {
  char *err = nullptr;
  int rc = sqlite3_exec(db, sql, cb, arg, &err);
  sqlite3_free(err);
  return rc;
}

namespace {

/* Why a side file of `base` must not be left to SQLite (the journal is read also by the check
** for a hot journal that any read makes), as a user knows its name: one that exists and is no
** regular file (a FIFO, whose open or read would wait for ever, a socket, a device, a directory
** or a link), or one that this process may not read, or, with `writing`, not write (another
** user's file put at the name: SQLite would fail on it at its first read, saying only that the
** database cannot be opened); "" when there is none.  Examined by name alone (lstat,
** faccessat): this process may hold SQLite's POSIX locks on the database, which closing any
** descriptor of its files would drop. */
std::string odd_side_file(const std::string &base, bool writing) {
  for (const char *suffix : PLATFORM_SIDE_SUFFIXES) {
    std::string side = base + suffix;
    struct stat st;
    if (lstat(side.c_str(), &st) != 0) continue;
    std::string shown = side.compare(0, 2, "./") == 0 ? side.substr(2) : side;
    if (!S_ISREG(st.st_mode)) return shown + " is not a regular file";
    if (faccessat(AT_FDCWD, side.c_str(), R_OK | (writing ? W_OK : 0), AT_EACCESS) != 0 &&
        errno == EACCES) {
      char owner[96];
      snprintf(owner, sizeof owner, " belongs to uid %lu and has mode %04o: uid %lu may not use it",
               (unsigned long)st.st_uid, (unsigned)(st.st_mode & 07777), (unsigned long)geteuid());
      return shown + owner;
    }
  }
  return "";
}

/* The reason of a refused name, kept for the caller of rowdb_sqlite_open on this thread. */
thread_local std::string t_refusal;

/* Why the name `path` must not be opened (rowdb_sqlite_open's rules), kept in t_refusal or
** static; NULL when it may.  A file still to be created gets SQLITE_OPEN_NOFOLLOW in *flags.
** May throw std::bad_alloc. */
const char *refusal_of(const char *path, int *flags) {
  struct stat st;
  bool is_link = false;
  if (lstat(path, &st) == 0) {
    is_link = S_ISLNK(st.st_mode);
    if (is_link && stat(path, &st) != 0) {
      if (errno == ENOENT) return "it is a link to a missing file";
      // Most often a file this run may not reach, as the user it works as.
      t_refusal = std::string("it is a link to a file that cannot be examined: ") + strerror(errno);
      return t_refusal.c_str();
    }
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  } else if (errno == ENOENT) {
    // Created here: never through a link that appears meanwhile.
    *flags |= SQLITE_OPEN_NOFOLLOW;
  }
  // SQLite names its side files after the path it resolved, a link's target; others may have
  // left some under the link's own name.  A regular one, a hot journal above all, stays.
  // SQLite opens a database it may not write read-only, and then only reads beside it.
  const bool writing =
      (*flags & SQLITE_OPEN_READWRITE) != 0 && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
  t_refusal = odd_side_file(path, writing);
  if (t_refusal.empty() && is_link) {
    char *target = realpath(path, nullptr);
    if (target != nullptr) {
      try {
        t_refusal = odd_side_file(target, writing);
      } catch (...) {
        free(target);
        throw;
      }
    }
    free(target);
  }
  return t_refusal.empty() ? nullptr : t_refusal.c_str();
}

}  // namespace

int rowdb_sqlite_open(const char *path, int flags, sqlite3 **db, const char **why) {
  *db = nullptr;
  *why = rowdb_sqlite_reason(SQLITE_CANTOPEN);
  if (path == nullptr) return SQLITE_MISUSE;
  if (path[0] != '\0' && strcmp(path, ":memory:") != 0) {
    try {
      if (const char *refused = refusal_of(path, &flags)) {
        *why = refused;
        return SQLITE_CANTOPEN;
      }
    } catch (const std::bad_alloc &) {
      *why = rowdb_sqlite_reason(SQLITE_NOMEM);
      return SQLITE_NOMEM;
    }
  }
  int rc = sqlite3_open_v2(path, db, flags, nullptr);
  if (rc == SQLITE_OK) return rc;
  if (*db != nullptr) rc = sqlite3_extended_errcode(*db);
  *why = rowdb_sqlite_reason(rc);
  sqlite3_close(*db);
  *db = nullptr;
  return rc;
}

namespace {

/* Whether `sql` is a ROLLBACK: it runs after another failure, whose reason is the one to keep. */
bool is_rollback(const char *sql) {
  while (*sql == ' ' || *sql == '\t' || *sql == '\n' || *sql == '\r') sql++;
  return strncasecmp(sql, "ROLLBACK", 8) == 0;
}

}  // namespace

int rowdb_exec(rowdb_handle *h, const char *sql, rowdb_exec_cb cb, void *arg) {
  if (h == nullptr || h->db == nullptr || sql == nullptr) return 1;
  int rc = rowdb_sqlite_exec(h->db, sql, cb, arg);
  if (rc == SQLITE_OK) return 0;
  if (!is_rollback(sql)) {
    try {
      rowdb_set_error("A statement cannot be run: %s", rowdb_sqlite_failure(h->db, rc).c_str());
    } catch (const std::bad_alloc &) {
      rowdb_set_error("A statement cannot be run: %s", rowdb_sqlite_reason(rc));
    }
  }
  return 1;
}

const char *rowdb_sqlite_reason(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database is busy: another program holds it";
    case SQLITE_READONLY:
      return "the database is read-only";
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_NOMEM:
      return "out of memory";
    case SQLITE_IOERR:
      return "the database file cannot be read or written (I/O error)";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return "the database file is damaged";
    case SQLITE_CANTOPEN:
      return "the database file cannot be opened";
    default:
      return sqlite3_errstr(rc);
  }
}

int rowdb_sqlite_errno(sqlite3 *db, int rc) {
  int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  // SQLite reads errno only after rolling back, by when a failed write of the database file
  // itself (not its journal) has often been overwritten; the file keeps its own.
  if ((rc & 0xff) == SQLITE_IOERR && err == 0 && db != nullptr &&
      sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &err) != SQLITE_OK)
    err = 0;
  return err;
}

std::string rowdb_sqlite_failure(sqlite3 *db, int rc) {
  const int err = rowdb_sqlite_errno(db, rc);
  if ((rc & 0xff) == SQLITE_IOERR && err != 0)
    return std::string("the database file cannot be read or written: ") + strerror(err);
  // SQLite opens its journal and log by name at a write: the file refused may be one of those.
  if ((rc & 0xff) == SQLITE_CANTOPEN && err != 0)
    return std::string("the database file or a file SQLite keeps beside it cannot be opened: ") +
           strerror(err);
  return rowdb_sqlite_reason(rc);
}

int rowdb_end_transaction(rowdb_handle *h) {
  if (h == nullptr || h->db == nullptr) {
    rowdb_set_error("Nothing was saved: the database is not open");
    return 1;
  }
  if (sqlite3_get_autocommit(h->db)) {
    rowdb_set_error("Nothing was saved: the database had already rolled the transaction back");
    return 1;
  }
  int rc = rowdb_sqlite_exec(h->db, "END TRANSACTION", nullptr, nullptr);
  if (rc == SQLITE_OK) return 0;
  rc = sqlite3_extended_errcode(h->db);
  std::string why;
  try {
    why = rowdb_sqlite_failure(h->db, rc);  // before the ROLLBACK has its own say
  } catch (const std::bad_alloc &) {
  }
  if (!sqlite3_get_autocommit(h->db))
    rowdb_sqlite_exec(h->db, "ROLLBACK TRANSACTION", nullptr, nullptr);
  rowdb_set_error("Nothing was saved: %s", why.empty() ? rowdb_sqlite_reason(rc) : why.c_str());
  return 1;
}

int rowdb_in_transaction(const rowdb_handle *h) {
  return h != nullptr && h->db != nullptr && sqlite3_get_autocommit(h->db) == 0 ? 1 : 0;
}

int rowdb_changes(const rowdb_handle *h) {
  return h != nullptr && h->db != nullptr ? sqlite3_changes(h->db) : 0;
}

int rowdb_cb_time(void *arg, int ncols, char **values, char **names) {
  return rowdb_cb_count(arg, ncols, values, names);
}

int rowdb_db_time(rowdb_handle *h, int *now) {
  if (now == nullptr) return 1;
  int value = 0;
  if (h == nullptr || h->db == nullptr ||
      rowdb_sqlite_exec(h->db, "SELECT strftime('%s','now')", rowdb_cb_time, &value) != SQLITE_OK)
    return 1;
  *now = value;
  return 0;
}

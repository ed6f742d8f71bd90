/*
** The record store's inside, shared by the data layer (rowdb, cfgdb, rtdb) and its tests: the
** one home of the row buffer encodings and the schema lookups, the SQL quoting and statement
** helpers, the typed row helpers, the reference scan, and the test knobs.  C++ only; a hosting
** process sees rowdb.h alone.
*/
#ifndef ORVO_ROWDB_PRIVATE_H
#define ORVO_ROWDB_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rowdb/rowdb.h"

/* ---- row buffers: fixed-width values at any offset ----
** Rows are packed and need not be aligned, so every value is loaded and stored with memcpy,
** never through a cast pointer.  Integers are little-endian, the host's order (checked where
** the values are converted). */

template <typename T>
inline T rowdb_get(const void *row, size_t offset) {
  T v;
  memcpy(&v, static_cast<const unsigned char *>(row) + offset, sizeof v);
  return v;
}

template <typename T>
inline void rowdb_put(void *row, size_t offset, T value) {
  memcpy(static_cast<unsigned char *>(row) + offset, &value, sizeof value);
}

inline int32_t rowdb_get32(const void *row, size_t offset) {
  return rowdb_get<int32_t>(row, offset);
}
inline void rowdb_put32(void *row, size_t offset, int32_t value) { rowdb_put(row, offset, value); }

/* How many bytes of the NUL-terminated `text` a field keeps that has room for `room` bytes
** before its NUL: all of a shorter text; of a longer one `room` bytes, or fewer where that cut
** would split a UTF-8 character: when the text is strict UTF-8 up to that character, and the
** character is whole in the text, the cut goes before it.  A text that is not UTF-8 up to the cut
** (bytes of the legacy code page), or whose bytes at the cut form no whole character, is cut at
** `room` bytes: its bytes are never read otherwise than they stand.  Reads at most room + 3
** bytes of `text`, as ROWDB_TEXT_CUT_LOOKAHEAD says. */
size_t rowdb_text_fit(const char *text, size_t room);
/* The bytes past the room that rowdb_text_fit reads: the rest of a character of four bytes. */
constexpr size_t ROWDB_TEXT_CUT_LOOKAHEAD = 3;

/* Stores `text` into the text field of `size` (> 0) bytes at `offset`, cut to size - 1 bytes by
** rowdb_text_fit; the rest of the field is zero. */
inline void rowdb_put_text(void *row, size_t offset, size_t size, const char *text) {
  unsigned char *field = static_cast<unsigned char *>(row) + offset;
  size_t len = rowdb_text_fit(text, size - 1);
  memset(field, 0, size);
  memcpy(field, text, len);
}

/* The two words every row buffer starts with (rowdb_row_header). */
constexpr size_t ROWDB_ROW_SIZE_OFFSET = offsetof(rowdb_row_header, row_size);
constexpr size_t ROWDB_ID_OFFSET = offsetof(rowdb_row_header, id);

/* ---- the schema records, read at compile time or at run time ---- */

/* Byte-wise equality of two NUL-terminated names. */
constexpr bool rowdb_same_name(const char *a, const char *b) {
  while (*a != 0 && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

/* Number of columns of `t` (up to its empty end record). */
constexpr int rowdb_column_count(const rowdb_table &t) {
  int n = 0;
  while (n < ROWDB_MAX_COLUMNS && t.columns[n].name[0] != 0) n++;
  return n;
}

/* Index of the column of `t` called `name` (exact), or -1.  Compile-time checks use indexes:
** a comparison of a column's address with nullptr is no constant expression under the
** sanitizers' pointer checks. */
constexpr int rowdb_column_index(const rowdb_table &t, const char *name) {
  const int n = rowdb_column_count(t);
  for (int i = 0; i < n; i++)
    if (rowdb_same_name(t.columns[i].name, name)) return i;
  return -1;
}

/* The column of `t` called `name` (exact), or nullptr. */
inline const rowdb_column *rowdb_column_named(const rowdb_table &t, const char *name) {
  int i = rowdb_column_index(t, name);
  return i >= 0 ? &t.columns[i] : nullptr;
}

/* The table called `name` (exact, case-sensitive) in `desc`; nullptr when `desc` or `name` is
** nullptr or the description lacks the name.  rowdb_find_table without a handle. */
const rowdb_table *rowdb_description_table(const rowdb_description *desc, const char *name);

/* The first column of `t` whose flags hold `flag` (ROWDB_PRIMARY_KEY: the key column;
** ROWDB_AUTOINCREMENT: the key with a counter), or nullptr when none does. */
inline const rowdb_column *rowdb_column_flagged(const rowdb_table &t, uint32_t flag) {
  const int n = rowdb_column_count(t);
  for (int i = 0; i < n; i++)
    if (t.columns[i].flags & flag) return &t.columns[i];
  return nullptr;
}

/* The column of `t` called `name`; in a constant expression a missing name fails the build. */
constexpr const rowdb_column &rowdb_column_of(const rowdb_table &t, const char *name) {
  return rowdb_column_index(t, name) >= 0 ? t.columns[rowdb_column_index(t, name)]
                                          : throw "the table has no such column";
}

/* The layout rules every table of every description keeps: `id` first (INT 4 at offset 4,
** PRIMARY KEY with `id_flags`), no other key flag, UNIQUE only on texts, known types of sane
** width (integers of 4 or 8, times of 4, texts of 2..4096, passwords of 64 or 512), columns
** packed without gaps in order up to row_size, unique column names, and room for the end mark. */
constexpr bool rowdb_table_is_packed(const rowdb_table &t, uint32_t id_flags) {
  const uint32_t key_flags = ROWDB_PRIMARY_KEY | ROWDB_AUTOINCREMENT;
  const rowdb_column *c = t.columns;
  if (!rowdb_same_name(c[0].name, "id") || c[0].type != ROWDB_INT || c[0].offset != 4 ||
      c[0].size != 4 || c[0].flags != id_flags)
    return false;
  const int n = rowdb_column_count(t);
  if (n >= ROWDB_MAX_COLUMNS) return false;  // no room for the terminating empty column
  int32_t end = 4;
  for (int i = 0; i < n; i++) {
    if (c[i].offset != end) return false;
    if (i > 0 && (c[i].flags & key_flags) != 0) return false;
    if ((c[i].flags & ~(key_flags | ROWDB_UNIQUE)) != 0) return false;
    if ((c[i].flags & ROWDB_UNIQUE) != 0 && c[i].type != ROWDB_TEXT) return false;
    switch (c[i].type) {
      case ROWDB_INT:
        if (c[i].size != 4 && c[i].size != 8) return false;
        break;
      case ROWDB_TIME:
        if (c[i].size != 4) return false;
        break;
      case ROWDB_TEXT:
        if (c[i].size < 2 || c[i].size > 4096) return false;
        break;
      case ROWDB_PWD:
        if (c[i].size != 64 && c[i].size != 512) return false;
        break;
      default:
        return false;
    }
    for (int k = 0; k < i; k++)
      if (rowdb_same_name(c[k].name, c[i].name)) return false;
    end += c[i].size;
  }
  return static_cast<uint32_t>(end) == t.row_size;
}

/* Number of columns of `t` of type `type` (and of width `size`, unless 0). */
constexpr int rowdb_columns_of_type(const rowdb_table &t, uint32_t type, int32_t size) {
  int count = 0;
  for (int i = 0; i < rowdb_column_count(t); i++)
    if (t.columns[i].type == type && (size == 0 || t.columns[i].size == size)) count++;
  return count;
}

/* ---- the last error ---- */

/* Sets the last error to the text of `format` followed by ": " and the last error as it was,
** or to that text alone when there was none: what failed, then the failed step's own why. */
void rowdb_prefix_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* ---- SQL text ----
** Values enter statements only as quoted literals or numbers, and names read from outside only
** as quoted identifiers: these two are the only quoting of the data layer. */

/* Appends the `len` bytes of `text` as a single-quoted literal, every apostrophe doubled. */
void rowdb_append_quoted(std::string *out, const char *text, size_t len);
inline void rowdb_append_quoted(std::string *out, const char *text) {
  rowdb_append_quoted(out, text, strlen(text));
}

/* Appends `name` as a double-quoted identifier, every double quote doubled. */
void rowdb_append_identifier(std::string *out, const char *name);

/* Runs `sql` on the connection `db` with callback `cb` (may be NULL) and `arg`; SQLite's error
** text is released unread.  Returns SQLite's result code.  rowdb_exec is this on a handle. */
int rowdb_sqlite_exec(struct sqlite3 *db, const char *sql, rowdb_exec_cb cb, void *arg);

/* Holds the connection's own mutex (sqlite3_db_mutex) for a scope, where the values of
** sqlite3_column_value may be read with the sqlite3_value routines; a connection of one thread
** has none, and then it takes nothing.  Its place among the locks: the THREAD SAFETY NOTES of
** cfgdb.h. */
struct sqlite3_mutex;
class RowdbConnectionLock {
 public:
  explicit RowdbConnectionLock(struct sqlite3 *db);
  ~RowdbConnectionLock();
  RowdbConnectionLock(const RowdbConnectionLock &) = delete;
  RowdbConnectionLock &operator=(const RowdbConnectionLock &) = delete;

 private:
  sqlite3_mutex *mutex_;
};

/* Holds a handle's insert lock (rowdb_handle.lock) for a scope: from a statement to the read of
** what the connection keeps of it (the new row id, the change count), so that no other thread's
** statement through the data layer ends on the connection in between. */
class RowdbHandleLock {
 public:
  explicit RowdbHandleLock(rowdb_handle *h) : m_(&h->lock) { libwrap_mutex_lock(m_); }
  ~RowdbHandleLock() { libwrap_mutex_unlock(m_); }
  RowdbHandleLock(const RowdbHandleLock &) = delete;
  RowdbHandleLock &operator=(const RowdbHandleLock &) = delete;

 private:
  libwrap_mutex *m_;
};

/* rowdb_open_file (flags ROWDB_OPEN_FILE) for a handle that one thread at a time uses from its
** open to its close, and that no other thread ever reaches: a snapshot being exported, a
** database being built by an import, the source of a post-export.  Its connection has no mutex
** of its own (SQLITE_OPEN_NOMUTEX), so that no SQLite call on it takes one; the handle's `lock`
** is made as usual.  Same results and last error as rowdb_open_file.  The handles that other
** threads may share (the configuration database's) are opened with rowdb_open or
** rowdb_open_file, whose connections keep SQLite's serialized mode.
** A `page_size` above 0 is set before the first table is created, so that a new, empty file
** takes it (SQLite ignores it once the file holds a page); 0 keeps SQLite's default. */
int rowdb_open_file_single_thread(rowdb_handle *h, const char *path, const rowdb_description *desc,
                                  int page_size = 0);

/* rowdb_open_file_single_thread for a scratch database: a temporary file of this run whose
** content matters only until it is copied or exported (the snapshot an export reads, the
** database an import builds).  Its connection never syncs (PRAGMA synchronous = OFF), which
** spares the build of a large database most of its time: after a crash the file is an orphan
** for the clean-up, and what is made of it is made durable on its own (the copy into config.db
** in a transaction of its own, an export file synced before it is put in place, the repair's
** rename of a file it synced first). */
int rowdb_open_file_scratch(rowdb_handle *h, const char *path, const rowdb_description *desc,
                            int page_size = 0);

/* rowdb_open_file_single_thread of an existing database that is only read: opened read-only,
** nothing created or set in it (the post-export of a database being copied elsewhere). */
int rowdb_open_file_read_only(rowdb_handle *h, const char *path, const rowdb_description *desc);

/* rowdb_close, with SQLite told not to checkpoint the write-ahead log into the file as the
** connection closes, nor to remove the log and its index: a file about to be kept as it was
** found (a broken config.db set aside) keeps its bytes and its log.  Always 0. */
int rowdb_close_without_checkpoint(rowdb_handle *h);

/* Opens a connection on the database file `path` with sqlite3_open_v2 and `flags`, only when
** the name holds a regular file (or a link to one) or nothing: a FIFO, a device or a directory
** under it would hang SQLite's reads or give empty tables.  A missing file is created only with
** SQLITE_OPEN_CREATE in flags and never through a link (SQLITE_OPEN_NOFOLLOW): a link to a
** missing file is refused, not followed to create a database elsewhere.  The names of its side
** files ("-journal", "-wal", "-shm" after the path and, for a link, after its target) are
** refused too when one holds anything but a regular file (a FIFO there would hang SQLite, a
** link be followed), and when this process may not read one (nor, with SQLITE_OPEN_READWRITE
** on a database it may write, write it: another user's file put at the name, which SQLite would
** fail on at its first read or write); a regular one, a hot journal above all, is left to
** SQLite.  The names are examined with lstat, stat and faccessat only: a descriptor of the file opened and closed outside SQLite
** would drop the POSIX locks SQLite holds on it in this process.  ":memory:" and "" are opened
** as given.  SQLITE_OK with *db open; otherwise an SQLite code with *db NULL and *why a clause a
** user can act on (rowdb_sqlite_reason, or why the name was refused), valid until the thread's
** next call. */
int rowdb_sqlite_open(const char *path, int flags, struct sqlite3 **db, const char **why);

/* A short clause a user can act on for SQLite's result code `rc` (primary or extended): the
** database is busy, read-only, the disk is full, out of memory, an I/O error, a damaged file,
** or SQLite's own text for the code.  A static text, no line end. */
const char *rowdb_sqlite_reason(int rc);

/* The operating system's errno behind the failure `rc` of the connection `db` (may be NULL),
** as SQLite kept it (for an I/O error, the main file's own when SQLite's was overwritten); 0
** when it kept none. */
int rowdb_sqlite_errno(struct sqlite3 *db, int rc);

/* rowdb_sqlite_reason of the failure `rc` of the connection `db` (may be NULL), with the
** operating system's reason in place of "I/O error" when SQLite kept it (a full file system,
** a file-size limit), and after a file that could not be opened (the database's, or its
** journal's or log's, which SQLite opens by name at a write). */
std::string rowdb_sqlite_failure(struct sqlite3 *db, int rc);

/* ---- one column's value, as the record store writes it ---- */

/* What a column of a row gives a statement: SQL NULL (an integer key of 0), an integer, a text
** (of the caller's text buffer), or the database's current time (a TIME column outside import
** mode). */
struct RowdbValue {
  enum Kind { kNull, kInteger, kText, kNow };
  Kind kind;
  int64_t integer; /* kInteger */
  size_t offset;   /* kText: where the text starts in the buffer, and its length */
  size_t length;
};

/* The value of column `col` of `row` by the rules of rowdb_format_value, into *out; the text of
** a kText value is appended to *texts (a TEXT column's up to its NUL, a PWD column's "PWD:" and
** the digits).  0 done; 1 when it cannot be written (unknown type or width; a PWD field that
** holds no NUL, an unusable key or cipher) or memory runs out.  A TEXT column has its double
** quotes replaced by apostrophes in the row first.  The one home of these rules: the SQL literal
** (rowdb_append_literal) is written from this value, and the import binds it. */
int rowdb_column_value(const rowdb_column *col, void *row, int import_mode, std::string *texts,
                       RowdbValue *out);

/* ---- the one builder of "a list of formatted values" ---- */

/* Builds "INSERT INTO <table> VALUES ( v1, v2, ...)" for `row` into *sql (replacing its content),
** every value formatted as rowdb_format_value would, with no length limit.  import_mode as for
** rowdb_format_value.  Every column is formatted (so quote replacement always happens); 0 done,
** 1 when a value cannot be written (unusable password key, unknown type) or memory runs out.
** Used by rowdb_insert (import_mode 0); the XML import binds the same values (import_mode 1) to
** a prepared "INSERT INTO <table> VALUES (?, ...)", which stores what this text stores. */
int rowdb_build_insert_sql(const rowdb_table *table, void *row, int import_mode, std::string *sql);

/* For an insert into `t` of a row whose key is 0, so that the database picks its id: the id it
** must be given instead so that no stored id passes 2147483647, the largest a row buffer holds.
** *id 0: the database's own pick stays within the bound.  Otherwise (a table without
** AUTOINCREMENT whose largest key reached the bound) an id no row has, the lowest, as SQLite
** does at its own bound.  0 done; 1 with the last error set: an AUTOINCREMENT table whose
** counter or largest key reached the bound (its ids are never given twice), no id free, or a
** failed query.  The key must be the row buffer's `id` word. */
int rowdb_pick_id(struct sqlite3 *db, const rowdb_table *t, int32_t *id);

/* rowdb_pick_id keeps one prepared statement per connection and table, reset after each read so
** that it holds no lock.  This finalizes those of `db`; call it before every sqlite3_close of a
** connection that rowdb_pick_id may have used (rowdb_close does), or the close fails busy and
** leaves the connection open. */
void rowdb_finalize_picks(struct sqlite3 *db);

/* Appends the SQL literal of one column to *out; same rules and results as
** rowdb_format_value without a size limit. */
int rowdb_append_literal(const rowdb_column *col, void *row, int import_mode, std::string *out);

/* ---- reading a stored password and telling whether it could be read ---- */

/* What the digits of a stored password are, read as rowdb_pwd_decrypt reads them: pairs from
** the start (upper- or lower-case, a lone last digit ignored, at most ROWDB_PWD_HEX_MAX digits),
** each by strtoul's base-16 conversion, its low 8 bits a ciphertext byte.  An enciphered value
** is one of whole blocks (8 to 512 bytes) that are not all zero. */
enum RowdbPwdKind {
  /* The all-zero form of any length (the empty password under every key), or no pair of
  ** digits at all: reads as empty. */
  ROWDB_PWD_NOT_ENCIPHERED = 0,
  /* An enciphered value that deciphers under the password key to a text without NUL bytes. */
  ROWDB_PWD_DECIPHERED = 1,
  /* An enciphered value that fails: it does not decipher under the key (another key, as a rule,
  ** or damage; or an unusable key or cipher), or its plain text holds a NUL byte, which no stored
  ** password holds (it passed the padding check by chance).  Reads as rowdb_pwd_decrypt reads
  ** it: empty, or the text before the NUL byte. */
  ROWDB_PWD_FAILING = 2,
  /* Cut short: pairs of digits whose byte count is not a multiple of 8, not all zero.  No
  ** ciphertext at all, so it says nothing of the key; it reads as empty all the same, and a
  ** password is lost with it. */
  ROWDB_PWD_CUT_SHORT = 3
};

/* rowdb_pwd_decrypt into a field of text_size bytes, filled as there; *kind (when not NULL)
** gets the RowdbPwdKind of the digits.  Returns 0 when the digits are as the writer writes them
** and can be read: the all-zero form, or well formed digits that decipher under the password
** key; 1 when they cannot: no digits, an odd count, more than 1024, a character that is no
** hexadecimal digit, a ciphertext that does not decipher (another key, as a rule), an unusable
** key or cipher, or no field (text NULL, text_size <= 0). */
int rowdb_pwd_decrypt_checked(const char *hex, char *text, int text_size, int *kind = nullptr);

/* rowdb_parse_value that tells whether a "PWD:" value of a PWD column was read: 1 when
** rowdb_pwd_decrypt_checked refused it (the column then as rowdb_pwd_decrypt reads it), 0 for
** every other value.  *kind (when not NULL) gets the RowdbPwdKind of a "PWD:" value of a PWD
** column, and ROWDB_PWD_NOT_ENCIPHERED for any other value. */
int rowdb_parse_value_checked(const rowdb_table *table, void *row, const char *column,
                              const char *text, int *kind = nullptr);

/* rowdb_parse_value_checked into the column `col` of `row`, found by the caller. */
int rowdb_store_value_checked(const rowdb_column *col, void *row, const char *text,
                              int *kind = nullptr);

/* What an import read as empty: how many "PWD:" values of password columns failed
** (ROWDB_PWD_FAILING) in a file that was imported all the same, their failing values being
** fewer than half of its enciphered ones, or were cut short (ROWDB_PWD_CUT_SHORT, which never
** refuse a file), and the tables that held them, in the order first met; and what it left out.
** An import that fails leaves it empty but for database_failed. */
struct RowdbXmlImportSummary {
  int passwords_emptied = 0;
  std::vector<std::string> tables;
  /* The rows of the file that the database refused for their own values (SQLITE_CONSTRAINT: a
  ** duplicate id, a UNIQUE value), whose values are lost, counted by table in the order first
  ** refused.  Rows of tables the description lacks, and rows without their end line, are passed
  ** over by design and not counted. */
  std::vector<std::pair<std::string, int>> rows_left_out;
  /* The import failed because the database refused a write (a full disk, a limit on the size
  ** of files), not because of the file: the reason then names SQLite's failure. */
  bool database_failed = false;
};

/* rowdb_xml_import, with what it read as empty in *summary (never NULL), filled anew. */
int rowdb_xml_import_summarized(rowdb_handle *h, const char *path, int convert_ansi,
                                RowdbXmlImportSummary *summary);

/* An export's bytes handed to an import that reads them while they are written, so that the
** export of a database and the import of its file overlap (the upgrade): the export puts each
** chunk once it is in its file, the import reads them in order.  Only end(true) reads as the
** end of the bytes: a failed export reads as a read error, never as an end, since an import
** commits a file that ends.  At most kFeedQueued bytes wait unread; either side stops the other:
** end() ends the reader's wait, stop() the writer's, after which its bytes are dropped.  Its
** mutex's place among the locks: the THREAD SAFETY NOTES of cfgdb.h. */
class RowdbXmlFeed {
 public:
  RowdbXmlFeed() = default;
  RowdbXmlFeed(const RowdbXmlFeed &) = delete;
  RowdbXmlFeed &operator=(const RowdbXmlFeed &) = delete;

  /* Writer side: hands over a copy of `n` bytes, waiting while the queue is full; dropped once
  ** the reader stopped.  Memory that runs out fails the feed as end(false) does. */
  void put(const char *data, size_t n);
  /* Writer side: no more bytes; `whole` only when every byte went into the file and the
  ** export succeeded.  The first call counts. */
  void end(bool whole);
  /* Reader side: up to `n` bytes into `buf`, waiting for some: their count, 0 once every byte
  ** of a whole export was read, -1 when the export failed. */
  long read(char *buf, size_t n);
  /* Reader side: reads no more; the writer no longer waits. */
  void stop();

 private:
  static const size_t kFeedQueued = 8u << 20;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_; /* read chunks whose memory is filled again */
  size_t front_at_ = 0;                  /* bytes of queue_.front() already read */
  size_t queued_ = 0;                    /* bytes in queue_ not yet read */
  int ended_ = 0;                        /* 1 whole, -1 failed */
  bool stopped_ = false;
};

/* rowdb_xml_export_fd that also puts every byte, once it is in the file, into `feed`, and ends
** the feed with the export's result (feed->end), whatever happens.  While `*hold_write_back` is
** true (when not NULL), the kernel's write-back of the file is not started
** (OutputStream::hold_write_back). */
int rowdb_xml_export_fd_feeding(rowdb_handle *h, int fd, int version, RowdbXmlFeed *feed,
                                const std::atomic<bool> *hold_write_back = nullptr);

/* rowdb_xml_import_summarized of the bytes of `feed` in place of a file: same results, summary
** and last error (a failed export reads as a file that cannot be read).  Stops the feed
** whatever happens, so that its writer never waits on an import that ended. */
int rowdb_xml_import_feed(rowdb_handle *h, RowdbXmlFeed *feed, int convert_ansi,
                          RowdbXmlImportSummary *summary);

/* ---- copies of whole databases that lose no commit, and damaged files ---- */

/* A connection kept on a database file from a snapshot of it to a copy over it, so that the
** copy can tell whether another connection committed in between, in every journal mode (a
** commit in write-ahead-log mode leaves the header's change counter as it was).  Nothing may
** write through this process's other connections to the file in between: their commits count
** as another connection's.  Belongs to one thread. */
class RowdbWatchedFile {
 public:
  RowdbWatchedFile() = default;
  ~RowdbWatchedFile();
  RowdbWatchedFile(const RowdbWatchedFile &) = delete;
  RowdbWatchedFile &operator=(const RowdbWatchedFile &) = delete;

  /* Copies the database `path` (opened read-write, never created) into the empty or missing
  ** file `copy_path` as one commit, as rowdb_snapshot_database does, and keeps the connection
  ** on `path` for copy_over.  0; 1 with the last error set and nothing kept (copy_path may hold
  ** part of a copy: the caller removes it). */
  int snapshot(const char *path, const char *copy_path);

  /* Copies the database `src_path` over the file of the snapshot as rowdb_copy_database_checked
  ** does, but checks, once the copy holds the write lock and before a page is written, that no
  ** other connection has committed since the snapshot; then closes the connection.
  ** ROWDB_COPY_* (CHANGED when one has; FAILED without a snapshot), the last error set for every
  ** result but OK. */
  int copy_over(const char *src_path);

  /* Whether the last copy_over failed for want of room: a full disk or quota (SQLITE_FULL,
  ** ENOSPC, EDQUOT) or a file-size limit (EFBIG).  Its connection is closed all the same: its
  ** own failed write moves its data version, so a copy made again needs a new snapshot. */
  bool no_room() const { return no_room_; }

  void close();

 private:
  struct sqlite3 *db_ = nullptr;
  unsigned version_ = 0; /* the connection's data version inside the snapshot */
  std::string path_;
  bool no_room_ = false;
};

/* The page size of the database file `path` as SQLite reads it (PRAGMA page_size on a read-only
** connection, never creating the file), for a database that will be copied into it: SQLite's
** backup copies into a database in WAL mode only pages of its own size.  0 when it cannot be
** read (missing, no database, a damaged header, busy past the wait): the caller then keeps
** SQLite's default. */
int rowdb_page_size(const char *path);

/* Results of rowdb_check_database. */
enum { ROWDB_CHECK_OK = 0, ROWDB_CHECK_DAMAGED = 1, ROWDB_CHECK_FAILED = 2 };

/* Reads the database file `path` (read-only, never created) and runs SQLite's quick check of
** its structure: ROWDB_CHECK_DAMAGED when SQLite finds it no database or damaged (SQLITE_NOTADB,
** SQLITE_CORRUPT) or the check does not answer "ok"; ROWDB_CHECK_FAILED when it cannot be
** checked for any other reason (missing, no access, busy past the wait, an I/O error, not a
** regular file); the last error set for both.  Reads every page: as slow as a full read. */
int rowdb_check_database(const char *path);

/* ---- helpers of the typed row access of the configuration and runtime databases ---- */

/* One-condition list `column` = `value` (ROWDB_EQ); NULL when memory runs out.  Caller frees it
** with rowdb_cond_free. */
rowdb_cond *rowdb_eq_condition(const char *column, const char *value);

/* One-condition list `id` = the id as decimal text; NULL when memory runs out. */
rowdb_cond *rowdb_id_condition(int id);

/* Writes `row_size` into the leading row_size word of each of `count` consecutive rows. */
void rowdb_set_row_sizes(void *rows, int count, uint32_t row_size);

/* The typed select of a whole table: *total (when not NULL) gets the table's row count when it
** can be read; when rows and count are both not NULL, the rows of rowdb_select_where (no
** conditions; limit, offset and the fixed `where` as there) go to *rows and *count with their
** row_size words set to `row_size`.  Nothing is written where a query failed. */
void rowdb_select_typed(rowdb_handle *h, const char *table, uint32_t row_size, const char *where,
                        int limit, int offset, void **rows, int *count, int *total);

/* The typed select of one row by id: when `rows` is not NULL and the row exists, *rows gets a
** malloc'd block of that row with its row_size word set; NULL when no row matched; untouched
** when the query failed or the condition could not be built (a select without its condition
** would return the whole table, so none is run then). */
void rowdb_select_typed_by_id(rowdb_handle *h, const char *table, uint32_t row_size, int id,
                              void **rows);

/* ---- rows that may hold a dangling reference ---- */

/* One reference column read by RowdbRefScan. */
struct RowdbRefCheck {
  const char *column;     /* a 4-byte INT column of the scanned table */
  const rowdb_table *ref; /* the table whose key it holds */
  int zero_is_missing;    /* 1: a value of 0 names no row; 0: 0 means "no reference" */
};

/* Finds, a page at a time in ascending key, the rows of a table in which some checked column
** may not name a row of its table: its value is NULL, not an integer of 32 bits (text, real,
** blob, out of range), 0 with zero_is_missing, or a key the referenced table lacks.  Every row
** it passes over reads back into a row buffer with, in each checked column, 0 (without
** zero_is_missing) or the key of a row that exists.  Only the key and the checked columns are
** read, through one prepared statement per page, and the keys of the referenced tables are held
** in memory: on a call log of millions of rows this is several times cheaper than an SQL
** condition with a lookup per row.  The keys are read once, by start: the caller must not
** delete rows of a referenced table while the scan goes on. */
class RowdbRefScan {
 public:
  /* 0 ready; 1 when the handle is not open, a column is not a 4-byte INT column of `table`, a
  ** table has no key column, a query fails or memory runs out. */
  int start(rowdb_handle *h, const rowdb_table *table, const RowdbRefCheck *checks, int n);
  /* Replaces *ids with the keys of the next `limit` (> 0) such rows, or fewer at the end of the
  ** table (none: the scan is over).  0 done; 1 the query failed (*ids then empty). */
  int next(int limit, std::vector<int64_t> *ids);

 private:
  struct ColumnCheck {
    std::unordered_set<int64_t> keys;
    bool zero_is_missing;
  };
  rowdb_handle *h_ = nullptr;
  std::string sql_;
  std::vector<ColumnCheck> checks_;
  int64_t next_key_ = 0;
  bool started_ = false;
  bool done_ = true;
};

/* ---- test knobs: the product never changes them ---- */

/* Milliseconds that rowdb_busy_handler sleeps per retry (100); tests lower it to wait out a busy
** database quickly. */
extern int rowdb_busy_sleep_ms;

/* The size of the blocks in which rowdb_xml_import reads its file (0, the start value: a size
** it picks by the file's size, at most 1 MiB).  Returns the previous value. */
size_t rowdb_xml_test_block_size(size_t bytes);

/* Whether rowdb_xml_import may read and parse a large file on a helper thread (1, the start
** value) or keeps all its work on the caller's thread (0); the benchmark clears it to measure
** what the thread gains.  Returns the previous value. */
int rowdb_xml_test_import_thread(int allowed);

/* The bytes an export writes on the caller's thread before a writer thread takes its output
** over (256 MiB unless changed; 0: from the first chunk on, SIZE_MAX: never).  Returns the
** previous value. */
size_t rowdb_xml_test_export_thread_after(size_t bytes);

/* Called by the guarded copies after their comparison, before the remaining pages are
** copied; NULL (the default) calls nothing. */
extern void (*rowdb_test_copy_hook)(void);

#endif /* ORVO_ROWDB_PRIVATE_H */

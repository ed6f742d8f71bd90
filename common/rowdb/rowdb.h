/*
** Record store: maps fixed-layout row buffers onto SQLite tables described by static schema
** records; SQL for insert, update, select, count and delete; condition lists; enciphered
** password columns; whole-database export to and import from XML.
**
** Results: 0 for success and 1 for failure unless a comment says otherwise.
*/
#ifndef ORVO_ROWDB_H
#define ORVO_ROWDB_H

#include <stdint.h>
#include <stddef.h>
#include <stdio.h>

#include "libwrap/libwrap.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* Column types (values are part of the schema tables). */
enum {
  ROWDB_INT = 0,  /* signed little-endian integer of 1, 2, 4 or 8 bytes */
  ROWDB_TEXT = 1, /* NUL-terminated text, zero-padded */
  ROWDB_TIME = 2, /* signed 32-bit seconds since 1970 UTC; written as the database's time */
  ROWDB_PWD = 3   /* NUL-terminated plain-text password; stored enciphered as "PWD:" + hex */
};

/* Column flags. */
enum { ROWDB_PRIMARY_KEY = 0x02, ROWDB_UNIQUE = 0x04, ROWDB_AUTOINCREMENT = 0x10 };

typedef struct rowdb_column {
  char name[64];  /* SQL column name; an empty name ends a table's column list */
  uint32_t type;  /* ROWDB_INT .. ROWDB_PWD */
  int32_t offset; /* byte offset inside the row buffer */
  int32_t size;   /* byte size of the value (texts: whole field, NUL included) */
  uint32_t flags; /* ROWDB_PRIMARY_KEY | ROWDB_UNIQUE | ROWDB_AUTOINCREMENT */
} rowdb_column;

/* Largest column count of any table (SCHEDULER has 59) plus the terminating empty record. */
#define ROWDB_MAX_COLUMNS 64

typedef struct rowdb_table {
  char name[64];                           /* SQL table name */
  uint32_t row_size;                       /* size of the row buffer, row_size word included */
  rowdb_column columns[ROWDB_MAX_COLUMNS]; /* in SQL order, ended by an empty name */
} rowdb_table;

/* Largest table count of any description (config has 30) plus the terminating NULL. */
#define ROWDB_MAX_TABLES 40

typedef struct rowdb_description {
  char name[64];                               /* "config", "runtime_db"; informational */
  const rowdb_table *tables[ROWDB_MAX_TABLES]; /* creation order, ended by NULL */
} rowdb_description;

/* One open database.  The record belongs to its caller; rowdb_open fills it and rowdb_close
** empties it. */
typedef struct rowdb_handle {
  struct sqlite3 *db;                   /* NULL while not open */
  const rowdb_description *description; /* NULL while not open */
  char file_name[256];                  /* "./<name>.db" or ":memory:" */
  libwrap_mutex lock;                   /* held by rowdb_insert around INSERT + rowid read */
  uint32_t in_memory;                   /* 1 when opened in memory; informational */
} rowdb_handle;

/* ---- why an operation failed ----
** The operations that say so in their comment leave, when they fail, a one-line text in the
** calling thread's last error (no line end); the others leave it as it was.  That is the
** platform layer's one per-thread last error (platform_last_error), which the configuration
** database and the service manager use too: these three functions forward to it.  The text
** stays until the thread's next set or clear, whoever makes it. */

/* The calling thread's last error; "" when none was set.  Valid until it is next set. */
const char *rowdb_last_error(void);

/* Replaces the calling thread's last error with the formatted text (cut to 1023 bytes). */
void rowdb_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Empties the calling thread's last error. */
void rowdb_clear_error(void);

/* Every row buffer starts with these two words. */
typedef struct rowdb_row_header {
  uint32_t row_size;
  int32_t id;
} rowdb_row_header;

/* ---------------------------------------------------------------------------------------
** Values, handle, password cipher, inserting, updating, conditions, selecting, deleting.
** ------------------------------------------------------------------------------------- */

/* Threads: the handle's `lock` is taken only by rowdb_insert, from before it builds its
** statement until the new row id has been read; while holding it the insert calls only the value
** formatter and SQLite (its place among the data layer's locks: the THREAD SAFETY NOTES of
** cfgdb/cfgdb.h).  Every other operation here takes no lock and relies on SQLite's serialized
** mode, in which rowdb_open and rowdb_open_file open every connection (the data layer's own
** handles of one thread, a snapshot or a database being built, go without it); a handle must not
** be used by another thread while it is opened or closed.  The cipher keeps no process-wide state
** beyond OpenSSL's providers, loaded once. */

/* SQLite's exec row callback: argument, column count, the row's values as texts (NULL for an
** SQL NULL), the column names.  Returns 0 to go on; non-zero stops the statement (a failure). */
typedef int (*rowdb_exec_cb)(void *arg, int ncols, char **values, char **names);

/* Table descriptor called `name` (exact, case-sensitive) in the handle's description; NULL when
** the handle is not open or the description lacks the name. */
const rowdb_table *rowdb_find_table(const rowdb_handle *h, const char *name);

/* Column descriptor called `name` (exact, case-sensitive) in `table`; NULL when either is NULL
** or the table lacks the name. */
const rowdb_column *rowdb_find_column(const rowdb_table *table, const char *name);

/* Writes the SQL literal of column `col` of `row` into out (NUL-terminated) and returns 0; returns
** 1 with no usable literal when out_size < 2, the literal needs more than out_size - 1
** characters, the type is unknown, or (PWD) the field holds no NUL or rowdb_pwd_encrypt fails
** (unusable key or cipher).  Past the out_size
** check, a TEXT column has its double quotes replaced by apostrophes in the caller's row first,
** whatever the result.  A non-zero import_mode writes a TIME column's stored number instead of
** the database's time. */
int rowdb_format_value(const rowdb_column *col, void *row, char *out, int out_size,
                       int import_mode);

/* Clears column `column` of `row` (a row of `table`) and stores the text into it by the column's
** type; text NULL (SQL NULL) leaves it zero; an unknown column name changes nothing.  Numbers
** saturate at the width's range; a "PWD:" value is deciphered (empty when it cannot be). */
void rowdb_parse_value(const rowdb_table *table, void *row, const char *column, const char *text);

/* Runs "CREATE TABLE <name> ( <col> <type> [PRIMARY KEY ASC][ UNIQUE][ AUTOINCREMENT], ...)" on
** the open handle.  0 created, 1 refused by SQLite (or the handle is not open). */
int rowdb_create_table(rowdb_handle *h, const rowdb_table *table);

/* Open flags: every caller opens the file; ROWDB_OPEN_MEMORY opens ":memory:" instead. */
#define ROWDB_OPEN_FILE 1u
#define ROWDB_OPEN_MEMORY 2u

/* Opens "./<name>.db" (or ":memory:" with ROWDB_OPEN_MEMORY in flags) into the caller's record,
** sets synchronous NORMAL, installs rowdb_busy_handler and creates every table of `desc` that
** the file lacks, in list order.  0 open; 1 failed, the record then cleared (closed) and, once
** SQLite was asked, the last error saying why.  The description must outlive the handle. */
int rowdb_open(rowdb_handle *h, const char *name, const rowdb_description *desc, uint32_t flags);

/* rowdb_open of the database file `path` exactly as given (shorter than 256 bytes), created when
** missing; ROWDB_OPEN_MEMORY in flags marks a path of ":memory:" as in memory. */
int rowdb_open_file(rowdb_handle *h, const char *path, const rowdb_description *desc,
                    uint32_t flags);

/* Closes an open handle and deletes its lock; does nothing for a closed or never-opened (zeroed)
** record.  Always 0. */
int rowdb_close(rowdb_handle *h);

/* SQLite busy handler, the one waiting policy of the record store (the copies of a database
** wait by it too): sleeps 100 ms and returns 1 while retries <= 300; returns 0 (give up) above
** that, so a statement waits through at most 301 sleeps. */
int rowdb_busy_handler(void *arg, int retries);

/* Creates every table of `desc` that has no schema object of its name; existing ones are left
** as they are.  0 all exist; 1 a check or a creation failed (later tables not looked at). */
int rowdb_ensure_tables(rowdb_handle *h, const rowdb_description *desc);

/* Exec callback of the table check: stores ncols into the int that arg points to; 0. */
int rowdb_cb_table_exists(void *arg, int ncols, char **values, char **names);

/* Runs `sql` unchanged on the handle's connection with callback `cb` (may be NULL) and `arg`.
** 0 when it ran to its end; 1 when the handle is not open, SQLite fails, or cb stops it.  A
** statement that SQLite did not run to its end sets the last error, except a ROLLBACK: that runs
** after another failure, whose reason stays.  Callers pass fixed statements only. */
int rowdb_exec(rowdb_handle *h, const char *sql, rowdb_exec_cb cb, void *arg);

/* Ends the transaction open on the handle's connection with "END TRANSACTION".  0 when it
** committed.  1 whenever it did not, each time with the last error set and no transaction
** left open: the handle is not open; SQLite had already rolled the transaction back by itself
** (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)) or none was open; the END failed
** and SQLite rolled back (a commit hook, an I/O error); or the END was refused with the
** transaction still open (busy past the wait, a deferred constraint), which is then rolled
** back, so that later statements never join a transaction that will not be kept. */
int rowdb_end_transaction(rowdb_handle *h);

/* 1 while a transaction is open on the handle's connection, 0 otherwise (a closed handle
** included).  Says what SQLite holds, whoever began the transaction. */
int rowdb_in_transaction(const rowdb_handle *h);

/* Rows inserted, changed or deleted by the last INSERT, UPDATE or DELETE that completed on the
** handle's connection (from any thread); 0 for a closed handle. */
int rowdb_changes(const rowdb_handle *h);

/* Database's current time in seconds since 1970 UTC into *now: 0; 1 with *now untouched. */
int rowdb_db_time(rowdb_handle *h, int *now);

/* Exec callback of rowdb_db_time: rowdb_cb_count under the name the time query uses. */
int rowdb_cb_time(void *arg, int ncols, char **values, char **names);

/* ---- password cipher: single DES, CBC, EVP padding, the key text's first 8 bytes ---- */

/* Enciphers (encrypt 1) or deciphers (encrypt 0) in_len bytes into out, whose capacity is
** *out_len on entry; on success *out_len is the result length, a NUL follows the result and the
** result is 0.  Refused with 1 and nothing touched: in_len <= 0, out_len NULL, capacity <= 0, in
** or out NULL, in_len + 32 > capacity, key NULL or shorter than 8 bytes.  A cipher failure (bad
** padding, no DES in the library) gives 1 with out zero-filled and *out_len 0.  iv NULL is eight
** zero bytes.  Thread-safe. */
int crypto_des_cbc_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len,
                          const char *key, const unsigned char *iv, int encrypt);

/* The same over streams with a zero IV, in 1024-byte reads until a read gives nothing; `out` is
** flushed at the end.  0 done; 1 on a refused key, a cipher failure, or a write or the flush to
** `out` that failed (what was written stays written). */
int crypto_des_cbc_file(FILE *in, FILE *out, const char *key, int encrypt);

/* The password key: setting ORVO_PWD_KEY, default "vzqa-817wygRBuhCx603j72b".  1 when it holds at
** least 8 bytes; 0 when shorter (a configuration error: no password can then be written and a
** stored one reads as empty).  The key itself is never handed out. */
int rowdb_pwd_key_usable(void);

/* 1 when single DES can be had from OpenSSL and gives the known answer for a fixed key and
** text; 0 otherwise (OpenSSL's legacy provider cannot be loaded, for instance through
** OPENSSL_MODULES).  Decided once per process, on the first call of any password routine.  While
** it is 0 no password can be written, the empty one included, and every stored one reads as
** empty. */
int rowdb_pwd_cipher_usable(void);

/* Largest hexadecimal text rowdb_pwd_encrypt writes, without its NUL: 511 password bytes give 512
** ciphertext bytes.  A buffer of ROWDB_PWD_HEX_MAX + 1 bytes always suffices. */
#define ROWDB_PWD_HEX_MAX 1024

/* Enciphers the text (to its NUL) under the password key into uppercase hex digits in `hex`,
** whose capacity is *hex_size; *hex_size becomes the digit count plus 1.  The empty text, or
** one longer than 511 bytes, gives 512 "0" digits (the all-zero form, read back as empty).
** 0 done; 1 when the key or the cipher is unusable (rowdb_pwd_key_usable,
** rowdb_pwd_cipher_usable), whatever the text, or hex cannot hold the digits (hex then empty,
** NUL-filled). */
int rowdb_pwd_encrypt(const char *text, char *hex, int *hex_size);

/* Deciphers the digits of a stored value (the text after "PWD:") into the field `text` of
** *text_size bytes: zero-filled, then the plain text, at most *text_size - 1 bytes.  Anything
** that cannot be deciphered (bad digits, wrong key, unusable key or cipher, the all-zero form)
** gives the empty text.  Always 0. */
int rowdb_pwd_decrypt(const char *hex, char *text, int *text_size);

/* ---- inserting and updating rows ---- */

/* Inserts `row` into `table` as "INSERT INTO <table> VALUES ( v1, v2, ...)", under h->lock.  An id
** of 0 lets the database assign one.  0 inserted, with the new id (low 32 bits of the rowid)
** stored into *new_id when new_id is not NULL (written only after the statement ran, so it may
** point at the row's own id); 1 on an unknown table, a closed handle, an unwritable value or an
** SQLite failure (new_id untouched), or when the connection reports rowid 0 (*new_id gets 0).
** No id the database picks passes 2147483647: in a table without AUTOINCREMENT whose largest id
** reached it, the row gets the lowest id no row has; in an AUTOINCREMENT table the insert fails
** and stores nothing.  A failed statement or a table out of ids sets the last error.
** TEXT columns of the caller's row get their double quotes replaced by apostrophes. */
int rowdb_insert(rowdb_handle *h, const char *table, void *row, int *new_id);

/* Rewrites every non-key column of the row whose first PRIMARY KEY column equals the row's:
** "UPDATE <table> SET c=v, ... WHERE <key>=<v>".  No lock.  0 when the statement ran (also when
** no row matched; an id of 0 matches none); 1 on an unknown table, a closed handle, a table
** without key column, an unwritable value or an SQLite failure, which sets the last error. */
int rowdb_update(rowdb_handle *h, const char *table, void *row);

/* Argument of rowdb_cb_fill_row: the table and one row buffer of it. */
typedef struct rowdb_fill_arg {
  const rowdb_table *table;
  void *row;
} rowdb_fill_arg;

/* Exec callback: stores every result column into arg's row with rowdb_parse_value (each result
** row into the same buffer, so the last row wins); always 0. */
int rowdb_cb_fill_row(void *arg, int ncols, char **values, char **names);

/* ---- conditions, counting, selecting, deleting ---- */

/* Condition operators. */
enum {
  ROWDB_EQ = 0, /* "=" */
  ROWDB_GT = 1, /* ">" */
  ROWDB_GE = 2, /* ">=" */
  ROWDB_LT = 3, /* "<" */
  ROWDB_LE = 4  /* "<=" */
};

/* One node of a condition list (NULL is the empty list).  The list owns its nodes and both
** strings; conditions are joined with AND in the order they were added. */
typedef struct rowdb_cond {
  char *column;            /* heap copy of the column name (written into SQL unchanged) */
  char *value;             /* heap copy of the value, written as a quoted text literal */
  uint32_t op;             /* ROWDB_EQ .. ROWDB_LE */
  struct rowdb_cond *next; /* NULL at the end */
} rowdb_cond;

/* Appends {column, value, op} at the tail of *head (op is not checked here).  0 done; 1 when
** memory runs out, the list then unchanged. */
int rowdb_cond_add(rowdb_cond **head, const char *column, const char *value, unsigned op);

/* Frees every node and its two strings; NULL does nothing. */
void rowdb_cond_free(rowdb_cond *head);

/* Context of the collecting exec callbacks (also used by the XML export). */
typedef struct rowdb_exec_ctx {
  const rowdb_table *table; /* selected table, NULL where none is meant */
  void *rows;               /* growing malloc'd block (row buffers, or an array of names) */
  int32_t count;            /* rows (or names) collected so far */
  FILE *file;               /* the XML writer's output; the selects leave it NULL */
} rowdb_exec_ctx;

/* "SELECT COUNT(*) FROM <table>[ WHERE ...]"; conds NULL counts every row.  0 with *count set;
** 1 on an unknown table, a closed handle, an operator outside 0..4 or an SQLite failure (*count
** untouched). */
int rowdb_count(rowdb_handle *h, const char *table, const rowdb_cond *conds, int *count);

/* "SELECT * FROM <table>[ WHERE conds][ LIMIT n[ OFFSET m]]": LIMIT only when limit > 0, OFFSET
** only then and when offset > 0.  0 with *rows a malloc'd block of *count zero-filled row buffers
** of the table's row_size (the caller frees it with free), or NULL and 0 when nothing matched;
** 1 on failure with *rows and *count untouched. */
int rowdb_select(rowdb_handle *h, const char *table, const rowdb_cond *conds, void **rows,
                 int *count, int limit, int offset);

/* rowdb_select with `where`, when not NULL, a non-empty SQL condition of fixed text appended
** after " AND " (with conds) or " WHERE " (without).  Never pass outside input in `where`. */
int rowdb_select_where(rowdb_handle *h, const char *table, const rowdb_cond *conds, void **rows,
                       int *count, int limit, int offset, const char *where);

/* "DELETE FROM <table> WHERE ...".  0 when it ran (also when nothing matched); 1 when conds is
** NULL (never deletes without a condition), on an unknown table, a closed handle, a bad operator
** or an SQLite failure, which sets the last error. */
int rowdb_delete(rowdb_handle *h, const char *table, const rowdb_cond *conds);

/* "DELETE FROM <table>": empties the table.  0 / 1; an SQLite failure sets the last error. */
int rowdb_delete_all(rowdb_handle *h, const char *table);

/* Exec callback: stores the decimal value of the first column into the int at arg; 0. */
int rowdb_cb_count(void *arg, int ncols, char **values, char **names);

/* Exec callback (arg a rowdb_exec_ctx): grows ctx->rows (malloc'd, or NULL) by exactly one row
** of ctx->table->row_size to count + 1 rows, zero-fills the new last row, stores the result
** columns into it by name and counts it; 0, or non-zero when memory runs out (the block collected
** so far stays in ctx for the caller to free).  A context may start with any block that holds
** exactly count rows; rows NULL and count 0 start an empty one.  The record store's own selects
** collect through a growing block of their own, so that large selects stay linear. */
int rowdb_cb_collect_row(void *arg, int ncols, char **values, char **names);

/* ---------------------------------------------------------------------------------------
** XML export and import; copying a database file.
** ------------------------------------------------------------------------------------- */

/* Line kinds of the XML reader (rowdb_xml_classify_line). */
enum {
  ROWDB_XML_COLUMN = 0,
  ROWDB_XML_ROW = 1,
  ROWDB_XML_ROW_END = 2,
  ROWDB_XML_TABLE = 3,
  ROWDB_XML_TABLE_END = 4,
  ROWDB_XML_DATABASE = 5,
  ROWDB_XML_DECLARATION = 6,
  ROWDB_XML_OTHER = 7
};

/* Writes every table of the open handle's database file (names in byte order, sqlite_sequence
** included) into `path` (created or truncated), one element per line, LF line ends; `version`
** goes into the database start line.  0 when the whole file was written, flushed and closed;
** 1 when it cannot be created, the table list or a table cannot be read, or any
** write/flush/close fails, with the last error saying which and why (once the handle is open).
*/
int rowdb_xml_export(rowdb_handle *h, const char *path, int version);

/* rowdb_xml_export into the open file `fd` (from its current offset), which stays open for the
** caller, who syncs and closes it.  0 when the whole file was written; 1 otherwise, with the
** last error set as there. */
int rowdb_xml_export_fd(rowdb_handle *h, int fd, int version);

/* Writes one table element with all rows of `table` (any name: quoted as an identifier) to `f`,
** byte for byte as rowdb_xml_export writes it.  0, or 1 when the SELECT failed or a write to `f`
** failed. */
int rowdb_xml_export_table(rowdb_handle *h, const char *table, FILE *f);

/* sqlite3_exec row callbacks; `arg` points to a rowdb_exec_ctx.  rowdb_xml_write_row writes one
** row element to the context's `file`, as rowdb_xml_export writes it, and returns non-zero only
** when a write failed or memory ran out (stops the query).  rowdb_cb_collect_name appends a
** malloc'd copy of the single value of each one-column row to the context's `rows` (char **,
** `count` entries; the caller frees entries and array); non-zero when memory runs out. */
int rowdb_xml_write_row(void *arg, int ncols, char **values, char **names);
int rowdb_cb_collect_name(void *arg, int ncols, char **values, char **names);

/* malloc'd copy of `text` with newline, '"', '&', '<', '>' written as "&#10;", "&quot;",
** "&amp;", "&lt;", "&gt;"; NULL for a NULL text or when memory runs out.  Caller frees. */
char *rowdb_xml_escape(const char *text);

/* malloc'd copy of `text` with those five entities turned back in one left-to-right pass (the
** output is not scanned again; other entities stay); NULL for NULL or no memory.  Caller frees. */
char *rowdb_xml_unescape(const char *text);

/* Reads the next line of `f`, of any length, into *buf (malloc'd and grown as getline does;
** *buf may start NULL with *cap 0; the caller frees *buf once at the end).  One trailing "\n"
** and then one trailing "\r" are removed; with `convert_ansi` a line that is not strict UTF-8
** is converted from the legacy code page to UTF-8 in *buf, while a strict UTF-8 line stays as
** it is.  Bytes 0 and 0x1A are ordinary bytes (a line holding a NUL byte reads as the text
** before it; rowdb_xml_import refuses a file that holds one).  Returns 0 with a line in *buf, 1
** at the end of the file, 2 on a read error, a failed conversion or no memory. */
int rowdb_xml_read_line(char **buf, size_t *cap, FILE *f, int convert_ansi);

/* Kind of one line (ROWDB_XML_*), decided by the first of the element keys found anywhere in
** it.  *name and *value start NULL and receive malloc'd copies (column and table lines: the
** name attribute; column lines: the raw element text); the caller frees them. */
int rowdb_xml_classify_line(const char *line, char **name, char **value);

/* *out = malloc'd copy of the text from `p` up to the next '"'; NULL when none follows. */
void rowdb_xml_attr_value(const char *p, char **out);

/* *out = malloc'd copy of the text between the first '>' at or after `p` and the first '<'
** after it; NULL when either is missing. */
void rowdb_xml_element_text(const char *p, char **out);

/* Reads the XML file `path` into the open handle `h`, whose tables exist, inside one
** transaction of its own begun with "BEGIN IMMEDIATE"; rows of tables and columns the
** description lacks are passed over, and a row that SQLite refuses for its own values
** (SQLITE_CONSTRAINT, the transaction going on) is left out (the import's summary counts such
** rows by table).  After the last row, the counter of every AUTOINCREMENT table of the
** description that the file's sqlite_sequence element names is restored: integer values only,
** the largest one per table, never below the largest key present; one above 2147483647 (keys
** are 32-bit) gives way to the largest key present.  Rows without id (none, or 0) get theirs
** after every row of the file, in file order: above that counter where all of their table's
** fit below 2147483648, else above the largest key present.
** `convert_ansi` converts every line that is not strict UTF-8 from the legacy code page
** (platform_legacy_to_utf8).  No line is held whole, and of a value only what its column reads
** is kept, so the memory the import takes does not grow with the length of the file's lines.
** A "PWD:" value of a password column is read as the cipher reads it (rowdb_pwd_decrypt); an
** enciphered one (whole blocks, not the all-zero form) fails when it does not decipher under
** the current key or its plain text holds a NUL byte.  A wrong key makes nearly all of them
** fail, damage a few: when fewer than half of the file's enciphered values fail, those are
** read as empty, and the import's summary (rowdb_xml_import_summarized in the private header)
** tells how many and in which tables; values cut short (pairs of digits that are not whole
** blocks, not all zero) read as empty, never refuse the file, and are told there as well.
** 0 when the file held a declaration line, a later database start line and, after it, the line
** that ends the database ("</KX4ServerDatabase>"), and no NUL byte anywhere: committed; lines
** after the end line are not imported.
** 1 otherwise, with nothing of the file kept and the last error set: the file cannot be opened
** or read, it holds a NUL byte (which no export holds: the file is damaged, and no line of it is
** trusted), a line cannot be converted, one of the three lines is missing (a file cut short), a
** row of a table of the description gives an id that does not fit 32 bits, read on its digits
** (saturated it would be another id, and two such rows would collide; the last error names the
** table and the id), a value cannot be written (say, an unusable password key), at least half
** of the file's enciphered passwords fail (one failing alone decides; with an unusable key or
** cipher the first enciphered one stops the import; the last error then names setting
** ORVO_PWD_KEY), a transaction is already open on the handle (it is neither joined nor ended),
** the BEGIN fails, SQLite fails for any other reason (busy past the wait, read-only, disk full,
** out of memory, I/O error, or it rolled the transaction back itself), or the commit does not
** commit.  The import stops at the first such failure.  Takes no lock of the handle. */
int rowdb_xml_import(rowdb_handle *h, const char *path, int convert_ansi);

/* Copies the SQLite database `src_path` (opened read-only; a missing file is a failure and
** creates nothing) over `dst_path` (created when missing) with SQLite's online backup: one
** journaled write transaction under SQLite's locks, so the destination keeps its inode, owner
** and mode and other connections see either the old or the new content.  Waits a bounded time
** for locks held by others.  0 on success, 1 on failure (the destination is then unchanged). */
int rowdb_copy_database(const char *src_path, const char *dst_path);

/* Results of rowdb_copy_database_checked. */
enum {
  ROWDB_COPY_OK = 0,
  ROWDB_COPY_FAILED = 1,  /* nothing written: see the last error */
  ROWDB_COPY_CHANGED = 2, /* nothing written: the destination is not the expected commit */
  ROWDB_COPY_UNUSABLE = 3 /* nothing written: SQLite found the destination no database, or a
                           ** damaged one (SQLITE_NOTADB, SQLITE_CORRUPT) */
};

/* rowdb_copy_database with a guard for databases in rollback-journal mode: when
** `expected_counter` is not NULL, the destination's file change counter (header bytes 24..27,
** changed by every commit) is compared with it once the copy holds the destination's write
** lock and before a page is written; any other value abandons the copy.  From that comparison
** to the end no other connection can commit, so no commit is overwritten unseen.  A destination
** in write-ahead-log mode, whose commits leave the counter as it was, is never copied over with
** a guard (ROWDB_COPY_CHANGED).  The source must then hold a table (two pages at least).
** ROWDB_COPY_*; the last error is set for every result but OK. */
int rowdb_copy_database_checked(const char *src_path, const char *dst_path,
                                const uint32_t *expected_counter);

/* Copies the database `src_path` (read-only) into `dst_path` (an empty or missing file, which
** becomes the copy) as one snapshot: the source's read transaction spans the whole copy, and
** the source's file change counter read inside it goes to *counter, naming the commit copied
** for rowdb_copy_database_checked.  Waits for writers as rowdb_busy_handler does.  0 done; 1
** failed, with the last error set (dst_path may hold part of a copy: the caller removes it). */
int rowdb_snapshot_database(const char *src_path, const char *dst_path, uint32_t *counter);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_ROWDB_H */

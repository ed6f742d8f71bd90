/*
** What the files of the XML export and import share, and nothing else includes: the element keys
** and the texts the writer builds from them, the five escapes, the output stream of the export,
** and the pieces of the import: the value keeper, the line reader, the steps that the reading
** side hands to the database side, the parser that makes them and the runner that runs them.
*/
#ifndef ORVO_ROWDB_XML_PRIVATE_H
#define ORVO_ROWDB_XML_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rowdb/rowdb_private.h"

struct sqlite3_stmt;

/* ---- the element keys ----
**
** The reader classifies a line by the first of these keys found anywhere in it; the writer's
** lines are built from the same texts, so that what is written is always what is read. */
#define ROWDB_XML_ELEMENT_DATABASE "KX4ServerDatabase"
#define ROWDB_XML_ELEMENT_TABLE "KX4ServerTable"
#define ROWDB_XML_ELEMENT_ROW "KX4ServerRow"
#define ROWDB_XML_ELEMENT_COLUMN "KX4ServerColumn"

#define ROWDB_XML_KEY_COLUMN "<" ROWDB_XML_ELEMENT_COLUMN " name=\""
#define ROWDB_XML_KEY_ROW "<" ROWDB_XML_ELEMENT_ROW ">"
#define ROWDB_XML_KEY_ROW_END "</" ROWDB_XML_ELEMENT_ROW ">"
#define ROWDB_XML_KEY_TABLE "<" ROWDB_XML_ELEMENT_TABLE " name=\""
#define ROWDB_XML_KEY_TABLE_END "</" ROWDB_XML_ELEMENT_TABLE ">"
#define ROWDB_XML_KEY_DATABASE "<" ROWDB_XML_ELEMENT_DATABASE " version=\""
#define ROWDB_XML_KEY_DECLARATION "<?xml version=\""
#define ROWDB_XML_KEY_DATABASE_END "</" ROWDB_XML_ELEMENT_DATABASE ">"
/* Ends a column line; the reader takes a value up to its '<' and needs no key for it. */
#define ROWDB_XML_COLUMN_CLOSE "</" ROWDB_XML_ELEMENT_COLUMN ">"
/* Closes the attribute of a table or column start tag. */
#define ROWDB_XML_ATTR_CLOSE "\">"

/* The writer's texts, one element per line.  A table's start line is ROWDB_XML_KEY_TABLE, the
** name and ROWDB_XML_WRITE_TABLE_NAME_END; a column line ROWDB_XML_WRITE_COLUMN, the name,
** ROWDB_XML_ATTR_CLOSE, the value and ROWDB_XML_WRITE_COLUMN_END. */
#define ROWDB_XML_WRITE_HEAD \
  ROWDB_XML_KEY_DECLARATION "1.0\"?>\n" ROWDB_XML_KEY_DATABASE "%d" ROWDB_XML_ATTR_CLOSE "\n\n"
#define ROWDB_XML_WRITE_TABLE_NAME_END ROWDB_XML_ATTR_CLOSE "\n"
#define ROWDB_XML_WRITE_TABLE_END ROWDB_XML_KEY_TABLE_END "\n\n"
#define ROWDB_XML_WRITE_ROW "\t" ROWDB_XML_KEY_ROW "\n"
#define ROWDB_XML_WRITE_ROW_END "\t" ROWDB_XML_KEY_ROW_END "\n"
#define ROWDB_XML_WRITE_COLUMN "\t\t" ROWDB_XML_KEY_COLUMN
#define ROWDB_XML_WRITE_COLUMN_END ROWDB_XML_COLUMN_CLOSE "\n"
#define ROWDB_XML_WRITE_TAIL ROWDB_XML_KEY_DATABASE_END "\n"

namespace rowdb_xml {

/* The line that ends the database is a kind of the import's own: rowdb_xml_classify_line reports
** it as ROWDB_XML_OTHER. */
constexpr int kDatabaseEnd = ROWDB_XML_OTHER + 1;

/* The five escapes, the only change made to a value: the writer replaces each character by its
** entity, the reader tries the entities in this order at each '&'.  None is the beginning of
** another, so at most one can match. */
struct Entity {
  const char *text;
  size_t len;
  char ch;
};
inline constexpr Entity kEntities[] = {
    {"&quot;", 6, '"'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&#10;", 5, '\n'}};
inline constexpr size_t kLongestEntity = 6;

/* Each entity is an '&' and a ';' around its length of text, and the longest of them takes
** kLongestEntity bytes: the writer sizes its buffers by it. */
constexpr bool entities_are_well_formed() {
  size_t longest = 0;
  for (const Entity &e : kEntities) {
    size_t n = 0;
    while (e.text[n] != '\0') n++;
    if (n != e.len || e.text[0] != '&' || e.text[n - 1] != ';') return false;
    if (n > longest) longest = n;
  }
  return longest == kLongestEntity;
}
static_assert(entities_are_well_formed(), "the entities' lengths match their texts");

/* ---- the export's output (rowdb_xml_output.cpp) ---- */

/* A write-only file stream that the caller formats into directly: room() gives memory for the
** next bytes, commit() says how far it was filled.  It writes a chunk at a time and starts each
** chunk's write-back to the disk; once a large export has written a few hundred megabytes, a
** writer thread of its own takes the chunks over (rowdb_xml_output.cpp says why).  A write error
** or exhausted memory fails every later room() and the close.  One caller thread at a time. */
class OutputStream {
 public:
  /* Creates `path`, or truncates it when it exists (mode 0666 less the umask); NULL when the file
  ** or the stream cannot be made. */
  static std::unique_ptr<OutputStream> open(const char *path);
  /* Writes to the caller's open file `fd` from its offset, through a descriptor of its own that
  ** close() closes; `fd` stays open. */
  static std::unique_ptr<OutputStream> open_fd(int fd);
  ~OutputStream();
  OutputStream(const OutputStream &) = delete;
  OutputStream &operator=(const OutputStream &) = delete;

  /* At least `n` bytes to fill, valid until the next call; NULL once the stream failed. */
  char *room(size_t n);
  /* The bytes of the last room() up to `end` are the stream's next bytes. */
  void commit(const char *end);
  bool failed() const;
  /* Puts every chunk, once written into the file, into `feed` too (before the first room()).
  ** The stream never ends the feed: its writer does, knowing the whole export's result. */
  void feed_to(RowdbXmlFeed *feed) { feed_ = feed; }
  /* While `*held` is true, starts no write-back of the written chunks: they wait in the page
  ** cache, and their write-back starts with the first chunk written after it turns false (or
  ** with the caller's fsync).  Before the first room(). */
  void hold_write_back(const std::atomic<bool> *held) { held_ = held; }
  /* Writes what is left, ends the writer thread and closes the file: true when every byte was
  ** written; false with errno set otherwise.  The destructor closes a stream left open. */
  bool close();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
  };
  struct Writer;

  explicit OutputStream(int fd);
  static std::unique_ptr<OutputStream> adopt(int fd);
  /* Hands the current chunk on: written here, or queued for the writer thread.  false once the
  ** stream failed. */
  bool flush();
  /* Writes `chunk` at *at and starts its write-back: 0, or the errno of the failure. */
  int write_out(const Chunk &chunk, off_t *at);
  void start_writer();
  void write_on_thread();

  int fd_;
  off_t at_ = -1;                  /* the file offset of the next chunk; -1 where there is none */
  Chunk current_;                  /* being filled by the caller */
  size_t written_ = 0;             /* bytes written on the caller's thread */
  int error_ = 0;                  /* errno of the first failure on the caller's thread */
  std::unique_ptr<Writer> writer_; /* once started; at_ is then the writer's */
  bool closed_ = false;
  bool ok_at_close_ = false;
  RowdbXmlFeed *feed_ = nullptr;
  const std::atomic<bool> *held_ = nullptr;
  off_t unstarted_ = -1; /* the offset from which write-back was held back; -1 where none was */
};

/* ---- the import's value keeper (rowdb_xml_value.cpp) ---- */

/* A column value arriving in pieces, unescaped in one left-to-right pass as it comes (output is
** never scanned again; unknown entities and a lone '&' stay), of which only what
** rowdb_parse_value reads is kept:
** - RAW keeps the escaped bytes whole (rowdb_xml_classify_line);
** - TEXT keeps the first `cap` bytes of the unescaped text, fewer where the cut would split a
**   UTF-8 character (rowdb_text_fit);
** - NUMBER keeps a short text that converts to the same number as the whole text: the decimal
**   conversion skips leading blanks, takes a sign and digits up to the first other byte, and
**   saturates.  The bytes before the first sign or digit are kept once each (they are all
**   blanks, or the number is 0 either way), leading zeros are dropped (no digit at all reads
**   as 0 too), and digits are kept only up to kSaturatingDigits significant ones.
** A value never holds a NUL byte: the reader stops at a file that holds one.  The kept text
** grows with std::string (which may throw std::bad_alloc). */
class ValueKeeper {
 public:
  enum Mode { RAW, TEXT, NUMBER };

  /* Significant digits from which every decimal number lies beyond a 64-bit integer's range:
  ** platform_atoll_sat then saturates, whatever digits follow. */
  static constexpr size_t kSaturatingDigits = 20;

  /* Starts a value kept by `mode`, TEXT values cut to `cap` bytes. */
  void begin(Mode mode, size_t cap);
  /* Starts a value kept as rowdb_parse_value reads it for `col`. */
  void begin_for(const rowdb_column *col);
  /* The next escaped bytes of the value. */
  void feed(const char *p, size_t n);
  /* The value ended: the start of an entity left open stands for itself. */
  void finish();
  /* What was kept, valid until the next begin. */
  const std::string &text() const { return out_; }

 private:
  enum NumberState { LEAD, DIGITS };

  void pending_byte(char c);
  void put(const char *p, size_t n);
  void put_number_byte(char c);

  Mode mode_ = TEXT;
  size_t cap_ = 0;
  size_t keep_ = 0;   /* TEXT: bytes read before the cut, past cap_ by rowdb_text_fit's look */
  bool full_ = false; /* nothing more is read */
  std::string out_;
  char pend_[kLongestEntity]; /* the start of an entity, cut by the end of a piece */
  size_t npend_ = 0;
  NumberState number_ = LEAD;
  size_t digits_ = 0; /* significant digits kept */
  unsigned char lead_seen_[32];
};

/* ---- the import's line reader (rowdb_xml_reader.cpp) ---- */

/* What the import takes from one line: its kind (ROWDB_XML_* or kDatabaseEnd), the name
** attribute of a column or table line and the element text of a column line, unescaped and cut
** to what the column can hold (NULL when missing), and the column of the table that name names
** (NULL when none; a value is kept only for a column).  The texts belong to the reader and last
** until it reads the next line. */
struct LineParts {
  int kind;
  const std::string *name;
  const std::string *value;
  const rowdb_column *column;
};

/* Reads the file `f` in blocks of `block` bytes and classifies each line in pieces as they pass,
** so that no line is ever held whole: one trailing "\n" and then one trailing "\r" end a line,
** and 0x1A is an ordinary byte.  No writer puts a NUL byte in a file: every block is searched for
** one as it is read, and once one was found no line is read any more.  With convert_ansi a line
** that is not strict UTF-8 is read as text of the legacy code page.  One thread at a time; `f`
** stays the caller's. */
class LineReader {
 public:
  LineReader(FILE *f, int convert_ansi, size_t block);
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  /* 0 with the next line's parts in *parts, 1 at the end of the file, 2 on a read error or when
  ** a line needs converting and cannot be converted, 3 once the file showed a NUL byte (the
  ** lines of the block that held it are not read).  Values are kept only for the columns of
  ** `table` (none when NULL), and of each only what rowdb_parse_value reads. */
  int next(const rowdb_table *table, LineParts *parts);

  /* Reads the rest of the file without reading its lines: 0 when it holds no NUL byte, 2 on a
  ** read error, 3 when it, or what was read before, held one.  No line can be read after it. */
  int rest();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

/* ---- the import's steps: from the reading side to the database side ---- */

/* What the reading side asks the database side to do, in file order. */
enum ImportOp {
  OP_BEGIN,   /* the database start line */
  OP_INSERT,  /* one row */
  OP_COUNTER, /* one AUTOINCREMENT counter of the file, after the last row */
  OP_COMMIT,  /* the database end line */
  OP_FAIL     /* the import stops; nothing of it is kept */
};

/* One op with what it carries.  Steps are reused, so their buffers are not allocated again. */
struct ImportStep {
  ImportOp op = OP_FAIL;
  /* OP_INSERT: the texts of the values; OP_FAIL: the reason. */
  std::string text;
  const rowdb_table *table = nullptr; /* OP_INSERT, OP_COUNTER */
  std::vector<RowdbValue> values;     /* OP_INSERT: one per column of the table, in order */
  int64_t counter = 0; /* OP_COUNTER: the file's largest counter of the table, saturated */
};

/* Where the reading side's steps go: slot() gives the step to fill next, emit() hands it over
** and says whether to go on (false: stop reading). */
class StepSink {
 public:
  virtual ImportStep *slot() = 0;
  virtual bool emit() = 0;

 protected:
  ~StepSink() = default;
};

/* ---- the import's reading side (rowdb_xml_parse.cpp) ---- */

/* Reads the file `f` (in blocks of `block` bytes, with the caller's convert_ansi) through the
** four states and the line kinds into steps for `sink`, filling rows for the tables of `desc`
** and turning each into the values of its INSERT in import mode.  It is handed no connection,
** so it may run on a thread other than the database side's.  Every way
** out but a stop of the sink ends with OP_COMMIT (the end line was read), with the passwords
** it emptied in *summary before, or OP_FAIL.  May throw std::bad_alloc. */
void import_parse(const rowdb_description *desc, FILE *f, int convert_ansi, size_t block,
                  StepSink *sink, RowdbXmlImportSummary *summary);

/* ---- the import's database side (rowdb_xml_runner.cpp) ---- */

/* Runs the steps on the handle's connection, on one thread (the caller's), inside one
** transaction of its own begun with the write lock.  Rows go through one prepared INSERT per
** table, prepared at the table's first row and finalized when the runner ends.  A row without
** id must not take an id that a later row of the file holds: such rows are held in a temporary
** table of the connection, in file order, and inserted after every row of the file; the
** temporary table is gone when the runner ends.  Nor may it take an id that the file's counter
** of its table says was given: the counters, kept until the commit, are set before the held
** rows of their table go in, where all of those fit above the counter within 32 bits, and set
** again after them, never below the largest id.  A row that SQLite refuses for its own values
** (SQLITE_CONSTRAINT) is left out, and counted, while the transaction goes on; any other
** failure stops the import at once, rolls it back and sets the last error.
** Each row is bound and stepped under RowdbConnectionLock, which takes nothing on a connection
** opened without a mutex (rowdb_open_file_single_thread). */
class ImportRunner {
 public:
  explicit ImportRunner(rowdb_handle *h) : h_(h) {}
  ~ImportRunner();
  ImportRunner(const ImportRunner &) = delete;
  ImportRunner &operator=(const ImportRunner &) = delete;

  /* Runs one step; nothing once the import stopped. */
  void run(const ImportStep &step);
  /* Ends the import as failed: the transaction is rolled back, nothing of it is kept, and the
  ** last error says why. */
  void stop(const char *format, ...) __attribute__((format(printf, 2, 3)));
  /* The import failed: nothing more is run. */
  bool stopped() const { return stopped_; }
  /* The import's result: 0 once a commit went through, else 1. */
  int result() const { return result_; }
  /* The import failed on a write the database refused, not on the file. */
  bool database_failed() const { return database_failed_; }
  /* Once the import committed: moves the rows it left out, by table in the order first
  ** refused, into out->rows_left_out. */
  void rows_left_out(RowdbXmlImportSummary *out);

 private:
  bool refused(int rc) const;
  void inserted(int rc);
  int insert(const ImportStep &step);
  int hold(const ImportStep &step);
  void insert_held_and_set_counters();
  void insert_held();
  bool room_above_counter(const rowdb_table *table, int64_t counter, int64_t held);
  void set_counter(const rowdb_table *table, int64_t counter);
  int statement(const rowdb_table *table, size_t columns, sqlite3_stmt **out);
  int exec(const char *sql);

  rowdb_handle *const h_;
  bool began_ = false;
  bool stopped_ = false;
  bool database_failed_ = false;
  int result_ = 1;
  std::vector<std::pair<const rowdb_table *, sqlite3_stmt *>> statements_;
  bool holding_ = false;         /* the temporary table of the rows without id exists */
  sqlite3_stmt *hold_ = nullptr; /* its INSERT */
  std::vector<std::pair<const rowdb_table *, int64_t>> held_;     /* rows held, by table */
  std::vector<std::pair<const rowdb_table *, int64_t>> counters_; /* the file's, by table */
  std::vector<std::pair<const rowdb_table *, int>> left_out_;     /* rows refused, by table */
  std::vector<std::pair<std::string, int>> told_; /* left_out_ as the summary tells it */
};

}  // namespace rowdb_xml

#endif /* ORVO_ROWDB_XML_PRIVATE_H */

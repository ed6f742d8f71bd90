/*
** Whole-database export to XML and import from it.  Both directions are line-based: the writer
** puts every element on a line of its own, and the reader never parses XML, it classifies each
** line by the element key it holds and keeps the current table and row.  Values go through the
** record store's own value parsing and formatting, so ids, time stamps and password columns
** survive a round trip.
**
** Both stream and are built for databases of millions of rows: the writer formats each row
** into one reused buffer and hands large blocks to a writer thread, so formatting overlaps
** with the kernel's copying; the reader reads lines of any length in place and, for a large
** file, reads and parses on a helper thread while the caller's thread runs the inserts.
** Only write(2), the line reading and the row parsing run on those helpers; every SQLite call
** stays on the caller's thread.  No value is ever cut by a buffer.
*/
#include "rowdb/rowdb_private.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

const char kKeyColumn[] = "<KX4ServerColumn name=\"";
const char kKeyRow[] = "<KX4ServerRow>";
const char kKeyRowEnd[] = "</KX4ServerRow>";
const char kKeyTable[] = "<KX4ServerTable name=\"";
const char kKeyTableEnd[] = "</KX4ServerTable>";
const char kKeyDatabase[] = "<KX4ServerDatabase version=\"";
const char kKeyDeclaration[] = "<?xml version=\"";

/* SQLite error texts are released unread. */
struct SqliteErr {
  char *msg = nullptr;
  ~SqliteErr() { sqlite3_free(msg); }
};

inline void put(FILE *f, const char *s, size_t n) {
  if (n) fwrite_unlocked(s, 1, n, f);
}
inline void puts_raw(FILE *f, const char *s) { put(f, s, strlen(s)); }

/* Bytes that the writer escapes (and NUL, which ends a text). */
struct EscapeTable {
  bool special[256] = {};
  EscapeTable() {
    for (unsigned char c : {'\0', '\n', '"', '&', '<', '>'}) special[c] = true;
  }
};
const EscapeTable kEscape;

/* Copies `text` with the five escapes to `o`, which has room for 6 bytes per byte; returns the
** end of the copy. */
char *copy_escaped(char *o, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  for (;;) {
    unsigned char c = *p++;
    if (!kEscape.special[c]) {
      *o++ = (char)c;
      continue;
    }
    switch (c) {
      case '\0': return o;
      case '\n': memcpy(o, "&#10;", 5); o += 5; break;
      case '"': memcpy(o, "&quot;", 6); o += 6; break;
      case '&': memcpy(o, "&amp;", 5); o += 5; break;
      case '<': memcpy(o, "&lt;", 4); o += 4; break;
      case '>': memcpy(o, "&gt;", 4); o += 4; break;
    }
  }
}

void put_escaped(FILE *f, const char *text) {
  std::vector<char> buf(6 * strlen(text) + 1);
  put(f, buf.data(), (size_t)(copy_escaped(buf.data(), text) - buf.data()));
}

/* The export's output: a stdio stream whose bytes a second thread writes to the file, so that
** formatting rows and the kernel's copying of a file of a gigabyte overlap.  Only write(2)
** runs on that thread; a write error is remembered, fails every later stdio write (ferror) and
** the close. */
class AsyncFile {
 public:
  static FILE *open(const char *path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return adopt(fd);
  }

  /* A stream over the caller's open file: writes go to a descriptor of its own, closed with the
  ** stream; `fd` stays open. */
  static FILE *open_fd(int fd) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    return adopt(own);
  }

 private:
  /* The stream over `fd`, which it owns from here on (closed on failure too). */
  static FILE *adopt(int fd) {
    AsyncFile *a = new (std::nothrow) AsyncFile(fd);
    if (a == nullptr) {
      ::close(fd);
      return nullptr;
    }
    cookie_io_functions_t io = {nullptr, &AsyncFile::cb_write, nullptr, &AsyncFile::cb_close};
    FILE *f = fopencookie(a, "w", io);
    if (f == nullptr) {
      ::close(fd);
      delete a;
      return nullptr;
    }
    try {
      a->thread_ = std::thread(&AsyncFile::run, a);
      a->threaded_ = true;
    } catch (...) {
      /* No thread: the stream writes on the caller's thread. */
    }
    return f;
  }

  static const size_t kChunk = 4u << 20;
  static const size_t kQueued = 3;

  explicit AsyncFile(int fd) : fd_(fd) {}

  bool write_all(const char *p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += w;
      n -= (size_t)w;
    }
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      lock.unlock();
      bool ok = failed_.load() ? false : write_all(chunk.data(), chunk.size());
      lock.lock();
      if (!ok) failed_ = true;
    }
  }

  /* Hands the current chunk to the writer (or writes it here without a writer). */
  bool push() {
    if (current_.empty()) return !failed_.load();
    if (!threaded_) {
      if (!write_all(current_.data(), current_.size())) failed_ = true;
      current_.clear();
      return !failed_.load();
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.size() < kQueued || failed_.load(); });
    queue_.push_back(std::move(current_));
    current_ = std::string();
    cv_.notify_all();
    return !failed_.load();
  }

  static ssize_t cb_write(void *cookie, const char *buf, size_t size) {
    AsyncFile *a = (AsyncFile *)cookie;
    if (a->failed_.load()) return -1;
    try {
      if (a->current_.capacity() < kChunk) a->current_.reserve(kChunk);
      a->current_.append(buf, size);
      if (a->current_.size() >= kChunk && !a->push()) return -1;
    } catch (...) {
      return -1;
    }
    return (ssize_t)size;
  }

  static int cb_close(void *cookie) {
    AsyncFile *a = (AsyncFile *)cookie;
    bool ok = true;
    try {
      ok = a->push();
    } catch (...) {
      ok = false;
    }
    if (a->threaded_) {
      {
        std::lock_guard<std::mutex> lock(a->mu_);
        a->closing_ = true;
      }
      a->cv_.notify_all();
      a->thread_.join();
    }
    if (a->failed_.load()) ok = false;
    if (::close(a->fd_) != 0) ok = false;
    delete a;
    return ok ? 0 : -1;
  }

  int fd_;
  bool threaded_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::string current_;
  bool closing_ = false;
  std::atomic<bool> failed_{false};
};

/* Line classification without copies: pointers into the line.  The outputs are as
** rowdb_classify_line describes; a missing part has a NULL begin. */
struct LineParts {
  const char *name = nullptr;
  size_t name_len = 0;
  const char *value = nullptr;
  size_t value_len = 0;
};

void attr_span(const char *p, LineParts *lp) {
  const char *q = strchr(p, '"');
  if (q) {
    lp->name = p;
    lp->name_len = (size_t)(q - p);
  }
}

void element_span(const char *p, const char **begin, size_t *len) {
  const char *gt = strchr(p, '>');
  if (gt == nullptr) return;
  const char *lt = strchr(gt + 1, '<');
  if (lt == nullptr) return;
  *begin = gt + 1;
  *len = (size_t)(lt - (gt + 1));
}

int classify(const char *line, LineParts *lp) {
  const char *p;
  if ((p = strstr(line, kKeyColumn)) != nullptr) {
    p += sizeof(kKeyColumn) - 1;
    attr_span(p, lp);
    element_span(p, &lp->value, &lp->value_len);
    return ROWDB_XML_COLUMN;
  }
  if (strstr(line, kKeyRow)) return ROWDB_XML_ROW;
  if (strstr(line, kKeyRowEnd)) return ROWDB_XML_ROW_END;
  if ((p = strstr(line, kKeyTable)) != nullptr) {
    attr_span(p + sizeof(kKeyTable) - 1, lp);
    return ROWDB_XML_TABLE;
  }
  if (strstr(line, kKeyTableEnd)) return ROWDB_XML_TABLE_END;
  if (strstr(line, kKeyDatabase)) return ROWDB_XML_DATABASE;
  if (strstr(line, kKeyDeclaration)) return ROWDB_XML_DECLARATION;
  return ROWDB_XML_OTHER;
}

char *copy_span(const char *p, size_t n) {
  char *r = (char *)malloc(n + 1);
  if (r) {
    memcpy(r, p, n);
    r[n] = '\0';
  }
  return r;
}

/* Unescapes the span into `out` (replacing its content). */
void unescape_into(const char *p, size_t n, std::string *out) {
  static const struct {
    const char *entity;
    size_t len;
    char ch;
  } kEntities[] = {{"&quot;", 6, '"'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'},
                   {"&amp;", 5, '&'},  {"&#10;", 5, '\n'}};
  out->clear();
  const char *end = p + n;
  while (p < end) {
    const char *amp = (const char *)memchr(p, '&', (size_t)(end - p));
    if (amp == nullptr) {
      out->append(p, (size_t)(end - p));
      break;
    }
    out->append(p, (size_t)(amp - p));
    p = amp;
    bool matched = false;
    for (const auto &e : kEntities) {
      if ((size_t)(end - p) >= e.len && memcmp(p, e.entity, e.len) == 0) {
        out->push_back(e.ch);
        p += e.len;
        matched = true;
        break;
      }
    }
    if (!matched) {
      out->push_back('&');
      p++;
    }
  }
}

}  // namespace

/* ---- export ---- */

char *rowdb_xml_escape(const char *text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  if (len > (((size_t)-1) - 1) / 6) return nullptr;
  char *out = (char *)malloc(6 * len + 1);
  if (out == nullptr) return nullptr;
  *copy_escaped(out, text) = '\0';
  return out;
}

int rowdb_xml_write_row(void *arg, int ncols, char **values, char **names) {
  rowdb_exec_ctx *ctx = (rowdb_exec_ctx *)arg;
  if (ctx == nullptr || ctx->file == nullptr) return 1;
  FILE *f = ctx->file;
  /* The row is built in one reused buffer and written with one call: millions of rows make
  ** per-piece stdio calls and string appends the export's main cost.  The buffer is sized
  ** for the worst case first (every byte an entity of at most 6 bytes). */
  static const char kRowStart[] = "\t<KX4ServerRow>\n";
  static const char kColStart[] = "\t\t<KX4ServerColumn name=\"";
  static const char kColEnd[] = "</KX4ServerColumn>\n";
  static const char kRowEnd[] = "\t</KX4ServerRow>\n";
  thread_local std::vector<char> buf;
  size_t need = sizeof(kRowStart) + sizeof(kRowEnd);
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue;
    need += sizeof(kColStart) + 2 + sizeof(kColEnd) +
            6 * (strlen(values[i]) + (names[i] ? strlen(names[i]) : 0));
  }
  try {
    if (buf.size() < need) buf.resize(need);
  } catch (...) {
    return 1;
  }
  char *o = buf.data();
  memcpy(o, kRowStart, sizeof(kRowStart) - 1);
  o += sizeof(kRowStart) - 1;
  for (int i = 0; i < ncols; i++) {
    if (values[i] == nullptr) continue; /* SQL NULL: no column line */
    memcpy(o, kColStart, sizeof(kColStart) - 1);
    o += sizeof(kColStart) - 1;
    o = copy_escaped(o, names[i] ? names[i] : "");
    *o++ = '"';
    *o++ = '>';
    o = copy_escaped(o, values[i]);
    memcpy(o, kColEnd, sizeof(kColEnd) - 1);
    o += sizeof(kColEnd) - 1;
  }
  memcpy(o, kRowEnd, sizeof(kRowEnd) - 1);
  o += sizeof(kRowEnd) - 1;
  put(f, buf.data(), (size_t)(o - buf.data()));
  if (buf.size() > (1u << 20)) std::vector<char>().swap(buf);
  /* A failed write stops the query: the rest could not reach the file either. */
  return ferror_unlocked(f) ? 1 : 0;
}

int rowdb_cb_collect_name(void *arg, int ncols, char **values, char **names) {
  (void)names;
  rowdb_exec_ctx *ctx = (rowdb_exec_ctx *)arg;
  if (ncols != 1 || values[0] == nullptr) return 0;
  char **grown = (char **)realloc(ctx->rows, sizeof(char *) * ((size_t)ctx->count + 1));
  if (grown == nullptr) return 1;
  ctx->rows = grown;
  char *copy = strdup(values[0]);
  if (copy == nullptr) return 1;
  grown[ctx->count++] = copy;
  return 0;
}

int rowdb_xml_export_table(rowdb_handle *h, const char *table, FILE *f) {
  if (h == nullptr || table == nullptr || f == nullptr) return 1;
  int failed = 0;
  try {
    puts_raw(f, "<KX4ServerTable name=\"");
    put_escaped(f, table);
    puts_raw(f, "\">\n");
    if (h->db == nullptr) {
      failed = 1;
    } else {
      /* Quoted: a table name read from a file never changes what the statement does. */
      std::string sql = "SELECT * FROM ";
      rowdb_append_identifier(&sql, table);
      rowdb_exec_ctx ctx;
      memset(&ctx, 0, sizeof(ctx));
      ctx.file = f;
      SqliteErr err;
      if (sqlite3_exec(h->db, sql.c_str(), rowdb_xml_write_row, &ctx, &err.msg) != SQLITE_OK)
        failed = 1;
    }
  } catch (...) {
    failed = 1;
  }
  puts_raw(f, "</KX4ServerTable>\n\n");
  if (ferror_unlocked(f)) failed = 1;
  return failed;
}

namespace {

/* The export into the stream `f`, which it closes. */
int export_to(rowdb_handle *h, FILE *f, int version) {
  /* The stream gathers its bytes into large blocks itself: no second copy in stdio. */
  setvbuf(f, nullptr, _IONBF, 0);

  int failed = 0;
  fprintf(f, "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"%d\">\n\n", version);

  rowdb_exec_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  {
    SqliteErr err;
    if (sqlite3_exec(h->db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name",
                     rowdb_cb_collect_name, &ctx, &err.msg) != SQLITE_OK)
      failed = 1;
  }
  char **names = (char **)ctx.rows;
  if (!failed) {
    /* A table that cannot be read in full fails the export: a caller that puts the import of
    ** this file in place of the database would otherwise lose its rows. */
    for (int i = 0; i < ctx.count; i++) {
      if (rowdb_xml_export_table(h, names[i], f) != 0) failed = 1;
      if (ferror(f)) break;
    }
  }
  for (int i = 0; i < ctx.count; i++) free(names[i]);
  free(names);

  fputs("</KX4ServerDatabase>\n", f);
  if (fflush(f) != 0 || ferror(f)) failed = 1;
  if (fclose(f) != 0) failed = 1;
  return failed;
}

}  // namespace

int rowdb_xml_export(rowdb_handle *h, const char *path, int version) {
  // Nothing to export from a handle that is not open: leave no empty file behind.
  if (path == nullptr || h == nullptr || h->db == nullptr) return 1;
  FILE *f = AsyncFile::open(path);
  if (f == nullptr) return 1;
  return export_to(h, f, version);
}

int rowdb_xml_export_fd(rowdb_handle *h, int fd, int version) {
  if (fd < 0 || h == nullptr || h->db == nullptr) return 1;
  FILE *f = AsyncFile::open_fd(fd);
  if (f == nullptr) return 1;
  return export_to(h, f, version);
}

/* ---- import ---- */

char *rowdb_xml_unescape(const char *text) {
  if (text == nullptr) return nullptr;
  try {
    std::string out;
    unescape_into(text, strlen(text), &out);
    return copy_span(out.data(), out.size());
  } catch (...) {
    return nullptr;
  }
}

void rowdb_xml_attr_value(const char *p, char **out) {
  *out = nullptr;
  if (p == nullptr) return;
  LineParts lp;
  attr_span(p, &lp);
  if (lp.name) *out = copy_span(lp.name, lp.name_len);
}

void rowdb_xml_element_text(const char *p, char **out) {
  *out = nullptr;
  if (p == nullptr) return;
  const char *b = nullptr;
  size_t n = 0;
  element_span(p, &b, &n);
  if (b) *out = copy_span(b, n);
}

int rowdb_xml_classify_line(const char *line, char **name, char **value) {
  if (name) *name = nullptr;
  if (value) *value = nullptr;
  if (line == nullptr) return ROWDB_XML_OTHER;
  LineParts lp;
  int kind = classify(line, &lp);
  if (name && lp.name) *name = copy_span(lp.name, lp.name_len);
  if (value && lp.value) *value = copy_span(lp.value, lp.value_len);
  return kind;
}

int rowdb_xml_read_line(char **buf, size_t *cap, FILE *f, int convert_ansi) {
  if (buf == nullptr || cap == nullptr || f == nullptr) return 2;
  errno = 0;
  ssize_t n = getline(buf, cap, f);
  if (n < 0) {
    if (ferror(f) || errno == ENOMEM) return 2;
    return 1;
  }
  if (n > 0 && (*buf)[n - 1] == '\n') n--;
  if (n > 0 && (*buf)[n - 1] == '\r') n--;
  (*buf)[n] = '\0';
  if (convert_ansi) {
    char *u = platform_legacy_to_utf8(*buf);
    if (u == nullptr) return 2;
    free(*buf);
    *buf = u;
    *cap = strlen(u) + 1;
  }
  return 0;
}

namespace {

/* The import's line source: reads the file in large blocks and hands out lines of any length
** in place, with one trailing "\n" and then one "\r" removed; bytes 0 and 0x1A are ordinary
** (a line with a NUL byte reads as the text before it).  With convert_ansi each line is
** converted from the legacy code page first. */
class LineReader {
 public:
  LineReader(FILE *f, int convert_ansi, size_t block)
      : f_(f), convert_(convert_ansi != 0), block_(block), buf_(block + 1) {}
  ~LineReader() { free(converted_); }

  /* 0 with a NUL-terminated line in *line, 1 at the end of the file, 2 on a read error or a
  ** failed conversion. */
  int next(char **line) {
    for (;;) {
      char *nl = (char *)memchr(&buf_[begin_], '\n', end_ - begin_);
      if (nl != nullptr || (eof_ && begin_ < end_)) {
        char *start = &buf_[begin_];
        size_t len = nl ? (size_t)(nl - start) : end_ - begin_;
        begin_ += len + (nl ? 1 : 0);
        if (len > 0 && start[len - 1] == '\r') len--;
        start[len] = '\0'; /* the '\n', or the spare byte after the data */
        return deliver(start, line);
      }
      if (eof_) return 1;
      if (!fill()) return 2;
    }
  }

 private:
  /* Reads more: the partial line moves to the front, and the buffer doubles when it is full. */
  bool fill() {
    if (begin_ > 0) {
      memmove(&buf_[0], &buf_[begin_], end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - 1 - end_ < block_ / 2) buf_.resize(buf_.size() * 2);
    size_t n = fread_unlocked(&buf_[end_], 1, buf_.size() - 1 - end_, f_);
    end_ += n;
    if (n == 0) {
      if (ferror_unlocked(f_)) return false;
      eof_ = true;
    }
    return true;
  }

  int deliver(char *start, char **line) {
    if (!convert_) {
      *line = start;
      return 0;
    }
    free(converted_);
    converted_ = platform_legacy_to_utf8(start);
    if (converted_ == nullptr) return 2;
    *line = converted_;
    return 0;
  }

  FILE *f_;
  bool convert_;
  size_t block_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  char *converted_ = nullptr;
};

/* What the reading side asks the database side to do, in file order.  Each op carries a text:
** the statement of OP_INSERT and OP_COUNTER, the reason of OP_FAIL, nothing for the others. */
enum ImportOp {
  OP_BEGIN,   /* the database start line */
  OP_INSERT,  /* one row */
  OP_COUNTER, /* restores one AUTOINCREMENT counter, after the last row */
  OP_COMMIT,  /* the database end line */
  OP_FAIL     /* the import stops; nothing of it is kept */
};

const char kKeyDatabaseEnd[] = "</KX4ServerDatabase>";
const char kSequenceTable[] = "sqlite_sequence";

/* The value of a decimal integer text (an optional sign and digits, nothing else), saturated to
** the range of 64 bits; false for any other text. */
bool parse_integer(const std::string &text, int64_t *out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
  uint64_t v = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    unsigned d = (unsigned)(text[i] - '0');
    v = v > (limit - d) / 10 ? limit : v * 10 + d;
  }
  *out = negative ? (int64_t)(0 - v) : (int64_t)v;
  return true;
}

/* The AUTOINCREMENT key column of a table, or NULL when it has none. */
const rowdb_column *autoincrement_column(const rowdb_table *table) {
  for (int i = 0; i < ROWDB_MAX_COLUMNS && table->columns[i].name[0] != '\0'; i++)
    if (table->columns[i].flags & ROWDB_AUTOINCREMENT) return &table->columns[i];
  return nullptr;
}

/* The rows of the file's sqlite_sequence element: for each AUTOINCREMENT table of the
** description that a row names, the largest integer counter given for it.  Other rows (tables
** the description lacks, values that are not integers) are passed over. */
class CounterRows {
 public:
  void row() {
    name_.reset();
    value_.reset();
  }
  void column(const std::string &column, const std::string &value) {
    if (column == "name") name_ = value;
    if (column == "seq") value_ = value;
  }
  void row_end(rowdb_handle *h) {
    if (!name_ || !value_) return;
    const rowdb_table *table = rowdb_find_table(h, name_->c_str());
    int64_t v;
    if (table == nullptr || autoincrement_column(table) == nullptr || !parse_integer(*value_, &v))
      return;
    for (auto &c : counters_) {
      if (c.first == table) {
        if (v > c.second) c.second = v;
        return;
      }
    }
    counters_.emplace_back(table, v);
  }
  size_t size() const { return counters_.size(); }
  /* The statement that sets the counter of entry i: never below the largest key present, never
  ** above 2147483647 (keys are 32-bit). */
  void statement(size_t i, std::string *sql) const {
    const rowdb_table *table = counters_[i].first;
    int64_t v = counters_[i].second < INT32_MAX ? counters_[i].second : INT32_MAX;
    std::string name;
    rowdb_append_quoted(&name, table->name);
    *sql = "DELETE FROM sqlite_sequence WHERE name=" + name +
           "; INSERT INTO sqlite_sequence (name, seq) SELECT " + name + ", MAX(" +
           std::to_string(v) + ", IFNULL(MAX(";
    rowdb_append_identifier(sql, autoincrement_column(table)->name);
    *sql += "), 0)) FROM ";
    rowdb_append_identifier(sql, table->name);
  }

 private:
  std::optional<std::string> name_, value_;
  std::vector<std::pair<const rowdb_table *, int64_t>> counters_;
};

/* The import's reading side: the four states and the line kinds, from the file to a sequence
** of ops.  Rows are filled with rowdb_parse_value_checked and turned into their INSERT text with
** the record store's own builder; nothing here touches the connection.  `emit` receives each op
** with its text and returns false to stop.  Every way out but a stop ends with OP_COMMIT (the
** end line was read) or OP_FAIL. */
template <class Emit>
void import_parse(rowdb_handle *h, FILE *f, int convert_ansi, size_t block, Emit &emit) {
  enum { SEEK_DECLARATION, SEEK_DATABASE, BODY } state = SEEK_DECLARATION;
  LineReader reader(f, convert_ansi, block);
  const rowdb_table *table = nullptr;
  bool in_sequence = false; /* the current table element is sqlite_sequence */
  CounterRows counters;
  std::vector<unsigned char> row;
  bool in_row = false;
  std::string name, value, sql;
  auto fail = [&](std::string reason) { emit(OP_FAIL, &reason); };
  char *line;
  for (;;) {
    int r = reader.next(&line);
    if (r == 1) {
      /* A row still being filled is dropped, and so is everything else. */
      fail(state == BODY ? "The file is cut short: it ends before the line that ends the database"
           : state == SEEK_DATABASE
               ? "The file is not a database export: it has no database start line"
               : "The file is not a database export: it has no XML declaration line");
      return;
    }
    if (r != 0) {
      fail("The file cannot be read, or a line of it cannot be converted to UTF-8");
      return;
    }
    LineParts lp;
    int kind = classify(line, &lp);
    if (state == SEEK_DECLARATION) {
      if (kind == ROWDB_XML_DECLARATION) state = SEEK_DATABASE;
      continue;
    }
    if (state == SEEK_DATABASE) {
      if (kind == ROWDB_XML_DATABASE) {
        state = BODY;
        if (!emit(OP_BEGIN, nullptr)) return;
      }
      continue;
    }
    const bool has_rows = table != nullptr || in_sequence; /* rows of this element are read */
    switch (kind) {
      case ROWDB_XML_TABLE:
        in_row = false;
        table = nullptr;
        in_sequence = false;
        if (lp.name) {
          name.assign(lp.name, lp.name_len);
          table = rowdb_find_table(h, name.c_str());
          in_sequence = name == kSequenceTable;
        }
        break;
      case ROWDB_XML_ROW:
        if (!has_rows) break;
        if (in_sequence) {
          counters.row();
        } else {
          row.assign(table->row_size, 0);
        }
        in_row = true;
        break;
      case ROWDB_XML_COLUMN:
        if (!has_rows || !in_row || lp.name == nullptr || lp.value == nullptr) break;
        name.assign(lp.name, lp.name_len);
        unescape_into(lp.value, lp.value_len, &value);
        if (in_sequence) {
          counters.column(name, value);
        } else if (rowdb_parse_value_checked(table, row.data(), name.c_str(), value.c_str()) != 0) {
          /* Written under another key, or damaged: importing it would store another password. */
          fail(std::string("A password of table ") + table->name +
               " in the file cannot be deciphered with the key of setting ORVO_PWD_KEY");
          return;
        }
        break;
      case ROWDB_XML_ROW_END:
        if (!has_rows || !in_row) break;
        in_row = false;
        if (in_sequence) {
          counters.row_end(h);
          break;
        }
        if (rowdb_build_insert_sql(table, row.data(), 1, &sql) != 0) {
          fail(std::string("A value of table ") + table->name + " cannot be written" +
               (rowdb_pwd_key_usable() ? ""
                                       : ": the password key ORVO_PWD_KEY is shorter than 8 bytes"));
          return;
        }
        if (!emit(OP_INSERT, &sql)) return;
        break;
      case ROWDB_XML_OTHER:
        if (strstr(line, kKeyDatabaseEnd) == nullptr) break;
        /* The end of the database: a row still being filled is dropped, and whatever follows
        ** is not read. */
        for (size_t i = 0; i < counters.size(); i++) {
          counters.statement(i, &sql);
          if (!emit(OP_COUNTER, &sql)) return;
        }
        emit(OP_COMMIT, nullptr);
        return;
      default:
        break;
    }
  }
}

/* The database side: runs the ops on the caller's thread, inside one transaction of its own
** begun with the write lock.  A row that SQLite refuses for its own values (SQLITE_CONSTRAINT)
** is dropped while the transaction goes on; any other failure stops the import at once, rolls
** it back and sets the last error.  The import's result is 0 once a commit went through, else
** 1. */
struct ImportRunner {
  rowdb_handle *h;
  bool began = false;
  bool stopped = false; /* the import failed: nothing more is run */
  int result = 1;

  void run(ImportOp op, const std::string *text) {
    if (stopped) return;
    switch (op) {
      case OP_BEGIN: {
        if (rowdb_in_transaction(h)) {
          stop("The import cannot begin: a transaction is already open on the database");
          return;
        }
        int rc = exec("BEGIN IMMEDIATE TRANSACTION");
        if (rc != SQLITE_OK) {
          stop("The import cannot begin: %s", rowdb_sqlite_reason(rc));
          return;
        }
        began = true;
        break;
      }
      case OP_INSERT: {
        int rc = exec(text->c_str());
        if (rc == SQLITE_OK) break;
        if ((rc & 0xff) != SQLITE_CONSTRAINT) {
          stop("The import stopped: %s", rowdb_sqlite_reason(rc));
        } else if (!rowdb_in_transaction(h)) {
          /* A trigger's RAISE(ROLLBACK): the rows still to come would be committed one by
          ** one outside the transaction. */
          stop("The import stopped: the database refused a row and rolled the import back");
        }
        break;
      }
      case OP_COUNTER: {
        int rc = exec(text->c_str());
        if (rc != SQLITE_OK)
          stop("The import cannot restore the counters of the ids: %s", rowdb_sqlite_reason(rc));
        break;
      }
      case OP_COMMIT:
        began = false;
        if (rowdb_end_transaction(h) == 0) {
          result = 0;
        } else {
          stopped = true; /* rolled back; the last error says why */
        }
        break;
      case OP_FAIL:
        stop("%s", text->c_str());
        break;
    }
  }

  /* Ends the import as failed: nothing of it is kept, and the last error says why. */
  void stop(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char reason[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(reason, sizeof reason, format, ap);
    va_end(ap);
    rowdb_set_error("%s", reason);
    if (began && rowdb_in_transaction(h)) rowdb_exec(h, "ROLLBACK TRANSACTION", nullptr, nullptr);
    began = false;
    stopped = true;
    result = 1;
  }

 private:
  /* SQLite's result code of one statement; its error text is freed unread. */
  int exec(const char *sql) {
    SqliteErr err;
    return sqlite3_exec(h->db, sql, nullptr, nullptr, &err.msg);
  }
};

/* Hands the reading side's ops to the caller's thread in batches, so that reading and parsing
** the file on a helper thread overlaps with SQLite's work on the caller's thread.  Batches go
** back to the reading side once run, so their statement buffers are reused, not reallocated. */
class OpQueue {
 public:
  struct Op {
    ImportOp op;
    std::string sql;
  };
  struct Batch {
    std::vector<Op> ops;
    size_t n = 0;
  };

  /* Reading side. */
  bool emit(ImportOp op, const std::string *sql) {
    if (stopped_.load()) return false;
    if (pending_.ops.size() <= pending_.n) pending_.ops.resize(pending_.n + 1);
    Op &o = pending_.ops[pending_.n++];
    o.op = op;
    if (sql) {
      o.sql.assign(*sql);
    } else {
      o.sql.clear();
    }
    if (pending_.n >= kBatch || op != OP_INSERT) flush();
    return !stopped_.load();
  }
  void finish() {
    flush();
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  /* Database side: the next batch into *out (the one it held goes back for reuse); false once
  ** the reading side has finished and everything was taken. */
  bool take(Batch *out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (out->ops.size() > 0 && spare_.size() < kMaxBatches) {
      out->n = 0;
      spare_.push_back(std::move(*out));
    }
    *out = Batch();
    /* stopped_ too: a reading side that stops without finishing must not leave this waiting. */
    cv_.wait(lock, [this] { return !batches_.empty() || done_ || stopped_.load(); });
    if (batches_.empty() || stopped_.load()) return false;
    *out = std::move(batches_.front());
    batches_.pop_front();
    cv_.notify_all();
    return true;
  }
  /* Database side gives up (no memory): the reading side stops at its next op. */
  void stop() {
    stopped_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    batches_.clear();
    cv_.notify_all();
  }

 private:
  static const size_t kBatch = 256;
  static const size_t kMaxBatches = 8;

  void flush() {
    if (pending_.n == 0) return;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return batches_.size() < kMaxBatches || stopped_.load(); });
    if (!stopped_.load()) batches_.push_back(std::move(pending_));
    pending_ = Batch();
    if (!spare_.empty()) {
      pending_ = std::move(spare_.back());
      spare_.pop_back();
    }
    cv_.notify_all();
  }

  Batch pending_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> batches_;
  std::vector<Batch> spare_;
  bool done_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace

int rowdb_xml_import(rowdb_handle *h, const char *path, int convert_ansi) {
  if (h == nullptr || h->db == nullptr || path == nullptr) {
    rowdb_set_error("The database to import into is not open");
    return 1;
  }
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    rowdb_set_error("The file cannot be opened: %s", strerror(errno));
    return 1;
  }
  /* Reads in blocks of up to 1 MiB; a file of more than a few blocks is read and parsed on a
  ** helper thread while this one runs the inserts.  Small files (the usual configuration) go
  ** without the thread. */
  struct stat st;
  size_t file_size = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? (size_t)st.st_size : 0;
  const size_t kMaxBlock = 1u << 20;
  size_t block = file_size + 2 < kMaxBlock ? file_size + 2 : kMaxBlock;
  if (block < 4096) block = 4096;
  bool use_thread = file_size > 4 * kMaxBlock;
  ImportRunner runner{h};
  try {
    OpQueue queue;
    bool reader_failed = false;
    std::thread reader;
    if (use_thread) {
      try {
        reader = std::thread([&] {
          auto emit = [&](ImportOp op, const std::string *text) { return queue.emit(op, text); };
          try {
            import_parse(h, f, convert_ansi, block, emit);
          } catch (...) {
            reader_failed = true;
          }
          try {
            queue.finish();
          } catch (...) {
            reader_failed = true;
            queue.stop();
          }
        });
      } catch (const std::system_error &) {
        /* No thread to be had: read on this one. */
      }
    }
    if (reader.joinable()) {
      OpQueue::Batch batch;
      try {
        while (queue.take(&batch)) {
          for (size_t i = 0; i < batch.n && !runner.stopped; i++)
            runner.run(batch.ops[i].op, &batch.ops[i].sql);
          if (runner.stopped) {
            queue.stop(); /* the reading side ends at its next op; nothing more is run */
            break;
          }
        }
      } catch (...) {
        queue.stop();
        reader.join();
        throw;
      }
      reader.join();
      if (reader_failed && runner.result != 0) runner.stop("The import stopped: out of memory");
    } else {
      auto emit = [&](ImportOp op, const std::string *text) {
        runner.run(op, text);
        return !runner.stopped;
      };
      import_parse(h, f, convert_ansi, block, emit);
    }
  } catch (...) {
    if (runner.result != 0) runner.stop("The import stopped: out of memory");
  }
  fclose(f);
  return runner.result;
}

/*
** Whole-database export to XML and import from it.  Both directions are line-based: the writer
** puts every element on a line of its own, and the reader never parses XML, it classifies each
** line by the element key it holds and keeps the current table and row.  Values go through the
** record store's own value parsing and formatting, so ids, time stamps and password columns
** survive a round trip.
**
** The writer streams rows from SQLite straight into a large stdio buffer and escapes values in
** place; the reader reads lines of any length and reuses its buffers, so neither allocates per
** row and no value is ever cut.
*/
#include "rowdb/rowdb.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

const size_t kFileBuffer = 1 << 20;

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

/* An SQL identifier in double quotes, inner quotes doubled: a table name read from the file can
** then never change what the statement does. */
std::string quote_identifier(const char *name) {
  std::string q;
  q.reserve(strlen(name) + 2);
  q += '"';
  for (const char *p = name; *p; p++) {
    if (*p == '"') q += '"';
    q += *p;
  }
  q += '"';
  return q;
}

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

/* Appends `text` with the five escapes. */
void append_escaped(std::string *out, const char *text) {
  const unsigned char *p = (const unsigned char *)text;
  for (;;) {
    const unsigned char *q = p;
    while (!kEscape.special[*q]) q++;
    out->append((const char *)p, (size_t)(q - p));
    switch (*q) {
      case '\0': return;
      case '\n': out->append("&#10;", 5); break;
      case '"': out->append("&quot;", 6); break;
      case '&': out->append("&amp;", 5); break;
      case '<': out->append("&lt;", 4); break;
      case '>': out->append("&gt;", 4); break;
    }
    p = q + 1;
  }
}

void put_escaped(FILE *f, const char *text) {
  std::string s;
  append_escaped(&s, text);
  put(f, s.data(), s.size());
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

 private:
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
  char *o = out;
  for (const char *p = text; *p; p++) {
    const char *e = nullptr;
    switch (*p) {
      case '\n': e = "&#10;"; break;
      case '"': e = "&quot;"; break;
      case '&': e = "&amp;"; break;
      case '<': e = "&lt;"; break;
      case '>': e = "&gt;"; break;
      default: *o++ = *p; continue;
    }
    size_t n = strlen(e);
    memcpy(o, e, n);
    o += n;
  }
  *o = '\0';
  return out;
}

int rowdb_xml_write_row(void *arg, int ncols, char **values, char **names) {
  rowdb_exec_ctx *ctx = (rowdb_exec_ctx *)arg;
  FILE *f = ctx->file;
  /* The row is built in one reused buffer and written with one call: millions of rows make
  ** per-piece stdio calls the export's main cost. */
  thread_local std::string buf;
  try {
    buf.assign("\t<KX4ServerRow>\n");
    for (int i = 0; i < ncols; i++) {
      if (values[i] == nullptr) continue; /* SQL NULL: no column line */
      buf.append("\t\t<KX4ServerColumn name=\"");
      append_escaped(&buf, names[i] ? names[i] : "");
      buf.append("\">");
      append_escaped(&buf, values[i]);
      buf.append("</KX4ServerColumn>\n");
    }
    buf.append("\t</KX4ServerRow>\n");
  } catch (...) {
    return 1;
  }
  put(f, buf.data(), buf.size());
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);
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
      std::string sql = "SELECT * FROM " + quote_identifier(table);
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

int rowdb_xml_export(rowdb_handle *h, const char *path, int version) {
  if (path == nullptr) return 1;
  FILE *f = AsyncFile::open(path);
  if (f == nullptr) return 1;
  setvbuf(f, nullptr, _IOFBF, kFileBuffer);

  int failed = 0;
  fprintf(f, "<?xml version=\"1.0\"?>\n<KX4ServerDatabase version=\"%d\">\n\n", version);

  rowdb_exec_ctx ctx;
  memset(&ctx, 0, sizeof(ctx));
  if (h == nullptr || h->db == nullptr) {
    failed = 1;
  } else {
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

int rowdb_xml_import(rowdb_handle *h, const char *path, int convert_ansi) {
  if (h == nullptr || h->db == nullptr || path == nullptr) return 1;
  FILE *f = fopen(path, "r");
  if (f == nullptr) return 1;
  setvbuf(f, nullptr, _IOFBF, kFileBuffer);

  enum { SEEK_DECLARATION, SEEK_DATABASE, BODY } state = SEEK_DECLARATION;
  char *line = nullptr;
  size_t cap = 0;
  int result = 1;
  try {
    const rowdb_table *table = nullptr;
    std::vector<unsigned char> row;
    bool in_row = false;
    std::string name, value, sql;
    for (;;) {
      int r = rowdb_xml_read_line(&line, &cap, f, convert_ansi);
      if (r == 1) {
        if (state == BODY) {
          /* A row still being filled is dropped. */
          result = rowdb_exec(h, "END TRANSACTION", nullptr, nullptr) == 0 ? 0 : 1;
          if (result != 0) rowdb_exec(h, "ROLLBACK TRANSACTION", nullptr, nullptr);
        }
        break;
      }
      if (r != 0) {
        /* A read or conversion failure: nothing of a half-read file is kept. */
        if (state == BODY) rowdb_exec(h, "ROLLBACK TRANSACTION", nullptr, nullptr);
        result = 1;
        break;
      }
      LineParts lp;
      int kind = classify(line, &lp);
      if (state == SEEK_DECLARATION) {
        if (kind == ROWDB_XML_DECLARATION) state = SEEK_DATABASE;
        continue;
      }
      if (state == SEEK_DATABASE) {
        if (kind == ROWDB_XML_DATABASE) {
          rowdb_exec(h, "BEGIN TRANSACTION", nullptr, nullptr);
          state = BODY;
          table = nullptr;
          in_row = false;
        }
        continue;
      }
      switch (kind) {
        case ROWDB_XML_TABLE:
          in_row = false;
          table = nullptr;
          if (lp.name) {
            name.assign(lp.name, lp.name_len);
            table = rowdb_find_table(h, name.c_str());
          }
          break;
        case ROWDB_XML_ROW:
          if (table == nullptr) break;
          row.assign(table->row_size, 0);
          in_row = true;
          break;
        case ROWDB_XML_COLUMN:
          if (table == nullptr || !in_row || lp.name == nullptr || lp.value == nullptr) break;
          name.assign(lp.name, lp.name_len);
          unescape_into(lp.value, lp.value_len, &value);
          rowdb_parse_value(table, row.data(), name.c_str(), value.c_str());
          break;
        case ROWDB_XML_ROW_END:
          if (table == nullptr || !in_row) break;
          in_row = false;
          if (rowdb_build_insert_sql(table, row.data(), 1, &sql) == 0) {
            SqliteErr err;
            sqlite3_exec(h->db, sql.c_str(), nullptr, nullptr, &err.msg); /* refused: dropped */
          }
          break;
        default:
          break;
      }
    }
  } catch (...) {
    if (state == BODY) rowdb_exec(h, "ROLLBACK TRANSACTION", nullptr, nullptr);
    result = 1;
  }
  free(line);
  fclose(f);
  return result;
}

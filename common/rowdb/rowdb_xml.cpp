/*
** Whole-database export to XML and import from it.  Both directions are line-based: the writer
** puts every element on a line of its own, and the reader never parses XML, it classifies each
** line by the element key it holds and keeps the current table and row.  Values go through the
** record store's own value parsing and formatting, so ids, time stamps and password columns
** survive a round trip.
**
** Both stream and are built for databases of millions of rows: the writer formats each row
** into one reused buffer and hands large blocks to a writer thread, so formatting overlaps
** with the kernel's copying; the reader reads the file in blocks and classifies each line in
** pieces as they pass, keeping of a value only what its column can hold, so that its memory
** stays bounded whatever lines the file holds; for a large file it reads and parses on a
** helper thread while the caller's thread runs the inserts.  Only write(2), the line reading
** and the row parsing run on those helpers; every SQLite call stays on the caller's thread.
** The writer cuts no value.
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

#include "platform/platform_private.h"

namespace {

constexpr char kKeyColumn[] = "<KX4ServerColumn name=\"";
constexpr char kKeyRow[] = "<KX4ServerRow>";
constexpr char kKeyRowEnd[] = "</KX4ServerRow>";
constexpr char kKeyTable[] = "<KX4ServerTable name=\"";
constexpr char kKeyTableEnd[] = "</KX4ServerTable>";
constexpr char kKeyDatabase[] = "<KX4ServerDatabase version=\"";
constexpr char kKeyDeclaration[] = "<?xml version=\"";
constexpr char kKeyDatabaseEnd[] = "</KX4ServerDatabase>";

/* The line that ends the database is a kind of the import's own: rowdb_xml_classify_line reports
** it as ROWDB_XML_OTHER. */
constexpr int XML_DATABASE_END = ROWDB_XML_OTHER + 1;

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

/* The element keys in their fixed priority order: the first of them found anywhere in a line
** decides its kind, whatever text stands before or around it. */
struct LineKey {
  const char *text;
  size_t len;
  int kind;
};
constexpr LineKey kKeys[] = {
    {kKeyColumn, sizeof(kKeyColumn) - 1, ROWDB_XML_COLUMN},
    {kKeyRow, sizeof(kKeyRow) - 1, ROWDB_XML_ROW},
    {kKeyRowEnd, sizeof(kKeyRowEnd) - 1, ROWDB_XML_ROW_END},
    {kKeyTable, sizeof(kKeyTable) - 1, ROWDB_XML_TABLE},
    {kKeyTableEnd, sizeof(kKeyTableEnd) - 1, ROWDB_XML_TABLE_END},
    {kKeyDatabase, sizeof(kKeyDatabase) - 1, ROWDB_XML_DATABASE},
    {kKeyDeclaration, sizeof(kKeyDeclaration) - 1, ROWDB_XML_DECLARATION},
    {kKeyDatabaseEnd, sizeof(kKeyDatabaseEnd) - 1, XML_DATABASE_END},
};
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
const size_t kLongestKey = sizeof(kKeyDatabase) - 1;

/* A line is read in pieces by looking at its '<' bytes only: every key starts with one and holds
** no other, so two keys never overlap, and a key cut by the end of a piece starts within the
** last kLongestKey - 1 bytes of it. */
constexpr bool keys_suit_the_scan() {
  for (const LineKey &k : kKeys) {
    if (k.len < 2 || k.len > kLongestKey || k.text[0] != '<') return false;
    for (size_t i = 1; i < k.len; i++) {
      if (k.text[i] == '<') return false;
    }
  }
  return kKeyCount <= 8 * sizeof(unsigned);
}
static_assert(keys_suit_the_scan(), "the line reader finds keys at '<' bytes");

/* The five entities of the escape, tried in this order at each '&'.  None is the beginning of
** another, so at most one can match. */
const struct Entity {
  const char *text;
  size_t len;
  char ch;
} kEntities[] = {{"&quot;", 6, '"'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'},
                 {"&amp;", 5, '&'},  {"&#10;", 5, '\n'}};
const size_t kLongestEntity = 6;

/* Longest table or column name of a description; a longer name in a file names nothing. */
const size_t kLongestName = sizeof(((rowdb_column *)nullptr)->name) - 1;
static_assert(sizeof(((rowdb_table *)nullptr)->name) == sizeof(((rowdb_column *)nullptr)->name),
              "table and column names share their longest length");

/* Significant digits from which every decimal number lies beyond a 64-bit integer's range:
** platform_atoll_sat then saturates, whatever digits follow. */
const size_t kSaturatingDigits = 20;

/* A column value arriving in pieces, unescaped in one left-to-right pass as it comes (output is
** never scanned again; unknown entities and a lone '&' stay), of which only what
** rowdb_parse_value reads is kept:
** - RAW keeps the escaped bytes whole (rowdb_xml_classify_line);
** - TEXT keeps the first `cap` bytes of the unescaped text;
** - NUMBER keeps a short text that converts to the same number as the whole text: the decimal
**   conversion skips leading blanks, takes a sign and digits up to the first other byte, and
**   saturates.  The bytes before the first sign or digit are kept once each (they are all
**   blanks, or the number is 0 either way), leading zeros are dropped (no digit at all reads
**   as 0 too), and digits are kept only up to kSaturatingDigits significant ones.
** A value never holds a NUL byte: the text of a line ends at its first. */
class ValueKeeper {
 public:
  enum Mode { RAW, TEXT, NUMBER };

  void begin(Mode mode, size_t cap) {
    mode_ = mode;
    cap_ = cap;
    full_ = mode == TEXT && cap == 0;
    out_.clear();
    npend_ = 0;
    number_ = LEAD;
    digits_ = 0;
    if (mode == NUMBER) memset(lead_seen_, 0, sizeof(lead_seen_));
  }

  /* Keeps what rowdb_parse_value reads of a value for `col`. */
  void begin_for(const rowdb_column *col) {
    size_t field = col->size > 0 ? (size_t)col->size - 1 : 0;
    switch (col->type) {
      case ROWDB_INT:
      case ROWDB_TIME:
        begin(NUMBER, 0);
        break;
      case ROWDB_TEXT:
        begin(TEXT, field);
        break;
      case ROWDB_PWD: {
        /* "PWD:" and the digits rowdb_pwd_decrypt reads, and one more, so that a value too long
        ** to be read stays too long for rowdb_pwd_decrypt_checked; or a plain text cut to the
        ** field. */
        size_t pwd = 4 + ROWDB_PWD_HEX_MAX + 1;
        begin(TEXT, field > pwd ? field : pwd);
        break;
      }
      default:
        begin(TEXT, 0); /* the column is only cleared */
        break;
    }
  }

  /* The next escaped bytes of the value. */
  void feed(const char *p, size_t n) {
    if (mode_ == RAW) {
      out_.append(p, n);
      return;
    }
    while (n > 0 && !full_) {
      if (npend_ > 0) {
        pending_byte(*p++);
        n--;
        continue;
      }
      const char *amp = (const char *)memchr(p, '&', n);
      size_t run = amp ? (size_t)(amp - p) : n;
      put(p, run);
      p += run;
      n -= run;
      if (amp != nullptr) {
        pend_[npend_++] = '&';
        p++;
        n--;
      }
    }
  }

  /* The value ended: the start of an entity left open stands for itself. */
  void finish() {
    if (npend_ > 0 && !full_) put(pend_, npend_);
    npend_ = 0;
  }

  const std::string &text() const { return out_; }

 private:
  enum NumberState { LEAD, DIGITS };

  void pending_byte(char c) {
    pend_[npend_++] = c;
    for (const Entity &e : kEntities) {
      if (npend_ <= e.len && memcmp(pend_, e.text, npend_) == 0) {
        if (npend_ == e.len) {
          npend_ = 0;
          put(&e.ch, 1);
        }
        return;
      }
    }
    /* No entity begins so: the '&' stands for itself and the bytes after it are read again. */
    char rest[kLongestEntity];
    size_t nrest = npend_ - 1;
    memcpy(rest, pend_ + 1, nrest);
    npend_ = 0;
    put("&", 1);
    feed(rest, nrest);
  }

  /* Unescaped bytes. */
  void put(const char *p, size_t n) {
    if (mode_ == TEXT) {
      size_t room = cap_ - out_.size();
      if (n >= room) {
        out_.append(p, room);
        full_ = true;
      } else {
        out_.append(p, n);
      }
      return;
    }
    for (size_t i = 0; i < n && !full_; i++) put_number_byte(p[i]);
  }

  void put_number_byte(char c) {
    bool digit = c >= '0' && c <= '9';
    if (number_ == LEAD) {
      if (!digit && c != '+' && c != '-') {
        unsigned char b = (unsigned char)c;
        if (!(lead_seen_[b / 8] & (1u << (b % 8)))) {
          lead_seen_[b / 8] |= (unsigned char)(1u << (b % 8));
          out_.push_back(c);
        }
        return;
      }
      number_ = DIGITS;
      if (!digit) {
        out_.push_back(c);
        return;
      }
    }
    if (!digit) {
      full_ = true;
      return;
    }
    if (digits_ == 0 && c == '0') return; /* a leading zero adds nothing */
    out_.push_back(c);
    if (++digits_ == kSaturatingDigits) full_ = true;
  }

  Mode mode_ = TEXT;
  size_t cap_ = 0;
  bool full_ = false; /* nothing more is read */
  std::string out_;
  char pend_[kLongestEntity]; /* the start of an entity, cut by the end of a piece */
  size_t npend_ = 0;
  NumberState number_ = LEAD;
  size_t digits_ = 0; /* significant digits kept */
  unsigned char lead_seen_[32];
};

/* What the import takes from one line: its kind, the name attribute of a column or table line
** and the element text of a column line, as ValueKeeper keeps it (NULL when missing).  The texts
** belong to the reader and last until it reads the next line. */
struct LineParts {
  int kind;
  const std::string *name;
  const std::string *value;
};

/* Classifies one line that arrives in pieces of any size, without holding it.  The kind is that
** of the first key, in priority order, found anywhere in the line; a column or table line's name
** is the text from the end of the first occurrence of its key to the next '"', and a column
** line's value the text between the first '>' after that key's end and the first '<' after
** that '>'. */
class LineClassifier {
 public:
  /* Starts a line.  `raw`: names and the value are kept whole, the value escaped.  Otherwise a
  ** name longer than any of a description counts as missing, and a value is kept only for a
  ** column of `table` (none when NULL), as ValueKeeper::begin_for keeps it. */
  void begin(const rowdb_table *table, bool raw) {
    table_ = table;
    raw_ = raw;
    found_ = 0;
    tail_.clear();
    table_name_ = NAME_NONE;
    tname_.clear();
    column_ = false;
    column_name_ = NAME_NONE;
    cname_.clear();
    value_phase_ = VALUE_UNUSED;
  }

  /* The next bytes of the line's text. */
  void feed(const char *p, size_t n) {
    if (n == 0) return;
    if (column_) {
      column_feed(p, n);
      return;
    }
    if (table_name_ == NAME_OPEN) name_feed(&tname_, &table_name_, p, n);
    scan(p, n);
  }

  /* Ends the line: its parts go to *out, its texts staying here until the next begin. */
  void end(LineParts *out) const {
    out->name = nullptr;
    out->value = nullptr;
    if (column_) {
      out->kind = ROWDB_XML_COLUMN;
      if (column_name_ == NAME_DONE) out->name = &cname_;
      if (value_phase_ == VALUE_DONE) out->value = &value_.text();
      return;
    }
    out->kind = ROWDB_XML_OTHER;
    for (size_t k = 0; k < kKeyCount; k++) {
      if (!(found_ & (1u << k))) continue;
      out->kind = kKeys[k].kind;
      if (out->kind == ROWDB_XML_TABLE && table_name_ == NAME_DONE) out->name = &tname_;
      return;
    }
  }

 private:
  enum NamePhase { NAME_NONE, NAME_OPEN, NAME_DONE, NAME_MISSING };
  enum ValuePhase { VALUE_SEEK_GT, VALUE_OPEN, VALUE_DONE, VALUE_UNUSED };

  /* Finds the keys in the piece, and those that the end of the piece before cut. */
  void scan(const char *p, size_t n) {
    if (!tail_.empty()) {
      size_t t = tail_.size();
      size_t m = n < kLongestKey - 1 ? n : kLongestKey - 1;
      char win[2 * kLongestKey];
      memcpy(win, tail_.data(), t);
      memcpy(win + t, p, m);
      for (size_t s = 0; s < t; s++) {
        if (win[s] != '<') continue;
        for (size_t k = 0; k < kKeyCount; k++) {
          size_t e = s + kKeys[k].len;
          if (e > t && e <= t + m && memcmp(win + s, kKeys[k].text, kKeys[k].len) == 0) {
            if (on_key(k, p + (e - t), n - (e - t))) return;
            break;
          }
        }
      }
    }
    const char *end = p + n;
    for (const char *q = (const char *)memchr(p, '<', n); q != nullptr;
         q = (const char *)memchr(q + 1, '<', (size_t)(end - q - 1))) {
      size_t left = (size_t)(end - q);
      for (size_t k = 0; k < kKeyCount; k++) {
        const LineKey &key = kKeys[k];
        if (key.len <= left && q[1] == key.text[1] && memcmp(q, key.text, key.len) == 0) {
          if (on_key(k, q + key.len, left - key.len)) return;
          break;
        }
      }
    }
    keep_tail(p, n);
  }

  /* A key ends right before `rest`; true when the column key took the rest of the line. */
  bool on_key(size_t k, const char *rest, size_t n) {
    found_ |= 1u << k;
    if (kKeys[k].kind == ROWDB_XML_COLUMN) {
      column_ = true;
      column_name_ = NAME_OPEN;
      column_feed(rest, n);
      return true;
    }
    if (kKeys[k].kind == ROWDB_XML_TABLE && table_name_ == NAME_NONE) {
      table_name_ = NAME_OPEN;
      name_feed(&tname_, &table_name_, rest, n);
    }
    return false;
  }

  void keep_tail(const char *p, size_t n) {
    const size_t keep = kLongestKey - 1;
    if (n >= keep) {
      tail_.assign(p + n - keep, keep);
      return;
    }
    tail_.append(p, n);
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }

  /* Takes name bytes up to the closing '"'; returns the bytes used, the quote included. */
  size_t name_feed(std::string *name, NamePhase *phase, const char *p, size_t n) {
    size_t look = n;
    if (!raw_) {
      size_t limit = kLongestName + 1 - name->size(); /* one byte past the longest name */
      if (look > limit) look = limit;
    }
    const char *q = (const char *)memchr(p, '"', look);
    if (q != nullptr) {
      name->append(p, (size_t)(q - p));
      *phase = NAME_DONE;
      return (size_t)(q - p) + 1;
    }
    if (look < n) {
      *phase = NAME_MISSING; /* longer than any name: names nothing */
      name->clear();
      return n;
    }
    name->append(p, n);
    return n;
  }

  void column_feed(const char *p, size_t n) {
    if (column_name_ == NAME_OPEN) {
      size_t used = name_feed(&cname_, &column_name_, p, n);
      if (column_name_ != NAME_DONE) return;
      start_value();
      /* The value starts at the first '>' after the key, which may lie within the name. */
      value_scan(cname_.data(), cname_.size());
      value_scan("\"", 1);
      p += used;
      n -= used;
    }
    value_scan(p, n);
  }

  void start_value() {
    value_phase_ = VALUE_SEEK_GT;
    if (raw_) {
      value_.begin(ValueKeeper::RAW, 0);
      return;
    }
    const rowdb_column *col = find_column();
    if (col == nullptr) {
      value_phase_ = VALUE_UNUSED; /* nothing would store it */
      return;
    }
    value_.begin_for(col);
  }

  /* rowdb_find_column, trying the column after the one found last first: rows list their
  ** columns in the table's order. */
  const rowdb_column *find_column() {
    const rowdb_column *col = nullptr;
    if (table_ != nullptr && table_ == hint_table_ && hint_ < ROWDB_MAX_COLUMNS &&
        table_->columns[hint_].name[0] != '\0' && cname_ == table_->columns[hint_].name) {
      col = &table_->columns[hint_];
    } else {
      col = rowdb_find_column(table_, cname_.c_str());
    }
    if (col != nullptr) {
      hint_table_ = table_;
      hint_ = (size_t)(col - table_->columns) + 1;
    }
    return col;
  }

  void value_scan(const char *p, size_t n) {
    while (n > 0) {
      if (value_phase_ == VALUE_SEEK_GT) {
        const char *gt = (const char *)memchr(p, '>', n);
        if (gt == nullptr) return;
        n -= (size_t)(gt + 1 - p);
        p = gt + 1;
        value_phase_ = VALUE_OPEN;
        continue;
      }
      if (value_phase_ == VALUE_OPEN) {
        const char *lt = (const char *)memchr(p, '<', n);
        value_.feed(p, lt ? (size_t)(lt - p) : n);
        if (lt != nullptr) {
          value_.finish();
          value_phase_ = VALUE_DONE;
        }
      }
      return;
    }
  }

  const rowdb_table *table_ = nullptr;
  bool raw_ = false;
  unsigned found_ = 0;  /* bit k: kKeys[k] seen */
  std::string tail_;    /* the last bytes of the line so far, while no column key was seen */
  NamePhase table_name_ = NAME_NONE;
  std::string tname_;
  bool column_ = false; /* the column key was seen: nothing else can change the kind */
  NamePhase column_name_ = NAME_NONE;
  std::string cname_;
  ValuePhase value_phase_ = VALUE_UNUSED;
  ValueKeeper value_;
  const rowdb_table *hint_table_ = nullptr;
  size_t hint_ = 0;
};

char *copy_span(const char *p, size_t n) {
  char *r = (char *)malloc(n + 1);
  if (r) {
    memcpy(r, p, n);
    r[n] = '\0';
  }
  return r;
}

/* The legacy-encoding rule: with convert_ansi set, a line is read as text of the legacy code page
** only when it is not strict UTF-8 as it stands.  Lines in UTF-8 (plain ASCII among them), such
** as every line of our own exports, are taken unchanged; text in the legacy code page practically
** never forms strict UTF-8 once it holds a byte above 0x7F.  The rule is per line, since one file
** can hold both. */
bool read_as_legacy(const platform_utf8_check *line) {
  return !platform_utf8_check_strict(line);
}

bool is_legacy_line(const char *text, size_t len) {
  platform_utf8_check check;
  platform_utf8_check_init(&check);
  platform_utf8_check_piece(&check, text, len);
  return read_as_legacy(&check);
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
    ValueKeeper k;
    k.begin(ValueKeeper::TEXT, (size_t)-1);
    k.feed(text, strlen(text));
    k.finish();
    return copy_span(k.text().data(), k.text().size());
  } catch (...) {
    return nullptr;
  }
}

void rowdb_xml_attr_value(const char *p, char **out) {
  *out = nullptr;
  if (p == nullptr) return;
  const char *q = strchr(p, '"');
  if (q) *out = copy_span(p, (size_t)(q - p));
}

void rowdb_xml_element_text(const char *p, char **out) {
  *out = nullptr;
  if (p == nullptr) return;
  const char *gt = strchr(p, '>');
  const char *lt = gt ? strchr(gt + 1, '<') : nullptr;
  if (lt) *out = copy_span(gt + 1, (size_t)(lt - (gt + 1)));
}

int rowdb_xml_classify_line(const char *line, char **name, char **value) {
  if (name) *name = nullptr;
  if (value) *value = nullptr;
  if (line == nullptr) return ROWDB_XML_OTHER;
  try {
    LineClassifier c;
    LineParts lp;
    c.begin(nullptr, true);
    c.feed(line, strlen(line));
    c.end(&lp);
    if (name && lp.name) *name = copy_span(lp.name->data(), lp.name->size());
    if (value && lp.value) *value = copy_span(lp.value->data(), lp.value->size());
    return lp.kind == XML_DATABASE_END ? ROWDB_XML_OTHER : lp.kind;
  } catch (...) {
    return ROWDB_XML_OTHER;
  }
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
  if (convert_ansi && is_legacy_line(*buf, strlen(*buf))) {
    char *u = platform_legacy_to_utf8(*buf);
    if (u == nullptr) return 2;
    free(*buf);
    *buf = u;
    *cap = strlen(u) + 1;
  }
  return 0;
}

namespace {

/* The import's line source: reads the file in blocks and hands each line to a LineClassifier in
** pieces, so that no line is ever held whole.  One trailing "\n" and then one trailing "\r" end a
** line; its text ends at its first NUL byte; 0x1A is an ordinary byte.  With convert_ansi the
** legacy-encoding rule decides per line: a line that fits in the block is checked first and
** converted only when it is not strict UTF-8; a longer one is classified twice as it passes, as
** it stands and converted, and the check at its end picks one of the two. */
class LineReader {
 public:
  LineReader(FILE *f, int convert_ansi, size_t block)
      : f_(f), convert_(convert_ansi != 0), buf_(block) {}
  ~LineReader() { platform_legacy_stream_close(legacy_); }

  /* 0 with the next line's parts in *parts, 1 at the end of the file, 2 on a read error or when
  ** a line needs converting and cannot be converted.  Values are kept only for the columns of
  ** `table` (none when NULL). */
  int next(const rowdb_table *table, LineParts *parts) {
    begin_line(table);
    for (;;) {
      char *start = buf_.data() + begin_;
      size_t avail = end_ - begin_;
      char *nl = avail > 0 ? (char *)memchr(start, '\n', avail) : nullptr;
      if (nl != nullptr || (eof_ && avail > 0)) {
        size_t len = nl ? (size_t)(nl - start) : avail;
        begin_ += len + (nl ? 1 : 0);
        last_piece(start, len);
        return end_line(parts);
      }
      if (eof_) {
        if (!streaming_) return 1;
        last_piece(start, 0);
        return end_line(parts);
      }
      if (begin_ == 0 && end_ == buf_.size()) {
        /* A full block without a line end: the line goes on in pieces. */
        middle_piece(start, avail);
        begin_ = end_;
      }
      if (!fill()) return 2;
    }
  }

 private:
  /* Reads more behind what is left of the block, which moves to the front. */
  bool fill() {
    if (begin_ > 0) {
      memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    size_t n = fread_unlocked(buf_.data() + end_, 1, buf_.size() - end_, f_);
    end_ += n;
    if (n == 0) {
      if (ferror_unlocked(f_)) return false;
      eof_ = true;
    }
    return true;
  }

  void begin_line(const rowdb_table *table) {
    table_ = table;
    as_is_.begin(table, false);
    streaming_ = false;
    pending_cr_ = false;
    text_ended_ = false;
    convert_failed_ = false;
  }

  /* A piece of a line that goes on after it (n > 0). */
  void middle_piece(const char *p, size_t n) {
    if (!streaming_) start_streaming();
    if (text_ended_) return;
    if (pending_cr_) {
      pending_cr_ = false;
      text("\r", 1);
    }
    const char *nul = (const char *)memchr(p, '\0', n);
    if (nul != nullptr) {
      text(p, (size_t)(nul - p));
      text_ended_ = true;
      return;
    }
    /* A last "\r" is held back until it is known whether the line ends right after it. */
    if (p[n - 1] == '\r') {
      pending_cr_ = true;
      n--;
    }
    text(p, n);
  }

  /* The line's last piece (possibly empty), its "\n" not included. */
  void last_piece(const char *p, size_t n) {
    if (!streaming_) {
      whole_line(p, n);
      return;
    }
    if (text_ended_) return;
    if (pending_cr_ && n > 0) text("\r", 1);
    pending_cr_ = false;
    const char *nul = n > 0 ? (const char *)memchr(p, '\0', n) : nullptr;
    if (nul != nullptr) {
      n = (size_t)(nul - p);
    } else if (n > 0 && p[n - 1] == '\r') {
      n--;
    }
    text(p, n);
  }

  /* A line that came in one piece. */
  void whole_line(const char *p, size_t n) {
    const char *nul = (const char *)memchr(p, '\0', n);
    if (nul != nullptr) {
      n = (size_t)(nul - p);
    } else if (n > 0 && p[n - 1] == '\r') {
      n--;
    }
    if (!convert_ || !is_legacy_line(p, n)) {
      as_is_.feed(p, n);
      return;
    }
    converted_text_.clear();
    if (!open_legacy() || platform_legacy_stream_piece(legacy_, p, n, 1, &converted_text_) != 0) {
      convert_failed_ = true;
      return;
    }
    as_is_.feed(converted_text_.data(), converted_text_.size());
  }

  void start_streaming() {
    streaming_ = true;
    if (!convert_) return;
    converted_.begin(table_, false);
    platform_utf8_check_init(&check_);
    if (open_legacy()) {
      platform_legacy_stream_reset(legacy_);
    } else {
      convert_failed_ = true;
    }
  }

  /* The next bytes of a long line's text, to both readings of it. */
  void text(const char *p, size_t n) {
    if (!convert_) {
      as_is_.feed(p, n);
      return;
    }
    platform_utf8_check_piece(&check_, p, n);
    if (!check_.bad) as_is_.feed(p, n); /* still strict UTF-8 so far */
    convert_piece(p, n, false);
  }

  void convert_piece(const char *p, size_t n, bool last) {
    if (convert_failed_) return;
    converted_text_.clear();
    if (platform_legacy_stream_piece(legacy_, p, n, last ? 1 : 0, &converted_text_) != 0) {
      convert_failed_ = true;
      return;
    }
    converted_.feed(converted_text_.data(), converted_text_.size());
  }

  int end_line(LineParts *parts) {
    LineClassifier *reading = &as_is_;
    if (convert_ && streaming_) {
      convert_piece(nullptr, 0, true);
      if (read_as_legacy(&check_)) reading = &converted_;
    }
    if (convert_failed_ && (reading == &converted_ || !streaming_)) return 2;
    reading->end(parts);
    return 0;
  }

  bool open_legacy() {
    if (legacy_ == nullptr && !legacy_unusable_) {
      legacy_ = platform_legacy_stream_open();
      legacy_unusable_ = legacy_ == nullptr;
    }
    return legacy_ != nullptr;
  }

  FILE *f_;
  bool convert_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;

  /* The line being read. */
  const rowdb_table *table_ = nullptr;
  bool streaming_ = false;  /* it did not fit in the block */
  bool pending_cr_ = false; /* a "\r" ended the piece before */
  bool text_ended_ = false; /* a NUL byte ended its text */
  LineClassifier as_is_;    /* the line as it stands, or a whole line converted */
  LineClassifier converted_; /* a long line converted, with convert_ansi */
  platform_utf8_check check_;
  bool convert_failed_ = false;

  platform_legacy_stream *legacy_ = nullptr;
  bool legacy_unusable_ = false;
  std::string converted_text_;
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

const char kSequenceTable[] = "sqlite_sequence";

/* What the reader keeps of the counters' element: names longer than any table's name name no
** table, and a counter of more digits than that saturates all the same. */
const rowdb_table kSequenceLayout = {
    "sqlite_sequence", 0, {{"name", ROWDB_TEXT, 0, 128, 0}, {"seq", ROWDB_TEXT, 0, 4096, 0}}};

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
  std::string sql;
  LineParts lp;
  auto fail = [&](std::string reason) { emit(OP_FAIL, &reason); };
  for (;;) {
    /* Values are kept only where they can be stored: in a row of a table of the description, or
    ** of the counters' element. */
    const rowdb_table *keep = in_sequence ? &kSequenceLayout : table;
    int r = reader.next(state == BODY && in_row ? keep : nullptr, &lp);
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
    int kind = lp.kind;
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
          table = rowdb_find_table(h, lp.name->c_str());
          in_sequence = *lp.name == kSequenceTable;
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
        if (in_sequence) {
          counters.column(*lp.name, *lp.value);
        } else if (rowdb_parse_value_checked(table, row.data(), lp.name->c_str(),
                                             lp.value->c_str()) != 0) {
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
      case XML_DATABASE_END:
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

namespace {
std::atomic<size_t> g_test_block_size{0};
}  // namespace

size_t rowdb_xml_test_block_size(size_t bytes) { return g_test_block_size.exchange(bytes); }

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
  if (g_test_block_size.load() > 0) block = g_test_block_size.load();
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

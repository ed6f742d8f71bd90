/*
** The import's line reader: it reads the file in blocks and classifies each line in pieces as
** they pass, by the element keys it holds, keeping of a value only what its column can hold, so
** that its memory stays bounded whatever lines the file holds; the one-line helpers of the
** interface (rowdb_xml_classify_line, rowdb_xml_unescape) use the same pieces.  It never parses
** XML and never touches the database.
*/
#include "rowdb/rowdb_xml_private.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/platform_private.h"

using rowdb_xml::Entity;
using rowdb_xml::kDatabaseEnd;
using rowdb_xml::kEntities;
using rowdb_xml::kLongestEntity;
using rowdb_xml::LineParts;
using rowdb_xml::ValueKeeper;

namespace {

/* The element keys in their fixed priority order: the first of them found anywhere in a line
** decides its kind, whatever text stands before or around it. */
struct LineKey {
  const char *text;
  size_t len;
  int kind;
};
constexpr LineKey kKeys[] = {
    {ROWDB_XML_KEY_COLUMN, sizeof(ROWDB_XML_KEY_COLUMN) - 1, ROWDB_XML_COLUMN},
    {ROWDB_XML_KEY_ROW, sizeof(ROWDB_XML_KEY_ROW) - 1, ROWDB_XML_ROW},
    {ROWDB_XML_KEY_ROW_END, sizeof(ROWDB_XML_KEY_ROW_END) - 1, ROWDB_XML_ROW_END},
    {ROWDB_XML_KEY_TABLE, sizeof(ROWDB_XML_KEY_TABLE) - 1, ROWDB_XML_TABLE},
    {ROWDB_XML_KEY_TABLE_END, sizeof(ROWDB_XML_KEY_TABLE_END) - 1, ROWDB_XML_TABLE_END},
    {ROWDB_XML_KEY_DATABASE, sizeof(ROWDB_XML_KEY_DATABASE) - 1, ROWDB_XML_DATABASE},
    {ROWDB_XML_KEY_DECLARATION, sizeof(ROWDB_XML_KEY_DECLARATION) - 1, ROWDB_XML_DECLARATION},
    {ROWDB_XML_KEY_DATABASE_END, sizeof(ROWDB_XML_KEY_DATABASE_END) - 1, kDatabaseEnd},
};
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
const size_t kLongestKey = sizeof(ROWDB_XML_KEY_DATABASE) - 1;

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

/* Longest table or column name of a description; a longer name in a file names nothing. */
const size_t kLongestName = sizeof(((rowdb_column *)nullptr)->name) - 1;
static_assert(sizeof(((rowdb_table *)nullptr)->name) == sizeof(((rowdb_column *)nullptr)->name),
              "table and column names share their longest length");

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
    col_ = nullptr;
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
    out->column = nullptr;
    if (column_) {
      out->kind = ROWDB_XML_COLUMN;
      if (column_name_ == NAME_DONE) out->name = &cname_;
      if (value_phase_ == VALUE_DONE) out->value = &value_.text();
      out->column = col_;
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
    col_ = find_column();
    if (col_ == nullptr) {
      value_phase_ = VALUE_UNUSED; /* nothing would store it */
      return;
    }
    value_.begin_for(col_);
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
  unsigned found_ = 0; /* bit k: kKeys[k] seen */
  std::string tail_;   /* the last bytes of the line so far, while no column key was seen */
  NamePhase table_name_ = NAME_NONE;
  std::string tname_;
  bool column_ = false; /* the column key was seen: nothing else can change the kind */
  NamePhase column_name_ = NAME_NONE;
  std::string cname_;
  const rowdb_column *col_ = nullptr; /* the column of table_ that cname_ names */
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
bool read_as_legacy(const platform_utf8_check *line) { return !platform_utf8_check_strict(line); }

/* The text of a line's last `n` bytes (its "\n" not included): without one trailing "\r". */
size_t text_length(const char *p, size_t n) { return n > 0 && p[n - 1] == '\r' ? n - 1 : n; }

bool is_legacy_line(const char *text, size_t len) {
  platform_utf8_check check;
  platform_utf8_check_init(&check);
  platform_utf8_check_piece(&check, text, len);
  return read_as_legacy(&check);
}

}  // namespace

/* Hands each line to a LineClassifier in pieces.  With convert_ansi the legacy-encoding rule
** decides per line: a line that fits in the block is checked first and converted only when it is
** not strict UTF-8; a longer one is classified twice as it passes, as it stands and converted,
** and the check at its end picks one of the two. */
class rowdb_xml::LineReader::Impl {
 public:
  Impl(FILE *f, int convert_ansi, size_t block) : f_(f), convert_(convert_ansi != 0), buf_(block) {}
  ~Impl() { platform_legacy_stream_close(legacy_); }

  int next(const rowdb_table *table, LineParts *parts) {
    if (nul_) return 3;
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
      if (nul_) return 3;
    }
  }

  int rest() {
    if (nul_) return 3;
    begin_ = end_ = 0;
    while (!eof_) {
      if (!fill()) return 2;
      if (nul_) return 3;
      begin_ = end_ = 0;
    }
    return 0;
  }

 private:
  /* Reads more behind what is left of the block, which moves to the front, and looks for a
  ** NUL byte in what came (no line is read from a block that holds one). */
  bool fill() {
    if (begin_ > 0) {
      memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    size_t n = fread_unlocked(buf_.data() + end_, 1, buf_.size() - end_, f_);
    if (n > 0 && memchr(buf_.data() + end_, '\0', n) != nullptr) nul_ = true;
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
    convert_failed_ = false;
  }

  /* A piece of a line that goes on after it (n > 0). */
  void middle_piece(const char *p, size_t n) {
    if (!streaming_) start_streaming();
    if (pending_cr_) {
      pending_cr_ = false;
      text("\r", 1);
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
    if (pending_cr_ && n > 0) text("\r", 1);
    pending_cr_ = false;
    text(p, text_length(p, n));
  }

  /* A line that came in one piece. */
  void whole_line(const char *p, size_t n) {
    n = text_length(p, n);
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
  bool nul_ = false; /* a block read held a NUL byte */

  /* The line being read. */
  const rowdb_table *table_ = nullptr;
  bool streaming_ = false;   /* it did not fit in the block */
  bool pending_cr_ = false;  /* a "\r" ended the piece before */
  LineClassifier as_is_;     /* the line as it stands, or a whole line converted */
  LineClassifier converted_; /* a long line converted, with convert_ansi */
  platform_utf8_check check_;
  bool convert_failed_ = false;

  platform_legacy_stream *legacy_ = nullptr;
  bool legacy_unusable_ = false;
  std::string converted_text_;
};

rowdb_xml::LineReader::LineReader(FILE *f, int convert_ansi, size_t block)
    : impl_(new Impl(f, convert_ansi, block)) {}

rowdb_xml::LineReader::~LineReader() = default;

int rowdb_xml::LineReader::next(const rowdb_table *table, LineParts *parts) {
  return impl_->next(table, parts);
}

int rowdb_xml::LineReader::rest() { return impl_->rest(); }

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
    return lp.kind == kDatabaseEnd ? ROWDB_XML_OTHER : lp.kind;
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

/*
** The import's reading side: from the reader's classified lines to the steps of the database
** side.  A state machine seeks the declaration and the database start line; in the body one
** handler per kind of line keeps the current table and the row being filled, turns each
** finished row into the values of its INSERT in import mode, collects the counters of the
** sqlite_sequence element, counts the passwords that cannot be deciphered and refuses ids that
** do not fit a row.  It holds no row but the one being filled and touches no connection, so it
** may run on a helper thread.
*/
#include "rowdb/rowdb_xml_private.h"

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using rowdb_xml::ImportStep;
using rowdb_xml::LineParts;
using rowdb_xml::LineReader;
using rowdb_xml::StepSink;

namespace {

/* Why a file with a NUL byte anywhere is refused: the writer never puts one in a file, and no
** text of the legacy code page or of UTF-8 holds one, so it is damaged (say, a run of zeros that
** an unclean shutdown left), and its rows cannot be trusted. */
const char kNulReason[] = "The file is damaged: it holds NUL bytes, which an export never holds";

/* The enciphered passwords of a file and those of them that fail.  A wrong key makes nearly
** every enciphered value fail, damage one or a few: the file is refused when at least half of
** them fail (one failing value alone decides), and otherwise the failing ones read as empty,
** as the cipher reads what it cannot decipher.  Values cut short read as empty too, and are
** told with them, but say nothing of the key: they never refuse a file. */
class PasswordCount {
 public:
  /* A "PWD:" value of a password column of `table`, of RowdbPwdKind `kind`. */
  void value(const rowdb_table *table, int kind) {
    if (kind == ROWDB_PWD_CUT_SHORT) {
      emptied(table);
      return;
    }
    if (kind == ROWDB_PWD_NOT_ENCIPHERED) return;
    enciphered_++;
    if (kind != ROWDB_PWD_FAILING) return;
    if (failing_++ == 0) first_failing_ = table->name;
    emptied(table);
  }
  bool refused() const { return failing_ > 0 && 2 * failing_ >= enciphered_; }
  /* Why the file is refused, or why a password cannot be read at all. */
  static std::string reason(const char *table) {
    return std::string("A password of table ") + table +
           " in the file cannot be deciphered with the key of setting ORVO_PWD_KEY";
  }
  /* The table of the first failing value, when there is one. */
  const std::string &first_table() const { return first_failing_; }
  void summary(RowdbXmlImportSummary *out) const {
    out->passwords_emptied = (int)emptied_;
    out->tables = tables_;
  }

 private:
  void emptied(const rowdb_table *table) {
    emptied_++;
    for (const std::string &t : tables_)
      if (t == table->name) return;
    tables_.emplace_back(table->name);
  }

  uint64_t enciphered_ = 0;
  uint64_t failing_ = 0;
  uint64_t emptied_ = 0; /* failing and cut short */
  std::string first_failing_;
  std::vector<std::string> tables_; /* of the emptied values, in the order first met */
};

/* Whether a value of a row's id fits the 32 bits of the row buffer, judged on its digits as the
** decimal conversion reads them (leading blanks, a sign, digits up to the first other byte;
** none reads as 0), before the conversion saturates it: saturated, two such ids would become
** one, and a row would be stored under another row's id.  When it does not fit, *shown gets its
** sign and significant digits, as many as the value keeper keeps. */
bool id_fits(const std::string &text, std::string *shown) {
  size_t i = 0;
  while (i < text.size() && text[i] != '\0' && strchr(" \t\n\v\f\r", text[i]) != nullptr) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  while (i < text.size() && text[i] == '0') i++;
  size_t from = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
  const size_t digits = i - from;
  const char *bound = negative ? "2147483648" : "2147483647";
  if (digits < 10 || (digits == 10 && text.compare(from, digits, bound) <= 0)) return true;
  *shown = (negative ? "-" : "") + text.substr(from, digits) +
           (digits >= rowdb_xml::ValueKeeper::kSaturatingDigits ? "..." : "");
  return false;
}

/* The counters' element, by its name, and what the reader keeps of it: names longer than any
** table's name name no table, and a counter of more digits than that saturates all the same. */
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
  void row_end(const rowdb_description *desc) {
    if (!name_ || !value_) return;
    const rowdb_table *table = rowdb_description_table(desc, name_->c_str());
    int64_t v;
    if (table == nullptr || rowdb_column_flagged(*table, ROWDB_AUTOINCREMENT) == nullptr ||
        !parse_integer(*value_, &v))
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
  /* Entry i: the table and its largest counter, saturated to the range of 64 bits. */
  const std::pair<const rowdb_table *, int64_t> &entry(size_t i) const { return counters_[i]; }

 private:
  std::optional<std::string> name_, value_;
  std::vector<std::pair<const rowdb_table *, int64_t>> counters_;
};

/* The import's reading side over one file: the states and the line kinds, from the file to a
** sequence of steps.  Rows are filled with rowdb_store_value_checked and turned into the values
** of their INSERT with rowdb_column_value in import mode. */
class ImportParser {
 public:
  ImportParser(const rowdb_description *desc, FILE *f, int convert_ansi, size_t block,
               StepSink *sink, RowdbXmlImportSummary *summary)
      : desc_(desc),
        reader_(f, convert_ansi, block),
        sink_(sink),
        summary_(summary),
        can_decipher_(rowdb_pwd_key_usable() && rowdb_pwd_cipher_usable()) {}

  /* Reads lines until the parse ends: at the end line, a failure or a stop of the sink. */
  void run() {
    for (;;) {
      /* Values are kept only where they can be stored: in a row of a table of the description,
      ** or of the counters' element. */
      const rowdb_table *keep = in_sequence_ ? &kSequenceLayout : table_;
      int r = reader_.next(state_ == BODY && in_row_ ? keep : nullptr, &lp_);
      if (r != 0) {
        fail(read_failure(r));
        return;
      }
      if (!on_line()) return;
    }
  }

 private:
  enum State { SEEK_DECLARATION, SEEK_DATABASE, BODY };

  /* Why the reader gave no line (LineReader::next's result `r`). */
  const char *read_failure(int r) const {
    if (r == 3) return kNulReason;
    if (r != 1) return "The file cannot be read, or a line of it cannot be converted to UTF-8";
    /* A row still being filled is dropped, and so is everything else. */
    switch (state_) {
      case BODY:
        return "The file is cut short: it ends before the line that ends the database";
      case SEEK_DATABASE:
        return "The file is not a database export: it has no database start line";
      default:
        return "The file is not a database export: it has no XML declaration line";
    }
  }

  /* The dispatcher: the line lp_ by the state and its kind.  Each handler returns false when
  ** the parse ends. */
  bool on_line() {
    switch (state_) {
      case SEEK_DECLARATION:
        if (lp_.kind == ROWDB_XML_DECLARATION) state_ = SEEK_DATABASE;
        return true;
      case SEEK_DATABASE:
        if (lp_.kind != ROWDB_XML_DATABASE) return true;
        state_ = BODY;
        return emit(rowdb_xml::OP_BEGIN, nullptr);
      case BODY:
        break;
    }
    switch (lp_.kind) {
      case ROWDB_XML_TABLE:
        return on_table();
      case ROWDB_XML_ROW:
        return on_row();
      case ROWDB_XML_COLUMN:
        return on_column();
      case ROWDB_XML_ROW_END:
        return on_row_end();
      case rowdb_xml::kDatabaseEnd:
        on_database_end();
        return false;
      default:
        return true; /* a table end, another declaration or start line, any other line */
    }
  }

  /* Rows of the current element are read: a table of the description, or the counters. */
  bool has_rows() const { return table_ != nullptr || in_sequence_; }

  /* A table start line: a row being filled is dropped, and the named table becomes current
  ** (none when the description lacks it or the line gave no name). */
  bool on_table() {
    in_row_ = false;
    table_ = nullptr;
    in_sequence_ = false;
    if (lp_.name) {
      table_ = rowdb_description_table(desc_, lp_.name->c_str());
      in_sequence_ = *lp_.name == kSequenceLayout.name;
    }
    columns_ = table_ ? (size_t)rowdb_column_count(*table_) : 0;
    return true;
  }

  /* A row start line: a row being filled is dropped, and a fresh one begins. */
  bool on_row() {
    if (!has_rows()) return true;
    if (in_sequence_) {
      counters_.row();
    } else {
      row_.assign(table_->row_size, 0);
    }
    in_row_ = true;
    return true;
  }

  /* A column line with a name and a value: stored into the row being filled. */
  bool on_column() {
    if (!has_rows() || !in_row_ || lp_.name == nullptr || lp_.value == nullptr) return true;
    if (in_sequence_) {
      counters_.column(*lp_.name, *lp_.value);
      return true;
    }
    std::string id;
    if (lp_.column != nullptr && (lp_.column->flags & ROWDB_PRIMARY_KEY) != 0 &&
        !id_fits(*lp_.value, &id)) {
      fail("The id " + id + " of table " + table_->name + " in the file does not fit 32 bits");
      return false;
    }
    int kind = ROWDB_PWD_NOT_ENCIPHERED;
    rowdb_store_value_checked(lp_.column, row_.data(), lp_.value->c_str(), &kind);
    if (kind == ROWDB_PWD_FAILING) {
      /* Without a usable key or cipher no enciphered password can be read: the first stops. */
      if (!can_decipher_) {
        fail(PasswordCount::reason(table_->name));
        return false;
      }
      /* Read as empty; whether the file is kept at all is known at its end. */
      memset(row_.data() + lp_.column->offset, 0, (size_t)lp_.column->size);
    }
    passwords_.value(table_, kind);
    return true;
  }

  /* A row end line: the row being filled goes to the database side as one INSERT. */
  bool on_row_end() {
    if (!has_rows() || !in_row_) return true;
    in_row_ = false;
    if (in_sequence_) {
      counters_.row_end(desc_);
      return true;
    }
    ImportStep *step = sink_->slot();
    step->op = rowdb_xml::OP_INSERT;
    step->table = table_;
    step->text.clear();
    step->values.resize(columns_);
    bool written = columns_ > 0;
    for (size_t i = 0; i < columns_; i++) {
      if (rowdb_column_value(&table_->columns[i], row_.data(), 1, &step->text, &step->values[i]) !=
          0)
        written = false;
    }
    if (!written) {
      fail(std::string("A value of table ") + table_->name + " cannot be written" +
           (rowdb_pwd_key_usable() ? ""
                                   : ": the password key ORVO_PWD_KEY is shorter than 8 bytes"));
      return false;
    }
    return sink_->emit();
  }

  /* The end of the database: a row still being filled is dropped, and the lines that follow
  ** are not read; a NUL byte among them still shows a damaged file.  Then the file is refused
  ** for its passwords, or the counters are handed over and the import commits. */
  void on_database_end() {
    int r = reader_.rest();
    if (r != 0) {
      fail(r == 3 ? kNulReason : "The file cannot be read");
      return;
    }
    if (passwords_.refused()) {
      fail(PasswordCount::reason(passwords_.first_table().c_str()));
      return;
    }
    passwords_.summary(summary_);
    for (size_t i = 0; i < counters_.size(); i++) {
      ImportStep *step = sink_->slot();
      step->op = rowdb_xml::OP_COUNTER;
      step->table = counters_.entry(i).first;
      step->counter = counters_.entry(i).second;
      if (!sink_->emit()) return;
    }
    emit(rowdb_xml::OP_COMMIT, nullptr);
  }

  /* Hands over a step of `op` with `text` (none: empty); false: stop. */
  bool emit(rowdb_xml::ImportOp op, const std::string *text) {
    ImportStep *step = sink_->slot();
    step->op = op;
    if (text) {
      step->text.assign(*text);
    } else {
      step->text.clear();
    }
    return sink_->emit();
  }

  /* Ends the import with OP_FAIL and `reason`. */
  void fail(const std::string &reason) { emit(rowdb_xml::OP_FAIL, &reason); }

  const rowdb_description *const desc_;
  LineReader reader_;
  StepSink *const sink_;
  RowdbXmlImportSummary *const summary_;
  const bool can_decipher_;
  State state_ = SEEK_DECLARATION;
  LineParts lp_;
  const rowdb_table *table_ = nullptr; /* the current table, of the description */
  size_t columns_ = 0;                 /* of the table */
  bool in_sequence_ = false;           /* the current table element is sqlite_sequence */
  CounterRows counters_;
  PasswordCount passwords_;
  std::vector<unsigned char> row_; /* the row being filled */
  bool in_row_ = false;
};

}  // namespace

void rowdb_xml::import_parse(const rowdb_description *desc, FILE *f, int convert_ansi, size_t block,
                             StepSink *sink, RowdbXmlImportSummary *summary) {
  ImportParser(desc, f, convert_ansi, block, sink, summary).run();
}

/*
** The XML import: a state machine over the reader's classified lines that fills row buffers and
** turns each into the values of its INSERT, and a database side that binds them to one prepared
** INSERT per table inside one transaction of its own.  It reads no byte of the file itself and
** holds no row but the one being filled.  For a large file the reading and parsing run on a
** helper thread while the caller's thread runs the statements; every SQLite call stays on the
** caller's thread.
*/
#include "rowdb/rowdb_xml_private.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

using rowdb_xml::LineParts;
using rowdb_xml::LineReader;

namespace {

/* What the reading side asks the database side to do, in file order. */
enum ImportOp {
  OP_BEGIN,   /* the database start line */
  OP_INSERT,  /* one row */
  OP_COUNTER, /* restores one AUTOINCREMENT counter, after the last row */
  OP_COMMIT,  /* the database end line */
  OP_FAIL     /* the import stops; nothing of it is kept */
};

/* One op with what it carries.  Steps are reused, so their buffers are not allocated again. */
struct ImportStep {
  ImportOp op = OP_FAIL;
  /* OP_INSERT: the texts of the values; OP_COUNTER: the statement; OP_FAIL: the reason. */
  std::string text;
  const rowdb_table *table = nullptr; /* OP_INSERT */
  std::vector<RowdbValue> values;     /* OP_INSERT: one per column of the table, in order */
};

/* Why a file with a NUL byte anywhere is refused: the writer never puts one in a file, and no
** text of the legacy code page or of UTF-8 holds one, so it is damaged (say, a run of zeros that
** an unclean shutdown left), and its rows cannot be trusted. */
const char kNulReason[] = "The file is damaged: it holds NUL bytes, which an export never holds";

/* The enciphered passwords of a file and those of them that fail.  A wrong key makes nearly
** every enciphered value fail, damage one or a few: the file is refused when at least half of
** them fail (one failing value alone decides), and otherwise the failing ones read as empty,
** as the cipher reads what it cannot decipher. */
class PasswordCount {
 public:
  /* A "PWD:" value of a password column of `table`, of RowdbPwdKind `kind`. */
  void value(const rowdb_table *table, int kind) {
    if (kind == ROWDB_PWD_NOT_ENCIPHERED) return;
    enciphered_++;
    if (kind != ROWDB_PWD_FAILING) return;
    failing_++;
    for (const std::string &t : tables_)
      if (t == table->name) return;
    tables_.emplace_back(table->name);
  }
  bool refused() const { return failing_ > 0 && 2 * failing_ >= enciphered_; }
  /* Why the file is refused, or why a password cannot be read at all. */
  static std::string reason(const char *table) {
    return std::string("A password of table ") + table +
           " in the file cannot be deciphered with the key of setting ORVO_PWD_KEY";
  }
  /* The table of the first failing value, when there is one. */
  const std::string &first_table() const { return tables_.front(); }
  void summary(RowdbXmlImportSummary *out) const {
    out->passwords_emptied = (int)failing_;
    out->tables = tables_;
  }

 private:
  uint64_t enciphered_ = 0;
  uint64_t failing_ = 0;
  std::vector<std::string> tables_; /* of the failing values, in the order first met */
};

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
  void row_end(rowdb_handle *h) {
    if (!name_ || !value_) return;
    const rowdb_table *table = rowdb_find_table(h, name_->c_str());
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
  /* The statement that sets the counter of entry i: never below the largest key present.  Keys
  ** are 32-bit: a counter above 2147483647 would hand out keys no row buffer holds, so it gives
  ** way to the largest key present. */
  void statement(size_t i, std::string *sql) const {
    const rowdb_table *table = counters_[i].first;
    int64_t v = counters_[i].second <= INT32_MAX ? counters_[i].second : 0;
    std::string name;
    rowdb_append_quoted(&name, table->name);
    *sql = "DELETE FROM sqlite_sequence WHERE name=" + name +
           "; INSERT INTO sqlite_sequence (name, seq) SELECT " + name + ", MAX(" +
           std::to_string(v) + ", IFNULL(MAX(";
    rowdb_append_identifier(sql, rowdb_column_flagged(*table, ROWDB_AUTOINCREMENT)->name);
    *sql += "), 0)) FROM ";
    rowdb_append_identifier(sql, table->name);
  }

 private:
  std::optional<std::string> name_, value_;
  std::vector<std::pair<const rowdb_table *, int64_t>> counters_;
};

/* The import's reading side: the four states and the line kinds, from the file to a sequence
** of steps.  Rows are filled with rowdb_store_value_checked and turned into the values of their
** INSERT with rowdb_column_value in import mode; nothing here touches the connection.  `sink`
** gives the step to fill (slot) and takes it (emit, false to stop).  Every way out but a stop
** ends with OP_COMMIT (the end line was read), with the passwords it emptied in *summary
** before, or OP_FAIL. */
template <class Sink>
void import_parse(rowdb_handle *h, FILE *f, int convert_ansi, size_t block, Sink &sink,
                  RowdbXmlImportSummary *summary) {
  enum { SEEK_DECLARATION, SEEK_DATABASE, BODY } state = SEEK_DECLARATION;
  /* Without a usable key or cipher no enciphered password can be read: the first one stops. */
  const bool can_decipher = rowdb_pwd_key_usable() && rowdb_pwd_cipher_usable();
  PasswordCount passwords;
  LineReader reader(f, convert_ansi, block);
  const rowdb_table *table = nullptr;
  size_t columns = 0;       /* of the table */
  bool in_sequence = false; /* the current table element is sqlite_sequence */
  CounterRows counters;
  std::vector<unsigned char> row;
  bool in_row = false;
  std::string sql;
  LineParts lp;
  auto emit = [&](ImportOp op, const std::string *text) {
    ImportStep *step = sink.slot();
    step->op = op;
    if (text) {
      step->text.assign(*text);
    } else {
      step->text.clear();
    }
    return sink.emit();
  };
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
    if (r == 3) {
      fail(kNulReason);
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
          in_sequence = *lp.name == kSequenceLayout.name;
        }
        columns = table ? (size_t)rowdb_column_count(*table) : 0;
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
        } else {
          int kind = ROWDB_PWD_NOT_ENCIPHERED;
          rowdb_store_value_checked(lp.column, row.data(), lp.value->c_str(), &kind);
          if (kind == ROWDB_PWD_FAILING) {
            if (!can_decipher) {
              fail(PasswordCount::reason(table->name));
              return;
            }
            /* Read as empty; whether the file is kept at all is known at its end. */
            memset(row.data() + lp.column->offset, 0, (size_t)lp.column->size);
          }
          passwords.value(table, kind);
        }
        break;
      case ROWDB_XML_ROW_END:
        if (!has_rows || !in_row) break;
        in_row = false;
        if (in_sequence) {
          counters.row_end(h);
          break;
        }
        {
          ImportStep *step = sink.slot();
          step->op = OP_INSERT;
          step->table = table;
          step->text.clear();
          step->values.resize(columns);
          bool written = columns > 0;
          for (size_t i = 0; i < columns; i++) {
            if (rowdb_column_value(&table->columns[i], row.data(), 1, &step->text,
                                   &step->values[i]) != 0)
              written = false;
          }
          if (!written) {
            fail(std::string("A value of table ") + table->name + " cannot be written" +
                 (rowdb_pwd_key_usable()
                      ? ""
                      : ": the password key ORVO_PWD_KEY is shorter than 8 bytes"));
            return;
          }
          if (!sink.emit()) return;
        }
        break;
      case rowdb_xml::kDatabaseEnd:
        /* The end of the database: a row still being filled is dropped, and the lines that
        ** follow are not read; a NUL byte among them still shows a damaged file. */
        r = reader.rest();
        if (r != 0) {
          fail(r == 3 ? kNulReason : "The file cannot be read");
          return;
        }
        if (passwords.refused()) {
          fail(PasswordCount::reason(passwords.first_table().c_str()));
          return;
        }
        passwords.summary(summary);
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

/* The database side: runs the steps on the caller's thread, inside one transaction of its own
** begun with the write lock.  Rows go through one prepared INSERT per table, prepared at the
** table's first row and finalized when the runner ends.  A row that SQLite refuses for its own
** values (SQLITE_CONSTRAINT) is dropped while the transaction goes on; any other failure stops
** the import at once, rolls it back and sets the last error.  The import's result is 0 once a
** commit went through, else 1. */
class ImportRunner {
 public:
  explicit ImportRunner(rowdb_handle *h) : h(h) {}
  ~ImportRunner() {
    for (auto &s : statements_) sqlite3_finalize(s.second);
  }
  ImportRunner(const ImportRunner &) = delete;
  ImportRunner &operator=(const ImportRunner &) = delete;

  rowdb_handle *const h;
  bool began = false;
  bool stopped = false; /* the import failed: nothing more is run */
  int result = 1;

  void run(const ImportStep &step) {
    if (stopped) return;
    const std::string *text = &step.text;
    switch (step.op) {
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
        int rc = insert(step);
        if (rc == SQLITE_OK) break;
        if (rc == kOutOfIds) {
          stop("The import stopped: %s", rowdb_last_error());
        } else if ((rc & 0xff) != SQLITE_CONSTRAINT) {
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

  /* The result of insert() for a row without id whose table has no id left within the row
  ** buffer's 32 bits (rowdb_pick_id, which set the last error). */
  static const int kOutOfIds = -1;

  /* Binds the row's values to its table's INSERT and runs it: SQLITE_OK, kOutOfIds, or the
  ** code of the failure (of the preparation, a binding or the step). */
  int insert(const ImportStep &step) {
    RowdbConnectionLock lock(h->db);
    sqlite3_stmt *st = nullptr;
    int rc = statement(step.table, step.values.size(), &st);
    if (rc != SQLITE_OK) return rc;
    /* A row without id: the database's pick must fit the row buffer, as rowdb_insert's does.
    ** Rows of an export always carry their ids, so this costs nothing on the bulk of them. */
    int32_t picked = 0;
    if (!step.values.empty() && step.values[0].kind == RowdbValue::kNull &&
        rowdb_pick_id(h->db, step.table, &picked) != 0)
      return kOutOfIds;
    for (size_t i = 0; i < step.values.size() && rc == SQLITE_OK; i++) {
      const RowdbValue &v = step.values[i];
      const int column = (int)i + 1;
      switch (v.kind) {
        case RowdbValue::kNull:
          rc = i == 0 && picked != 0 ? sqlite3_bind_int64(st, column, picked)
                                     : sqlite3_bind_null(st, column);
          break;
        case RowdbValue::kInteger:
          rc = sqlite3_bind_int64(st, column, v.integer);
          break;
        case RowdbValue::kText:
          rc = sqlite3_bind_text(st, column, step.text.data() + v.offset, (int)v.length,
                                 SQLITE_STATIC);
          break;
        default: /* no time is taken from the clock in import mode */
          rc = SQLITE_MISUSE;
          break;
      }
    }
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
    }
    sqlite3_reset(st);
    return rc;
  }

  /* The prepared INSERT of `table`, whose `columns` values are bound in order. */
  int statement(const rowdb_table *table, size_t columns, sqlite3_stmt **out) {
    for (auto &s : statements_) {
      if (s.first == table) {
        *out = s.second;
        return SQLITE_OK;
      }
    }
    /* The statement of rowdb_build_insert_sql, with a parameter for each value. */
    std::string sql = std::string("INSERT INTO ") + table->name + " VALUES (";
    for (size_t i = 0; i < columns; i++) sql += i == 0 ? "?" : ", ?";
    sql += ")";
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(h->db, sql.c_str(), -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return rc;
    }
    statements_.emplace_back(table, st);
    /* The table of the last row first: rows come table by table. */
    std::swap(statements_.front(), statements_.back());
    *out = st;
    return SQLITE_OK;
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
  int exec(const char *sql) { return rowdb_sqlite_exec(h->db, sql, nullptr, nullptr); }

  std::vector<std::pair<const rowdb_table *, sqlite3_stmt *>> statements_;
};

/* Hands the reading side's steps to the caller's thread in batches, so that reading and parsing
** the file on a helper thread overlaps with SQLite's work on the caller's thread.  Batches go
** back to the reading side once run, so their steps' buffers are reused, not reallocated. */
class OpQueue {
 public:
  struct Batch {
    std::vector<ImportStep> steps;
    size_t n = 0;
  };

  /* Reading side: the step to fill next, then emit() to hand it over (false: stop reading). */
  ImportStep *slot() {
    if (pending_.steps.size() <= pending_.n) pending_.steps.resize(pending_.n + 1);
    return &pending_.steps[pending_.n];
  }
  bool emit() {
    if (stopped_.load()) return false;
    ImportOp op = pending_.steps[pending_.n++].op;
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
    if (out->steps.size() > 0 && spare_.size() < kMaxBatches) {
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

/* Runs each step on the reading thread itself. */
class DirectSink {
 public:
  explicit DirectSink(ImportRunner *runner) : runner_(runner) {}
  ImportStep *slot() { return &step_; }
  bool emit() {
    runner_->run(step_);
    return !runner_->stopped;
  }

 private:
  ImportRunner *runner_;
  ImportStep step_;
};

std::atomic<size_t> g_test_block_size{0};
std::atomic<int> g_test_import_thread{1};

thread_local RowdbXmlImportSummary g_last_import;

}  // namespace

const RowdbXmlImportSummary &rowdb_xml_last_import(void) { return g_last_import; }

size_t rowdb_xml_test_block_size(size_t bytes) { return g_test_block_size.exchange(bytes); }

int rowdb_xml_test_import_thread(int allowed) { return g_test_import_thread.exchange(allowed); }

int rowdb_xml_import(rowdb_handle *h, const char *path, int convert_ansi) {
  g_last_import = RowdbXmlImportSummary();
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
  bool use_thread = file_size > 4 * kMaxBlock && g_test_import_thread.load() != 0;
  ImportRunner runner(h);
  RowdbXmlImportSummary summary; /* filled by the reading side before its commit */
  try {
    OpQueue queue;
    bool reader_failed = false;
    std::thread reader;
    if (use_thread) {
      try {
        reader = std::thread([&] {
          try {
            import_parse(h, f, convert_ansi, block, queue, &summary);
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
          for (size_t i = 0; i < batch.n && !runner.stopped; i++) runner.run(batch.steps[i]);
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
      DirectSink sink(&runner);
      import_parse(h, f, convert_ansi, block, sink, &summary);
    }
  } catch (...) {
    if (runner.result != 0) runner.stop("The import stopped: out of memory");
  }
  fclose(f);
  if (runner.result == 0) std::swap(g_last_import, summary);
  return runner.result;
}

/*
** The XML import itself: rowdb_xml_import opens the file, picks the block size of the reader,
** and joins the reading side (rowdb_xml_parse.cpp) to the database side (rowdb_xml_runner.cpp).
** For a large file the reading and parsing run on a helper thread and hand their steps over in
** batches, while the caller's thread runs the statements; every SQLite call stays on the
** caller's thread, and the helper thread never touches the connection.  A small file (the usual
** configuration) is read on the caller's thread alone.
*/
#include "rowdb/rowdb_xml_private.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

using rowdb_xml::ImportOp;
using rowdb_xml::ImportRunner;
using rowdb_xml::ImportStep;
using rowdb_xml::StepSink;

namespace {

/* Hands the reading side's steps to the caller's thread in batches, so that reading and parsing
** the file on a helper thread overlaps with SQLite's work on the caller's thread.  Batches go
** back to the reading side once run, so their steps' buffers are reused, not reallocated. */
class OpQueue : public StepSink {
 public:
  struct Batch {
    std::vector<ImportStep> steps;
    size_t n = 0;
  };

  /* Reading side: the step to fill next, then emit() to hand it over (false: stop reading). */
  ImportStep *slot() override {
    if (pending_.steps.size() <= pending_.n) pending_.steps.resize(pending_.n + 1);
    return &pending_.steps[pending_.n];
  }
  bool emit() override {
    if (stopped_.load()) return false;
    ImportOp op = pending_.steps[pending_.n++].op;
    if (pending_.n >= kBatch || op != rowdb_xml::OP_INSERT) flush();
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
class DirectSink : public StepSink {
 public:
  explicit DirectSink(ImportRunner *runner) : runner_(runner) {}
  ImportStep *slot() override { return &step_; }
  bool emit() override {
    runner_->run(step_);
    return !runner_->stopped();
  }

 private:
  ImportRunner *runner_;
  ImportStep step_;
};

/* Reads and parses `f` on a helper thread while this thread runs the steps with `runner`.
** false, with nothing read, when no thread can be had; true once the import ran (its result is
** the runner's).  May throw std::bad_alloc, after the helper thread ended. */
bool import_on_two_threads(rowdb_handle *h, FILE *f, int convert_ansi, size_t block,
                           ImportRunner *runner, RowdbXmlImportSummary *summary) {
  OpQueue queue;
  bool reader_failed = false;
  std::thread reader;
  try {
    reader = std::thread([&] {
      try {
        rowdb_xml::import_parse(h->description, f, convert_ansi, block, &queue, summary);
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
    return false;
  }
  OpQueue::Batch batch;
  try {
    while (queue.take(&batch)) {
      for (size_t i = 0; i < batch.n && !runner->stopped(); i++) runner->run(batch.steps[i]);
      if (runner->stopped()) {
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
  if (reader_failed && runner->result() != 0) runner->stop("The import stopped: out of memory");
  return true;
}

std::atomic<size_t> g_test_block_size{0};
std::atomic<int> g_test_import_thread{1};

}  // namespace

size_t rowdb_xml_test_block_size(size_t bytes) { return g_test_block_size.exchange(bytes); }

int rowdb_xml_test_import_thread(int allowed) { return g_test_import_thread.exchange(allowed); }

int rowdb_xml_import(rowdb_handle *h, const char *path, int convert_ansi) {
  RowdbXmlImportSummary summary;
  return rowdb_xml_import_summarized(h, path, convert_ansi, &summary);
}

namespace {

/* The import of the open file `f` of `file_size` bytes (SIZE_MAX when unknown), which stays the
** caller's: rowdb_xml_import_summarized past its opening of the file. */
int import_file(rowdb_handle *h, FILE *f, size_t file_size, int convert_ansi,
                RowdbXmlImportSummary *out) {
  /* Reads in blocks of up to 1 MiB; a file of more than a few blocks is read and parsed on a
  ** helper thread while this one runs the inserts.  Small files (the usual configuration) go
  ** without the thread. */
  const size_t kMaxBlock = 1u << 20;
  size_t block = file_size < kMaxBlock - 2 ? file_size + 2 : kMaxBlock;
  if (block < 4096) block = 4096;
  if (g_test_block_size.load() > 0) block = g_test_block_size.load();
  bool use_thread = file_size > 4 * kMaxBlock && g_test_import_thread.load() != 0;
  ImportRunner runner(h);
  RowdbXmlImportSummary summary; /* filled by the reading side before its commit */
  try {
    if (!use_thread || !import_on_two_threads(h, f, convert_ansi, block, &runner, &summary)) {
      DirectSink sink(&runner);
      rowdb_xml::import_parse(h->description, f, convert_ansi, block, &sink, &summary);
    }
  } catch (...) {
    if (runner.result() != 0) runner.stop("The import stopped: out of memory");
  }
  if (runner.result() == 0) {
    std::swap(*out, summary);
    runner.rows_left_out(out);
  }
  out->database_failed = runner.database_failed();
  return runner.result();
}

/* The reading end of a feed as a stream, for the line reader's fread. */
ssize_t read_feed(void *cookie, char *buf, size_t n) {
  long got = static_cast<RowdbXmlFeed *>(cookie)->read(buf, n);
  if (got < 0) errno = EIO;
  return got;
}

}  // namespace

int rowdb_xml_import_summarized(rowdb_handle *h, const char *path, int convert_ansi,
                                RowdbXmlImportSummary *out) {
  *out = RowdbXmlImportSummary();
  if (h == nullptr || h->db == nullptr || path == nullptr) {
    rowdb_set_error("The database to import into is not open");
    return 1;
  }
  // The file is the caller's to name: in a run that works for root, one only root may read.
  int fd = platform_file_open_named(path, O_RDONLY);
  FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (f == nullptr) {
    rowdb_set_error("The file cannot be opened: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  struct stat st;
  size_t file_size = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? (size_t)st.st_size : 0;
  int rc = import_file(h, f, file_size, convert_ansi, out);
  fclose(f);
  return rc;
}

int rowdb_xml_import_feed(rowdb_handle *h, RowdbXmlFeed *feed, int convert_ansi,
                          RowdbXmlImportSummary *out) {
  *out = RowdbXmlImportSummary();
  int rc = 1;
  if (h == nullptr || h->db == nullptr) {
    rowdb_set_error("The database to import into is not open");
  } else {
    cookie_io_functions_t io = {read_feed, nullptr, nullptr, nullptr};
    FILE *f = fopencookie(feed, "r", io);
    if (f == nullptr) {
      rowdb_set_error("The export cannot be read: %s", strerror(errno));
    } else {
      /* Its size is not known before its end: read as a large file, as the upgrade's is. */
      rc = import_file(h, f, SIZE_MAX, convert_ansi, out);
      fclose(f);
    }
  }
  feed->stop();
  return rc;
}

/* ---- the feed ---- */

void RowdbXmlFeed::put(const char *data, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queued_ < kFeedQueued || stopped_ || ended_ != 0; });
  if (stopped_ || ended_ != 0 || n == 0) return;
  try {
    std::vector<char> chunk;
    if (!spare_.empty()) {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    chunk.assign(data, data + n);
    queue_.push_back(std::move(chunk));
    queued_ += n;
  } catch (...) {
    ended_ = -1;
  }
  cv_.notify_all();
}

void RowdbXmlFeed::end(bool whole) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_ == 0) ended_ = whole ? 1 : -1;
  cv_.notify_all();
}

long RowdbXmlFeed::read(char *buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !queue_.empty() || ended_ != 0 || stopped_; });
  /* A failed export fails the read at once: what it wrote may be cut anywhere. */
  if (ended_ < 0 || stopped_) return -1;
  if (queue_.empty()) return 0;
  std::vector<char> &front = queue_.front();
  size_t take = front.size() - front_at_ < n ? front.size() - front_at_ : n;
  memcpy(buf, front.data() + front_at_, take);
  front_at_ += take;
  queued_ -= take;
  if (front_at_ == front.size()) {
    front_at_ = 0;
    if (spare_.empty()) spare_.push_back(std::move(front));
    queue_.pop_front();
  }
  cv_.notify_all();
  return (long)take;
}

void RowdbXmlFeed::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  queue_.clear();
  queued_ = 0;
  cv_.notify_all();
}

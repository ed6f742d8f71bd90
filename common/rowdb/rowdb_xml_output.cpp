/*
** The export's output stream: the caller formats into chunks of memory, and a second thread
** writes them to the file, so that formatting rows and the kernel's copying of a file of a
** gigabyte overlap.  Each chunk's write-back to the disk is started as soon as it is written, so
** that the disk works while rows are still being formatted and a caller's sync at the end finds
** little left to do.  Only write(2) and the start of the write-back run on that thread; the
** stream knows nothing of XML or SQLite.
*/
#include "rowdb/rowdb_xml_private.h"

#include "platform/platform_private.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace rowdb_xml {

namespace {

/* Size of the chunks handed to the writer, and how many of them may wait for it. */
const size_t kChunk = 4u << 20;
const size_t kQueued = 3;

}  // namespace

struct OutputStream::Chunk {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

/* The writer's side, shared with its thread: chunks to write, and chunks written that the
** caller's side fills again (so that their memory is not faulted in anew). */
struct OutputStream::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  std::vector<Chunk> spare;
  bool closing = false;
  std::atomic<bool> failed{false};
  int error = 0;
};

OutputStream::OutputStream(int fd) : fd_(fd), shared_(new Shared) {}

OutputStream::~OutputStream() { close(); }

std::unique_ptr<OutputStream> OutputStream::adopt(int fd) {
  std::unique_ptr<OutputStream> out(new (std::nothrow) OutputStream(fd));
  if (!out) {
    ::close(fd);
    return nullptr;
  }
  out->start_ = lseek(fd, 0, SEEK_CUR);
  out->at_ = out->start_;
  try {
    if (thread_allowed(ROWDB_XML_THREAD_EXPORT))
      out->thread_ = std::thread(&OutputStream::run, out.get());
  } catch (...) {
    /* No thread: the stream writes on the caller's thread. */
  }
  return out;
}

std::unique_ptr<OutputStream> OutputStream::open(const char *path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return adopt(fd);
}

std::unique_ptr<OutputStream> OutputStream::open_fd(int fd) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return adopt(own);
}

void OutputStream::run() {
  std::unique_lock<std::mutex> lock(shared_->mu);
  off_t at = start_;
  for (;;) {
    shared_->cv.wait(lock, [this] { return !shared_->queue.empty() || shared_->closing; });
    if (shared_->queue.empty()) return;
    Chunk chunk = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    bool failed = shared_->failed.load();
    lock.unlock();
    int error = 0;
    if (!failed) {
      if (platform_write_all(fd_, chunk.data.get(), chunk.size)) {
        /* Only a start: the caller's fsync decides what is on the disk, and a file that cannot
        ** do it (a pipe, a device) loses nothing. */
        if (at >= 0) {
          sync_file_range(fd_, at, (off_t)chunk.size, SYNC_FILE_RANGE_WRITE);
          at += (off_t)chunk.size;
        }
      } else {
        error = errno != 0 ? errno : EIO;
      }
    }
    lock.lock();
    if (error != 0 && !shared_->failed.load()) {
      shared_->error = error;
      shared_->failed = true;
    }
    chunk.size = 0;
    if (chunk.capacity == kChunk && shared_->spare.size() < 2) {
      shared_->spare.push_back(std::move(chunk));
    }
    shared_->cv.notify_all();
  }
}

bool OutputStream::hand_over() {
  if (current_ == nullptr || current_->size == 0) return !failed();
  if (!thread_.joinable()) {
    if (!failed_here_) {
      if (platform_write_all(fd_, current_->data.get(), current_->size)) {
        if (at_ >= 0) {
          sync_file_range(fd_, at_, (off_t)current_->size, SYNC_FILE_RANGE_WRITE);
          at_ += (off_t)current_->size;
        }
      } else {
        failed_here_ = true;
        error_here_ = errno != 0 ? errno : EIO;
      }
    }
    current_->size = 0;
    return !failed_here_;
  }
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock,
                   [this] { return shared_->queue.size() < kQueued || shared_->failed.load(); });
  if (shared_->failed.load()) return false;
  shared_->queue.push_back(std::move(*current_));
  current_.reset();
  if (!shared_->spare.empty()) {
    current_.reset(new Chunk(std::move(shared_->spare.back())));
    shared_->spare.pop_back();
  }
  shared_->cv.notify_all();
  return true;
}

char *OutputStream::room(size_t n) {
  if (closed_ || failed()) return nullptr;
  if (current_ != nullptr && current_->capacity - current_->size >= n) {
    return current_->data.get() + current_->size;
  }
  try {
    if (!hand_over()) return nullptr;
    /* A row longer than a chunk gets a chunk of its own size. */
    size_t want = n > kChunk ? n : kChunk;
    if (current_ == nullptr || current_->capacity < want) {
      std::unique_ptr<Chunk> c(new Chunk);
      c->data.reset(new char[want]);
      c->capacity = want;
      current_ = std::move(c);
    }
  } catch (const std::bad_alloc &) {
    failed_here_ = true;
    error_here_ = ENOMEM;
    return nullptr;
  }
  return current_->data.get() + current_->size;
}

void OutputStream::commit(const char *end) {
  current_->size = (size_t)(end - current_->data.get());
  if (current_->size >= kChunk) {
    try {
      hand_over();
    } catch (const std::bad_alloc &) {
      failed_here_ = true;
      error_here_ = ENOMEM;
    }
  }
}

bool OutputStream::failed() const { return failed_here_ || shared_->failed.load(); }

int OutputStream::error() const {
  if (failed_here_) return error_here_;
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->error;
}

bool OutputStream::close() {
  if (closed_) return ok_at_close_;
  closed_ = true;
  bool ok = false;
  try {
    ok = hand_over();
  } catch (const std::bad_alloc &) {
    failed_here_ = true;
    error_here_ = ENOMEM;
  }
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->closing = true;
    }
    shared_->cv.notify_all();
    thread_.join();
  }
  if (failed()) ok = false;
  int err = error();
  if (::close(fd_) != 0) {
    if (err == 0) err = errno;
    ok = false;
  }
  current_.reset();
  ok_at_close_ = ok;
  if (!ok) errno = err != 0 ? err : EIO;
  return ok;
}

}  // namespace rowdb_xml

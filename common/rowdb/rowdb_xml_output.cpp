/*
** The export's output stream: the caller formats into chunks of memory, which are written to the
** file as they fill, each chunk's write-back to the disk started right after, so that the disk
** works while rows are still being formatted and a caller's sync at the end finds little left to
** do.  A caller may hold the write-back back for a while (hold_write_back): the upgrade does while
** its copy into config.db runs, since on a journalled file system that copy's sync would wait for
** the blocks under write-back, with config.db write-locked.  A large export hands its chunks to
** a writer thread of its own once it has written 256 MiB (g_thread_after): from there on
** formatting rows and the kernel's copying of the file overlap, where there is much to copy; a
** small export stays on the caller's thread.  What the thread gains is timed by
** bench/xml_bench's export with and without --single-thread.  Only write(2) and the start of the
** write-back run on that thread; the stream knows nothing of XML or SQLite.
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
#include <vector>

namespace rowdb_xml {

namespace {

/* Size of the chunk written at once, and how many filled chunks may wait for the writer. */
const size_t kChunk = 4u << 20;
const size_t kQueued = 3;

/* Bytes written on the caller's thread before the writer thread takes over. */
std::atomic<size_t> g_thread_after{256u << 20};

}  // namespace

/* The writer thread's side: chunks to write, chunks written that the caller fills again (so
** that their memory is not faulted in anew), and the first failure.  `failed` mirrors `error` for
** the caller's check after every row, which must not take the mutex; the errno itself is read
** under the mutex, and after the join. */
struct OutputStream::Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  std::vector<Chunk> spare;
  bool closing = false;
  int error = 0;
  std::atomic<bool> failed{false};
  std::thread thread;
};

OutputStream::OutputStream(int fd) : fd_(fd) {}

OutputStream::~OutputStream() { close(); }

std::unique_ptr<OutputStream> OutputStream::adopt(int fd) {
  std::unique_ptr<OutputStream> out(new (std::nothrow) OutputStream(fd));
  if (!out) {
    ::close(fd);
    return nullptr;
  }
  out->at_ = lseek(fd, 0, SEEK_CUR);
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

int OutputStream::write_out(const Chunk &chunk, off_t *at) {
  if (!platform_write_all(fd_, chunk.data.get(), chunk.size)) return errno != 0 ? errno : EIO;
  if (feed_ != nullptr) feed_->put(chunk.data.get(), chunk.size);
  /* Only a start: the caller's fsync decides what is on the disk, and a file that cannot do it
  ** (a pipe, a device) loses nothing. */
  if (*at >= 0) {
    if (held_ != nullptr && held_->load(std::memory_order_acquire)) {
      if (unstarted_ < 0) unstarted_ = *at;
    } else {
      off_t from = unstarted_ >= 0 ? unstarted_ : *at;
      sync_file_range(fd_, from, *at + (off_t)chunk.size - from, SYNC_FILE_RANGE_WRITE);
      unstarted_ = -1;
    }
    *at += (off_t)chunk.size;
  }
  return 0;
}

void OutputStream::write_on_thread() {
  Writer &w = *writer_;
  std::unique_lock<std::mutex> lock(w.mu);
  for (;;) {
    w.cv.wait(lock, [&w] { return !w.queue.empty() || w.closing; });
    if (w.queue.empty()) return;
    Chunk chunk = std::move(w.queue.front());
    w.queue.pop_front();
    bool failed = w.error != 0;
    lock.unlock();
    int error = failed ? 0 : write_out(chunk, &at_);
    lock.lock();
    if (error != 0 && w.error == 0) {
      w.error = error;
      w.failed.store(true, std::memory_order_release);
    }
    chunk.size = 0;
    if (chunk.capacity == kChunk && w.spare.size() < 2) w.spare.push_back(std::move(chunk));
    w.cv.notify_all();
  }
}

void OutputStream::start_writer() {
  try {
    std::unique_ptr<Writer> w(new Writer);
    writer_ = std::move(w);
    writer_->thread = std::thread(&OutputStream::write_on_thread, this);
  } catch (...) {
    writer_.reset(); /* no thread: the stream goes on writing on the caller's thread */
  }
}

bool OutputStream::flush() {
  if (failed()) return false;
  if (current_.size == 0) return true;
  if (writer_ == nullptr) {
    error_ = write_out(current_, &at_);
    written_ += current_.size;
    current_.size = 0;
    if (error_ == 0 && !closed_ && written_ >= g_thread_after.load()) start_writer();
    return error_ == 0;
  }
  Writer &w = *writer_;
  std::unique_lock<std::mutex> lock(w.mu);
  w.cv.wait(lock, [&w] { return w.queue.size() < kQueued || w.error != 0; });
  if (w.error != 0) return false;
  w.queue.push_back(std::move(current_));
  current_ = Chunk();
  if (!w.spare.empty()) {
    current_ = std::move(w.spare.back());
    w.spare.pop_back();
  }
  w.cv.notify_all();
  return true;
}

bool OutputStream::failed() const {
  if (error_ != 0) return true;
  return writer_ != nullptr && writer_->failed.load(std::memory_order_acquire);
}

char *OutputStream::room(size_t n) {
  if (closed_ || error_ != 0) return nullptr;
  if (current_.capacity - current_.size >= n) return current_.data.get() + current_.size;
  if (!flush()) return nullptr;
  /* A row longer than a chunk gets a chunk of its own size. */
  size_t want = n > kChunk ? n : kChunk;
  if (current_.capacity < want) {
    current_.data.reset(new (std::nothrow) char[want]);
    current_.capacity = current_.data ? want : 0;
    if (!current_.data) {
      error_ = ENOMEM;
      return nullptr;
    }
  }
  return current_.data.get();
}

void OutputStream::commit(const char *end) {
  current_.size = (size_t)(end - current_.data.get());
  if (current_.size >= kChunk) flush();
}

bool OutputStream::close() {
  if (closed_) return ok_at_close_;
  closed_ = true;
  bool ok = flush();
  int err = error_;
  if (writer_ != nullptr) {
    {
      std::lock_guard<std::mutex> lock(writer_->mu);
      writer_->closing = true;
    }
    writer_->cv.notify_all();
    writer_->thread.join();
    if (err == 0) err = writer_->error;
    if (err != 0) ok = false;
    writer_.reset();
  }
  if (::close(fd_) != 0) {
    if (err == 0) err = errno;
    ok = false;
  }
  current_ = Chunk();
  ok_at_close_ = ok;
  if (!ok) errno = err != 0 ? err : EIO;
  return ok;
}

}  // namespace rowdb_xml

size_t rowdb_xml_test_export_thread_after(size_t bytes) {
  return rowdb_xml::g_thread_after.exchange(bytes);
}

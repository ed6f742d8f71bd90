/*
** The export's output stream: a stdio stream whose bytes a second thread writes to the file, so
** that formatting rows and the kernel's copying of a file of a gigabyte overlap.  Only write(2)
** runs on that thread; the stream knows nothing of XML or SQLite.
*/
#include "rowdb/rowdb_xml_private.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

/* A write error is remembered: it fails every later stdio write (ferror) and the close. */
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

}  // namespace

namespace rowdb_xml {

FILE *open_output(const char *path) { return AsyncFile::open(path); }

FILE *open_output_fd(int fd) { return AsyncFile::open_fd(fd); }

}  // namespace rowdb_xml

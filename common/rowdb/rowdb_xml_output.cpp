/*
** The export's output stream: the caller formats into one chunk of memory, which is written to
** the file whenever it fills, and whose write-back to the disk is started right after, so that
** the disk works while rows are still being formatted and a caller's sync at the end finds
** little left to do.  Everything runs on the caller's thread: a writer thread of its own gained
** nothing measurable, since write(2) of a chunk into the page cache costs little beside the
** formatting of its rows.  The stream knows nothing of XML or SQLite.
*/
#include "rowdb/rowdb_xml_private.h"

#include "platform/platform_private.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>

namespace rowdb_xml {

namespace {

/* Size of the chunk written at once. */
const size_t kChunk = 4u << 20;

}  // namespace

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

bool OutputStream::flush() {
  if (error_ != 0) return false;
  if (size_ == 0) return true;
  if (!platform_write_all(fd_, chunk_.get(), size_)) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  /* Only a start: the caller's fsync decides what is on the disk, and a file that cannot do it
  ** (a pipe, a device) loses nothing. */
  if (at_ >= 0) {
    sync_file_range(fd_, at_, (off_t)size_, SYNC_FILE_RANGE_WRITE);
    at_ += (off_t)size_;
  }
  size_ = 0;
  return true;
}

char *OutputStream::room(size_t n) {
  if (closed_ || error_ != 0) return nullptr;
  if (capacity_ - size_ >= n) return chunk_.get() + size_;
  if (!flush()) return nullptr;
  /* A row longer than a chunk gets a chunk of its own size. */
  size_t want = n > kChunk ? n : kChunk;
  if (capacity_ < want) {
    chunk_.reset(new (std::nothrow) char[want]);
    capacity_ = chunk_ ? want : 0;
    if (!chunk_) {
      error_ = ENOMEM;
      return nullptr;
    }
  }
  return chunk_.get();
}

void OutputStream::commit(const char *end) {
  size_ = (size_t)(end - chunk_.get());
  if (size_ >= kChunk) flush();
}

bool OutputStream::close() {
  if (closed_) return ok_at_close_;
  closed_ = true;
  bool ok = flush();
  int err = error_;
  if (::close(fd_) != 0) {
    if (err == 0) err = errno;
    ok = false;
  }
  chunk_.reset();
  capacity_ = size_ = 0;
  ok_at_close_ = ok;
  if (!ok) errno = err != 0 ? err : EIO;
  return ok;
}

}  // namespace rowdb_xml

/*
 * Reads a file front to back through one buffer, whose unread bytes are buf_[pos_, len_). open
 * sets the descriptor and sizes the buffer; read_exact drains and refills it until the request is
 * met. After close, or on a reader that was never opened, a read of one or more bytes fails as at
 * end of file.
 */
#include "base/buffered_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tembic {

BufferedFileReader::BufferedFileReader(BufferedFileReader&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), pos_(o.pos_), len_(o.len_) {
  o.fd_ = -1;
}

BufferedFileReader& BufferedFileReader::operator=(BufferedFileReader&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    len_ = o.len_;
  }
  return *this;
}

BufferedFileReader::~BufferedFileReader() { close(); }

Result<BufferedFileReader> BufferedFileReader::open(const std::string& path, uint64_t capacity) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_msg(path + ": " + std::strerror(errno));
  BufferedFileReader r;
  r.fd_ = fd;
  r.buf_.resize(capacity == 0 ? 1 : capacity);
  return r;
}

Status<> BufferedFileReader::read_exact(uint8_t* out, uint64_t n) {
  while (n > 0) {
    // The file is read only once the buffer is drained, which keeps the bytes in order. With an
    // 8-byte buffer holding 3 unread bytes, a request for 12 copies those 3 and reads the other 9
    // straight into out; a request for 10 refills the buffer for the other 7.
    if (pos_ == len_) {
      if (fd_ < 0) return fail_msg(kFillWholeBufferError);
      // Large reads bypass the buffer.
      const bool direct = n >= buf_.size();
      uint8_t* dst = direct ? out : buf_.data();
      const uint64_t want = direct ? n : buf_.size();
      ssize_t got = ::read(fd_, dst, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail_msg(std::strerror(errno));
      if (got == 0) return fail_msg(kFillWholeBufferError);
      if (direct) {
        out += got;
        n -= static_cast<uint64_t>(got);
        continue;
      }
      pos_ = 0;
      len_ = static_cast<uint64_t>(got);
    }
    const uint64_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return Unit{};
}

void BufferedFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = len_ = 0;
}

}  // namespace tembic

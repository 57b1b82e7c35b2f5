/*
 * Writes files through a temporary name and flushes files or directories to disk. In
 * AtomicFileWriter, create opens the temporary file, write passes bytes to write_fully, and finish
 * or finish_unpublished ends the run. While fd_ is non-negative the writer owns the temporary
 * file, and abort, which the destructor calls too, removes it. Once fd_ is -1, further writes and
 * finishes fail and abort does nothing.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/errno_text.h"
#include "base/test_hooks.h"

namespace tembic {
namespace {

std::atomic<WritebackTestHook> g_writeback_hook{nullptr};

}  // namespace

bool start_writeback(int fd) {
  if (auto hook = g_writeback_hook.load(std::memory_order_relaxed)) return hook(fd) == 0;
#ifdef __linux__
  // Offset 0 with length 0 covers the file from its start to its end, whatever its size.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
#else
  (void)fd;
  return false;
#endif
}

void set_writeback_test_hook(WritebackTestHook hook) { g_writeback_hook.store(hook); }

int write_fully(int fd, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  // After a short write only the rest is sent: of 10 bytes with 4 taken, p moves on by 4 and left
  // is 6. Empty input returns 0 without a system call.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int write_fully(int fd, std::string_view bytes) {
  return write_fully(fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

int write_file_flushed(const std::string& path, std::span<const uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int err = write_fully(fd, bytes);
  // Skipped after a failed write, so the first error is the one returned; errno is read before
  // close can change it.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  return err;
}

int write_file_flushed(const std::string& path, std::string_view bytes) {
  return write_file_flushed(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string unique_tmp_name(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  // The counter gives its old value, so process 42 gets x.tmp.42.0, then x.tmp.42.1. A suffix
  // keeps the temporary file in the target's directory, and so the rename within one directory.
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), tmp_(std::move(other.tmp_)), size_(other.size_),
      flush_(other.flush_) {
  // Hands over ownership; otherwise both destructors would close the descriptor and unlink the
  // temporary file.
  other.fd_ = -1;
}

AtomicFileWriter& AtomicFileWriter::operator=(AtomicFileWriter&& other) noexcept {
  if (this != &other) {
    abort();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    tmp_ = std::move(other.tmp_);
    size_ = other.size_;
    flush_ = other.flush_;
    other.fd_ = -1;
  }
  return *this;
}

AtomicFileWriter::~AtomicFileWriter() { abort(); }

Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, const std::string& tmp_name,
                                                 FileFlush flush) {
  AtomicFileWriter w;
  w.path_ = path;
  w.flush_ = flush;
  w.tmp_ = tmp_name.empty() ? unique_tmp_name(path) : tmp_name;
  if (!tmp_name.empty()) ::unlink(w.tmp_.c_str());  // a fixed name may be left over from a crash
  w.fd_ = ::open(w.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  // With fd_ negative, the destructor of w removes nothing, so a file that made the exclusive
  // create fail stays.
  if (w.fd_ < 0) return fail_io(errno_text("cannot create", w.tmp_, errno));
  return w;
}

Status<> AtomicFileWriter::write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) return fail_msg("write to a closed file " + path_);
  if (int err = write_fully(fd_, bytes)) return fail_io(errno_text("cannot write", tmp_, err));
  size_ += bytes.size();
  return Unit{};
}

Status<> AtomicFileWriter::write(std::string_view bytes) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status<> AtomicFileWriter::finish() {
  if (fd_ < 0) return fail_msg("finish of a closed file " + path_);
  if (flush_ == FileFlush::OnFinish && ::fsync(fd_) != 0) {
    // Saved first, since abort closes and unlinks and may change errno; tmp_ outlives abort for
    // the message.
    int err = errno;
    abort();
    return fail_io(errno_text("cannot flush", tmp_, err));
  }
  if (flush_ == FileFlush::ByCommit) (void)start_writeback(fd_);
  ::close(fd_);
  // From here abort does nothing, so a failed rename has to unlink the temporary file itself.
  fd_ = -1;
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp_.c_str());
    return fail_io(errno_text("cannot rename", tmp_, err));
  }
  return Unit{};
}

Result<std::string> AtomicFileWriter::finish_unpublished() {
  if (fd_ < 0) return fail_msg("finish of a closed file " + path_);
  if (::fsync(fd_) != 0) {
    int err = errno;
    abort();
    return fail_io(errno_text("cannot flush", tmp_, err));
  }
  ::close(fd_);
  // Ends ownership without unlinking, so the destructor leaves the file to the caller.
  fd_ = -1;
  return tmp_;
}

void AtomicFileWriter::abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
  }
}

Status<> write_file_atomic(const std::string& path, std::span<const uint8_t> bytes) {
  auto w = AtomicFileWriter::create(path);
  if (!w) return fail(std::move(w).error());
  // An early return destroys the writer, which removes the temporary file. Success does not flush
  // the directory entry; that takes a separate fsync_dir.
  if (auto s = w->write(bytes); !s) return s;
  return w->finish();
}

Status<> write_file_atomic(const std::string& path, std::string_view bytes) {
  return write_file_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status<> fsync_dir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_io(errno_text("cannot open directory", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // EINVAL is let through because some filesystems cannot sync a directory.
  if (rc != 0 && err != EINVAL) return fail_io(errno_text("cannot flush directory", dir, err));
  return Unit{};
}

Status<> fsync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_io(errno_text("cannot open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail_io(errno_text("cannot flush", path, err));
  return Unit{};
}


}  // namespace tembic

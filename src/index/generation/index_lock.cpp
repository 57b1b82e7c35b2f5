/*
 * Takes an exclusive flock on the index directory itself, through a descriptor the returned object
 * owns; closing it in the destructor releases the lock.
 */
#include "index/generation/index_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tembic {

IndexWriterLock::~IndexWriterLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<IndexWriterLock> IndexWriterLock::acquire(const std::string& index_dir) {
  IndexWriterLock lock;
  lock.fd_ = ::open(index_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd_ < 0) return fail_msg("cannot open index directory " + index_dir + ": " + std::strerror(errno));
  // A signal can interrupt the wait, so EINTR tries again.
  while (::flock(lock.fd_, LOCK_EX) != 0) {
    if (errno != EINTR) return fail_msg("cannot lock index directory " + index_dir + ": " + std::strerror(errno));
  }
  return lock;
}

}  // namespace tembic

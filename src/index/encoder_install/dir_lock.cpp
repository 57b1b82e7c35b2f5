#include "index/encoder_install/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/safe_fs.h"

namespace tembic {

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Result<DirLock> DirLock::acquire(const std::string& dir, const char* name, const StopRequest* stop) {
  constexpr auto kStopPoll = std::chrono::milliseconds(50);
  const std::string path = path_join(dir, name);
  DirLock lock;
  lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock.fd_ < 0) return fail_msg("locking " + path + ": " + std::strerror(errno));
  // A blocking flock cannot see the stop request: with one, the lock is
  // tried without blocking between polls of it.
  const int how = stop != nullptr ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(lock.fd_, how) != 0) {
    if (errno == EWOULDBLOCK) {
      if (stop_raised(stop)) return fail_msg("locking " + path + ": interrupted");
      std::this_thread::sleep_for(kStopPoll);
    } else if (errno != EINTR) {
      return fail_msg("locking " + path + ": " + std::strerror(errno));
    }
  }
  return lock;
}

}  // namespace tembic

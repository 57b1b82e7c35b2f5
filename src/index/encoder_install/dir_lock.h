// An advisory lock on a file in a directory, held for the life of the object:
// installs into one models directory, and enables and disables of one home,
// take it so that two of them (threads or processes) never meet in the
// same temporary file.
#pragma once

#include <string>

#include "base/result.h"
#include "base/stop_request.h"

namespace tembic {

class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  // Opens (creating it when missing) `dir`/`name` and waits for the
  // exclusive lock on it: "locking {}: {}" (the lock file's path, the
  // system's error text) on failure. With a `stop`, the wait polls it and
  // ends with "locking {}: interrupted" once it is raised (another install
  // may hold the lock for as long as its download takes).
  static Result<DirLock> acquire(const std::string& dir, const char* name, const StopRequest* stop = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace tembic

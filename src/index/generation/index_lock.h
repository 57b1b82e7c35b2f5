// The index's writer lock: an exclusive advisory lock on the index
// directory, held by every commit of a generation and by every writer that
// puts files into a live generation (the warm-up, the tuning's tier record),
// so that none of them interleaves its writes with a commit moving
// `CURRENT`. Released when the holder is destroyed or its process ends.
#pragma once

#include <string>

#include "base/result.h"

namespace tembic {

class IndexWriterLock {
 public:
  IndexWriterLock() = default;
  IndexWriterLock(const IndexWriterLock&) = delete;
  IndexWriterLock& operator=(const IndexWriterLock&) = delete;
  IndexWriterLock(IndexWriterLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~IndexWriterLock();

  // Waits for the lock on `index_dir` (a directory, reached through links
  // as any open of it is). Errors: "cannot open index directory {dir}: {}",
  // "cannot lock index directory {dir}: {}".
  static Result<IndexWriterLock> acquire(const std::string& index_dir);

 private:
  int fd_ = -1;
};

}  // namespace tembic

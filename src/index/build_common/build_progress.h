// The progress line of a long build (base/progress_line.h): files indexed
// out of the total while the stream runs, then the phase after it. It never
// changes what a build returns or writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/progress_line.h"

namespace tembic {

class BuildProgress {
 public:
  // `total` files to go through. Inactive when the display is off.
  explicit BuildProgress(uint64_t total);
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  bool active() const { return line_.active(); }
  // One more file done; redraws at most ten times a second, and at the last
  // file. Any thread.
  void file_done();
  // Names the phase after the stream ("linking", "saving", "committing").
  void phase(const char* what);

 private:
  ProgressLine line_;
  uint64_t total_ = 0;
  std::atomic<uint64_t> done_{0};
};

}  // namespace tembic

// The progress line of a warm-up (base/progress_line.h): each step's name
// and, where it has a total, the units done out of it. It never changes what
// a warm-up returns or writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/progress_line.h"

namespace tembic {

class WarmProgress {
 public:
  WarmProgress() = default;
  WarmProgress(const WarmProgress&) = delete;
  WarmProgress& operator=(const WarmProgress&) = delete;

  bool active() const { return line_.active(); }
  // Starts a step of `total` `unit`s ("postings", 120000, "nodes"); a total
  // of 0 shows the step's name alone.
  void step(const std::string& what, uint64_t total = 0, const std::string& unit = {});
  // `n` more units of the current step done; redraws at most ten times a
  // second. Any thread.
  void advance(uint64_t n);

 private:
  void draw(uint64_t done);
  ProgressLine line_;
  std::mutex mutex_;  // guards the step's texts and the drawing
  std::string what_, unit_;
  uint64_t total_ = 0;
  std::atomic<uint64_t> done_{0};
};

}  // namespace tembic

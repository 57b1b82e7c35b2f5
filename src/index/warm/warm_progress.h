// The progress line of a warm-up on standard error, shown as a build shows
// its own: only when standard error is a terminal and TEMBIC_PROGRESS is not
// "0". It never changes what a warm-up returns or writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tembic {

class WarmProgress {
 public:
  WarmProgress();
  ~WarmProgress();  // clears the line it drew
  WarmProgress(const WarmProgress&) = delete;
  WarmProgress& operator=(const WarmProgress&) = delete;

  bool active() const { return active_; }
  // Starts a step of `total` `unit`s ("postings", 120000, "nodes"); a total
  // of 0 shows the step's name alone.
  void step(const std::string& what, uint64_t total = 0, const std::string& unit = {});
  // `n` more units of the current step done; redraws at most ten times a
  // second. Any thread.
  void advance(uint64_t n);

 private:
  void draw(uint64_t done);
  bool active_ = false;
  std::mutex mutex_;  // guards the step's texts and the drawing
  std::string what_, unit_;
  uint64_t total_ = 0;
  std::atomic<uint64_t> done_{0};
  std::atomic<int64_t> last_draw_ms_{0};
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tembic

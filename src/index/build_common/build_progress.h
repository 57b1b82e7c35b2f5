// A one-line progress display of a long build on standard error: shown only
// when standard error is a terminal and TEMBIC_PROGRESS is not "0"; it never
// changes what a build returns or writes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tembic {

class BuildProgress {
 public:
  // `total` files to go through. Inactive when the display is off.
  explicit BuildProgress(uint64_t total);
  ~BuildProgress();  // clears the line it drew
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  bool active() const { return active_; }
  // One more file done; redraws at most ten times a second. Any thread.
  void file_done();
  // Names the phase after the stream ("linking", "saving", "committing").
  void phase(const char* what);

 private:
  void draw(const std::string& text);
  bool active_ = false;
  uint64_t total_ = 0;
  std::atomic<uint64_t> done_{0};
  std::atomic<int64_t> last_draw_ms_{0};
  std::atomic<bool> drawn_{false};
  std::chrono::steady_clock::time_point start_;
};

// Whether a build would show progress now.
bool progress_display_enabled();

}  // namespace tembic

// One progress line on standard error, redrawn in place: shown only when
// standard error is a terminal and TEMBIC_PROGRESS is not "0", cleared when
// it goes. Frequent updates claim a redraw first, which holds them to ten a
// second. It never changes what its user returns or writes. A build's and a
// warm-up's progress are drawn on one each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tembic {

class ProgressLine {
 public:
  // Shown or not as the terminal and TEMBIC_PROGRESS say now; the throttle
  // counts from here.
  ProgressLine();
  ~ProgressLine();  // clears the line it drew
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return active_; }
  // Whether a throttled redraw goes ahead now: true for one caller once at
  // least 100 ms have passed since the last (or since construction); `force`
  // waives the 100 ms but not the one-caller claim. Any thread.
  bool claim_redraw(bool force = false);
  // Replaces the line with `text`, in one write. Any thread; nothing when
  // the line is not shown.
  void draw(std::string_view text);

 private:
  bool active_ = false;
  std::atomic<int64_t> last_draw_ms_{0};
  std::atomic<bool> drawn_{false};
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tembic

#include "index/warm/warm_progress.h"

#include <unistd.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "index/build_common/build_progress.h"

namespace tembic {

WarmProgress::WarmProgress() : active_(progress_display_enabled()), start_(std::chrono::steady_clock::now()) {}

WarmProgress::~WarmProgress() {
  if (active_ && drawn_) (void)write_fully(STDERR_FILENO, std::string_view("\r\x1b[2K"));
}

void WarmProgress::step(const std::string& what, uint64_t total, const std::string& unit) {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  what_ = what;
  unit_ = unit;
  total_ = total;
  done_.store(0);
  draw(0);
}

void WarmProgress::advance(uint64_t n) {
  if (!active_) return;
  const uint64_t done = done_.fetch_add(n) + n;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  int64_t last = last_draw_ms_.load();
  if (ms - last < 100) return;
  if (!last_draw_ms_.compare_exchange_strong(last, ms)) return;  // another thread draws
  std::lock_guard<std::mutex> lock(mutex_);
  draw(done);
}

void WarmProgress::draw(uint64_t done) {
  std::string line = "\r\x1b[2Ktembic: warm-up: ";
  line.append(what_);
  if (total_ > 0) {
    line.append(" ").append(std::to_string(std::min(done, total_))).append("/").append(std::to_string(total_));
    line.append(" ").append(unit_);
  } else {
    line.append("\u2026");
  }
  drawn_ = true;
  (void)write_fully(STDERR_FILENO, line);
}

}  // namespace tembic

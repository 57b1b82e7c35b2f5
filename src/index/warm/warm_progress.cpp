/*
 * Shows a warm-up's current step on one line: step sets the texts and total, then threads add to
 * an atomic count that advance draws.
 */
#include "index/warm/warm_progress.h"

#include <algorithm>

namespace tembic {

void WarmProgress::step(const std::string& what, uint64_t total, const std::string& unit) {
  if (!line_.active()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  what_ = what;
  unit_ = unit;
  total_ = total;
  done_.store(0);
  draw(0);
}

void WarmProgress::advance(uint64_t n) {
  if (!line_.active()) return;
  const uint64_t done = done_.fetch_add(n) + n;
  // Claimed before locking, so a thread that will not redraw never waits on the mutex.
  if (!line_.claim_redraw()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  draw(done);
}

void WarmProgress::draw(uint64_t done) {
  std::string line = "tembic: warm-up: ";
  line.append(what_);
  if (total_ > 0) {
    line.append(" ").append(std::to_string(std::min(done, total_))).append("/").append(std::to_string(total_));
    line.append(" ").append(unit_);
  } else {
    line.append("\u2026");
  }
  line_.draw(line);
}

}  // namespace tembic

/*
 * Keeps one status line on standard error, with the redraw throttle and the record of whether
 * anything was drawn held in atomics that the drawing threads share.
 */
#include "base/progress_line.h"

#include <unistd.h>

#include <string>

#include "base/atomic_file.h"
#include "base/env.h"

namespace tembic {

namespace {

constexpr std::string_view kClearLine = "\r\x1b[2K";

bool progress_display_enabled() {
  auto v = env_text("TEMBIC_PROGRESS");
  if (v && *v == "0") return false;
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace

ProgressLine::ProgressLine() : active_(progress_display_enabled()), start_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
  if (active_ && drawn_.load()) (void)write_fully(STDERR_FILENO, kClearLine);
}

bool ProgressLine::claim_redraw(bool force) {
  if (!active_) return false;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  int64_t last = last_draw_ms_.load();
  // With the last draw at 250 ms, a call at 340 is refused and one at 350 goes on.
  if (ms - last < 100 && !force) return false;
  return last_draw_ms_.compare_exchange_strong(last, ms);  // false: another thread draws
}

void ProgressLine::draw(std::string_view text) {
  if (!active_) return;
  // Set before the write, so the destructor clears only when a draw took place.
  drawn_.store(true);
  std::string line(kClearLine);
  line.append(text);
  (void)write_fully(STDERR_FILENO, line);
}

}  // namespace tembic

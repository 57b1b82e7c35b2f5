#include "index/build_common/build_progress.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/env.h"

namespace tembic {

namespace {

void write_err(const std::string& s) { (void)write_fully(STDERR_FILENO, s); }

}  // namespace

bool progress_display_enabled() {
  auto v = env_text("TEMBIC_PROGRESS");
  if (v && *v == "0") return false;
  return ::isatty(STDERR_FILENO) == 1;
}

BuildProgress::BuildProgress(uint64_t total)
    : active_(progress_display_enabled()), total_(total), start_(std::chrono::steady_clock::now()) {}

BuildProgress::~BuildProgress() {
  if (active_ && drawn_.load()) write_err("\r\x1b[2K");
}

void BuildProgress::draw(const std::string& text) {
  drawn_.store(true);
  write_err("\r\x1b[2K" + text);
}

void BuildProgress::file_done() {
  if (!active_) return;
  uint64_t n = done_.fetch_add(1) + 1;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  int64_t last = last_draw_ms_.load();
  if (ms - last < 100 && n != total_) return;
  if (!last_draw_ms_.compare_exchange_strong(last, ms)) return;  // another thread draws
  draw("tembic: indexed " + std::to_string(n) + "/" + std::to_string(total_) + " files");
}

void BuildProgress::phase(const char* what) {
  if (!active_) return;
  draw(std::string("tembic: ") + what + "\u2026");
}

}  // namespace tembic

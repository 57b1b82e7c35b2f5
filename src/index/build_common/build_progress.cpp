/*
 * Draws the progress line of a build from a shared atomic count, and draws nothing while the line
 * is inactive.
 */
#include "index/build_common/build_progress.h"

#include <string>

namespace tembic {

BuildProgress::BuildProgress(uint64_t total) : total_(total) {}

void BuildProgress::file_done() {
  if (!line_.active()) return;
  // fetch_add returns the count before the add, so each caller gets its own n and just one call
  // sees n equal to total_.
  const uint64_t n = done_.fetch_add(1) + 1;
  if (!line_.claim_redraw(n == total_)) return;
  line_.draw("tembic: indexed " + std::to_string(n) + "/" + std::to_string(total_) + " files");
}

void BuildProgress::phase(const char* what) {
  if (!line_.active()) return;
  line_.draw(std::string("tembic: ") + what + "\u2026");
}

}  // namespace tembic

#include "index/warm/warm_progress.h"

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "terminal_stderr.h"

namespace tembic {
namespace {

// Each step is drawn when it starts: with its total, its count from 0; with
// none, its name alone. The line is cleared when the warm-up's display goes.
TEST(WarmProgress, EachStepAsItStartsThenTheClear) {
  ScopedEnv setting("TEMBIC_PROGRESS", nullptr);
  TerminalStderr term;
  ASSERT_TRUE(term.ready());
  {
    WarmProgress progress;
    ASSERT_TRUE(progress.active());
    progress.step("postings", 120000, "nodes");
    progress.step("graph");
  }
  EXPECT_EQ(term.take(),
            "\r\x1b[2Ktembic: warm-up: postings 0/120000 nodes"
            "\r\x1b[2Ktembic: warm-up: graph\u2026"
            "\r\x1b[2K");
}

}  // namespace
}  // namespace tembic

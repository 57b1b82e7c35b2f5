#include "index/build_common/build_progress.h"

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "terminal_stderr.h"

namespace tembic {
namespace {

// The last file is drawn whatever the throttle says, each phase at once,
// and the line is cleared when the build's display goes.
TEST(BuildProgress, TheLastFileAndEachPhaseThenTheClear) {
  ScopedEnv setting("TEMBIC_PROGRESS", nullptr);
  TerminalStderr term;
  ASSERT_TRUE(term.ready());
  {
    BuildProgress progress(1);
    ASSERT_TRUE(progress.active());
    progress.file_done();
    progress.phase("linking");
  }
  EXPECT_EQ(term.take(),
            "\r\x1b[2Ktembic: indexed 1/1 files"
            "\r\x1b[2Ktembic: linking\u2026"
            "\r\x1b[2K");
}

}  // namespace
}  // namespace tembic

/*
 * Checks when a progress line is drawn and exactly which bytes it leaves on standard error. Each
 * case sets TEMBIC_PROGRESS and directs standard error to a terminal or a capture before it
 * constructs the line, then reads the output after the line is destroyed.
 */
#include "base/progress_line.h"

#include <gtest/gtest.h>

#include <string>

#include "scoped_env.h"
#include "terminal_stderr.h"

namespace tembic {
namespace {

// Carriage return, then the ANSI sequence that erases the whole terminal line.
constexpr const char* kClear = "\r\x1b[2K";

// What a line that draws "x" once leaves on standard error, by where
// standard error goes and what TEMBIC_PROGRESS says.
TEST(ProgressLine, DrawsOnlyOnATerminalUnlessSwitchedOff) {
  struct Case {
    bool terminal;
    const char* setting;  // null: unset
    bool shown;
  };
  const Case cases[] = {
      {true, nullptr, true}, {true, "1", true},    {true, "", true},
      {true, "0", false},    {false, nullptr, false}, {false, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "file") + ", TEMBIC_PROGRESS=" +
                 (c.setting ? c.setting : "(unset)"));
    ScopedEnv setting("TEMBIC_PROGRESS", c.setting);
    std::string written;
    bool active = false;
    if (c.terminal) {
      TerminalStderr term;
      ASSERT_TRUE(term.ready());
      {
        // The inner scope destroys the line before the output is taken, because the second clear
        // sequence in the expected text is written at destruction.
        ProgressLine line;
        active = line.active();
        line.draw("x");
      }
      written = term.take();
    } else {
      testing::internal::CaptureStderr();
      {
        ProgressLine line;
        active = line.active();
        line.draw("x");
      }
      written = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(active, c.shown);
    EXPECT_EQ(written, c.shown ? std::string(kClear) + "x" + kClear : "");
  }
}

TEST(ProgressLine, ALineNeverDrawnLeavesNothingToClear) {
  ScopedEnv setting("TEMBIC_PROGRESS", nullptr);
  TerminalStderr term;
  ASSERT_TRUE(term.ready());
  { ProgressLine line; }
  EXPECT_EQ(term.take(), "");
}

TEST(ProgressLine, AForcedClaimGoesAheadOnAShownLineOnly) {
  ScopedEnv setting("TEMBIC_PROGRESS", nullptr);
  TerminalStderr term;
  ASSERT_TRUE(term.ready());
  {
    ProgressLine shown;
    // Two forced claims in a row both succeed, so force is not held back by a claim made just
    // before. Claiming writes nothing itself, as the empty output at the end shows.
    EXPECT_TRUE(shown.claim_redraw(true));
    EXPECT_TRUE(shown.claim_redraw(true));
  }
  {
    ScopedEnv off("TEMBIC_PROGRESS", "0");
    ProgressLine hidden;
    EXPECT_FALSE(hidden.claim_redraw(true));
  }
  EXPECT_EQ(term.take(), "");
}

}  // namespace
}  // namespace tembic

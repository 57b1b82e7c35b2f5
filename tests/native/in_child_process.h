// Runs checks in a forked child, for state a process can set only once (the
// dynamic-language registry). The child's failures are shown by the parent.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

namespace tembic {

template <class Checks>
void expect_checks_pass_in_child(Checks checks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // failure messages go to stdout; the death test shows stderr
        checks();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace tembic

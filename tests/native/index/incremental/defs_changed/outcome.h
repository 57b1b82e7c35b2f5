// How a defs-changed surgery test reads the surgery's result once the node
// store is written.
#pragma once

#include <gtest/gtest.h>

#include "base/result.h"

namespace tembic {

inline constexpr const char* kNotPastNodes = "defs-changed: surgery not built past the node store";

// The surgery got through its node store: it stopped at the seam of the
// later phases, or ran them too, which leave the node store as it is.
inline ::testing::AssertionResult past_the_node_store(const Status<>& st) {
  if (st || st.error().message == kNotPastNodes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().message;
}

}  // namespace tembic

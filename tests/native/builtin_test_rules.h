// The built-in outline rules, compiled once for the whole test binary.
#pragma once

#include <gtest/gtest.h>

#include "outline/builtin_rules.h"

namespace tembic {

inline const CompiledRules& builtin_test_rules() {
  static const CompiledRules r = [] {
    auto b = builtin_outline_rules();
    EXPECT_TRUE(b.ok());
    return *b;
  }();
  return r;
}

}  // namespace tembic

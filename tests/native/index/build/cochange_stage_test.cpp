/*
 * Pins collect_path_set as the union of two optional path lists and both ends of each pair.
 */
#include "index/build/cochange_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace tembic {
namespace {

TEST(CochangeStage, PathSets) {
  const std::vector<std::string> first = {"x", "y"}, second = {"z", "x"};
  const std::vector<CochangePair> pairs = {{"y", "w", 10}, {"v", "w", 20}};
  auto set = collect_path_set(&first, pairs, &second);
  EXPECT_EQ(set, (std::unordered_set<std::string_view>{"x", "y", "z", "w", "v"}));
  EXPECT_EQ(collect_path_set(nullptr, {}, nullptr).size(), 0u);
  // Null lists add nothing, and the shared w counts once: y, w, v.
  EXPECT_EQ(collect_path_set(nullptr, pairs, nullptr).size(), 3u);
}

}  // namespace
}  // namespace tembic

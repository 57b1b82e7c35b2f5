/*
 * Checks how the co-change stage gathers the paths it needs and how it behaves when there is no
 * history to use: the started job is of the skipped form, and handing it to the edge step succeeds
 * and adds nothing.
 */
#include "index/full_build/cochange_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "fs_fixture.h"
#include "scoped_env.h"

namespace tembic {
namespace {

// A null list counts as empty, and repeated paths are kept once: x and w each occur twice, leaving
// five entries. The set holds views, so the lists and pairs must outlive it.
TEST(CochangeStage, PathSets) {
  const std::vector<std::string> first = {"x", "y"}, second = {"z", "x"};
  const std::vector<CochangePair> pairs = {{"y", "w", 10}, {"v", "w", 20}};
  auto set = collect_path_set(&first, pairs, &second);
  EXPECT_EQ(set, (std::unordered_set<std::string_view>{"x", "y", "z", "w", "v"}));
  EXPECT_EQ(collect_path_set(nullptr, {}, nullptr).size(), 0u);
  EXPECT_EQ(collect_path_set(nullptr, pairs, nullptr).size(), 3u);
}

// Outside a repository, or with co-change switched off, the stage notes it
// and goes on: no edge, no error.
TEST(CochangeStage, AHistoryProblemIsNeverAnError) {
  TempTree tree, index;
  tree.write("a.py", "x = 1\n");
  // The cast is needed because a bare nullptr and a string literal would not deduce one common
  // element type for the list.
  for (const char* budget : {static_cast<const char*>(nullptr), "0"}) {
    ScopedEnv env("TEMBIC_COCHANGE_COMMITS", budget);
    auto job = start_cochange(tree.root(), index.root());
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(job->form(), CochangeJob::Form::Skipped);
    GraphWriter writer;
    EXPECT_TRUE(add_cochange_edges(std::move(*job), tree.root(), {}, writer));
    EXPECT_TRUE(writer.edge_src.empty());
  }
}

}  // namespace
}  // namespace tembic

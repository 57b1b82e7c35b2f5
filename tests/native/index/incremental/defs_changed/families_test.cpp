// The usage pairs, data-flow rows and name entries of a defs-changed surgery
// on a small in-memory universe (phases_fixture.h), the edited block grown by
// one row so every row after it moves.
#include "index/incremental/defs_changed/families.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/xxh3.h"
#include "fs_fixture.h"
#include "index/incremental/defs_changed/phases_fixture.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

using testing_dc::kA;
using testing_dc::kB;
using testing_dc::Universe;

// The seal of B holds its file row and three functions: one row more than
// the prior block, so C's rows 6 and 7 become 7 and 8.
const std::vector<std::string> kGrown = {"", "f", "g"};

TEST(DefsChangedFamilies, UsagePairsOutOfThePriorSessionAndInFromThePlan) {
  Universe u;
  EvidenceRecord r1, r2, r3;
  r1.name_hash = 7;
  r2.name_hash = 7;  // the same word twice in one file
  r3.name_hash = 3;
  u.plan.session_files[0].evidence = {r1, r2, r3};
  const PriorSessionEvidence prior = {{kB, {r1}}, {kA, {r3}}};
  const UsagePairs pairs = defs_changed_usage_pairs(u.plan, prior);
  EXPECT_EQ(pairs.added, (std::vector<UsageRow>{{3, kB}, {7, kB}}));
  EXPECT_EQ(pairs.removed, (std::unordered_set<UsageRow, UsageRowHash>{{7, kB}, {3, kA}}));
}

TEST(DefsChangedFamilies, DataflowDropsTheSessionsPriorRowsAndMovesTheRest) {
  Universe u(kGrown);
  TempTree prior_dir;
  auto flow = [](uint32_t caller, uint32_t callee, const char* expr) {
    DataflowRow r;
    r.caller = caller;
    r.callee = callee;
    r.expression = expr;
    return r;
  };
  ASSERT_TRUE(save_dataflow(prior_dir.root(), {flow(1, 6, "a"), flow(3, 1, "b"), flow(7, 5, "c")}));
  ArgumentBinding fresh;
  fresh.caller = 4;
  fresh.callee = 8;
  fresh.expression = "d";
  u.plan.session_files[0].dataflow_rows = {fresh};

  auto rows = defs_changed_dataflow_rows(u.context("", prior_dir.root()));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], flow(1, 7, "a"));  // callee moved with C
  EXPECT_EQ((*rows)[1], flow(8, 5, "c"));  // callee is B's unmoved offset 2
  EXPECT_EQ((*rows)[2].caller, 4u);
  EXPECT_EQ((*rows)[2].expression, "d");

  // A carried row into B's moved offset has no successor.
  ASSERT_TRUE(save_dataflow(prior_dir.root(), {flow(6, 4, "e")}));
  auto refused = defs_changed_dataflow_rows(u.context("", prior_dir.root()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "defs-changed: a carried row targets the edited block");

  ASSERT_TRUE(save_dataflow(prior_dir.root(), {flow(9, 0, "f")}));
  refused = defs_changed_dataflow_rows(u.context("", prior_dir.root()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "defs-changed: dataflow row outside the universe");

  TempTree empty;
  refused = defs_changed_dataflow_rows(u.context("", empty.root()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "defs-changed: prior dataflow unreadable");
}

// Entries of an edited block, unmoved rows included, are named afresh from
// the seal; the others move; an empty name hashes like any other.
TEST(DefsChangedFamilies, NameEntriesOfTheSealReplaceThoseOfItsBlock) {
  Universe u(kGrown);
  auto no_index = defs_changed_name_rows(u.context());
  ASSERT_FALSE(no_index);
  EXPECT_EQ(no_index.error().message, "defs-changed: prior generation has no name index");

  // One hash more than ids: the shorter length counts.
  u.prior.names = NameIndex{ColumnArray<uint64_t>(std::vector<uint64_t>{100, 200, 300, 400, 500}),
                            ColumnArray<uint64_t>(std::vector<uint64_t>{0, 3, 4, 7})};
  auto rows = defs_changed_name_rows(u.context());
  ASSERT_TRUE(rows) << rows.error().message;
  const std::optional<std::string_view> file_name = node_name(u.seal, 0);
  ASSERT_TRUE(file_name);
  ASSERT_EQ(xxh3_64(""), 0x2D06800538D394C2ull);
  std::vector<NameRow> expected = {{100, 0},
                                   {400, 8},
                                   {xxh3_64(*file_name), 3},
                                   {0x2D06800538D394C2ull, 4},
                                   {xxh3_64("f"), 5},
                                   {xxh3_64("g"), 6}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*rows, expected);
}

}  // namespace
}  // namespace tembic

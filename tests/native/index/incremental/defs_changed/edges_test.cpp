// The edge walk and the graph cache's edge list of a defs-changed surgery on
// a small in-memory universe (phases_fixture.h): which prior rows a rewritten
// bucket keeps, where the session's and the pairs' rows go, and which rows
// refuse.
#include "index/incremental/defs_changed/edges.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/edge_kind.h"
#include "index/incremental/defs_changed/phases_fixture.h"

namespace tembic {
namespace {

using testing_dc::kA;
using testing_dc::kB;
using testing_dc::kC;
using testing_dc::Universe;

uint16_t kind(EdgeRelation r, uint8_t grade = 100) { return make_edge_kind(r, grade); }

EdgeSlabRow row(uint32_t source, uint64_t key, uint32_t offset, EdgeRelation r, uint8_t grade = 100) {
  return {.target_key = key, .source_offset = source, .target_offset = offset, .kind = kind(r, grade)};
}

// The rows of one local source.
std::vector<EdgeSlabRow> run_of(const std::vector<EdgeSlabRow>& rows, uint32_t source) {
  std::vector<EdgeSlabRow> out;
  for (const EdgeSlabRow& r : rows)
    if (r.source_offset == source) out.push_back(r);
  return out;
}

Result<std::vector<EdgeSlabRow>> walk(const Universe& u, uint32_t bucket, const std::vector<EdgeSlabRow>& prior) {
  const DefsChangedContext ctx = u.context();
  const DirtyRows dirty = defs_changed_dirty_rows(ctx.identity, ctx.plan.similar_dirty_ids);
  auto similar = defs_changed_similar_map(ctx.plan.similar_pairs, dirty, *ctx.identity.successor);
  if (!similar) return fail(std::move(similar).error());
  return defs_changed_bucket_edges(ctx, bucket, prior, dirty, *similar);
}

TEST(DefsChangedEdges, DirtyRowsAreTheSessionRangesAndThePairedNodes) {
  Universe u;
  u.plan.similar_dirty_ids = {1, 7};
  const DirtyRows dirty = defs_changed_dirty_rows(u.identity, u.plan.similar_dirty_ids);
  EXPECT_EQ(dirty.all, (std::set<uint32_t>{1, 3, 4, 5, 7}));
  EXPECT_EQ(dirty.by_bucket.at(0), (std::set<uint32_t>{1, 3, 4, 5}));
  EXPECT_EQ(dirty.by_bucket.at(1), (std::set<uint32_t>{7}));
}

// A similar_to row before a calls row breaks the premise only for a source
// whose run is taken apart.
TEST(DefsChangedEdges, InterleavedPhasesRefuseOnlyForADirtySource) {
  const std::vector<EdgeSlabRow> prior = {row(1, kC, 0, EdgeRelation::SimilarTo, 80),
                                          row(1, kA, 2, EdgeRelation::Calls)};
  for (const bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    Universe u;
    if (dirty) u.plan.similar_dirty_ids = {1};
    auto rows = walk(u, 0, prior);
    if (dirty) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message, "defs-changed: prior edge run interleaves log phases — premise violated");
    } else {
      ASSERT_TRUE(rows) << rows.error().message;
      EXPECT_EQ(run_of(*rows, 1), prior);
    }
  }
}

// A node dirty only through its pairs keeps its structural, co-change,
// resolved and request rows; its similar_to rows are the repaired pairs'.
TEST(DefsChangedEdges, DirtyRowOutsideEverySessionRangeKeepsAllButItsSimilarRows) {
  Universe u;
  u.plan.similar_dirty_ids = {2};
  u.plan.similar_pairs = {{.a = 2, .b = 7, .grade = 90}};
  const std::vector<EdgeSlabRow> prior = {
      row(2, kA, 0, EdgeRelation::Defines),       row(2, kC, 0, EdgeRelation::ChangesWith),
      row(2, kA, 1, EdgeRelation::Calls),         row(2, kC, 1, EdgeRelation::SimilarTo, 70),
      row(2, kA, 0, EdgeRelation::Requests),
  };
  auto rows = walk(u, 0, prior);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(run_of(*rows, 2),
            (std::vector<EdgeSlabRow>{prior[0], prior[1], prior[2], row(2, kC, 1, EdgeRelation::SimilarTo, 90),
                                      prior[4]}));
}

TEST(DefsChangedEdges, APairGivesARowFromEachDirtyEnd) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dirty;
    std::vector<std::pair<uint32_t, EdgeSlabRow>> expected;  // source, row
  };
  const std::vector<Case> cases = {
      {"both ends dirty", {1, 2}, {{1, row(1, kA, 2, EdgeRelation::SimilarTo, 60)},
                                   {2, row(2, kA, 1, EdgeRelation::SimilarTo, 60)}}},
      {"one end dirty", {2}, {{2, row(2, kA, 1, EdgeRelation::SimilarTo, 60)}}},
      {"no end dirty", {7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Universe u;
    u.plan.similar_dirty_ids = c.dirty;
    const std::vector<SimilarPair> pairs = {{.a = 1, .b = 2, .grade = 60}};
    const DirtyRows dirty = defs_changed_dirty_rows(u.identity, u.plan.similar_dirty_ids);
    auto similar = defs_changed_similar_map(pairs, dirty, *u.identity.successor);
    ASSERT_TRUE(similar) << similar.error().message;
    size_t total = 0;
    for (const auto& [source, rows] : *similar) total += rows.size();
    EXPECT_EQ(total, c.expected.size());
    for (const auto& [source, r] : c.expected) {
      ASSERT_TRUE(similar->contains(source));
      EXPECT_EQ(similar->at(source), std::vector<EdgeSlabRow>{r});
    }
  }
}

// A clean source's run is copied, but a row naming a row of an edited file
// by offset holds only where that offset is unmoved.
TEST(DefsChangedEdges, AKeptRowIntoAnEditedFileMustNameAnUnmovedOffset) {
  struct Case {
    uint32_t offset;
    bool holds;
  };
  for (const Case c : {Case{0, true}, Case{2, true}, Case{1, false}, Case{7, false}}) {
    SCOPED_TRACE(c.offset);
    Universe u;
    const std::vector<EdgeSlabRow> prior = {row(0, kB, c.offset, EdgeRelation::Calls)};
    auto rows = walk(u, 0, prior);
    if (c.holds) {
      ASSERT_TRUE(rows) << rows.error().message;
      EXPECT_EQ(run_of(*rows, 0), prior);
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message, "defs-changed: a non-dirty edge targets the edited block");
    }
  }
}

// The edited block is rebuilt from its seal and the session: an unmoved row
// keeps its prior co-change rows after its structural rows, a moved row
// loses them, and every other prior row of the block goes.
TEST(DefsChangedEdges, UnmovedRowsOfAnEditedBlockKeepTheirCochangeRows) {
  Universe u;
  const uint16_t calls = kind(EdgeRelation::Calls);
  u.plan.session_files[0].resolved_edges = {{.source = 3, .target = 1, .kind = calls}};
  u.plan.session_files[0].request_edges = {{.source = 3, .target = 6, .kind = kind(EdgeRelation::Requests)}};
  const std::vector<EdgeSlabRow> prior = {
      row(3, kB, 1, EdgeRelation::Defines), row(3, kC, 0, EdgeRelation::ChangesWith), row(3, kA, 2, EdgeRelation::Calls),
      row(4, kC, 0, EdgeRelation::ChangesWith),
  };
  auto rows = walk(u, 0, prior);
  ASSERT_TRUE(rows) << rows.error().message;

  std::vector<EdgeSlabRow> expected;
  auto targets = csr_targets(u.seal.forward, 0);
  auto kinds = csr_kinds(u.seal.forward, 0);
  ASSERT_TRUE(targets && kinds);
  for (size_t i = 0; i < targets->size(); ++i)
    if (edge_log_phase((*kinds)[i]) == 0)
      expected.push_back({.target_key = kB, .source_offset = 3, .target_offset = (*targets)[i], .kind = (*kinds)[i]});
  ASSERT_FALSE(expected.empty()) << "the seal's file row defines its functions";
  expected.push_back(row(3, kC, 0, EdgeRelation::ChangesWith));
  expected.push_back(row(3, kA, 1, EdgeRelation::Calls));
  expected.push_back(row(3, kC, 0, EdgeRelation::Requests));
  EXPECT_EQ(run_of(*rows, 3), expected);
  for (const EdgeSlabRow& r : run_of(*rows, 4)) EXPECT_NE(edge_log_phase(r.kind), 1);

  // The kept co-change row is checked like any other kept row.
  Universe v;
  auto refused = walk(v, 0, {row(5, kB, 1, EdgeRelation::ChangesWith)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "defs-changed: a non-dirty edge targets the edited block");
}

TEST(DefsChangedEdges, RunsOutOfSourceOrderRefuse) {
  Universe u;
  auto rows = walk(u, 0, {row(2, kA, 0, EdgeRelation::Calls), row(1, kA, 0, EdgeRelation::Calls)});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "defs-changed: prior edge slab rows out of source order");
}

TEST(DefsChangedEdges, AnEditedBlockWithoutItsSessionFileRefuses) {
  Universe u;
  u.plan.session_files.clear();
  auto rows = walk(u, 0, {});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "defs-changed: edited file missing from the plan");
}

// Rewritten rows are placed through the successor file table, which must
// hold their target offset; untouched buckets come from the prior adjacency,
// whose targets must translate.
TEST(DefsChangedGraphCache, EdgeListChecksBothKindsOfBucket) {
  struct Case {
    const char* name;
    EdgeSlabRow rewritten;
    uint32_t untouched_target;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"both hold", row(0, kA, 2, EdgeRelation::Calls), 3, std::nullopt},
      {"offset at its file's end", row(0, kA, 3, EdgeRelation::Calls), 3, "defs-changed: edge dst outside the universe"},
      {"file not in the table", row(0, 0xD, 0, EdgeRelation::Calls), 3, "defs-changed: edge dst outside the universe"},
      {"untouched edge into a moved row", row(0, kA, 2, EdgeRelation::Calls), 4,
       "defs-changed: a non-dirty edge targets the edited block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Universe u;
    const uint16_t calls = kind(EdgeRelation::Calls);
    const std::vector<uint32_t> sources = {6}, targets = {c.untouched_target};
    const std::vector<uint16_t> kinds = {calls};
    auto forward = build_csr(8, sources, targets, kinds);
    ASSERT_TRUE(forward) << forward.error().message;
    u.prior.forward = std::move(*forward);
    const RewrittenEdgeRows rewritten = {{0, {c.rewritten}}};
    auto list = defs_changed_edge_list(u.context(), rewritten);
    if (c.error) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message, *c.error);
      continue;
    }
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->sources, (std::vector<uint32_t>{0, 6}));
    EXPECT_EQ(list->targets, (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(list->kinds, (std::vector<uint16_t>{calls, calls}));
  }
}

}  // namespace
}  // namespace tembic

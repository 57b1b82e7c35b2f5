/*
 * Checks how a session of edited files is matched to the prior row layout and how it is assembled
 * from per-file results. The first tests turn file keys and row counts into blocks, then look rows
 * up through the sorted index over them. The last one merges edited results, scoped outcomes and a
 * similarity pairing into one session with summed tallies. All inputs are built in memory.
 */
#include "index/incremental/defs_stable/session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tembic {
namespace {

// Two files with a gap between them: key 11 rows 2..5 (bucket 0), key 22
// rows 8..9 (bucket 1), of 12 rows in buckets based at 0 and 6.
std::shared_ptr<const BucketMap> two_files() { return build_bucket_map({0, 6, 12}, {{11, 2, 4}, {22, 8, 2}}, 2); }

// Rows stay default-constructed, so sessions built from this helper differ in key and row count
// alone.
StableSessionFile file(uint64_t key, size_t rows) {
  StableSessionFile f;
  f.file_key = key;
  f.rows.resize(rows);
  return f;
}

TEST(DefsStableSession, BlocksAndTheirIndex) {
  auto map = two_files();
  DefsStableSession s;
  // Files are listed against row order: blocks must keep the session's order, while the index must
  // be sorted by first row.
  s.files = {file(22, 2), file(11, 4)};
  auto b = stable_blocks(*map, s);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->blocks.size(), 2u);
  EXPECT_EQ(b->blocks[0].first_row, 8u);
  EXPECT_EQ(b->blocks[0].bucket, 1u);
  EXPECT_EQ(b->blocks[0].rows, 2u);
  EXPECT_EQ(b->blocks[1].first_row, 2u);
  EXPECT_EQ(b->blocks[1].bucket, 0u);
  // Each entry holds first row, end row (exclusive) and position in blocks. Key 11 starts at row 2
  // with 4 rows, giving {2, 6}, and points at block 1 because it came second in the session.
  EXPECT_EQ(b->index, (std::vector<BlockIndexEntry>{{2, 6, 1}, {8, 10, 0}}));
  // Rows 5 and 6 pin the exclusive end; row 99 lies past the whole map and must still give no
  // block.
  const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> rows = {
      {0, std::nullopt}, {1, std::nullopt}, {2, 1}, {5, 1}, {6, std::nullopt},
      {7, std::nullopt}, {8, 0},            {9, 0}, {10, std::nullopt}, {99, std::nullopt}};
  for (const auto& [row, want] : rows) EXPECT_EQ(edited_block_of(b->index, row), want) << row;

  struct Case {
    std::vector<StableSessionFile> files;
    std::string error;
  };
  // One mismatched file fails the whole session, even after a matching one; both too few and too
  // many rows are refused.
  const std::vector<Case> cases = {
      {{file(33, 1)}, "defs-stable: file outside the prior universe"},
      {{file(22, 2), file(11, 3)}, "defs-stable: node row count moved — not defs-stable"},
      {{file(11, 5)}, "defs-stable: node row count moved — not defs-stable"},
  };
  for (const Case& c : cases) {
    s.files = c.files;
    auto r = stable_blocks(*map, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(DefsStableSession, BucketOfRowTakesTheLastBucketAtOrBelow) {
  // Row 6 matches bases 1 and 2, and the later wins, skipping the empty bucket. The final 12 is an
  // end mark, so row 12 stays in bucket 2.
  const std::vector<uint64_t> bases = {0, 6, 6, 12};  // bucket 1 is empty
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {{0, 0}, {5, 0}, {6, 2}, {11, 2}, {12, 2}};
  for (const auto& [row, want] : cases) EXPECT_EQ(bucket_of_row(bases, row), want) << row;
}

ScopedFileOutcome outcome(uint32_t source, uint64_t tally) {
  ScopedFileOutcome o;
  o.edges = {{source, 1, 0x6401}};
  o.request_edges = {{source, 2, 0x000D}};
  o.evidence.resize(1);
  o.evidence[0].from = source;
  o.dataflow.resize(2);
  o.signature_rows.resize(3);
  // Four consecutive values keep the counters distinct, so a swapped pair would show in the sums.
  o.tallies = {tally, tally + 1, tally + 2, tally + 3};
  return o;
}

TEST(DefsStableSession, AssembleWalksResultsAndOutcomesTogether) {
  std::vector<EditedFileResult> results(2);
  results[0].file_key = 11;
  results[0].rows.resize(4);
  results[1].file_key = 22;
  results[1].rows.resize(2);
  ScopedPairing pairing;
  pairing.pairs = {{3, 8, 90}};
  pairing.changed = {3, 8};
  pairing.rows.resize(1);
  pairing.rows[0].node = 8;
  pairing.rows[0].value = 40;
  pairing.rows[0].signature.fill(7);

  auto both = assemble_defs_stable_session(results, {outcome(2, 10), outcome(8, 100)}, pairing);
  ASSERT_TRUE(both);
  const DefsStableSession& s = both->session;
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[1].file_key, 22u);
  EXPECT_EQ(s.files[1].rows.size(), 2u);
  EXPECT_EQ(s.files[1].resolved_edges, (std::vector<ScopedEdge>{{8, 1, 0x6401}}));
  EXPECT_EQ(s.files[1].request_edges, (std::vector<ScopedEdge>{{8, 2, 0x000D}}));
  EXPECT_EQ(s.files[1].evidence.size(), 1u);
  EXPECT_EQ(s.files[1].dataflow_rows.size(), 2u);
  // Tallies add up across outcomes: 10 + 100 here, up to 13 + 103 for masked.
  EXPECT_EQ(both->tallies.resolved_confident, 110u);
  EXPECT_EQ(both->tallies.resolved_tie, 112u);
  EXPECT_EQ(both->tallies.external, 114u);
  EXPECT_EQ(both->tallies.masked, 116u);
  EXPECT_EQ(s.similar_pairs, pairing.pairs);
  EXPECT_EQ(s.similar_dirty_ids, pairing.changed);
  ASSERT_EQ(s.sig_rows.size(), 1u);
  EXPECT_EQ(s.sig_rows[0], (StoredSigRow{pairing.rows[0].signature, 8, 40}));

  // With two results but one outcome, the walk stops at the shorter list, and the tallies cover
  // that outcome alone.
  auto shorter = assemble_defs_stable_session(results, {outcome(2, 10)}, pairing);
  ASSERT_TRUE(shorter);
  ASSERT_EQ(shorter->session.files.size(), 1u);
  EXPECT_EQ(shorter->session.files[0].file_key, 11u);
  EXPECT_EQ(shorter->tallies.masked, 13u);

  pairing.rows.push_back(pairing.rows[0]);
  // 2^32 is the first node id that no longer fits in 32 bits; one such row fails the assembly
  // despite the valid row before it.
  pairing.rows.back().node = uint64_t{1} << 32;
  EXPECT_FALSE(assemble_defs_stable_session(results, {outcome(2, 10)}, pairing));
}

}  // namespace
}  // namespace tembic

/*
 * Checks how similar-node pairs are read from a graph and redone when the signature rows of some
 * files are swapped. The scoped tests pass one universe table, the stored rows, the prior pairs
 * and a swap set to the pairing call, then compare the pairs, the rows and the nodes marked as
 * changed. Signatures are filled with one repeated byte, so equal fills stand for identical
 * signatures.
 */
#include "index/incremental/scoped_pairing.h"

#include <gtest/gtest.h>

#include "graph/edge_kind.h"

namespace tembic {
namespace {

// The three vectors run in parallel, one entry per edge. Just the forward adjacency is filled, so
// a caller that reads reverse neighbours needs more than this graph.
KnowledgeGraph graph_with_edges(uint64_t n, std::vector<uint32_t> src, std::vector<uint32_t> dst,
                                std::vector<uint16_t> kinds) {
  KnowledgeGraph g;
  g.node_count = n;
  auto fwd = build_csr(n, src, dst, kinds);
  EXPECT_TRUE(fwd);
  g.forward = std::move(*fwd);
  return g;
}

TEST(ScopedPairing, StoredBothWaysListedOnce) {
  uint16_t sim80 = make_edge_kind(EdgeRelation::SimilarTo, 80);
  uint16_t call = make_edge_kind(EdgeRelation::Calls, 100);
  // Edges 5 to 9 and 9 to 5 both carry grade 80, and a call also joins 5 to 9. The result is one
  // pair with the lower node first, and neither call edge adds to it.
  auto g = graph_with_edges(12, {5, 9, 5, 1}, {9, 5, 9, 2}, {sim80, sim80, call, call});
  auto pairs = similar_pairs(g);
  ASSERT_TRUE(pairs) << pairs.error();
  EXPECT_EQ(*pairs, (std::vector<SimilarPair>{{5, 9, 80}}));
}

SigRow row(uint64_t node, uint8_t fill, uint32_t value = 20) {
  SigRow r;
  r.node = node;
  r.signature.fill(fill);
  r.value = value;
  return r;
}

// Two files of bucket count 4: key 4 (bucket 0) rows 0..9, key 1 (bucket 1) rows 10..19.
const std::vector<FileTableEntry> kUniverse = {{4, 0, 10}, {1, 10, 10}};

TEST(ScopedPairing, UnchangedSwapKeepsThePriorPairs) {
  std::vector<SigRow> rows = {row(5, 7), row(9, 7)};
  std::vector<SimilarPair> prior = {{5, 9, 100}};
  // The second swap gives the same rows out of order and with node 5 twice. The rows must come
  // back as 5 then 9, so the result is ordered by node and free of repeats.
  for (auto swaps : {std::vector<SigSwapEntry>{}, std::vector<SigSwapEntry>{{4, {row(9, 7), row(5, 7), row(5, 7)}}}}) {
    auto r = scoped_pair_similar(kUniverse, 4, rows, prior, swaps);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->pairs, prior);
    EXPECT_TRUE(r->changed.empty());
    EXPECT_EQ(r->rows, rows);
  }
}

TEST(ScopedPairing, GradeChangeLostAndNewPairsMarkTheirNodes) {
  // Prior: (5, 9) graded 80, (12, 15) graded 100; the new rows make 5 and 9
  // identical (grade 100), leave 12 and 15 identical, and pair nothing else.
  std::vector<SigRow> rows = {row(5, 1), row(9, 2), row(12, 3), row(15, 3)};
  std::vector<SimilarPair> prior = {{5, 9, 80}, {12, 15, 100}};
  std::vector<SigSwapEntry> swaps = {{4, {row(9, 1), row(5, 1)}}};
  auto r = scoped_pair_similar(kUniverse, 4, rows, prior, swaps);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->pairs.size(), 2u);
  EXPECT_EQ(r->pairs[0], (SimilarPair{5, 9, 100}));
  // Nodes 12 and 15 keep their grade of 100 and stay unmarked.
  EXPECT_EQ(r->changed, (std::vector<uint32_t>{5, 9}));

  // The swap removes file 1's rows: its pair is lost and marks both nodes.
  std::vector<SigSwapEntry> drop = {{1, {}}};
  auto lost = scoped_pair_similar(kUniverse, 4, rows, prior, drop);
  ASSERT_TRUE(lost) << lost.error();
  // This call starts again from the first rows, where 5 and 9 hold fills 1 and 2, so their prior
  // grade of 80 is not reproduced and they are marked too.
  EXPECT_EQ(lost->changed, (std::vector<uint32_t>{5, 9, 12, 15}));
}

TEST(ScopedPairing, ChangedNodesOfTheMerge) {
  std::vector<SimilarPair> prior = {{1, 2, 95}, {5, 9, 80}, {20, 21, 70}};
  std::vector<SimilarPair> regraded = {{1, 2, 95}, {5, 9, 90}, {20, 21, 70}};
  EXPECT_EQ(changed_similar_nodes(prior, regraded), (std::vector<uint32_t>{5, 9}));
  // Pair (1, 2) is the same on both sides and marks nothing. The new pair marks 3 and 4, and the
  // two lost pairs mark 5, 9, 20 and 21, in ascending order.
  std::vector<SimilarPair> fresh = {{1, 2, 95}, {3, 4, 75}};
  EXPECT_EQ(changed_similar_nodes(prior, fresh), (std::vector<uint32_t>{3, 4, 5, 9, 20, 21}));
  EXPECT_TRUE(changed_similar_nodes(prior, prior).empty());
}

TEST(ScopedPairing, SwapErrors) {
  std::vector<SigRow> rows = {row(5, 1), row(12, 3)};
  // Naming a file twice is an error even when both entries hold the same rows.
  std::vector<SigSwapEntry> twice = {{4, {row(5, 1)}}, {4, {row(5, 1)}}};
  EXPECT_EQ(scoped_pair_similar(kUniverse, 4, rows, {}, twice).error(),
            "scoped: duplicate file in the pairing swap set");
  std::vector<SigSwapEntry> outside = {{77, {}}};
  EXPECT_EQ(scoped_pair_similar(kUniverse, 4, rows, {}, outside).error(), "scoped: swap file outside the universe");
  // The universe ends at row 19, so node 40 belongs to no file. The swap itself is valid, which
  // leaves the stored row as the cause of the error.
  std::vector<SigRow> stray = {row(5, 1), row(40, 3)};
  std::vector<SigSwapEntry> ok = {{1, {row(12, 3)}}};
  EXPECT_EQ(scoped_pair_similar(kUniverse, 4, stray, {}, ok).error(), "scoped: sig row outside the universe");
}

}  // namespace
}  // namespace tembic

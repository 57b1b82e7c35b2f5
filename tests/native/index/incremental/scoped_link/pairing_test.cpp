#include "index/incremental/scoped_link/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "graph/edge_kind.h"

namespace tembic {
namespace {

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
  EXPECT_EQ(r->changed, (std::vector<uint32_t>{5, 9}));

  // The swap removes file 1's rows: its pair is lost and marks both nodes.
  std::vector<SigSwapEntry> drop = {{1, {}}};
  auto lost = scoped_pair_similar(kUniverse, 4, rows, prior, drop);
  ASSERT_TRUE(lost) << lost.error();
  EXPECT_EQ(lost->changed, (std::vector<uint32_t>{5, 9, 12, 15}));
}

TEST(ScopedPairing, ChangedNodesOfTheMerge) {
  std::vector<SimilarPair> prior = {{1, 2, 95}, {5, 9, 80}, {20, 21, 70}};
  std::vector<SimilarPair> regraded = {{1, 2, 95}, {5, 9, 90}, {20, 21, 70}};
  EXPECT_EQ(changed_similar_nodes(prior, regraded), (std::vector<uint32_t>{5, 9}));
  std::vector<SimilarPair> fresh = {{1, 2, 95}, {3, 4, 75}};
  EXPECT_EQ(changed_similar_nodes(prior, fresh), (std::vector<uint32_t>{3, 4, 5, 9, 20, 21}));
  EXPECT_TRUE(changed_similar_nodes(prior, prior).empty());
}

// Rows drawn from templates, each a copy with some bytes changed, so that
// bands collide in small groups; template 0, drawn for one row in eight,
// keeps its first band in every copy, which makes a group above the
// full-pairing size.
struct RowMaker {
  std::mt19937 rng;
  std::vector<std::array<uint8_t, 64>> templates;
  explicit RowMaker(uint32_t seed) : rng(seed), templates(40) {
    for (auto& t : templates)
      for (auto& b : t) b = static_cast<uint8_t>(rng());
  }
  SigRow make(uint64_t node) {
    SigRow r;
    r.node = node;
    const size_t t = rng() % 8 == 0 ? 0 : 1 + rng() % (templates.size() - 1);
    r.signature = templates[t];
    const size_t changes = rng() % 20;
    for (size_t i = 0; i < changes; ++i) {
      const size_t at = t == 0 ? 4 + rng() % 60 : rng() % 64;
      r.signature[at] = static_cast<uint8_t>(rng());
    }
    r.value = rng() % 10 == 0 ? 100 : 20 + rng() % 20;  // some too long to pair with the rest
    return r;
  }
};

TEST(ScopedPairing, RepairMatchesTheFullPairing) {
  struct Case {
    const char* name;
    uint32_t seed;
    size_t rows, changed, removed, added;
    size_t departed = 0;  // rows that leave without a node among the fresh ones
  } cases[] = {
      {"one row changed", 1, 1200, 1, 0, 0},
      {"a few rows changed", 2, 1200, 4, 0, 0},
      {"rows removed", 3, 1000, 0, 3, 0},
      {"rows added", 4, 1000, 0, 0, 3},
      {"changed, removed and added", 5, 1500, 2, 1, 2},
      {"another draw", 6, 1500, 1, 2, 1},
      {"rows departed", 7, 1000, 0, 0, 0, 3},
      {"departed among the other moves", 8, 1500, 1, 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowMaker maker(c.seed);
    std::vector<SigRow> before;
    for (uint64_t i = 0; i < c.rows; ++i) before.push_back(maker.make(i * 3));
    std::vector<SigRow> after = before, removed, added;
    std::mt19937 pick(c.seed + 100);
    for (size_t i = 0; i < c.changed; ++i) {
      SigRow& r = after[pick() % after.size()];
      removed.push_back(r);
      r = maker.make(r.node);
      added.push_back(r);
    }
    for (size_t i = 0; i < c.removed; ++i) {
      const size_t at = pick() % after.size();
      removed.push_back(after[at]);
      after.erase(after.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::vector<SigRow> departed;
    std::vector<uint64_t> gone;  // the departed rows' nodes
    for (size_t i = 0; i < c.departed; ++i) {
      const size_t at = pick() % after.size();
      gone.push_back(after[at].node);
      departed.push_back(after[at]);
      departed.back().node = 0;  // not read
      after.erase(after.begin() + static_cast<std::ptrdiff_t>(at));
    }
    for (size_t i = 0; i < c.added; ++i) {
      after.push_back(maker.make(c.rows * 3 + 1 + i));
      added.push_back(after.back());
    }
    std::sort(after.begin(), after.end(), [](const SigRow& a, const SigRow& b) { return a.node < b.node; });
    const PairingResult prior = pair_similar(before);
    const PairingResult full = pair_similar(after);
    ASSERT_GT(prior.oversized_buckets, 0u);
    ASSERT_FALSE(full.pairs.empty());
    // The prior pairs as the caller carries them: a departed row's pairs
    // are gone with its node.
    std::vector<SimilarPair> carried;
    for (const SimilarPair& p : prior.pairs)
      if (std::find(gone.begin(), gone.end(), p.a) == gone.end() && std::find(gone.begin(), gone.end(), p.b) == gone.end())
        carried.push_back(p);
    auto repaired = repair_similar_pairs(after, removed, added, carried, departed);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(*repaired, full.pairs);
  }
}

// A deleted or moved definition leaves a row without a node in the new id
// space: its partners may then keep others, as the full pairing of the rows
// that stay says, even where those are the file's rows as they were.
TEST(ScopedPairing, DepartedRowsLetOtherPairsIn) {
  // Ten equal rows in file 4: each keeps its 8 first partners, so the last
  // two, 8 and 9, are no pair; with row 0 gone they are.
  std::vector<SigRow> all;
  for (uint64_t i = 0; i < 10; ++i) all.push_back(row(i, 7));
  std::vector<SimilarPair> carried;
  for (const SimilarPair& p : pair_similar(all).pairs)
    if (p.a != 0) carried.push_back(p);
  const std::vector<SigRow> stay(all.begin() + 1, all.end());
  const PairingResult full = pair_similar(stay);
  ASSERT_NE(std::find(full.pairs.begin(), full.pairs.end(), SimilarPair{8, 9, 100}), full.pairs.end());
  ASSERT_EQ(std::find(carried.begin(), carried.end(), SimilarPair{8, 9, 100}), carried.end());
  auto r = scoped_pair_similar(kUniverse, 4, stay, carried, std::vector<SigSwapEntry>{{4, stay, {row(0, 7)}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pairs, full.pairs);
  EXPECT_EQ(r->changed, (std::vector<uint32_t>{8, 9}));
}

TEST(ScopedPairing, SwapThroughTheRepairGivesTheFullAnswer) {
  // One file of 400 rows; its swap changes two rows and drops one.
  const std::vector<FileTableEntry> universe = {{4, 0, 1000}};
  RowMaker maker(9);
  std::vector<SigRow> rows;
  for (uint64_t i = 0; i < 400; ++i) rows.push_back(maker.make(i * 2));
  std::vector<SigRow> fresh = rows;
  fresh[10] = maker.make(fresh[10].node);
  fresh[200] = maker.make(fresh[200].node);
  fresh.erase(fresh.begin() + 50);
  const PairingResult prior = pair_similar(rows);
  const PairingResult full = pair_similar(fresh);
  auto r = scoped_pair_similar(universe, 4, rows, prior.pairs, std::vector<SigSwapEntry>{{4, fresh}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pairs, full.pairs);
  EXPECT_EQ(r->rows, full.rows);
  EXPECT_EQ(r->changed, changed_similar_nodes(prior.pairs, full.pairs));
  EXPECT_FALSE(r->changed.empty());
}

TEST(ScopedPairing, NodeNamedTwiceKeepsTheRowTheFullPairingKeeps) {
  // The stored rows hold node 5's row as the full build kept it: of two rows
  // for one node, the smaller (word, signature). The swap names node 5 twice,
  // in either order, with a smaller word or, on equal words, a smaller
  // signature deciding; node 9's row is the same or new.
  const SigRow kept = row(5, 1, 37), larger_word = row(5, 9, 45), larger_sig = row(5, 2, 37);
  const std::vector<SigRow> stored = {kept, row(9, 1, 37)};
  const std::vector<SimilarPair> prior = pair_similar(stored).pairs;
  struct Case {
    std::vector<SigRow> swap;
    bool changes;
  } cases[] = {
      {{larger_word, kept, row(9, 1, 37)}, false},
      {{kept, larger_word, row(9, 1, 37)}, false},
      {{larger_sig, row(9, 1, 37), kept}, false},
      {{larger_word, kept, row(9, 4, 40)}, true},
  };
  for (const Case& c : cases) {
    auto r = scoped_pair_similar(kUniverse, 4, stored, prior, std::vector<SigSwapEntry>{{4, c.swap}});
    ASSERT_TRUE(r) << r.error();
    const PairingResult full = pair_similar(c.swap);
    EXPECT_EQ(r->rows, full.rows);
    EXPECT_EQ(r->pairs, full.pairs);
    EXPECT_EQ(r->rows.front(), kept);
    if (!c.changes) {
      EXPECT_EQ(r->rows, stored);
      EXPECT_TRUE(r->changed.empty());
    }
  }
}

TEST(ScopedPairing, RowsInAnyOrderWithinTheirFileComeOutAsTheFullPairingSortsThem) {
  // File 4 (bucket 0, rows 0..499) comes first with its rows shuffled and
  // some nodes named twice, a few of them by the very same row; file 1
  // (bucket 1, rows 500..999) is swapped for new rows.
  const std::vector<FileTableEntry> universe = {{4, 0, 500}, {1, 500, 500}};
  RowMaker maker(17);
  std::mt19937 rng(5);
  for (int round = 0; round < 4; ++round) {
    std::vector<SigRow> first, second;
    for (uint64_t i = 0; i < 500; i += 1 + rng() % 3) {
      first.push_back(maker.make(i));
      if (rng() % 7 == 0) first.push_back(rng() % 2 ? first.back() : maker.make(i));
      if (rng() % 2) second.push_back(maker.make(500 + i));
    }
    std::shuffle(first.begin(), first.end(), rng);
    std::vector<SigRow> fresh = second;
    for (SigRow& r : fresh)
      if (rng() % 5 == 0) r = maker.make(r.node);
    fresh.push_back(maker.make(999));
    std::vector<SigRow> stored = first, after = first;
    stored.insert(stored.end(), second.begin(), second.end());
    after.insert(after.end(), fresh.begin(), fresh.end());
    const PairingResult prior = pair_similar(stored);
    const PairingResult full = pair_similar(after);
    auto r = scoped_pair_similar(universe, 4, stored, prior.pairs, std::vector<SigSwapEntry>{{1, fresh}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rows, full.rows) << "round " << round;
    EXPECT_EQ(r->pairs, full.pairs) << "round " << round;
  }
}

TEST(ScopedPairing, SwapErrors) {
  std::vector<SigRow> rows = {row(5, 1), row(12, 3)};
  std::vector<SigSwapEntry> twice = {{4, {row(5, 1)}}, {4, {row(5, 1)}}};
  EXPECT_EQ(scoped_pair_similar(kUniverse, 4, rows, {}, twice).error(),
            "scoped: duplicate file in the pairing swap set");
  std::vector<SigSwapEntry> outside = {{77, {}}};
  EXPECT_EQ(scoped_pair_similar(kUniverse, 4, rows, {}, outside).error(), "scoped: swap file outside the universe");
  std::vector<SigRow> stray = {row(5, 1), row(40, 3)};
  std::vector<SigSwapEntry> ok = {{1, {row(12, 3)}}};
  EXPECT_EQ(scoped_pair_similar(kUniverse, 4, stray, {}, ok).error(), "scoped: sig row outside the universe");
}

}  // namespace
}  // namespace tembic

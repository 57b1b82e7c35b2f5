// Search over the three tiers of "ann.bin": the query's preparation, the
// exact scan and the sketch prefilter against brute-force references, the
// graph walk's beam width, its order of equal estimates, and graphs that
// break the file's invariants.
#include "ann/vamana.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ann/ann_index_writer.h"
#include "ann/kernels.h"
#include "ann/quant.h"
#include "base/atomic_file.h"
#include "fs_fixture.h"
#include "in_child_process.h"
#include "scoped_env.h"

namespace tembic {

void PrintTo(const AnnHit& h, std::ostream* os) { *os << "(" << h.id << ", " << h.distance << ")"; }

namespace {

AnnIndex open_bytes(const TempTree& tree, const std::vector<uint8_t>& bytes, const std::string& name = "ann.bin") {
  const std::string path = tree / name;
  EXPECT_TRUE(write_file_atomic(path, bytes));
  auto index = open_ann_index(path);
  EXPECT_TRUE(index) << index.error().message;
  return index ? std::move(*index) : AnnIndex{};
}

AnnVectors random_vectors(uint64_t n, uint32_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, 1.0f);
  AnnVectors v{dim, std::vector<float>(n * dim)};
  for (float& x : v.values) x = value(rng);
  return v;
}

std::vector<float> random_query(uint32_t dim, uint32_t seed) { return random_vectors(1, dim, seed).values; }

std::vector<uint64_t> ids_of(const std::vector<AnnHit>& hits) {
  std::vector<uint64_t> out;
  for (const AnnHit& h : hits) out.push_back(h.id);
  return out;
}

// NaN after every number, then by row: the order every result follows.
bool closer(float da, uint64_t ra, float db, uint64_t rb) {
  if (std::isnan(da) != std::isnan(db)) return std::isnan(db);
  if (!std::isnan(da) && da != db) return da < db;
  return ra < rb;
}

std::vector<float> prepared(std::span<const float> query, uint32_t dim) {
  std::vector<float> q(dim, 0.0f);
  for (uint32_t i = 0; i < dim && i < query.size(); ++i) q[i] = query[i];
  l2_normalize(q);
  return q;
}

// Every row scored exactly, the first k by (distance, row).
std::vector<AnnHit> exact_reference(const AnnVectors& v, std::span<const float> query, uint64_t k) {
  const std::vector<float> q = prepared(query, v.dim);
  std::vector<std::pair<float, uint64_t>> all;
  for (uint64_t r = 0; r < v.count(); ++r) all.push_back({l2_distance_sq(v.row(r), q), r});
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return closer(a.first, a.second, b.first, b.second); });
  std::vector<AnnHit> out;
  for (uint64_t i = 0; i < std::min<uint64_t>(k, all.size()); ++i) out.push_back({all[i].second, all[i].first});
  return out;
}

// Every row's estimate from its quantised codes, the first k by (estimate,
// row): what a walk that expands every row returns.
std::vector<AnnHit> code_reference(const AnnVectors& v, std::span<const float> query, uint64_t k) {
  const uint32_t stride = static_cast<uint32_t>(ann_stride(v.dim));
  const QuantizedQuery q = quantize_query_int8(v.dim, stride, prepared(query, v.dim));
  std::vector<std::pair<float, uint64_t>> all;
  for (uint64_t r = 0; r < v.count(); ++r) {
    const QuantizedQuery row = quantize_query_int8(v.dim, stride, v.row(r));
    const float d = static_cast<float>(dot_i8(row.codes, q.codes));
    all.push_back({(row.sq_norm + q.sq_norm) - d * ((row.scale + row.scale) * q.scale), r});
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return closer(a.first, a.second, b.first, b.second); });
  std::vector<AnnHit> out;
  for (uint64_t i = 0; i < std::min<uint64_t>(k, all.size()); ++i) out.push_back({all[i].second, all[i].first});
  return out;
}

// The entry point and every other row as its neighbours.
ProximityGraph star(uint64_t n, uint32_t entry) {
  ProximityGraph g;
  g.neighbours.resize(n);
  g.entry_point = entry;
  for (uint64_t r = 0; r < n; ++r)
    if (r != entry) g.neighbours[entry].push_back(static_cast<uint32_t>(r));
  return g;
}

bool connected(const ProximityGraph& g) {
  std::vector<bool> seen(g.neighbours.size(), false);
  std::vector<uint32_t> todo{g.entry_point};
  seen[g.entry_point] = true;
  uint64_t count = 1;
  while (!todo.empty()) {
    const uint32_t r = todo.back();
    todo.pop_back();
    for (const uint32_t u : g.neighbours[r])
      if (!seen[u]) seen[u] = true, ++count, todo.push_back(u);
  }
  return count == g.neighbours.size();
}

class AnnSearch : public ::testing::Test {
 protected:
  TempTree tree_;
};

TEST_F(AnnSearch, NothingForKZeroOrAnEmptyIndex) {
  const AnnVectors v = random_vectors(5, 8, 1);
  const AnnVectors none{8, {}};
  const std::vector<float> q = random_query(8, 2);
  const AnnIndex filled[] = {open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0), "e.bin"),
                             open_bytes(tree_, exact_ann_bytes(v, AnnTier::Sketch, 1), "s.bin"),
                             open_bytes(tree_, vamana_ann_bytes(v, star(5, 0)), "v.bin")};
  const AnnIndex empty[] = {open_bytes(tree_, exact_ann_bytes(none, AnnTier::Exact, 0), "e0.bin"),
                            open_bytes(tree_, exact_ann_bytes(none, AnnTier::Sketch, 1), "s0.bin"),
                            open_bytes(tree_, vamana_ann_bytes(none, {}), "v0.bin")};
  for (const AnnIndex& index : filled) {
    EXPECT_TRUE(ann_search(index, q, 0).empty());
    EXPECT_EQ(ann_search(index, q, 1).size(), 1u);
  }
  for (const AnnIndex& index : empty) EXPECT_TRUE(ann_search(index, q, 10).empty());
}

TEST_F(AnnSearch, ShortQueriesArePaddedAndLongOnesCut) {
  const AnnVectors v = random_vectors(40, 4, 3);
  const AnnIndex indexes[] = {open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0), "e.bin"),
                              open_bytes(tree_, exact_ann_bytes(v, AnnTier::Sketch, 1), "s.bin"),
                              open_bytes(tree_, vamana_ann_bytes(v, exact_neighbour_graph(v, 6)), "v.bin")};
  const std::vector<float> short_query{0.3f, -1.2f}, padded{0.3f, -1.2f, 0.0f, 0.0f};
  // Cut before normalising: the tail must not shrink the kept components.
  const std::vector<float> long_query{0.3f, -1.2f, 0.7f, 0.1f, 50.0f, -50.0f}, cut{0.3f, -1.2f, 0.7f, 0.1f};
  for (const AnnIndex& index : indexes) {
    EXPECT_EQ(ann_search(index, short_query, 7), ann_search(index, padded, 7));
    EXPECT_EQ(ann_search(index, long_query, 7), ann_search(index, cut, 7));
    if (index.tier != AnnTier::Vamana) {
      EXPECT_EQ(ann_search(index, cut, 7), exact_reference(v, cut, 7));
    }
  }
}

TEST_F(AnnSearch, AllZeroQueryRanksByNorms) {
  const AnnVectors v = random_vectors(30, 5, 4);
  const std::vector<float> zero(5, 0.0f);
  std::vector<std::pair<float, uint64_t>> norms, code_norms;
  for (uint64_t r = 0; r < v.count(); ++r) {
    norms.push_back({l2_distance_sq(v.row(r), zero), r});
    code_norms.push_back({quantize_query_int8(5, 16, v.row(r)).sq_norm, r});
  }
  std::sort(norms.begin(), norms.end());
  std::sort(code_norms.begin(), code_norms.end());

  const std::vector<AnnHit> exact = ann_search(open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0), "e.bin"), zero, 4);
  ASSERT_EQ(exact.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(exact[i], (AnnHit{norms[i].second, norms[i].first})) << i;

  // 30 rows: the beam holds all of them, so the walk expands every row.
  const std::vector<AnnHit> graph =
      ann_search(open_bytes(tree_, vamana_ann_bytes(v, star(30, 7)), "v.bin"), zero, 30);
  ASSERT_EQ(graph.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(graph[i], (AnnHit{code_norms[i].second, code_norms[i].first})) << i;
}

// A thread's visit marks are reused by epoch and handed back when the
// epoch wraps: across the wrap, and between indexes of other sizes, every
// walk still finds what the first one found.
TEST_F(AnnSearch, WalksAnswerAlikeAcrossTheMarksEpochWrap) {
  const AnnVectors v = random_vectors(30, 5, 4);
  const AnnIndex index = open_bytes(tree_, vamana_ann_bytes(v, star(30, 7)), "v.bin");
  const AnnVectors other = random_vectors(12, 5, 6);
  const AnnIndex smaller = open_bytes(tree_, vamana_ann_bytes(other, star(12, 3)), "w.bin");
  const std::vector<float> q = random_query(5, 11);
  const std::vector<AnnHit> first = ann_search(index, q, 5);
  ASSERT_EQ(first.size(), 5u);
  const std::vector<AnnHit> first_smaller = ann_search(smaller, q, 5);
  for (uint32_t i = 0; i < 70'000; ++i) {
    const std::vector<AnnHit> again = ann_search(index, q, 5);
    if (again != first) FAIL() << "walk " << i << " differs";
  }
  EXPECT_EQ(ann_search(smaller, q, 5), first_smaller);
  EXPECT_EQ(ann_search(index, q, 5), first);
}

TEST_F(AnnSearch, ExactReturnsEveryRowForLargeKAndKeepsRowOrderOnTies) {
  // Rows 1, 3 and 4 are equal, as are 0 and 5.
  const AnnVectors v{2, {1, 1, 0, 1, 5, 5, 0, 1, 0, 1, 1, 1}};
  const AnnIndex index = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0, {10, 11, 12, 13, 14, 15}));
  const std::vector<float> q{0.0f, 1.0f};
  const std::vector<AnnHit> hits = ann_search(index, q, 100);
  EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{11, 13, 14, 10, 15, 12}));
  EXPECT_EQ(hits[0].distance, 0.0f);
  EXPECT_EQ(hits[3].distance, hits[4].distance);
}

TEST_F(AnnSearch, ExactEqualsBruteForce) {
  AnnVectors v = random_vectors(500, 37, 5);
  // Duplicated rows make ties that must come out in row order.
  for (uint64_t r = 0; r < 50; ++r) std::copy_n(v.row(r).begin(), 37, v.values.begin() + (450 + r) * 37);
  const AnnIndex index = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 2));
  for (uint32_t seed = 0; seed < 8; ++seed) {
    std::vector<float> q = random_query(37, 100 + seed);
    if (seed == 0) q = std::vector<float>(v.row(3).begin(), v.row(3).end());
    for (const uint64_t k : {1, 10, 499, 500, 600}) EXPECT_EQ(ann_search(index, q, k), exact_reference(v, q, k)) << seed;
  }
}

TEST_F(AnnSearch, NaNDistancesComeLastInRowOrder) {
  AnnVectors v = random_vectors(6, 4, 6);
  v.values[2 * 4 + 1] = NAN;  // row 2 scores NaN
  const AnnIndex index = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0));
  const std::vector<AnnHit> hits = ann_search(index, random_query(4, 7), 6);
  ASSERT_EQ(hits.size(), 6u);
  EXPECT_EQ(hits[5].id, 2u);
  EXPECT_TRUE(std::isnan(hits[5].distance));
  // A NaN query makes every distance NaN: rows in order.
  const std::vector<AnnHit> nan_query = ann_search(index, std::vector<float>{1, NAN, 0, 0}, 3);
  EXPECT_EQ(ids_of(nan_query), (std::vector<uint64_t>{0, 1, 2}));

  // In the graph walk a NaN estimate neither wins a merge nor breaks a sort.
  std::vector<uint8_t> bytes = vamana_ann_bytes(random_vectors(6, 4, 8), star(6, 0));
  const float nan = NAN;
  std::memcpy(bytes.data() + 56 + 20 * 6 + 4 * 3, &nan, 4);  // norms[3]
  const std::vector<AnnHit> walked = ann_search(open_bytes(tree_, bytes, "v.bin"), random_query(4, 9), 6);
  ASSERT_EQ(walked.size(), 6u);
  EXPECT_EQ(walked[5].id, 3u);
  EXPECT_TRUE(std::isnan(walked[5].distance));
}

// Rows of dim 64 whose exact distance to the query shrinks with the row,
// under sketches that are all equal: the candidates are the first C rows,
// so the best of them is row C - 1.
TEST_F(AnnSearch, SketchRescoresTheClampedCandidateCount) {
  struct Case {
    uint64_t n, k;
    uint64_t candidates;
  };
  const Case cases[] = {
      {300, 10, 256},  // 16k = 160 is raised to 256
      {300, 17, 272},  // 16k between 256 and n
      {300, 20, 300},  // 16k = 320 is cut to n
      {100, 1, 100},   // fewer rows than 256: all of them
  };
  for (const Case& c : cases) {
    AnnVectors v{64, std::vector<float>(c.n * 64, 0.0f)};
    for (uint64_t r = 0; r < c.n; ++r) v.values[r * 64] = 1.0f + static_cast<float>(c.n - r);
    const std::vector<uint64_t> sketches(c.n, 0);
    const AnnIndex index = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Sketch, 1, {}, 0, &sketches));
    const std::vector<float> q{1.0f};
    const std::vector<AnnHit> hits = ann_search(index, q, c.k);
    ASSERT_EQ(hits.size(), c.k);
    for (uint64_t i = 0; i < c.k; ++i) EXPECT_EQ(hits[i].id, c.candidates - 1 - i) << c.n << " " << c.k;
  }
}

TEST_F(AnnSearch, SketchOfTheQuerySetsBitsForZeroesAndComparesItsOwnWords) {
  // Rows 0..255 carry sketch 0b00, rows 256..299 sketch 0b11 and are the
  // nearest. The query (-0.0, 1) has sketch 0b11 only when -0.0 sets its bit.
  // The rows' second word, past the query's one word, is noise that must not
  // count.
  const uint64_t n = 300;
  AnnVectors v{2, std::vector<float>(n * 2)};
  std::vector<uint64_t> sketches(n * 2);
  for (uint64_t r = 0; r < n; ++r) {
    const bool near = r >= 256;
    v.values[r * 2] = near ? 0.0f : 3.0f;
    v.values[r * 2 + 1] = 1.0f;
    sketches[r * 2] = near ? 0b11 : 0b00;
    sketches[r * 2 + 1] = near ? ~uint64_t{0} : 0;
  }
  const AnnIndex index = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Sketch, 2, {}, 0, &sketches));
  const std::vector<AnnHit> hits = ann_search(index, std::vector<float>{-0.0f, 1.0f}, 10);
  EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{256, 257, 258, 259, 260, 261, 262, 263, 264, 265}));
}

TEST_F(AnnSearch, SketchEqualsExactWhenEveryRowIsACandidate) {
  const AnnVectors v = random_vectors(200, 70, 10);
  const AnnIndex index = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Sketch, 2));
  for (uint32_t seed = 0; seed < 4; ++seed) {
    const std::vector<float> q = random_query(70, 20 + seed);
    EXPECT_EQ(ann_search(index, q, 12), exact_reference(v, q, 12));
  }
}

// Row 0, the entry point, is far from the query (1, 0, ...); rows 1..100
// are decoys whose estimates grow with the row; row 101 is the query itself,
// linked only from decoy `via`. Expanding row 0 leaves the L nearest decoys
// in the beam, so row 101 is found exactly when via ≤ L.
std::vector<uint8_t> decoy_index(uint32_t via) {
  const uint64_t n = 102;
  AnnVectors v{16, std::vector<float>(n * 16, 0.0f)};
  v.values[0 * 16 + 2] = 10.0f;
  for (uint64_t j = 1; j <= 100; ++j) v.values[j * 16 + 1] = 1.0f + 0.05f * static_cast<float>(j);
  v.values[101 * 16] = 1.0f;
  ProximityGraph g = star(101, 0);
  g.neighbours.resize(n);
  g.neighbours[via].push_back(101);
  return vamana_ann_bytes(v, g);
}

bool finds_goal(uint32_t via) {
  TempTree tree;
  const AnnIndex index = open_bytes(tree, decoy_index(via));
  const std::vector<AnnHit> hits = ann_search(index, std::vector<float>{1.0f}, 10);
  return !hits.empty() && hits[0].id == 101;
}

TEST(AnnBeamDeathTest, BeamWidthFollowsTheFactorReadOnce) {
  struct Case {
    const char* value;  // null: unset
    uint64_t factor;
  };
  const Case cases[] = {{nullptr, 2}, {"", 2}, {"0", 2}, {"-1", 2}, {"x", 2}, {"18446744073709551616", 2},
                        {"+8", 8},    {"8", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    expect_checks_pass_in_child([&] {
      ScopedEnv beam("TEMBIC_ANN_BEAM", c.value);
      EXPECT_EQ(read_ann_beam(), c.factor);
      // k = 10: a beam of 64 for the factor 2, of 80 for 8.
      const uint32_t width = c.factor == 8 ? 80 : 64;
      EXPECT_TRUE(finds_goal(width));
      EXPECT_FALSE(finds_goal(width + 1));
      ScopedEnv later("TEMBIC_ANN_BEAM", "50");
      EXPECT_EQ(read_ann_beam(), c.factor);
      EXPECT_FALSE(finds_goal(width + 1));
    });
  }
}

TEST_F(AnnSearch, VamanaReturnsOnlyExpandedRows) {
  // Rows 0 -> 1 -> 2 form the entry's component; rows 3..9 are unreachable.
  const AnnVectors v = random_vectors(10, 8, 11);
  ProximityGraph g;
  g.neighbours.resize(10);
  g.neighbours[0] = {1};
  g.neighbours[1] = {2, 0};
  g.neighbours[4] = {5, 6};
  const AnnIndex index = open_bytes(tree_, vamana_ann_bytes(v, g, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  const std::vector<AnnHit> hits = ann_search(index, random_query(8, 12), 10);
  std::vector<uint64_t> ids = ids_of(hits);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{100, 101, 102}));
}

TEST_F(AnnSearch, VamanaOrdersEqualEstimatesByRow) {
  // Six equal rows; the entry, row 5, lists the others backwards.
  AnnVectors v{3, {}};
  for (int r = 0; r < 6; ++r) v.values.insert(v.values.end(), {0.5f, -0.25f, 1.0f});
  ProximityGraph g;
  g.neighbours.resize(6);
  g.neighbours[5] = {4, 3, 2, 1, 0};
  g.entry_point = 5;
  const AnnIndex index = open_bytes(tree_, vamana_ann_bytes(v, g));
  const std::vector<AnnHit> hits = ann_search(index, std::vector<float>{1.0f, 1.0f, 0.0f}, 6);
  EXPECT_EQ(ids_of(hits), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  for (const AnnHit& h : hits) EXPECT_EQ(h.distance, hits[0].distance);
}

// 100 equal rows chained behind each other (rows 3..102) lie nearer to the
// query than the bridge (row 1) that leads from the entry (row 0) to the
// nearest row (row 2). Were each equal row an entry of the beam of 64, the
// chain would push the bridge out before it is expanded; the group takes
// one entry, so the walk goes on over the bridge, and a k past the group's
// size still returns every one of its rows in row order.
TEST_F(AnnSearch, VamanaGivesAGroupOfEqualRowsOneBeamEntry) {
  constexpr uint32_t kGroupBegin = 3, kGroupEnd = 103;
  AnnVectors v{3, {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f}};
  for (uint32_t r = kGroupBegin; r < kGroupEnd; ++r) v.values.insert(v.values.end(), {0.5f, 0.5f, 0.0f});
  ProximityGraph g;
  g.neighbours.resize(kGroupEnd);
  g.neighbours[0] = {kGroupBegin, 1};
  g.neighbours[1] = {2, 0};
  g.neighbours[2] = {1};
  for (uint32_t r = kGroupBegin; r + 1 < kGroupEnd; ++r) g.neighbours[r] = {r + 1};
  const AnnIndex index = open_bytes(tree_, vamana_ann_bytes(v, g));
  auto rows = [](uint64_t begin, uint64_t end) {
    std::vector<uint64_t> out;
    for (uint64_t r = begin; r < end; ++r) out.push_back(r);
    return out;
  };
  struct Case {
    uint64_t k;
    std::vector<uint64_t> want;
  };
  std::vector<uint64_t> every = {2};
  for (const uint64_t r : rows(kGroupBegin, kGroupEnd)) every.push_back(r);
  every.insert(every.end(), {1, 0});
  std::vector<uint64_t> ten = {2};
  for (const uint64_t r : rows(kGroupBegin, kGroupBegin + 9)) ten.push_back(r);
  const Case cases[] = {{10, ten}, {kGroupEnd + 7, every}};
  for (const Case& c : cases) EXPECT_EQ(ids_of(ann_search(index, std::vector<float>{1.0f, 0.0f, 0.0f}, c.k)), c.want) << c.k;
}

TEST_F(AnnSearch, VamanaWithABeamOfEveryRowEqualsBruteForceOverCodes) {
  struct Case {
    uint64_t n;
    uint32_t dim;
    uint64_t k;  // the beam holds all n rows: n < 64, or 2k ≥ n
  };
  const Case cases[] = {{50, 24, 10}, {200, 48, 100}, {63, 16, 63}};
  for (const Case& c : cases) {
    AnnVectors v = random_vectors(c.n, c.dim, static_cast<uint32_t>(c.n));
    for (uint64_t r = 0; r < 5; ++r) std::copy_n(v.row(r).begin(), c.dim, v.values.begin() + (c.n - 1 - r) * c.dim);
    const ProximityGraph g = exact_neighbour_graph(v, 6);
    ASSERT_TRUE(connected(g));
    const AnnIndex index = open_bytes(tree_, vamana_ann_bytes(v, g), "v" + std::to_string(c.n) + ".bin");
    for (uint32_t seed = 0; seed < 5; ++seed) {
      const std::vector<float> q = random_query(c.dim, 300 + seed);
      EXPECT_EQ(ann_search(index, q, c.k), code_reference(v, q, c.k)) << c.n << " seed " << seed;
    }
  }
}

TEST_F(AnnSearch, VamanaOnBuiltGraphFindsMostExactNeighbours) {
  // A beam narrower than the index: the walk is approximate, but on a graph
  // of exact neighbours it finds most of the exact ten nearest.
  const AnnVectors v = random_vectors(2000, 16, 13);
  const AnnIndex exact = open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0), "e.bin");
  const AnnIndex graph = open_bytes(tree_, vamana_ann_bytes(v, exact_neighbour_graph(v, 12)), "v.bin");
  uint64_t found = 0;
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const std::vector<float> q = random_query(16, 500 + seed);
    std::vector<uint64_t> truth = ids_of(ann_search(exact, q, 10));
    std::vector<uint64_t> got = ids_of(ann_search(graph, q, 10));
    ASSERT_EQ(got.size(), 10u);
    for (const uint64_t id : got) found += std::count(truth.begin(), truth.end(), id);
  }
  EXPECT_GE(found, 160u) << "recall@10 " << static_cast<double>(found) / 200.0;
}

// A chain 0 -> 1 -> 2 -> 3 -> 4 with some entries broken in the opened
// index (the reader refuses some of these files; the walk guards its reads
// of every one).
TEST_F(AnnSearch, VamanaSkipsGraphEntriesThatBreakTheInvariants) {
  const uint64_t n = 5;
  const AnnVectors v = random_vectors(n, 8, 14);
  ProximityGraph chain;
  chain.neighbours = {{1}, {2}, {3}, {4}, {}};
  const std::vector<uint8_t> bytes = vamana_ann_bytes(v, chain);
  enum class Field { EntryPoint, Neighbour, Offset };
  struct Case {
    const char* name;
    Field field;
    uint64_t at;  // the element changed
    uint64_t value;
    std::vector<uint64_t> reached;
  };
  const Case cases[] = {
      {"intact", Field::EntryPoint, 0, 0, {0, 1, 2, 3, 4}},
      {"entry point at n", Field::EntryPoint, 0, n, {}},
      {"entry point at the largest row", Field::EntryPoint, 0, UINT32_MAX, {}},
      {"a neighbour at n", Field::Neighbour, 1, n, {0, 1}},
      {"a neighbour far past n", Field::Neighbour, 2, UINT32_MAX, {0, 1, 2}},
      // offsets[2] = 0 < offsets[1] = 1: row 1 has none.
      {"decreasing offsets", Field::Offset, 2, 0, {0, 1}},
      {"an offset past the neighbours", Field::Offset, 3, 5, {0, 1, 2}},
      {"an offset far past the neighbours", Field::Offset, 3, UINT64_MAX, {0, 1, 2}},
      {"the last offset past the neighbours", Field::Offset, 5, 9, {0, 1, 2, 3, 4}},
      {"the first offset past the neighbours", Field::Offset, 0, 99, {0}},
  };
  for (const Case& c : cases) {
    AnnIndex index = open_bytes(tree_, bytes);
    VamanaSections& g = *index.graph;
    switch (c.field) {
      case Field::EntryPoint: index.entry_point = static_cast<uint32_t>(c.value); break;
      case Field::Neighbour: {
        std::vector<uint32_t> nb(g.neighbours.span().begin(), g.neighbours.span().end());
        nb[c.at] = static_cast<uint32_t>(c.value);
        g.neighbours = ColumnBacking<uint32_t>::owned(std::move(nb));
        break;
      }
      case Field::Offset: {
        std::vector<uint64_t> off(g.offsets.span().begin(), g.offsets.span().end());
        off[c.at] = c.value;
        g.offsets = ColumnBacking<uint64_t>::owned(std::move(off));
        break;
      }
    }
    std::vector<uint64_t> ids = ids_of(ann_search(index, random_query(8, 15), 10));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.reached) << c.name;
  }
}

TEST_F(AnnSearch, VamanaIndexWithoutItsSectionsGivesNothing) {
  AnnIndex index = open_bytes(tree_, vamana_ann_bytes(random_vectors(3, 4, 16), star(3, 0)));
  index.graph.reset();
  EXPECT_TRUE(ann_search(index, random_query(4, 17), 3).empty());
}

TEST_F(AnnSearch, ConcurrentSearchesAgreeWithOneThread) {
  const AnnVectors v = random_vectors(600, 32, 18);
  const AnnIndex indexes[] = {open_bytes(tree_, exact_ann_bytes(v, AnnTier::Exact, 0), "e.bin"),
                              open_bytes(tree_, exact_ann_bytes(v, AnnTier::Sketch, 1), "s.bin"),
                              open_bytes(tree_, vamana_ann_bytes(v, exact_neighbour_graph(v, 8)), "v.bin")};
  std::vector<std::vector<float>> queries;
  for (uint32_t s = 0; s < 16; ++s) queries.push_back(random_query(32, 700 + s));
  std::vector<std::vector<AnnHit>> alone;
  for (const AnnIndex& index : indexes)
    for (const auto& q : queries) alone.push_back(ann_search(index, q, 10));
  std::vector<std::vector<std::vector<AnnHit>>> together(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (const AnnIndex& index : indexes)
        for (const auto& q : queries) together[t].push_back(ann_search(index, q, 10));
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(together[t], alone) << t;
}

}  // namespace
}  // namespace tembic

// The proximity graph the warm-up writes: the beam search over it finds
// what a scan of every row finds on surfaces with many near and equal
// vectors, every row (equal ones included) is reachable from the entry
// point, no list grows with the rows, and the graph is the same on any
// number of threads.
#include "ann/graph_builder.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ann/embed.h"
#include "ann/index.h"
#include "ann/kernels.h"
#include "ann/quant.h"
#include "ann/vamana.h"
#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

constexpr uint32_t kDim = 256;

// Rows quantised as the warm-up stores them.
struct Rows {
  uint32_t stride = static_cast<uint32_t>(ann_stride(kDim));
  std::vector<int8_t> codes;
  std::vector<float> scales, norms;

  void add(std::span<const float> v) {
    const QuantizedQuery q = quantize_query_int8(kDim, stride, v);
    codes.insert(codes.end(), q.codes.begin(), q.codes.end());
    scales.push_back(q.scale);
    norms.push_back(q.sq_norm);
  }
  uint64_t count() const { return scales.size(); }
  CodeRows view() const { return {count(), stride, codes.data(), scales.data(), norms.data()}; }
};

// Identifier-like names from a small vocabulary: many share tokens, many
// are equal (the same name in many files).
std::vector<std::string> names(uint64_t n, uint32_t seed) {
  const std::vector<std::string> words = {
      "parse", "config", "load",  "node",   "tree",  "read",   "write", "index",  "cache", "user",
      "file",  "path",   "token", "graph",  "query", "append", "only",  "rewrite", "back", "ground",
      "check", "value",  "open",  "close",  "lock",  "entry",  "list",  "map",    "set",   "get"};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (uint64_t i = 0; i < n; ++i) {
    std::string name = words[rng() % words.size()];
    for (int p = static_cast<int>(rng() % 4); p > 0; --p) name += "_" + words[rng() % words.size()];
    out.push_back(name);
  }
  return out;
}

Rows rows_of(const std::vector<std::string>& texts) {
  Rows rows;
  for (const std::string& t : texts) rows.add(lexical_hash_embed(t, kDim));
  return rows;
}

// "ann.bin" of the graph tier, node id = row.
std::vector<uint8_t> ann_image(const Rows& rows, const VectorGraph& g) {
  const uint64_t n = rows.count();
  ByteWriter w;
  w.u32(kAnnMagic);
  w.u32(kDim);
  w.u64(n);
  w.u32(static_cast<uint32_t>(AnnTier::Vamana));
  w.u32(0);
  w.u32(g.entry_point);
  w.u32(0);
  w.u64(g.neighbours.size());
  w.u64(0);
  for (uint64_t r = 0; r < n; ++r) w.u64(r);
  for (const uint64_t o : g.offsets) w.u64(o);
  for (const float s : rows.scales) w.u32(std::bit_cast<uint32_t>(s));
  for (const float s : rows.norms) w.u32(std::bit_cast<uint32_t>(s));
  for (const uint32_t v : g.neighbours) w.u32(v);
  w.bytes(std::string_view(reinterpret_cast<const char*>(rows.codes.data()), rows.codes.size()));
  return w.take();
}

AnnIndex open_image(const TempTree& tree, const Rows& rows, const VectorGraph& g) {
  const std::string path = tree / "ann.bin";
  EXPECT_TRUE(write_file_atomic(path, ann_image(rows, g)));
  auto index = open_ann_index(path);
  EXPECT_TRUE(index) << index.error().message;
  return index ? std::move(*index) : AnnIndex{};
}

// Every row's estimated distance to `query`, as the search estimates it.
std::vector<float> scan(const Rows& rows, std::vector<float> query) {
  l2_normalize(query);
  const QuantizedQuery q = quantize_query_int8(kDim, rows.stride, query);
  std::vector<float> out;
  for (uint64_t r = 0; r < rows.count(); ++r) {
    const std::span<const int8_t> code(rows.codes.data() + r * rows.stride, rows.stride);
    const auto d = static_cast<float>(dot_i8(code, q.codes));
    out.push_back((rows.norms[r] + q.sq_norm) - d * ((rows.scales[r] + rows.scales[r]) * q.scale));
  }
  return out;
}

std::vector<uint8_t> reached_from_entry(const VectorGraph& g) {
  const uint64_t n = g.offsets.size() - 1;
  std::vector<uint8_t> reached(n, 0);
  std::deque<uint32_t> queue{g.entry_point};
  reached[g.entry_point] = 1;
  while (!queue.empty()) {
    const uint32_t r = queue.front();
    queue.pop_front();
    for (uint64_t e = g.offsets[r]; e < g.offsets[r + 1]; ++e)
      if (!reached[g.neighbours[e]]) reached[g.neighbours[e]] = 1, queue.push_back(g.neighbours[e]);
  }
  return reached;
}

TEST(GraphBuilder, BeamHoldsTheExhaustiveTopTenOnNearAndEqualVectors) {
  const std::vector<std::string> texts = names(5000, 11);
  const Rows rows = rows_of(texts);
  const GraphBuildParams params;
  const VectorGraph g = build_vector_graph(rows.view(), params);
  TempTree tree;
  const AnnIndex index = open_image(tree, rows, g);

  // Queries: other names of the vocabulary, and single words.
  std::vector<std::string> queries = names(150, 99);
  for (const char* w : {"parse", "append only", "rewrite background", "check value", "zebra"}) queries.push_back(w);
  for (const uint64_t k : {uint64_t{10}, uint64_t{100}}) {
    for (const std::string& text : queries) {
      const std::vector<float> query = lexical_hash_embed(text, kDim);
      std::vector<float> all = scan(rows, query);
      std::vector<float> sorted = all;
      std::sort(sorted.begin(), sorted.end());
      const float tenth = sorted[9];
      const std::vector<AnnHit> hits = ann_search(index, query, k);
      // Every row nearer than the tenth is listed, and ten rows at most as
      // far as the tenth (ties counted).
      uint64_t within = 0;
      for (const AnnHit& h : hits) within += all[h.id] <= tenth;
      EXPECT_GE(within, 10u) << text << " k " << k;
      for (uint64_t r = 0; r < rows.count(); ++r) {
        if (all[r] < tenth) {
          EXPECT_TRUE(std::any_of(hits.begin(), hits.end(), [&](const AnnHit& h) { return h.id == r; }))
              << text << " k " << k << " misses row " << r;
        }
      }
    }
  }
}

TEST(GraphBuilder, EveryRowReachableAndEveryListBounded) {
  const std::vector<std::string> texts = names(3000, 3);
  const Rows rows = rows_of(texts);
  GraphBuildParams params;
  const VectorGraph g = build_vector_graph(rows.view(), params);
  ASSERT_EQ(g.offsets.size(), rows.count() + 1);
  const std::vector<uint8_t> reached = reached_from_entry(g);
  EXPECT_EQ(std::count(reached.begin(), reached.end(), 1), static_cast<std::ptrdiff_t>(rows.count()));
  uint64_t widest = 0;
  for (uint64_t r = 0; r < rows.count(); ++r) widest = std::max(widest, g.offsets[r + 1] - g.offsets[r]);
  const uint64_t bound = uint64_t{std::max(params.degree, params.max_degree)} + params.reach_links + 1;
  EXPECT_LE(widest, bound);
  EXPECT_LE(g.offsets[g.entry_point + 1] - g.offsets[g.entry_point], bound);
  for (const uint32_t v : g.neighbours) EXPECT_LT(v, rows.count());
}

// A large group of equal rows: a query for that vector returns every one of
// them, in row order, before any other row.
TEST(GraphBuilder, EveryRowOfAnEqualGroupIsReturned) {
  std::vector<std::string> texts = names(2000, 7);
  for (uint64_t i = 0; i < 120; ++i) texts[i * 16 + 5] = "check_value";
  std::vector<uint64_t> group;
  for (uint64_t r = 0; r < texts.size(); ++r)
    if (texts[r] == "check_value") group.push_back(r);
  const Rows rows = rows_of(texts);
  const VectorGraph g = build_vector_graph(rows.view(), GraphBuildParams{});
  TempTree tree;
  const AnnIndex index = open_image(tree, rows, g);
  const std::vector<AnnHit> hits = ann_search(index, lexical_hash_embed("check_value", kDim), 100);
  ASSERT_GE(hits.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) EXPECT_EQ(hits[i].id, group[i]) << i;
  // The group's rows past the beam are reachable too.
  const std::vector<uint8_t> reached = reached_from_entry(g);
  for (const uint64_t r : group) EXPECT_TRUE(reached[r]) << r;
}

TEST(GraphBuilder, SameGraphOnAnyThreadCount) {
  const Rows rows = rows_of(names(3000, 21));
  auto build_on = [&](int threads) {
    tbb::task_arena arena(threads);
    VectorGraph g;
    arena.execute([&] { g = build_vector_graph(rows.view(), GraphBuildParams{}); });
    return g;
  };
  const VectorGraph one = build_on(1), four = build_on(4);
  EXPECT_EQ(one.entry_point, four.entry_point);
  EXPECT_EQ(one.offsets, four.offsets);
  EXPECT_EQ(one.neighbours, four.neighbours);
}

// The walk reads rows with few non-zero codes from a compact copy and the
// others in full; distances, and so the graph, are the same as when every
// row is read in full. Dense rows among the token-hashed ones take the full
// path inside the compact one.
TEST(GraphBuilder, CompactRowsGiveTheSameGraph) {
  const std::vector<std::string> texts = names(2000, 33);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  // Every 25th row with this many non-zero codes, the others token-hashed:
  // none; more than one line holds, up to what a line and a tail hold, one
  // past that; every code.
  for (const uint32_t wide_codes : {0u, 40u, 58u, 59u, kDim}) {
    Rows rows;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (wide_codes != 0 && i % 25 == 0) {
        std::vector<float> v(kDim, 0.0f);
        if (wide_codes == kDim) {
          for (float& x : v) x = normal(rng);
        } else {
          std::vector<uint32_t> at(kDim);
          std::iota(at.begin(), at.end(), 0u);
          std::shuffle(at.begin(), at.end(), rng);
          for (uint32_t j = 0; j < wide_codes; ++j) v[at[j]] = rng() % 2 ? 1.0f : -1.0f;
        }
        l2_normalize(v);
        rows.add(v);
      } else {
        rows.add(lexical_hash_embed(texts[i], kDim));
      }
    }
    GraphBuildParams full;
    full.compact_rows = false;
    const VectorGraph a = build_vector_graph(rows.view(), GraphBuildParams{});
    const VectorGraph b = build_vector_graph(rows.view(), full);
    EXPECT_EQ(a.entry_point, b.entry_point) << wide_codes;
    EXPECT_EQ(a.offsets, b.offsets) << wide_codes;
    EXPECT_EQ(a.neighbours, b.neighbours) << wide_codes;
  }
}

TEST(GraphBuilder, SmallAndDegenerateRows) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {"parse"}},
      {"all equal", {"parse", "parse", "parse", "parse", "parse"}},
      {"empty surfaces", {"", "", "parse", ""}},
      {"few distinct", {"a", "b", "c", "a", "b"}},
  };
  for (const Case& c : cases) {
    const Rows rows = rows_of(c.texts);
    const VectorGraph g = build_vector_graph(rows.view(), GraphBuildParams{});
    ASSERT_EQ(g.offsets.size(), c.texts.size() + 1) << c.name;
    EXPECT_EQ(g.offsets.back(), g.neighbours.size()) << c.name;
    if (c.texts.empty()) continue;
    const std::vector<uint8_t> reached = reached_from_entry(g);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), 1), static_cast<std::ptrdiff_t>(c.texts.size())) << c.name;
  }
}

}  // namespace
}  // namespace tembic

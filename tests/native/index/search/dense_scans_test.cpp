// The int8 scans: the quantised tier of a vector index against a reference
// that scores every row, and chunks of a dense matrix, each case on one
// thread and on several.
#include "index/search/dense_scans.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <compare>
#include <random>
#include <string>
#include <vector>

#include "ann/ann_index_writer.h"
#include "ann/kernels.h"
#include "ann/quant.h"
#include "base/atomic_file.h"
#include "index/search/search_fixtures.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// The fixed seed makes the values repeatable from run to run. Rows lie one after another, so row r
// starts at r * dim, and they are not normalised here.
std::vector<float> random_rows(uint64_t n, uint32_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> values(n * dim);
  for (float& x : values) x = normal(rng);
  return values;
}

// An opened index of `rows` with `ids`, written to `dir`.
AnnIndex open_written(const std::string& dir, const std::vector<uint8_t>& bytes) {
  // The name is the same for each call, so a second index written to the same directory replaces
  // the first one's file. EdgeCases does this while it still reads its first index, and so relies
  // on an opened index surviving the replacement.
  const std::string path = path_join(dir, "ann.bin");
  EXPECT_TRUE(write_file_atomic(path, bytes));
  auto index = open_ann_index(path);
  EXPECT_TRUE(index) << index.error().message;
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty index
  // goes back to the caller.
  return index ? std::move(*index) : AnnIndex{};
}

// Builds an index whose graph has a neighbour list per row but no edges. That is enough here,
// since the scan under test is compared with a reference that goes over the rows and follows no
// neighbours.
AnnIndex vamana_index(const std::string& dir, const AnnVectors& v, const std::vector<uint64_t>& ids) {
  ProximityGraph g;
  g.neighbours.resize(v.count());
  return open_written(dir, vamana_ann_bytes(v, g, ids));
}

// Every row's estimate, computed one row at a time, sorted and cut to k.
std::vector<QuantizedHit> reference_scan(const AnnIndex& index, std::vector<float> query, uint64_t k,
                                         const std::function<bool(uint64_t)>& keep) {
  // Padding comes before normalising and only lengthens the query. A longer query keeps its extra
  // components, which count towards the norm and so shrink the first dim components.
  if (query.size() < index.dim) query.resize(index.dim, 0.0f);
  l2_normalize(query);
  const VamanaSections& q = *index.graph;
  const QuantizedQuery quantized =
      quantize_query_int8(static_cast<uint32_t>(index.dim), static_cast<uint32_t>(q.stride), query);
  std::vector<QuantizedHit> all;
  for (uint64_t r = 0; r < index.count(); ++r) {
    // The filter is asked about the row's id, not its position; the two differ in the tests that
    // shuffle ids.
    if (!keep(index.ids[r])) continue;
    const std::span<const int8_t> codes(reinterpret_cast<const int8_t*>(q.codes.span().data() + r * q.stride),
                                        q.stride);
    const float dot = static_cast<float>(dot_i8(codes, quantized.codes));
    const float scale = f32_at(q.scales, r);
    // The squared distance expanded: |q|² + |r|² - 2·q·r, with the integer dot product brought
    // back to float by both scales. The results are compared for equality without a tolerance, so
    // the grouping of these float operations matters: another order can round differently.
    all.push_back({index.ids[r], (quantized.sq_norm + f32_at(q.norms, r)) - dot * ((scale + scale) * quantized.scale)});
  }
  // std::strong_order gives floats a total order, which std::sort needs even if a NaN turns up.
  // Equal estimates fall back to the smaller id, so with distinct ids the result does not depend
  // on the sort being stable.
  std::sort(all.begin(), all.end(), [](const QuantizedHit& a, const QuantizedHit& b) {
    const auto c = std::strong_order(a.estimate, b.estimate);
    return c != 0 ? c < 0 : a.id < b.id;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

// The scan on one thread and on four, which must agree.
std::optional<std::vector<QuantizedHit>> scan_both(const AnnIndex& index, std::span<const float> query, uint64_t k,
                                                   const Searcher& searcher, const ResolvedFilter& filter) {
  // An arena of one slot keeps the scan on a single thread; the second arena allows four. The
  // optionals are compared whole, so two refusals agree as well, and callers still have to check
  // that a list came back.
  auto one = tbb::task_arena(1).execute([&] { return scan_quantized_rows(index, query, k, searcher, filter); });
  auto many = tbb::task_arena(4).execute([&] { return scan_quantized_rows(index, query, k, searcher, filter); });
  EXPECT_EQ(one, many);
  return one;
}

TEST(ScanQuantizedRows, AgreesWithScoringEveryRow) {
  TempTree root;
  const uint32_t dim = 20;  // stride 32
  const uint64_t n = 700;
  AnnVectors v{dim, random_rows(n, dim, 7)};
  // Every row appears twice, under ids of both orders, so ties are common.
  for (uint64_t r = 0; r < n / 2; ++r)
    std::copy_n(v.values.begin() + static_cast<std::ptrdiff_t>(r * dim), dim,
                v.values.begin() + static_cast<std::ptrdiff_t>((n - 1 - r) * dim));
  std::vector<uint64_t> ids(n);
  // 389 and 700 share no factor, so this is a permutation of 1000 to 1699. Twin rows get ids in
  // either order: row 0 has 1000 and its twin, row 699, has 1311, while row 4 has 1156 and its
  // twin, row 695, has 1155.
  for (uint64_t r = 0; r < n; ++r) ids[r] = (r * 389) % n + 1000;
  const AnnIndex index = vamana_index(root.root(), v, ids);
  const Searcher searcher{};
  const std::vector<float> query = random_rows(1, dim, 11);
  // Each row has a twin, so an odd k such as 1 or 17 cuts through a group of equal estimates and
  // the id has to decide who stays. The last two values ask for exactly the row count and for more
  // than there is.
  for (const uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{17}, uint64_t{64}, n, n + 5}) {
    SCOPED_TRACE(k);
    const auto got = scan_both(index, query, k, searcher, ResolvedFilter{});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, reference_scan(index, query, k, [](uint64_t) { return true; }));
  }
}

TEST(ScanQuantizedRows, EdgeCases) {
  TempTree root;
  const uint32_t dim = 4;  // stride 16
  const Searcher searcher{};
  // Rows 0 and 1 equal (ids 9 and 4), row 3 a little farther, row 2 far.
  const AnnVectors v{dim, {1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0.1f}};
  const AnnIndex index = vamana_index(root.root(), v, {9, 4, 2, 7});
  const std::vector<float> along_x = {1, 0, 0, 0};

  // An index of another tier, or one without its quantised columns: nothing.
  const AnnIndex exact = open_written(root.root(), exact_ann_bytes(v, AnnTier::Exact, 0, {9, 4, 2, 7}));
  EXPECT_FALSE(scan_quantized_rows(exact, along_x, 3, searcher, ResolvedFilter{}));
  // Only the tier is set, so the right tier without graph sections must still give no value, as
  // opposed to the empty lists expected further down.
  AnnIndex bare;
  bare.tier = AnnTier::Vamana;
  EXPECT_FALSE(scan_quantized_rows(bare, along_x, 3, searcher, ResolvedFilter{}));
  // k of 0, or no rows: an empty list.
  EXPECT_EQ(scan_quantized_rows(index, along_x, 0, searcher, ResolvedFilter{}), std::vector<QuantizedHit>());
  const AnnIndex empty = vamana_index(root.root(), AnnVectors{dim, {}}, {});
  // Comparing an optional with a vector holds only if the optional has a value, so this also fails
  // when the scan refuses the empty index.
  EXPECT_EQ(scan_quantized_rows(empty, along_x, 3, searcher, ResolvedFilter{}), std::vector<QuantizedHit>());

  auto listed = [&](std::span<const float> query, uint64_t k) {
    std::vector<uint64_t> out;
    const auto hits = scan_both(index, query, k, searcher, ResolvedFilter{});
    EXPECT_TRUE(hits);
    // value_or keeps the loop from dereferencing a missing result; the EXPECT above has already
    // recorded that failure.
    for (const QuantizedHit& h : hits.value_or(std::vector<QuantizedHit>())) out.push_back(h.id);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<float> query;
    uint64_t k;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"nearest first, equal estimates by id", along_x, 4, {4, 9, 7, 2}},
      {"with too many candidates the higher id goes first", along_x, 1, {4}},
      {"a short query is padded with zeros", {1, 0}, 4, {4, 9, 7, 2}},
      {"a longer query keeps its components in the norm", {1, 0, 0, 0, 1}, 4, {4, 9, 7, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed(c.query, c.k), c.ids);
  }
  // The padded query scores as the explicit one.
  EXPECT_EQ(*scan_both(index, std::vector<float>{2, 0}, 4, searcher, ResolvedFilter{}),
            *scan_both(index, along_x, 4, searcher, ResolvedFilter{}));
  // A zero query: every estimate is the row's squared norm.
  const auto zero = scan_both(index, std::vector<float>(dim, 0.0f), 4, searcher, ResolvedFilter{});
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->size(), 4u);
  // As given, ids 2, 4 and 9 have squared norm 1 and tie, so the smallest id leads. Id 7 has 1 +
  // 0.1² = 1.01 and comes last.
  EXPECT_EQ((*zero)[0].id, 2u);
  EXPECT_EQ((*zero)[3].id, 7u);
  for (const QuantizedHit& h : *zero) {
    const uint64_t r = static_cast<uint64_t>(std::find(index.ids.span().begin(), index.ids.span().end(), h.id) -
                                             index.ids.span().begin());
    // Both the query's squared norm and the dot product are zero, so the formula leaves the stored
    // norm unchanged and exact equality is right.
    EXPECT_EQ(h.estimate, f32_at(index.graph->norms, r)) << h.id;
  }
}

TEST(ScanQuantizedRows, ASetFilterSkipsTheNodesItRejects) {
  BuiltGeneration built;
  ASSERT_NO_FATAL_FAILURE(build_generation(
      {{"m.py", "import os\n\nclass A:\n    def run(self):\n        pass\n\ndef go():\n    pass\n"}}, built));
  auto s = load_search_index(built.dir, built.index_dir);
  ASSERT_TRUE(s) << s.error().message;
  const uint64_t n = built.graph.node_count;
  std::vector<uint64_t> ids(n);
  // Row ids must be node ids of the built graph, because the filter and is_function look the nodes
  // up by them.
  for (uint64_t id = 0; id < n; ++id) ids[id] = id;
  const uint32_t dim = 8;
  TempTree root;
  const AnnIndex index = vamana_index(root.root(), AnnVectors{dim, random_rows(n, dim, 3)}, ids);
  auto methods = resolve_search_filter({.kind = "Function"});
  ASSERT_TRUE(methods);
  const std::vector<float> query = random_rows(1, dim, 5);
  // With k equal to the row count nothing is cut off, so only the filter can shorten the list.
  const auto got = scan_both(index, query, n, **s, *methods);
  ASSERT_TRUE(got);
  const auto is_function = [&](uint64_t id) { return node_row(built.graph, id)->kind == NodeKind::Function; };
  EXPECT_EQ(*got, reference_scan(index, query, n, is_function));
  // Guards against both sides agreeing on a wrong set: the source has a method and a plain
  // function, yet a single node may pass as a Function.
  EXPECT_EQ(got->size(), 1u);
}

// A dense matrix of `n` random rows of stride `stride` and a query.
struct DenseFixture {
  std::vector<uint64_t> ids;
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<int8_t> query;
  // Codes per row: row r occupies codes[r * stride] up to the start of row r + 1. The query's
  // length is independent of it.
  uint64_t stride = 0;

  // The closing 0.25f is a factor of every score, and reference_chunk repeats it as a literal;
  // change both together.
  DenseChunkMatrix matrix() const { return {ids, codes, stride, scales, query, 0.25f}; }
};

DenseFixture dense_fixture(uint64_t n, uint64_t stride, uint64_t query_len, uint32_t seed) {
  std::mt19937 rng(seed);
  DenseFixture f;
  f.stride = stride;
  for (uint64_t r = 0; r < n; ++r) f.ids.push_back(100 + r);
  // The remainder is turned into a signed int before 127 is taken off, since unsigned subtraction
  // would wrap. The codes run from -127 to 127, so -128 does not occur.
  for (uint64_t i = 0; i < n * stride; ++i) f.codes.push_back(static_cast<int8_t>(static_cast<int>(rng() % 255) - 127));
  for (uint64_t r = 0; r < n; ++r) f.scales.push_back(r % 7 == 3 ? 0.5f : 0.01f * static_cast<float>(1 + rng() % 50));
  // Some rows repeat row 0, for equal scores.
  for (uint64_t r = 5; r < n; r += 9)
    std::copy_n(f.codes.begin(), stride, f.codes.begin() + static_cast<std::ptrdiff_t>(r * stride)), f.scales[r] = f.scales[0];
  // The query is drawn after the rows, so fixtures with equal seed, n and stride have the same
  // rows whatever the query length.
  for (uint64_t i = 0; i < query_len; ++i) f.query.push_back(static_cast<int8_t>(static_cast<int>(rng() % 255) - 127));
  return f;
}

std::vector<DenseChunkHit> reference_chunk(const DenseFixture& f, uint64_t start, uint64_t len, uint64_t n,
                                           uint64_t k, const std::function<bool(uint64_t)>& keep) {
  std::vector<DenseChunkHit> all;
  const uint64_t width = std::min<uint64_t>(f.stride, f.query.size());
  for (uint64_t r = start; r < std::min(start + len, n); ++r) {
    // A row counts only if its whole stride lies inside codes. With 290 rows of 20 codes there are
    // 5800, so row 289 ends exactly at 5800 and is kept, while row 290 would need 5820. The
    // predicate gets the id, not the row.
    if ((r + 1) * f.stride > f.codes.size() || !keep(f.ids[r])) continue;
    int32_t dot = 0;
    for (uint64_t j = 0; j < width; ++j) dot += int32_t{f.codes[r * f.stride + j]} * int32_t{f.query[j]};
    // The row recorded is the one in the whole matrix, not an offset into the chunk. At 37 codes
    // of at most 127 the dot product stays below 600,000, which a float holds exactly; the
    // multiplications after it can round, so their order matters.
    all.push_back({(static_cast<float>(dot) * f.scales[r]) * 0.25f, r});
  }
  // Highest score first. Rows were gathered in rising order, so the stable sort leaves the lower
  // row first among equals; std::sort would not promise that.
  std::stable_sort(all.begin(), all.end(), [](const DenseChunkHit& a, const DenseChunkHit& b) {
    return std::strong_order(a.score, b.score) > 0;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

TEST(DenseScanChunk, AgreesWithScoringEveryRow) {
  const auto all = [](uint64_t) { return true; };
  // Ids are 100 + row, so odd ids are the odd rows, 150 of the 300.
  const auto odd = [](uint64_t id) { return id % 2 == 1; };
  struct Case {
    const char* name;
    uint64_t stride, query_len, n, start, len, k;
    std::function<bool(uint64_t)> keep;
    uint64_t block_rows;  // rows whose codes the block holds
  };
  const std::vector<Case> cases = {
      {"a stride that is not a multiple of 16", 20, 20, 300, 0, 300, 25, all, 300},
      {"a query longer than the stride", 20, 32, 300, 0, 300, 25, all, 300},
      {"a query shorter than the stride", 37, 16, 300, 0, 300, 25, all, 300},
      {"the predicate drops rows", 20, 20, 300, 0, 300, 400, odd, 300},
      {"a chunk inside the matrix", 20, 20, 300, 40, 50, 10, all, 300},
      {"a chunk past the row count stops at the last row", 20, 20, 300, 280, 50, 100, all, 300},
      {"rows whose codes lie outside the block are skipped", 20, 20, 300, 250, 50, 100, all, 290},
      {"k of one", 20, 20, 300, 0, 300, 1, all, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DenseFixture f = dense_fixture(c.n, c.stride, c.query_len, 17);
    // Only the codes are cut; ids and scales keep all n entries. In the case with 290 block rows,
    // the chunk from 250 therefore yields rows 250 to 289.
    f.codes.resize(c.block_rows * c.stride);
    const std::vector<DenseChunkHit> got = dense_scan_chunk(c.start, c.len, c.n, c.k, c.keep, f.matrix());
    EXPECT_EQ(got, reference_chunk(f, c.start, c.len, c.n, c.k, c.keep));
    for (size_t i = 1; i < got.size(); ++i) {
      if (got[i - 1].score == got[i].score) {
        EXPECT_LT(got[i - 1].row, got[i].row);
      }
    }
    for (const DenseChunkHit& h : got) EXPECT_LT(h.row, std::min(c.n, c.block_rows));
  }
}

TEST(DenseScanChunk, EqualScoresKeepTheLowerRow) {
  DenseFixture f;
  f.stride = 3;
  f.ids = {1, 2, 3, 4};
  f.codes = {1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1};
  f.scales = {1, 0.5f, 1, 1};
  f.query = {1, 1, 1};
  const auto all = [](uint64_t) { return true; };
  // Row 1 has doubled codes and half the scale: 6 * 0.5 * 0.25 = 0.75, the same as 3 * 1 * 0.25
  // for the others. All four rows tie, so k = 2 must keep rows 0 and 1.
  EXPECT_EQ(dense_scan_chunk(0, 4, 4, 2, all, f.matrix()),
            (std::vector<DenseChunkHit>{{0.75f, 0}, {0.75f, 1}}));
  EXPECT_EQ(dense_scan_chunk(1, 10, 4, 3, all, f.matrix()),
            (std::vector<DenseChunkHit>{{0.75f, 1}, {0.75f, 2}, {0.75f, 3}}));
}

TEST(DenseScanChunks, OneListPerChunkInChunkOrder) {
  const DenseFixture f = dense_fixture(1000, 24, 24, 23);
  const auto all = [](uint64_t) { return true; };
  for (const uint64_t len : {uint64_t{1}, uint64_t{64}, uint64_t{333}, uint64_t{1000}, uint64_t{5000}}) {
    SCOPED_TRACE(len);
    auto one = tbb::task_arena(1).execute([&] { return dense_scan_chunks(len, 1000, 7, all, f.matrix()); });
    auto many = tbb::task_arena(4).execute([&] { return dense_scan_chunks(len, 1000, 7, all, f.matrix()); });
    EXPECT_EQ(one, many);
    // The chunk count is rounded up: a length of 333 gives (1000 + 332) / 333 = 4 chunks, the last
    // holding one row, and 5000 gives a single chunk. It is asserted because the loop below takes
    // the number of lists from the result.
    ASSERT_EQ(one.size(), (1000 + len - 1) / len);
    for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], dense_scan_chunk(i * len, len, 1000, 7, all, f.matrix()));
  }
  EXPECT_TRUE(dense_scan_chunks(64, 0, 7, all, f.matrix()).empty());
}

}  // namespace
}  // namespace tembic

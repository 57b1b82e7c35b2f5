// "ann.bin" images for tests and benches: the graph tier from rows and a
// proximity graph, written by the module's writer (its codes, scales and
// squared norms quantised as a query is); the exact and sketch tiers (of
// which the module writes only an empty exact one), and the header for
// damaged files, field by field. `exact_neighbour_graph` is an oracle graph
// for the search tests, not the module's builder (ann/graph_builder.h):
// exact nearest neighbours of every row, pruned for diversity, made
// symmetric where room allows and connected from the entry point (the row
// nearest to the mean). No test framework here, so bench programs can
// include it.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include "ann/index.h"
#include "ann/kernels.h"
#include "ann/quant.h"
#include "ann/product_image.h"
#include "base/byte_io.h"

namespace tembic {

// The header field by field; `reserved` fills the 4 bytes the reader skips.
struct AnnHeaderFields {
  uint32_t magic = kAnnMagic;
  uint32_t dim = 0;
  uint64_t count = 0;
  uint32_t tier = 0;
  uint32_t sketch_words = 0;
  uint32_t entry_point = 0;
  uint32_t reserved = 0;
  uint64_t edge_count = 0;
  uint64_t stamp = 0;
};

// Byte offsets of the header fields, for tests that damage a file in place.
namespace ann_field {
inline constexpr uint64_t kDim = 4, kCount = 8, kTier = 16, kSketchWords = 20, kEntryPoint = 24, kEdgeCount = 32,
                          kStamp = 40;
}

inline void put_ann_header(ByteWriter& w, const AnnHeaderFields& h) {
  w.u32(h.magic);
  w.u32(h.dim);
  w.u64(h.count);
  w.u32(h.tier);
  w.u32(h.sketch_words);
  w.u32(h.entry_point);
  w.u32(h.reserved);
  w.u64(h.edge_count);
  w.u64(h.stamp);
}

// n rows of `dim` floats, row after row.
struct AnnVectors {
  uint32_t dim = 0;
  std::vector<float> values;

  uint64_t count() const { return dim ? values.size() / dim : 0; }
  std::span<const float> row(uint64_t r) const { return {values.data() + r * dim, dim}; }
};

// The sign sketch of a row in `words` u64 words: bit j of word i is set when
// component 64i + j exists and is not negative.
inline std::vector<uint64_t> sign_sketch(std::span<const float> row, uint32_t words) {
  std::vector<uint64_t> out(words, 0);
  for (uint64_t i = 0; i < row.size() && i / 64 < words; ++i)
    if (row[i] >= 0.0f) out[i / 64] |= uint64_t{1} << (i % 64);
  return out;
}

// Row r's node id: ids[r], or r when no ids are given.
inline uint64_t ann_row_id(const std::vector<uint64_t>& ids, uint64_t r) { return ids.empty() ? r : ids[r]; }

// An Exact or Sketch image. `sketches` (n × sketch_words words) replaces the
// sign sketches of the rows when given.
inline std::vector<uint8_t> exact_ann_bytes(const AnnVectors& v, AnnTier tier, uint32_t sketch_words,
                                            const std::vector<uint64_t>& ids = {}, uint64_t stamp = 0,
                                            const std::vector<uint64_t>* sketches = nullptr) {
  const uint64_t n = v.count();
  ByteWriter w;
  put_ann_header(w, {.dim = v.dim, .count = n, .tier = static_cast<uint32_t>(tier), .sketch_words = sketch_words,
                     .stamp = stamp});
  for (uint64_t r = 0; r < n; ++r) w.u64(ann_row_id(ids, r));
  for (const float x : v.values) w.put(x);
  for (uint64_t r = 0; r < n; ++r) {
    if (sketches) {
      for (uint32_t i = 0; i < sketch_words; ++i) w.u64((*sketches)[r * sketch_words + i]);
    } else {
      for (const uint64_t word : sign_sketch(v.row(r), sketch_words)) w.u64(word);
    }
  }
  return w.take();
}

// Adjacency lists by row and the row the search starts from.
struct ProximityGraph {
  std::vector<std::vector<uint32_t>> neighbours;
  uint32_t entry_point = 0;
};

// A Vamana image of the rows and `graph`, written by the module's writer
// (write_vamana_ann): each row quantised to codes of the index's stride, its
// scale, and the squared norm of its dequantised codes. The writer gives a
// file of no rows tier Exact; a Vamana image of no rows, which it never
// writes, is put together field by field.
inline std::vector<uint8_t> vamana_ann_bytes(const AnnVectors& v, const ProximityGraph& graph,
                                             const std::vector<uint64_t>& ids = {}, uint64_t stamp = 0) {
  const uint64_t n = v.count();
  if (n == 0) {
    ByteWriter w;
    put_ann_header(w, {.dim = v.dim, .tier = static_cast<uint32_t>(AnnTier::Vamana),
                       .entry_point = graph.entry_point, .stamp = stamp});
    w.u64(0);
    return w.take();
  }
  const uint32_t stride = static_cast<uint32_t>(ann_stride(v.dim));
  std::vector<uint64_t> row_ids, offsets{0};
  std::vector<int8_t> codes;
  std::vector<float> scales, norms;
  std::vector<uint32_t> neighbours;
  for (uint64_t r = 0; r < n; ++r) {
    const QuantizedQuery q = quantize_query_int8(v.dim, stride, v.row(r));
    row_ids.push_back(ann_row_id(ids, r));
    codes.insert(codes.end(), q.codes.begin(), q.codes.end());
    scales.push_back(q.scale);
    norms.push_back(q.sq_norm);
    neighbours.insert(neighbours.end(), graph.neighbours[r].begin(), graph.neighbours[r].end());
    offsets.push_back(neighbours.size());
  }
  const VamanaContent content{v.dim, row_ids, codes, scales, norms, offsets, neighbours, graph.entry_point};
  return product_image([&](BufferedFileWriter& out) { return write_vamana_ann(content, stamp, out); });
}

// The exact-neighbour oracle graph. Each row's `pool` nearest other rows (exact, by
// squared distance then row) are pruned for diversity: a candidate c is
// kept unless a kept neighbour p is already close to it, alpha × d(p, c) ≤
// d(row, c); at most `degree` are kept. Reverse edges are added while the
// target has fewer than 2 × degree; then every row the entry point cannot
// reach is linked from the nearest reached row of its pool (or from the
// entry point). Deterministic whatever the thread count.
inline ProximityGraph exact_neighbour_graph(const AnnVectors& v, uint32_t degree = 16, uint32_t pool = 48,
                                            float alpha = 1.2f) {
  const uint64_t n = v.count();
  ProximityGraph g;
  g.neighbours.resize(n);
  if (n == 0) return g;

  // The entry point: the row nearest to the mean of all rows.
  std::vector<float> mean(v.dim, 0.0f);
  for (uint64_t r = 0; r < n; ++r)
    for (uint32_t i = 0; i < v.dim; ++i) mean[i] += v.row(r)[i] / static_cast<float>(n);
  uint64_t entry = 0;
  float best = INFINITY;
  for (uint64_t r = 0; r < n; ++r)
    if (const float d = l2_distance_sq(v.row(r), mean); d < best) best = d, entry = r;
  g.entry_point = static_cast<uint32_t>(entry);

  std::vector<std::vector<uint32_t>> pools(n);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 64), [&](const tbb::blocked_range<uint64_t>& range) {
    std::vector<std::pair<float, uint32_t>> scored;
    scored.reserve(n);
    for (uint64_t r = range.begin(); r != range.end(); ++r) {
      scored.clear();
      for (uint64_t u = 0; u < n; ++u)
        if (u != r) scored.push_back({l2_distance_sq(v.row(r), v.row(u)), static_cast<uint32_t>(u)});
      const uint64_t take = std::min<uint64_t>(pool, scored.size());
      std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take), scored.end());
      std::vector<uint32_t>& kept = g.neighbours[r];
      for (uint64_t i = 0; i < take && kept.size() < degree; ++i) {
        const auto [d, c] = scored[i];
        const bool covered = std::any_of(kept.begin(), kept.end(),
                                         [&](uint32_t p) { return alpha * l2_distance_sq(v.row(p), v.row(c)) <= d; });
        if (!covered) kept.push_back(c);
      }
      for (uint64_t i = 0; i < take; ++i) pools[r].push_back(scored[i].second);
    }
  });

  std::vector<std::vector<uint32_t>> forward = g.neighbours;
  for (uint64_t r = 0; r < n; ++r)
    for (const uint32_t u : forward[r]) {
      auto& back = g.neighbours[u];
      if (back.size() < 2 * degree && std::find(back.begin(), back.end(), r) == back.end())
        back.push_back(static_cast<uint32_t>(r));
    }

  std::vector<bool> reached(n, false);
  std::deque<uint32_t> queue{g.entry_point};
  reached[g.entry_point] = true;
  auto walk = [&] {
    while (!queue.empty()) {
      const uint32_t r = queue.front();
      queue.pop_front();
      for (const uint32_t u : g.neighbours[r])
        if (!reached[u]) reached[u] = true, queue.push_back(u);
    }
  };
  walk();
  for (uint64_t r = 0; r < n; ++r) {
    if (reached[r]) continue;
    uint32_t from = g.entry_point;
    for (const uint32_t p : pools[r])
      if (reached[p]) {
        from = p;
        break;
      }
    g.neighbours[from].push_back(static_cast<uint32_t>(r));
    reached[r] = true;
    queue.push_back(static_cast<uint32_t>(r));
    walk();
  }
  return g;
}

}  // namespace tembic

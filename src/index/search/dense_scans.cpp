/*
 * Scores rows of int8 codes against a quantised query and keeps the best k. The scan of the
 * index's quantised tier reduces over all rows with bounded heaps and sorts once at the end,
 * because a heap's entries are not in rank order. The chunk scans keep a short sorted list per
 * chunk instead and leave joining the lists to the caller. Both check that a row's data is in
 * range before reading it, and run the filter before the dot product, so a rejected row costs no
 * scoring.
 */
#include "index/search/dense_scans.h"

#include <algorithm>
#include <compare>

#include "ann/kernels.h"
#include "ann/quant.h"
#include "base/byte_io.h"
#include "base/parallel.h"
#include "base/saturating.h"
#include "index/search/best_first.h"
#include "index/search/candidate_pool.h"

namespace tembic {
namespace {

// The heap order: estimate in the total order of floats, then node id.
bool lower(const QuantizedHit& a, const QuantizedHit& b) {
  // The total order ranks even NaN, which a plain < would leave unordered, breaking what the heap
  // and the sort need from their comparison.
  const std::strong_ordering by_estimate = std::strong_order(a.estimate, b.estimate);
  return by_estimate != 0 ? by_estimate < 0 : a.id < b.id;
}

// A max-heap of at most k entries, the worst kept on top.
using BoundedHeap = BoundedBest<QuantizedHit, bool (*)(const QuantizedHit&, const QuantizedHit&)>;

}  // namespace

std::optional<std::vector<QuantizedHit>> scan_quantized_rows(const AnnIndex& index, std::span<const float> query,
                                                             uint64_t k, const Searcher& searcher,
                                                             const ResolvedFilter& filter) {
  // Tested before k, so an index that cannot answer gives nullopt even for k 0, while an empty
  // list means it could answer and had no rows to give.
  if (index.tier != AnnTier::Vamana || !index.graph) return std::nullopt;
  const VamanaSections& q = *index.graph;
  const uint64_t rows = index.count();
  if (k == 0 || rows == 0) return std::vector<QuantizedHit>();

  std::vector<float> unit(query.begin(), query.end());
  // Added zeros leave the norm as it was, so the padding does not change the query's direction.
  if (unit.size() < index.dim) unit.resize(index.dim, 0.0f);
  l2_normalize(unit);
  const QuantizedQuery quantized =
      quantize_query_int8(static_cast<uint32_t>(index.dim), static_cast<uint32_t>(q.stride), unit);
  const std::span<const int8_t> query_codes(quantized.codes);
  const std::span<const uint8_t> codes = q.codes.span();
  const bool filtered = filter.is_set();

  // Starts from an empty heap, which each body call takes by value, extends and returns, so no two
  // tasks share one. Merging loses nothing: a row dropped from a partial heap already had k better
  // rows there, so it cannot be among the best k overall.
  BoundedHeap merged = par::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, rows), BoundedHeap{k, lower, {}},
      [&](const tbb::blocked_range<uint64_t>& range, BoundedHeap heap) {
        for (uint64_t r = range.begin(); r != range.end(); ++r) {
          if (r >= q.scales.size() || r >= q.norms.size()) continue;
          // A plain product could wrap round to a small offset that passes the range test and
          // reads another row's codes.
          const std::optional<uint64_t> at = checked_mul(r, q.stride);
          if (!at || !range_fits(*at, q.stride, codes.size())) continue;
          const uint64_t id = index.ids[r];
          if (filtered && !node_passes_filter(filter, searcher, id)) continue;
          const std::span<const int8_t> row(reinterpret_cast<const int8_t*>(codes.data() + *at), q.stride);
          const float dot = static_cast<float>(dot_i8(row, query_codes));
          const float scale = f32_at(q.scales, r);
          // This is |q|² + |r|² − 2(q·r), with q·r estimated as dot × row scale × query scale and
          // the 2 supplied by scale + scale. With both squared norms 1, a dot of 5000 and both
          // scales 0.01, it gives 2 − 5000 × 0.0002 = 1.
          const float estimate = (quantized.sq_norm + f32_at(q.norms, r)) - dot * ((scale + scale) * quantized.scale);
          heap.offer({id, estimate});
        }
        return heap;
      },
      [](BoundedHeap a, BoundedHeap b) {
        // Swapping only saves offers; the kept entries are the same either way, since ties in the
        // estimate are settled by id.
        if (a.entries.size() < b.entries.size()) std::swap(a, b);
        for (const QuantizedHit& hit : b.entries) a.offer(hit);
        return a;
      });
  std::vector<QuantizedHit> out = std::move(merged.entries);
  std::sort(out.begin(), out.end(), lower);
  return out;
}

std::vector<DenseChunkHit> dense_scan_chunk(uint64_t start, uint64_t chunk_len, uint64_t row_count, uint64_t k,
                                            const std::function<bool(uint64_t)>& predicate,
                                            const DenseChunkMatrix& m) {
  // Saturating keeps a start near the top of the range from wrapping to an end below it, which
  // would skip the chunk's rows.
  const uint64_t end = std::min(saturating_add(start, chunk_len), row_count);
  const uint64_t len = std::min<uint64_t>(m.stride, m.query_codes.size());
  const std::span<const int8_t> query = m.query_codes.first(static_cast<size_t>(len));
  // Higher score first, then lower row.
  auto before = [](const DenseChunkHit& a, const DenseChunkHit& b) {
    const std::strong_ordering by_score = std::strong_order(a.score, b.score);
    return by_score != 0 ? by_score > 0 : a.row < b.row;
  };
  std::vector<DenseChunkHit> list;
  for (uint64_t r = start; r < end; ++r) {
    if (r >= m.ids.size() || r >= m.scales.size()) continue;
    const std::optional<uint64_t> at = checked_mul(r, m.stride);
    // The whole stride must lie inside the codes, even when a shorter query means fewer of them
    // are scored.
    if (!at || !range_fits(*at, m.stride, m.codes.size())) continue;
    if (!predicate(m.ids[r])) continue;
    const int32_t dot = dot_i8(m.codes.subspan(static_cast<size_t>(*at), static_cast<size_t>(len)), query);
    const DenseChunkHit hit{(static_cast<float>(dot) * m.scales[r]) * m.query_scale, r};
    // Relies on k being at least 1, as an empty list has no back to compare with. For k 2 and kept
    // scores 0.9 and 0.5, a later row scoring 0.5 loses the tie and is skipped, while 0.7 goes in
    // between and pushes 0.5 out.
    if (list.size() >= k && !before(hit, list.back())) continue;
    list.insert(std::upper_bound(list.begin(), list.end(), hit, before), hit);
    if (list.size() > k) list.resize(k);
  }
  return list;
}

std::vector<std::vector<DenseChunkHit>> dense_scan_chunks(uint64_t chunk_len, uint64_t row_count, uint64_t k,
                                                          const std::function<bool(uint64_t)>& predicate,
                                                          const DenseChunkMatrix& m) {
  const std::vector<uint64_t> starts = task_starts(row_count, chunk_len);
  // Sized before the loop so that each task writes only its own slots, which needs no lock and
  // keeps chunk order. The predicate is called from several threads at once and must allow that.
  std::vector<std::vector<DenseChunkHit>> lists(starts.size());
  par::parallel_for(tbb::blocked_range<size_t>(0, starts.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i)
      lists[i] = dense_scan_chunk(starts[i], chunk_len, row_count, k, predicate, m);
  });
  return lists;
}

}  // namespace tembic

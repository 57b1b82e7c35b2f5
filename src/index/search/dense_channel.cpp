/*
 * Finds the matrix rows nearest to a query in two stages. The mapped tables are checked first,
 * because they are then read in place through typed spans. A chunked int8 scan collects a
 * shortlist by approximate score, the f16 rows rescore it, and only the final winners are
 * translated from row numbers to node ids.
 */
#include "index/search/dense_channel.h"

#include <algorithm>
#include <compare>

#include "ann/encoder/fixed_order.h"
#include "ann/quant.h"
#include "base/byte_io.h"
#include "index/search/candidate_pool.h"
#include "index/search/dense_scans.h"
#include "index/search/searcher.h"

namespace tembic {

namespace {

// Score descending in the total order of floats, equal scores by row.
bool before(float a_score, uint64_t a_row, float b_score, uint64_t b_row) {
  // Swapped arguments give descending scores; the row tie-break makes the order independent of how
  // chunks were split.
  const std::strong_ordering c = std::strong_order(b_score, a_score);
  return c != 0 ? c < 0 : a_row < b_row;
}

// `count` elements of `size` bytes at `offset`, inside `file` and aligned to
// `align` in memory.
bool table_fits(const MappedFile& file, uint64_t offset, uint64_t count, uint64_t size, uint64_t align) {
  // The product is checked for overflow before the range test, since a wrapped size could appear
  // to fit. The address is formed only after the range passes, and an empty table needs no
  // alignment.
  const std::optional<uint64_t> bytes = checked_mul(count, size);
  if (!bytes || !range_fits(offset, *bytes, file.size())) return false;
  return count == 0 || reinterpret_cast<uintptr_t>(file.data() + offset) % align == 0;
}

}  // namespace

std::vector<uint64_t> dense_matrix_ids(const DenseMatrix& m, std::span<const float> query, uint64_t pool,
                                       const std::function<bool(uint64_t)>& predicate) {
  if (pool == 0 || query.size() != m.width) return {};
  const uint64_t n = m.rows, w = m.width;
  // Two of the tables hold rows × width elements, so this product must not overflow before it
  // sizes their spans.
  const std::optional<uint64_t> cells = checked_mul(n, w);
  if (!cells || !table_fits(m.file, m.section1, n, 8, 8) || !table_fits(m.file, m.section2, n, 4, 4) ||
      !table_fits(m.file, m.section3, *cells, 1, 1) || !table_fits(m.file, m.section4, *cells, 2, 2))
    return {};
  const uint8_t* base = m.file.data();
  const std::span<const uint64_t> ids(reinterpret_cast<const uint64_t*>(base + m.section1), n);
  const std::span<const uint16_t> halves(reinterpret_cast<const uint16_t*>(base + m.section4), *cells);
  const QuantizedQuery q = quantize_query_int8(m.width, m.width, query);
  const DenseChunkMatrix chunk_matrix{ids,
                                      {reinterpret_cast<const int8_t*>(base + m.section3), *cells},
                                      w,
                                      {reinterpret_cast<const float*>(base + m.section2), n},
                                      q.codes,
                                      q.scale};
  const uint64_t keep = saturating_mul(pool, 4);
  // With 8 threads, 100000 rows give chunks of 100000 / 32 = 3125, while 10000 rows would give 312
  // and are raised to 1024, so small matrices are not split into tiny tasks.
  const uint64_t chunk = std::max<uint64_t>(1024, n / saturating_mul(std::max<uint64_t>(pool_threads(), 1), 4));
  std::vector<DenseChunkHit> hits;
  for (std::vector<DenseChunkHit>& part : dense_scan_chunks(chunk, n, keep, predicate, chunk_matrix))
    hits.insert(hits.end(), part.begin(), part.end());
  std::sort(hits.begin(), hits.end(),
            [](const DenseChunkHit& a, const DenseChunkHit& b) { return before(a.score, a.row, b.score, b.row); });
  // Each chunk may return up to `keep` hits, so the merged list can exceed it; the cut comes after
  // sorting so that the best across chunks survive.
  if (hits.size() > keep) hits.resize(keep);

  std::vector<std::pair<uint64_t, float>> exact;
  exact.reserve(hits.size());
  for (const DenseChunkHit& hit : hits)
    if (auto scored = dense_row_dot_f16(halves, w, query, hit.row)) exact.push_back(*scored);
  std::sort(exact.begin(), exact.end(),
            [](const auto& a, const auto& b) { return before(a.second, a.first, b.second, b.first); });
  std::vector<uint64_t> out;
  // Scores refer to rows until here. Fewer than `pool` ids come out when the filter or unreadable
  // rows leave fewer.
  for (size_t i = 0; i < exact.size() && i < pool; ++i) out.push_back(ids[exact[i].first]);
  return out;
}

std::vector<uint64_t> dense_channel(const Searcher& searcher, std::span<const float> query, uint64_t pool,
                                    const ResolvedFilter& filter) {
  if (!searcher.dense.dense_matrix) return {};
  return dense_matrix_ids(*searcher.dense.dense_matrix, query, pool, filter_predicate(filter, searcher));
}

}  // namespace tembic

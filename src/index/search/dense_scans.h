// Exhaustive scans over int8 code matrices: the quantised tier of the
// vector index, ranked by an estimated squared distance to the query, and
// chunks of a dense matrix, ranked by an estimated inner product. Both run
// on the data-parallel pool, keep at most k candidates per task and order
// floats by their total order, so the result never depends on how the work
// was split.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ann/index.h"
#include "index/search/search_filter.h"

namespace tembic {

struct Searcher;

struct QuantizedHit {
  uint64_t id = 0;
  float estimate = 0;
  bool operator==(const QuantizedHit&) const = default;
};

// The k rows of `index`'s quantised tier nearest to `query` by the estimated
// squared distance (query squared norm + row squared norm) − dot × ((row
// scale + row scale) × query scale) between the unit query and the row,
// nearest first, equal estimates by node id. The query is padded with zeros
// to the index's dimension, normalised to unit length and quantised. Rows
// whose node fails a set `filter` (against `searcher`) are skipped. Nothing
// when the index is not of the quantised tier or lacks its columns; empty
// for k or a row count of 0. Leaf ranges of rows each keep a bounded heap;
// two heaps merge by offering the smaller's entries to the larger.
std::optional<std::vector<QuantizedHit>> scan_quantized_rows(const AnnIndex& index, std::span<const float> query,
                                                             uint64_t k, const Searcher& searcher,
                                                             const ResolvedFilter& filter);

// A dense matrix as a chunk scan reads it: per row its node id and scale,
// its codes at row × stride in `codes`, and the quantised query.
struct DenseChunkMatrix {
  std::span<const uint64_t> ids;
  std::span<const int8_t> codes;
  uint64_t stride = 0;
  std::span<const float> scales;
  std::span<const int8_t> query_codes;
  float query_scale = 0;
};

struct DenseChunkHit {
  float score = 0;
  uint64_t row = 0;
  bool operator==(const DenseChunkHit&) const = default;
};

// The best k (≥ 1) rows of [start, min(start + chunk_len, row_count)) by
// (dot of the codes over min(stride, query length) × row scale) × query
// scale, score descending, equal scores by row. Rows the predicate rejects,
// and rows whose id, scale or codes lie outside `m`, are skipped.
std::vector<DenseChunkHit> dense_scan_chunk(uint64_t start, uint64_t chunk_len, uint64_t row_count, uint64_t k,
                                            const std::function<bool(uint64_t)>& predicate,
                                            const DenseChunkMatrix& m);

// dense_scan_chunk over the chunks starting at 0, chunk_len, 2 × chunk_len
// … below row_count, scored in parallel; one list per chunk, in chunk order.
std::vector<std::vector<DenseChunkHit>> dense_scan_chunks(uint64_t chunk_len, uint64_t row_count, uint64_t k,
                                                          const std::function<bool(uint64_t)>& predicate,
                                                          const DenseChunkMatrix& m);

}  // namespace tembic

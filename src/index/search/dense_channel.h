// The dense channel: the rows of the generation's dense matrix nearest to a
// query vector the transformer encoder computed, scanned on their int8 codes
// in chunks on the data-parallel pool, the best 4 × pool rescored exactly on
// their f16 values.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ann/dense_files.h"
#include "index/search/search_filter.h"

namespace tembic {

struct Searcher;

// The node ids of the best min(pool, rows) rows of `m` for `query`: the
// query quantised (NaN ignored), chunks of max(1024, ⌊n / (4 × pool
// threads)⌋) rows through `dense_scan_chunk` keeping 4 × pool each with the
// rows whose node id `predicate` accepts, merged by approximate score
// (descending, ties by row) and cut to 4 × pool, then ordered by
// `dense_row_dot_f16` (descending, ties by row); a row it cannot read is
// dropped. Empty when pool is 0, the query's length is not the width, or a
// table is misaligned (ids to 8 bytes, scales to 4, f16 rows to 2) or does
// not lie inside the mapping.
std::vector<uint64_t> dense_matrix_ids(const DenseMatrix& m, std::span<const float> query, uint64_t pool,
                                       const std::function<bool(uint64_t)>& predicate);

// dense_matrix_ids over the searcher's dense matrix with the call's filter;
// empty when the generation has no dense rows.
std::vector<uint64_t> dense_channel(const Searcher& searcher, std::span<const float> query, uint64_t pool,
                                    const ResolvedFilter& filter);

}  // namespace tembic

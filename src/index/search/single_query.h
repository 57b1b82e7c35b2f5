// One free-text query: the query's embedding when the index serves one, the
// channels scored at the query's pool, fused, and reranked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/search/channel_fusion.h"
#include "index/search/search_filter.h"

namespace tembic {

struct Searcher;

// The encoder's embedding of `query` when the searcher's dense switch is on,
// its vector-index state is present and an encoder serves it; none
// otherwise, and none when embedding fails (the query then runs without a
// vector).
std::optional<std::vector<float>> search_query_vector(const Searcher& searcher, std::string_view query);

// The fused list of a free text with the query vector it was scored with.
struct FreeTextFusion {
  std::vector<FusedHit> fused;
  std::optional<std::vector<float>> query_vector;
};

// The steps a free text shares with ranked search: search_query_vector, then
// score_candidates at candidate_pool(k) with the filter, the BM25 switch and
// the vector, then the channel lists assembled and fused to at most `k`
// hits. The only errors are the scoring's.
Result<FreeTextFusion> fuse_free_text(const Searcher& searcher, std::string_view query, uint64_t k,
                                      const SearchFilter& filter);

// The at most `k` fused hits of `query`: fuse_free_text, then dense_rerank
// of its list. The only errors are the scoring's.
Result<std::vector<FusedHit>> run_single_query(const Searcher& searcher, std::string_view query, uint64_t k,
                                               const SearchFilter& filter);

}  // namespace tembic

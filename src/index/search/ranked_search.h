// Ranked search: one scoring and one fusion of a query, given both as the
// fused order and, when an encoder serves the index, the reranked order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/search/search_filter.h"
#include "index/search/search_hit.h"

namespace tembic {

struct Searcher;

struct RankedResult {
  std::vector<SearchHit> fused;
  // Absent without an encoder, and always for a conjunction.
  std::optional<std::vector<SearchHit>> reranked;
};

// A conjunction gives its hits (none when it eliminated every candidate) as
// `fused`. A free text gives fuse_free_text's list as `fused` and, with an
// encoder, dense_rerank of a copy of it as `reranked`; both lists carry the
// same scores and rank slots. Errors are the query's, unchanged.
Result<RankedResult> run_index_search_ranked(const Searcher& searcher, std::string_view query, uint64_t k,
                                             const SearchFilter& filter);

}  // namespace tembic

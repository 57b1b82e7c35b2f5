/*
 * Answers a query in one or two orders. A query that parses as a conjunction goes to
 * run_phrase_conjunction and returns early, with no reranked list; other text is fused once, and
 * the rerank works from that fusion instead of scoring again.
 */
#include "index/search/ranked_search.h"

#include <utility>

#include "index/search/dense_rerank.h"
#include "index/search/phrase_conjunction.h"
#include "index/search/query_phrases.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"

namespace tembic {

Result<RankedResult> run_index_search_ranked(const Searcher& searcher, std::string_view query, uint64_t k,
                                             const SearchFilter& filter) {
  RankedResult result;
  if (parse_query_phrases(query)) {
    Result<SearchOutcome> outcome = run_phrase_conjunction(searcher, query, k, filter);
    if (!outcome) return fail(std::move(outcome).error());
    result.fused = std::move(outcome->hits);
    return result;
  }
  Result<FreeTextFusion> fusion = fuse_free_text(searcher, query, k, filter);
  if (!fusion) return fail(std::move(fusion).error());
  if (searcher_has_encoder(searcher)) {
    // The fused list is passed without a move because it is still needed for result.fused below;
    // the query vector has no later reader.
    std::vector<FusedHit> reranked =
        dense_rerank(searcher, query, fusion->fused, std::move(fusion->query_vector));
    result.reranked = collect_search_hits(searcher.graph, std::move(reranked), std::nullopt);
  }
  result.fused = collect_search_hits(searcher.graph, std::move(fusion->fused), std::nullopt);
  return result;
}

}  // namespace tembic

/*
 * Runs one query through the channels and gathers their lists. The filter is resolved first and
 * shared by the channels that scan, and an error from it or from the vector channel ends the
 * scoring.
 */
#include "index/search/score_candidates.h"

#include <string>

#include "base/identifier_tokens.h"
#include "index/search/bm25_channel.h"
#include "index/search/dense_channel.h"
#include "index/search/graph_channel.h"
#include "index/search/name_channel.h"
#include "index/search/searcher.h"
#include "index/search/vector_channel.h"

namespace tembic {

Result<ChannelLists> score_candidates(const Searcher& searcher, std::string_view query, uint64_t pool,
                                      const SearchFilter& filter, bool bm25,
                                      std::optional<std::span<const uint64_t>> candidate_override,
                                      std::optional<std::span<const float>> query_vector) {
  Result<ResolvedFilter> resolved = resolve_search_filter(filter);
  if (!resolved) return fail(std::move(resolved).error());
  ChannelLists lists;
  Result<std::vector<VectorHit>> vector_hits = vector_channel(searcher, query, pool, *resolved, candidate_override);
  if (!vector_hits) return fail(std::move(vector_hits).error());
  for (const VectorHit& hit : *vector_hits) {
    // Ids and distances are pushed together, so index i in both means the same hit.
    lists.vector_ids.push_back(hit.id);
    lists.vector_distances.push_back(hit.distance);
  }
  // The name and BM25 channels share these tokens, while the vector channel takes the raw query.
  const std::vector<std::string> query_tokens = identifier_tokens(query);
  lists.name_ids = name_channel(searcher, query, query_tokens, pool, *resolved);
  // Must follow the name channel, whose list is its only input; the filter reaches it through
  // those ids.
  lists.graph_ids = graph_channel(searcher, lists.name_ids);
  if (bm25) lists.bm25_ids = bm25_channel(searcher, query_tokens, pool, *resolved);
  if (query_vector) lists.dense_ids = dense_channel(searcher, *query_vector, pool, *resolved);
  return lists;
}

}  // namespace tembic

// One query text scored in every channel: the filter resolved once, then the
// vector, name, graph, BM25 and dense lists, in that order, each honouring
// the filter before it ranks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/search/search_filter.h"

namespace tembic {

struct Searcher;

// The lists of one scoring, each best first and at most `pool` long.
struct ChannelLists {
  std::vector<uint64_t> name_ids;
  std::vector<uint64_t> vector_ids;
  std::vector<float> vector_distances;  // one per vector id, same order
  std::vector<uint64_t> graph_ids;      // the name ids re-ordered
  std::vector<uint64_t> bm25_ids;       // empty when BM25 is not asked for
  std::vector<uint64_t> dense_ids;      // empty: no dense channel is served
  bool operator==(const ChannelLists&) const = default;
};

// Scores `query` against the searcher's generation. `pool` bounds every list
// and sizes nothing; `bm25` asks for the BM25 list; `candidate_override`
// replaces the vector channel's candidate search; `query_vector` is the
// caller's transformer embedding of the query. The errors are the filter's
// ("unknown symbol kind …", "unknown language …"), returned before any
// channel runs, and that of a carried vector index that does not open. Runs on the calling thread, its scans on the
// data-parallel pool; only reads the searcher.
Result<ChannelLists> score_candidates(const Searcher& searcher, std::string_view query, uint64_t pool,
                                      const SearchFilter& filter, bool bm25,
                                      std::optional<std::span<const uint64_t>> candidate_override,
                                      std::optional<std::span<const float>> query_vector);

}  // namespace tembic

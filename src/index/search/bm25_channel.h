// The "bm25" channel: nodes ranked by Okapi BM25 (k1 1.2, b 0.75) of the
// query's distinct terms, from the generation's postings when it has usable
// ones, else from statistics built on the fly with each node's name as its
// document. Term frequencies and document lengths count at most 255.
//
// A node must match min(present, 2) of the distinct terms, where a term is
// present when some document holds it (a lookup with records, or df > 0 over
// the names): a term nobody holds does not empty the list, and both ways
// agree on the same documents.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "index/search/search_filter.h"

namespace tembic {

struct Searcher;

// Documents per task of the name statistics and scoring passes.
inline constexpr uint64_t kBm25NameBlock = 4096;

struct Bm25Hit {
  uint64_t id = 0;
  float score = 0;
  bool operator==(const Bm25Hit&) const = default;
};

// The channel's list for `query_tokens` (identifier tokens in query order,
// repeats kept): at most `pool` node ids, best first, equal scores by id.
// Uses the postings when query_postings gives them for the tokens, with a
// positive average document length and `pool` at least 1; otherwise the
// names. Nodes that fail a
// set `filter` are left out. Never fails; `pool` sizes nothing.
std::vector<uint64_t> bm25_channel(const Searcher& searcher, std::span<const std::string> query_tokens,
                                   uint64_t pool, const ResolvedFilter& filter);

// The scored list from the searcher's postings, on the calling thread; empty
// when query_postings gives none for the tokens. Visits only the records of the query's terms; a record
// of a node beyond the document table or with document length 0 is ignored.
std::vector<Bm25Hit> bm25_postings_scores(const Searcher& searcher, std::span<const std::string> query_tokens,
                                          uint64_t pool, const ResolvedFilter& filter);

// The scored list over node names, in blocks of kBm25NameBlock ids on the
// data-parallel pool; the same list for any number of threads. Nodes whose
// row cannot be read, or whose name has no tokens, are no documents.
std::vector<Bm25Hit> bm25_name_scores(const Searcher& searcher, std::span<const std::string> query_tokens,
                                      uint64_t pool, const ResolvedFilter& filter);

}  // namespace tembic

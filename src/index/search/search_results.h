// The text answer of a search: one line per hit, optionally with its ranking
// provenance, or one line saying which phrase of a conjunction left nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "index/search/search_filter.h"
#include "index/search/search_hit.h"

namespace tembic {

struct Searcher;

// A score with exactly four digits after the point, correctly rounded from
// its 32-bit value.
std::string format_search_score(float score);

// Appends the line of one hit: "{score}  {name} [{kind}] {path}", with
// `explain` followed by "  (id {id}" and, per entry, "; {channel}#{rank}"
// or, for an entry of a phrase, "; p{phrase + 1}:{channel}#{rank}", then
// ")"; and a line feed.
void append_search_result_line(std::string& out, float score, std::string_view name, std::string_view kind,
                               std::string_view path, uint64_t id, std::span<const ChannelRank> provenance,
                               bool explain);

// The lines of `query` on the searcher, one per hit in order, with the
// fused hit's rank slots or the conjunction hit's entries as provenance;
// for a conjunction
// that eliminated every candidate the single line
// "(no results: phrase {p}/{n} {quoted phrase} eliminated all candidates;
// per-phrase pools: {pools} at depth {depth})". Hits whose node cannot be
// read give no line, so a query that finds nothing gives an empty text.
// Errors are the query's, unchanged.
Result<std::string> render_search_results(const Searcher& searcher, std::string_view query, uint64_t k,
                                          const SearchFilter& filter, bool explain);

// render_search_results of `query` with no filter on the live generation of
// `index_dir`, opened through the open-index cache; an open error is the
// result.
Result<std::string> run_index_search(const std::string& index_dir, std::string_view query, uint64_t k, bool explain);

}  // namespace tembic

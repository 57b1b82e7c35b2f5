// The "name" channel: nodes whose names match the query's identifier tokens,
// graded 0 (the name is the query text), 1 (the same tokens in the same
// order) or 2 (every query token among the name's tokens).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/search/search_filter.h"

namespace tembic {

struct Searcher;

// Node ids per task of the name channel's scan over every node.
inline constexpr uint64_t kNameScanBlock = 4096;

// The grade of a node named `name` for the query text `query` whose
// identifier tokens are `query_tokens`, or none when it does not match.
// Grade 0 compares bytes, untrimmed; without query tokens nothing else
// matches.
std::optional<uint8_t> name_grade(std::string_view query, std::span<const std::string> query_tokens,
                                  std::string_view name);

// The channel's list: at most `pool` ids by grade, then name length in bytes,
// then id. Candidates are the postings conjunction of the distinct query
// tokens when query_postings gives postings for them, else every node,
// graded in blocks of kNameScanBlock ids on the data-parallel pool (the same
// list on any number of threads). Nodes whose row cannot be read, or that fail a set
// `filter`, are left out. Never fails.
std::vector<uint64_t> name_channel(const Searcher& searcher, std::string_view query,
                                   std::span<const std::string> query_tokens, uint64_t pool,
                                   const ResolvedFilter& filter);

}  // namespace tembic

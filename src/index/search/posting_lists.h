// Posting lists as the query side reads them: the distinct terms of a query,
// the records of one term's list, and the conjunction of several lists that
// gives the name channel its candidates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ann/postings.h"

namespace tembic {

struct Searcher;

// The postings a query of `tokens` is answered with: the searcher's, unless
// postings_find finds the file, or the list of one of the query's distinct
// terms, damaged. Such a query is answered as the generation without
// postings answers it (so the name and BM25 channels of one query agree),
// and the searcher's late warm status says so, once. The answer depends only
// on the file and the tokens, never on the queries before. None without
// postings or tokens.
const Postings* query_postings(const Searcher& searcher, std::span<const std::string> tokens);

// The distinct texts of `tokens` in ascending byte order.
std::vector<std::string> distinct_terms(std::span<const std::string> tokens);

// The nodes that have a record for every distinct term of `tokens`, in the
// stored order of the shortest list (equal lengths: the byte-smaller term's).
// Empty when `tokens` is empty or any term's lookup is absent. Each further
// list is binary-searched for the remaining candidates, and the walk stops as
// soon as none remain. Relies on ascending node ids within a list; a damaged
// list can only lose candidates.
std::vector<uint64_t> postings_conjunction(const Postings& postings, std::span<const std::string> tokens);

}  // namespace tembic

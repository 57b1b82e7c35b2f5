// The query syntax: one free text, or double-quoted phrases joined by the
// upper-case keyword AND with white space on both sides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tembic {

// One phrase of a conjunction: the trimmed text between a pair of quotes.
using QueryPhrase = std::string;

// A conjunction of two or more phrases in query order, or none when the
// query is one free text.
using ParsedQuery = std::optional<std::vector<QueryPhrase>>;

// Parses `query`: quoted phrase, then one or more times (white space, AND,
// white space, quoted phrase), the whole text trimmed first; white space is
// Unicode White_Space. Anything else (a lone phrase, phrases without AND, a
// lower-case "and", trailing text, an empty or blank phrase, a last AND
// without a phrase) is one free text, quotes included. Never fails.
ParsedQuery parse_query_phrases(std::string_view query);

}  // namespace tembic

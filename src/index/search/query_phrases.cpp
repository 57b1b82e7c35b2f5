/*
 * Parses the conjunction syntax in one pass over a shrinking view of the query. Each turn of the
 * loop takes one quoted phrase, then either ends the parse or consumes AND with the white space
 * around it.
 */
#include "index/search/query_phrases.h"

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

namespace {

// Whether `text` begins with a White_Space character.
bool starts_with_white_space(std::string_view text) {
  if (text.empty()) return false;
  size_t i = 0;
  return is_white_space(next_scalar_lossy(text, i));
}

}  // namespace

ParsedQuery parse_query_phrases(std::string_view query) {
  std::string_view rest = trim_white_space(query);
  if (rest.empty()) return std::nullopt;
  std::vector<QueryPhrase> phrases;
  for (;;) {
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    // A quote cannot be escaped, so the next one closes the phrase. In "a b" AND "c", close is 4
    // and the phrase is the 3 bytes from offset 1.
    const size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view phrase = trim_white_space(rest.substr(1, close - 1));
    if (phrase.empty()) return std::nullopt;
    phrases.emplace_back(phrase);
    rest.remove_prefix(close + 1);
    if (rest.empty()) {
      if (phrases.size() < 2) return std::nullopt;
      return phrases;
    }
    if (!starts_with_white_space(rest)) return std::nullopt;
    rest = trim_white_space_start(rest);
    if (!rest.starts_with("AND")) return std::nullopt;
    rest.remove_prefix(3);
    if (rest.empty() || !starts_with_white_space(rest)) return std::nullopt;
    rest = trim_white_space_start(rest);
  }
}

}  // namespace tembic

/*
 * Scores one ranking against an expected text: each hit's name and, failing that, its path is
 * lower-cased and searched for the text, and the first hit holding it gives the score.
 */
#include "index/tune/reciprocal_rank.h"

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

std::string full_lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = next_scalar_lossy(text, i);
    const std::string_view bytes = text.substr(start, i - start);
    // U+FFFD can also be a character really written in the text, whose three bytes are
    // well-formed; only other bytes mark an ill-formed part.
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      out += bytes;  // an ill-formed part: nothing to map
      continue;
    }
    char lowered[kMaxLowerUtf8];
    out.append(lowered, full_lower_utf8(bytes, lowered));
  }
  return out;
}

double reciprocal_rank(std::span<const SearchHit> hits, std::string_view expected_lower) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const NodeView& node = hits[i].node;
    // A first match at i = 3 gives 0.25.
    if (full_lower_text(node.name).find(expected_lower) != std::string::npos ||
        full_lower_text(node.path).find(expected_lower) != std::string::npos)
      return 1.0 / static_cast<double>(i + 1);
  }
  return 0;
}

}  // namespace tembic

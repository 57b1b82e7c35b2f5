// Unicode character classes of UTF-8 texts: White_Space trimming and tests,
// and the alphabetic-or-numeric class of identifier characters, all from
// the Unicode library's property data (never ASCII-only tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace tembic {

// The White_Space property.
bool is_white_space(char32_t c);
// Numeric in the general-category sense (Nd, Nl, No).
bool is_numeric(char32_t c);
// Alphabetic, or numeric as above.
bool is_alphanumeric(char32_t c);

// `text` without leading and/or trailing White_Space characters (a view of it).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// Whether any character of `text` is White_Space.
bool contains_white_space(std::string_view text);

// Whether every character of `text` satisfies `pred(char32_t)` (malformed
// bytes are tested as U+FFFD). True for the empty text.
template <class Pred>
bool all_chars(std::string_view text, Pred&& pred) {
  std::size_t i = 0;
  while (i < text.size())
    if (!pred(next_scalar_lossy(text, i))) return false;
  return true;
}

}  // namespace tembic

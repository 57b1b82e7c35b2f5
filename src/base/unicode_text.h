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
// The Uppercase and Lowercase properties.
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// Room for the full lower-case mapping of one character in UTF-8 (at most
// three characters).
inline constexpr std::size_t kMaxLowerUtf8 = 32;
// Writes the full lower-case mapping of the one well-formed character whose
// UTF-8 bytes are `ch` (root locale; mapped alone, so no context rule
// applies) to `out` and returns its length; a character without a mapping
// comes back unchanged. Allocates nothing.
std::size_t full_lower_utf8(std::string_view ch, char (&out)[kMaxLowerUtf8]);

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

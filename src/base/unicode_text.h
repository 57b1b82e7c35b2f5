// Unicode character classes of UTF-8 texts: White_Space trimming and tests,
// the alphabetic-or-numeric class of identifier characters, the mark and
// punctuation general categories and the canonical decomposition, all from
// the Unicode library's data (never ASCII-only tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
// General category Mn, Mc or Me.
bool is_mark(char32_t c);
// General category Pc, Pd, Ps, Pe, Pi, Pf or Po (so not the symbols, such as
// the dollar sign or the euro sign).
bool is_punctuation(char32_t c);

// `chars` (Unicode scalar values) in Normalization Form D: each character
// replaced by its full canonical decomposition (Hangul syllables
// arithmetically), each run of characters with a non-zero canonical
// combining class reordered stably by that class. Cannot fail.
std::u32string decompose_canonical(std::u32string_view chars);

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
// `text` without the ASCII white space (space, tab, LF, VT, FF, CR) at
// either end; any other byte, UTF-8 or not, stays.
std::string_view trim_ascii_white_space(std::string_view text);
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

// Unicode character classes from the ICU property data.
#include "base/unicode_text.h"

#include <cstdint>
#include <cstring>

#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace tembic {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  // The test goes by general category, not by numeric value: U+00BD (one half, category No)
  // counts, while the Han numeral U+4E00 is a letter (Lo) and does not.
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) || is_numeric(c); }

bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }

// U_GET_GC_MASK turns the category into a single bit, so one AND tests all three mark categories
// at once.
bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool is_punctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

std::u32string decompose_canonical(std::u32string_view chars) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString in;
  for (char32_t c : chars) in.append(static_cast<UChar32>(c));
  icu::UnicodeString decomposed;
  // Without an instance `nfd` must not be used, so normalizing depends on the first call. Either
  // failure then ends in the one check below.
  if (U_SUCCESS(err)) nfd->normalize(in, decomposed, err);
  // The decomposition data is built into the library; should it be missing,
  // the characters stay as they were.
  if (U_FAILURE(err)) return std::u32string(chars);
  std::u32string out;
  // The length counts UTF-16 units, which is never less than the number of scalars, so the loop
  // does not reallocate.
  out.reserve(static_cast<std::size_t>(decomposed.length()));
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A character above U+FFFF takes two UTF-16 units: char32At joins the pair and the index moves
    // by 2, otherwise its second half would be read again as a lone surrogate.
    i += U16_LENGTH(c);
  }
  return out;
}

std::size_t full_lower_utf8(std::string_view ch, char (&out)[kMaxLowerUtf8]) {
  UErrorCode err = U_ZERO_ERROR;
  // The result may be longer than the input: U+0130 (C4 B0) becomes i and U+0307, the three bytes
  // 69 CC 87. `out` gets no terminator to rely on; only the returned length bounds it.
  const int32_t n = icu::CaseMap::utf8ToLower("", 0, ch.data(), static_cast<int32_t>(ch.size()), out,
                                              static_cast<int32_t>(kMaxLowerUtf8), nullptr, err);
  if (U_SUCCESS(err) && n >= 0 && static_cast<std::size_t>(n) <= kMaxLowerUtf8) return static_cast<std::size_t>(n);
  // No lower-case mapping is that long; keep the character.
  const std::size_t len = ch.size() < kMaxLowerUtf8 ? ch.size() : kMaxLowerUtf8;
  std::memcpy(out, ch.data(), len);
  return len;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding advances a copy, so `i` still stands at the start of the first character to keep.
    // Ill-formed bytes decode to U+FFFD, which is not White_Space, and end the trimming too.
    std::size_t next = i;
    if (!is_white_space(next_scalar_lossy(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  auto end = static_cast<int32_t>(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  while (end > 0) {
    int32_t at = end;
    UChar32 c;
    // U8_PREV moves `at` back to the start of the character before it, and `end` follows only if
    // that is white space. For 61 C2 A0, `end` goes from 3 to 1 (U+00A0), then stops at the
    // letter.
    U8_PREV(s, 0, at, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = at;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view kAscii = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kAscii);
  // Text that is empty or all white space has no first kept byte, and substr would throw on npos.
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kAscii) - begin + 1);
}

bool contains_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (is_white_space(next_scalar_lossy(text, i))) return true;
  return false;
}

}  // namespace tembic

// Identifier tokens: one walk over the characters with the current token and
// a flag "the previous character was lower-case or numeric".
#include "base/identifier_tokens.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {
namespace {

void end_token(std::vector<std::string>& out, std::string& token) {
  if (!token.empty()) out.push_back(std::move(token));
  token.clear();
}

void append_full_lower(std::string& out, std::string_view ch) {
  char buf[kMaxLowerUtf8];
  out.append(buf, full_lower_utf8(ch, buf));
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// In ASCII the four properties are exactly the letters and digits: Alphabetic
// is A-Z and a-z, Numeric 0-9, Uppercase A-Z, Lowercase a-z, and each letter's
// lower-case mapping is its one small letter.
std::vector<std::string> ascii_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  bool after_lower_or_digit = false;
  for (const char c : text) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (!upper && !lower && !digit) {
      end_token(out, token);
      after_lower_or_digit = false;
      continue;
    }
    if (upper && after_lower_or_digit) end_token(out, token);
    token.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    after_lower_or_digit = lower || digit;
  }
  end_token(out, token);
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string> identifier_tokens_unicode(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  bool after_lower_or_numeric = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar_lossy(text, i);
    if (!is_alphanumeric(c)) {
      end_token(out, token);
      after_lower_or_numeric = false;
      continue;
    }
    if (is_uppercase(c) && after_lower_or_numeric) end_token(out, token);
    // An alphanumeric character is never the U+FFFD of an ill-formed part,
    // so its bytes in `text` are its well-formed UTF-8.
    append_full_lower(token, text.substr(start, i - start));
    after_lower_or_numeric = is_lowercase(c) || is_numeric(c);
  }
  end_token(out, token);
  return out;
}

}  // namespace detail

std::vector<std::string> identifier_tokens(std::string_view text) {
  return is_ascii(text) ? ascii_tokens(text) : detail::identifier_tokens_unicode(text);
}

}  // namespace tembic

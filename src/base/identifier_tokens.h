// The term tokenizer of the lexical channels, the phrase conjunction, the
// postings producer and the dense channel's words: one text cut into
// lower-case tokens at non-alphanumeric characters and at lower-to-upper
// case changes, from the Unicode library's property data and case mappings
// (one Unicode version for both).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

// The tokens of `text`, in order, duplicates kept. A token is a run of
// alphanumeric characters (Alphabetic, or Numeric in the general-category
// sense); every other character only separates tokens. Inside a run a new
// token starts at an Uppercase character that directly follows a Lowercase
// or numeric one, so parseXMLNode gives parse and xmlnode, getX2Y gives get,
// x2 and y. Each character becomes its own full lower-case mapping, with no
// context rule (İ gives i and U+0307, Σ always gives σ). Ill-formed UTF-8
// parts read as U+FFFD and so separate. Never fails; safe from any thread.
std::vector<std::string> identifier_tokens(std::string_view text);

// The one walk behind identifier_tokens: `sink.add(uint8_t)` for every UTF-8
// byte of a token's characters, each as its full lower-case mapping, and
// `sink.close()` at the end of every token (the tokens identifier_tokens
// gives, in its order). ASCII bytes take a shortcut: in ASCII the four
// properties are exactly the letters and digits and lower-casing is +32;
// `kAsciiShortcut = false` sends them through the Unicode library too.
// Allocates nothing: a lowered character goes through a local buffer.
template <bool kAsciiShortcut = true, class Sink>
void walk_token_bytes(std::string_view text, Sink& sink) {
  bool open = false;
  bool after_lower_or_numeric = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    bool upper = false;
    bool lower_or_numeric = false;
    if (kAsciiShortcut && b < 0x80) {
      ++i;
      upper = b >= 'A' && b <= 'Z';
      lower_or_numeric = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
      if (!upper && !lower_or_numeric) {
        if (open) sink.close();
        open = false;
        continue;
      }
      if (upper && open && after_lower_or_numeric) sink.close();
      open = true;
      sink.add(upper ? static_cast<uint8_t>(b - 'A' + 'a') : b);
    } else {
      const std::size_t start = i;
      const char32_t c = next_scalar_lossy(text, i);
      if (!is_alphanumeric(c)) {
        if (open) sink.close();
        open = false;
        continue;
      }
      upper = is_uppercase(c);
      lower_or_numeric = is_lowercase(c) || is_numeric(c);
      if (upper && open && after_lower_or_numeric) sink.close();
      open = true;
      // An alphanumeric character is never the U+FFFD of an ill-formed part,
      // so its bytes in `text` are well-formed.
      char lowered[kMaxLowerUtf8];
      const std::size_t n = full_lower_utf8(text.substr(start, i - start), lowered);
      for (std::size_t k = 0; k < n; ++k) sink.add(static_cast<uint8_t>(lowered[k]));
    }
    after_lower_or_numeric = lower_or_numeric;
  }
  if (open) sink.close();
}

namespace detail {
// The same tokens computed through the Unicode library for every character,
// without the shortcut identifier_tokens takes for ASCII; exposed so a test
// can check that both agree.
std::vector<std::string> identifier_tokens_unicode(std::string_view text);
}  // namespace detail

}  // namespace tembic

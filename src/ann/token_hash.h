// Token hashing in place: the identifier tokens of a text (the same tokens,
// in the same order, as `identifier_tokens`) walked without building them,
// each token's lowered UTF-8 bytes fed straight into its hash, and each
// closed token's FNV-1a 64 hash added to a row as two signed ones. The
// hashing embedder of node surfaces and of query texts both run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace tembic {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline constexpr uint64_t kTokenMix = 0x9e3779b97f4a7c15ull;

// Walks the tokens of `text`: `sink.add(uint8_t)` for every UTF-8 byte of a
// token's characters, each as its full lower-case mapping, and
// `sink.close()` at the end of every token. A token is a run of alphanumeric
// characters (ASCII letters and digits, Alphabetic, numeric categories); an
// Uppercase character right after a Lowercase or numeric one of the same
// run starts a new token. Ill-formed UTF-8 parts separate, as U+FFFD does.
// Allocates nothing: a lowered character goes through a local buffer.
template <class Sink>
void walk_token_bytes(std::string_view text, Sink& sink) {
  bool open = false;
  bool after_lower_or_numeric = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    bool upper = false;
    bool lower_or_numeric = false;
    if (b < 0x80) {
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

// Adds the two signed ones of the token hash `h` to `row` (W = its length,
// at least 1): row[h mod W] += −1 when bit 32 of h is set, else +1; then with
// j = rotl64(h × kTokenMix, 31), row[j mod W] += −1 when bit 32 of j is set,
// else +1. Both may land in one bucket.
inline void add_token_hash(uint64_t h, std::span<float> row) {
  const uint64_t w = row.size();
  row[h % w] += ((h >> 32) & 1) != 0 ? -1.0f : 1.0f;
  const uint64_t m = h * kTokenMix;
  const uint64_t j = (m << 31) | (m >> 33);
  row[j % w] += ((j >> 32) & 1) != 0 ? -1.0f : 1.0f;
}

// Adds every token of `text` to `row` (at least one element) with
// add_token_hash. Allocates nothing.
void hash_text_tokens(std::string_view text, std::span<float> row);

}  // namespace tembic

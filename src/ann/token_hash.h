// Token hashing in place: the identifier tokens of a text walked without
// building them (`walk_token_bytes`), each token's lowered UTF-8 bytes fed
// straight into its hash, and each
// closed token's FNV-1a 64 hash added to a row as two signed ones. The
// hashing embedder of node surfaces and of query texts both run on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/identifier_tokens.h"

namespace tembic {

inline constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ull;
inline constexpr uint64_t kTokenMix = 0x9e3779b97f4a7c15ull;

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

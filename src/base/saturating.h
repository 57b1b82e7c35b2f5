// Unsigned 64-bit arithmetic that stops at the largest value instead of
// wrapping, for sizes derived from caller-given counts.
#pragma once

#include <cstdint>
#include <limits>

namespace tembic {

inline constexpr uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

inline constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

}  // namespace tembic

// Strict decimal parsing of numbers found in names and settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tembic {

// An unsigned 32-bit decimal with one optional leading "+". Nothing for an
// empty text, a lone sign, any other character, or a value beyond 32 bits.
inline std::optional<uint32_t> parse_u32_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// An unsigned 64-bit decimal with one optional leading "+", under the same
// rules as parse_u32_decimal.
inline std::optional<uint64_t> parse_u64_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace tembic

// Digests, keys and identities as lower-case hexadecimal text: a fixed number
// of digits per value, most significant first, leading zeros kept, so equal
// values give equal texts and the texts sort as the values do. Every stored
// or reported hex text is written here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tembic {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Appends `v` as 16 digits.
inline void append_hex64(std::string& out, uint64_t v) {
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kLowerHexDigits[(v >> shift) & 0xF]);
}

// `v` as 16 digits.
inline std::string hex64(uint64_t v) {
  std::string out;
  out.reserve(16);
  append_hex64(out, v);
  return out;
}

// The 128-bit value high:low as 32 digits, the high half first.
inline std::string hex128(uint64_t high, uint64_t low) {
  std::string out;
  out.reserve(32);
  append_hex64(out, high);
  append_hex64(out, low);
  return out;
}

// `v` as 32 digits.
inline std::string hex128(unsigned __int128 v) {
  return hex128(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}

// Each byte as two digits, in order (a byte-string digest such as SHA-256).
inline std::string hex_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xF]);
  }
  return out;
}

}  // namespace tembic

// IEEE 754 binary16 ("half") values held as their 16-bit patterns, widened
// to binary32. Every binary16 value is exactly representable in binary32, so
// the conversion is exact; the weights reader and the f16 row dot product of
// the dense channel share this one function.
#pragma once

#include <bit>
#include <cstdint>

namespace tembic {

// The binary32 number of the same value as the binary16 pattern `h`: the sign
// kept (zeros stay signed), subnormals normalised, infinities kept, and a NaN
// made a quiet NaN of the same sign whose payload is the ten mantissa bits
// shifted up by 13.
constexpr float f16_bits_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1F) {
    if (mantissa == 0) return std::bit_cast<float>(sign | 0x7F800000u);
    return std::bit_cast<float>(sign | 0x7FC00000u | (mantissa << 13));
  }
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // A subnormal m × 2^-24: shift the leading one into the implicit bit.
  uint32_t e = 113;
  while ((mantissa & 0x400u) == 0) {
    mantissa <<= 1;
    --e;
  }
  return std::bit_cast<float>(sign | (e << 23) | ((mantissa & 0x3FFu) << 13));
}

}  // namespace tembic

// IEEE 754 binary16 ("half") values held as their 16-bit patterns, widened
// to binary32 and narrowed from it. Every binary16 value is exactly
// representable in binary32, so the widening is exact; the weights reader and
// the f16 row dot product of the dense channel share that one function. The
// narrowing rounds to nearest with ties to even; the f16 weights conversion
// uses it.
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

// The binary16 pattern nearest to `f`, ties to even: too large a magnitude
// gives an infinity of its sign, too small a zero of its sign, and every NaN
// the quiet NaN 0x7E00 of its sign (the payload is dropped).
constexpr uint16_t f32_to_f16_bits(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t e = (x >> 23) & 0xFFu;
  const uint32_t m = x & 0x7FFFFFu;
  if (e == 255) return sign | (m == 0 ? 0x7C00u : 0x7E00u);
  if (e >= 143) return sign | 0x7C00u;
  if (e >= 113) {
    const uint32_t dropped = m & 0x1FFFu;
    uint32_t h = ((e - 112) << 10) + (m >> 13);
    if (dropped > 0x1000u || (dropped == 0x1000u && (h & 1u) != 0)) ++h;  // a carry runs into the exponent
    return static_cast<uint16_t>(sign | h);
  }
  if (e >= 102) {
    const uint32_t g = m + 0x800000u;
    const uint32_t k = 126 - e;  // 14 to 24
    const uint32_t q = g >> k;
    const uint32_t t = g & ((1u << k) - 1);
    const uint32_t half = 1u << (k - 1);
    return static_cast<uint16_t>(sign | (t > half || (t == half && (q & 1u) != 0) ? q + 1 : q));
  }
  return sign;
}

}  // namespace tembic

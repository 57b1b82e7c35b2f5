// The binary32 to binary16 narrowing: the rounding cases at each boundary,
// and every binary16 value surviving the round trip through binary32.
#include "base/half_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace tembic {
namespace {

// Both sides are held as bit patterns because comparing floats would take -0 as equal to +0 and a
// NaN as unequal to itself.
struct Case {
  uint32_t f32_bits;
  uint16_t f16_bits;
  const char* what;
};

TEST(F32ToF16Bits, RoundsToNearestWithTiesToEven) {
  // Narrowing a normal value drops the low 13 mantissa bits, so a remainder of 0x1000 is an exact
  // tie. 0x3F801000 keeps 0x3C00, already even, and stays; 0x3F803000 keeps the odd 0x3C01 and
  // goes up to 0x3C02.
  const Case cases[] = {
      {0x3F800000u, 0x3C00, "1.0"},
      {0x477FE000u, 0x7BFF, "65504, the largest finite"},
      {0x477FF000u, 0x7C00, "65520, half-way: the carry runs into infinity"},
      {0x477FEFFFu, 0x7BFF, "just below 65520"},
      {0x33000000u, 0x0000, "2^-25, half of the least subnormal: the even zero"},
      {0x33000001u, 0x0001, "the next binary32 value above 2^-25"},
      {0x33C00000u, 0x0002, "1.5 x 2^-24, half-way between 1 and 2: to even 2"},
      {0x34200000u, 0x0002, "2.5 x 2^-24: to even 2"},
      {0x80000000u, 0x8000, "negative zero"},
      {0x387FC000u, 0x03FF, "the largest subnormal"},
      {0x38800000u, 0x0400, "the least normal"},
      {0x387FE000u, 0x0400, "half-way between the largest subnormal and the least normal"},
      {0x3F801000u, 0x3C00, "1 + 2^-11, a tie: to even 1.0"},
      {0x3F803000u, 0x3C02, "1 + 3 x 2^-11, a tie: to even"},
      {0x3F801001u, 0x3C01, "just above the tie"},
      {0x7F800000u, 0x7C00, "infinity"},
      {0xFF800000u, 0xFC00, "negative infinity"},
      {0x7F7FFFFFu, 0x7C00, "the largest binary32"},
      {0x7FC00000u, 0x7E00, "a quiet NaN"},
      {0x7F800001u, 0x7E00, "a signalling NaN"},
      {0xFFFFFFFFu, 0xFE00, "a negative NaN with every payload bit"},
      {0x00000001u, 0x0000, "the least binary32 subnormal"},
      {0xB3000001u, 0x8001, "negative, just above half of the least subnormal"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f32_to_f16_bits(std::bit_cast<float>(c.f32_bits)), c.f16_bits) << c.what;
}

TEST(F32ToF16Bits, EveryHalfValueRoundTrips) {
  // The counter is wider than 16 bits so that it can pass 0xFFFF; a uint16_t would wrap to 0 and
  // the loop would never end.
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float wide = f16_bits_to_f32(static_cast<uint16_t>(h));
    // Exponent all ones with a nonzero mantissa. A NaN comes back with its sign but without its
    // payload: 0xFC01 is expected as 0xFE00, while the infinity 0x7C00 must return unchanged.
    const bool nan = ((h >> 10) & 0x1F) == 0x1F && (h & 0x3FF) != 0;
    EXPECT_EQ(f32_to_f16_bits(wide), nan ? (h & 0x8000) | 0x7E00 : h) << std::hex << h;
  }
}

}  // namespace
}  // namespace tembic

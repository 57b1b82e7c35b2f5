// The x86 f32 product: every level the machine has against the fixed-order
// product on shapes that reach the tile, row, column and single kernels,
// outputs that start as NaN, one thread against many, and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ann/encoder/encoder_test_util.h"
#include "ann/encoder/fixed_order.h"
#include "ann/encoder/gemm_dispatch.h"
#include "ann/encoder/gemm_f32_x86.h"
#include "base/cpu_features.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Holds the x86 f32 product against the fixed-order product for each instruction level the
// processor offers. The kernels may add in another order than the reference, so that comparison
// has an error bound, while runs of the same level have to agree bit for bit across thread counts
// and chunkings. Refused calls must leave a sentinel in the output. The dispatcher is then
// compared with a direct call at the level the library picks.
constexpr float kSentinel = 12345.0f;
// Starting value of the outputs: a value that no kernel writes, or one that is added to instead of
// set, stays NaN and fails the finite check.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Ordered widest first, because the detection test expects sgemm_level() to equal the front entry.
// The AVX2 level needs FMA as well, a separate feature flag. An empty list means the fixed-order
// product is used.
std::vector<SgemmLevel> levels_here() {
  const CpuFeatures& f = detected_cpu_features();
  std::vector<SgemmLevel> levels;
  if (f.avx512f) levels.push_back(SgemmLevel::Avx512f);
  if (f.avx2 && f.fma) levels.push_back(SgemmLevel::Avx2Fma);
  return levels;
}

TEST(GemmF32X86, LevelNamesAndDetection) {
  EXPECT_EQ(sgemm_level_name(SgemmLevel::Avx512f), "avx512f-sgemm");
  EXPECT_EQ(sgemm_level_name(SgemmLevel::Avx2Fma), "avx2-fma-sgemm");
  EXPECT_EQ(sgemm_level_name(SgemmLevel::FixedOrder), "fixed-order");
  const std::vector<SgemmLevel> here = levels_here();
  EXPECT_EQ(sgemm_level(), here.empty() ? SgemmLevel::FixedOrder : here.front());
}

TEST(GemmF32X86, AgreesWithTheFixedOrderProductOnEveryKernel) {
  Watchdog dog("x86 f32 kernels against the fixed-order product");
  const std::vector<SgemmLevel> levels = levels_here();
  if (levels.empty()) GTEST_SKIP() << "no x86 f32 level on this machine";
  std::mt19937 rng(2404);
  std::uniform_int_distribution<uint64_t> m_d(1, 9), n_d(1, 13), k_d(1, 300);
  for (int round = 0; round < 60; ++round) {
    // The first rounds pin the shapes that reach each kernel: full tiles,
    // a column of one, two or three last columns, short row tiles.
    const uint64_t fixed[][2] = {{4, 8}, {5, 9}, {6, 11}, {3, 6}, {1, 1}, {9, 13}};
    const uint64_t m = round < 6 ? fixed[round][0] : m_d(rng);
    const uint64_t n = round < 6 ? fixed[round][1] : n_d(rng);
    // The first twelve rounds give k 1, 18, 3, 20, 5, 22 and so on up to 28, mixing lengths
    // shorter than a 16-float vector with lengths that leave a remainder after one.
    const uint64_t k = round < 12 ? round + 1 + (round % 2) * 16 : k_d(rng);
    SCOPED_TRACE(testing::Message() << "m " << m << " n " << n << " k " << k);
    const std::vector<float> x = random_floats(rng, m * k, -2.0f, 2.0f);
    const std::vector<float> w = random_floats(rng, n * k, -2.0f, 2.0f);
    std::vector<float> reference(m * n);
    gemm_fixed_order_rows(reference, x, w, k, n);
    for (SgemmLevel level : levels) {
      SCOPED_TRACE(sgemm_level_name(level));
      std::vector<float> many(m * n, kNaN), one(m * n, kNaN), chunk(m * n, kNaN);
      ASSERT_TRUE(gemm_f32_x86(level, x, k, w, n, many, m).ok());
      ASSERT_TRUE(on_one_thread([&] { return gemm_f32_x86(level, x, k, w, n, one, m); }).ok());
      EXPECT_EQ(bits_of(one), bits_of(many));
      // All rows as one chunk: the tile and column kernels of a set run
      // whatever the processor count makes of the chunks.
      gemm_f32_x86_row_block(chunk, 0, m, n, x, k, *present_f32_kernel_set(level), w, 4 * (1 + round % 3));
      // The last argument cycles through 4, 8 and 12 with the round, and the bits have to match
      // for each of them.
      EXPECT_EQ(bits_of(chunk), bits_of(many));
      for (uint64_t r = 0; r < m; ++r)
        for (uint64_t c = 0; c < n; ++c) {
          // Sums the absolute products in double. Rounding error grows with this sum, not with the
          // result, which can cancel to almost nothing.
          double magnitude = 0.0;
          for (uint64_t t = 0; t < k; ++t) magnitude += std::fabs(double(x[r * k + t]) * double(w[c * k + t]));
          const float got = many[r * n + c];
          ASSERT_TRUE(std::isfinite(got)) << r << "," << c;
          // Each of the two float sums may be off by about k × 2^-24 × magnitude, whatever its
          // order of adding, so their difference is allowed twice that, k × 2^-23 × magnitude.
          EXPECT_NEAR(got, reference[r * n + c], double(k) * std::ldexp(1.0, -23) * magnitude) << r << "," << c;
        }
    }
  }
}

TEST(GemmF32X86, ShapeChecksAndRefusalsWriteNothing) {
  const std::vector<float> x(12, 1.0f), w(12, 1.0f);
  struct Case {
    const char* name;
    SgemmLevel level;
    std::size_t x_len, w_len, out_len;
    uint64_t k, n, m;
    const char* error;
  };
  // On a machine with no x86 level this still names one, so the shape rows expect the shape
  // message to come before the one about a missing kernel.
  const SgemmLevel any = levels_here().empty() ? SgemmLevel::Avx2Fma : levels_here().front();
  // The last row has valid shapes (6 values needed of each operand, 2 × 2 out), so its refusal
  // comes from the level alone.
  const Case cases[] = {
      {"W one short", any, 12, 11, 4, 3, 4, 1, "encoder: x86 GEMM operand shapes disagree"},
      {"x one short", any, 5, 12, 4, 3, 2, 2, "encoder: x86 GEMM operand shapes disagree"},
      {"out longer than m × n", any, 12, 12, 5, 3, 2, 2, "encoder: x86 GEMM operand shapes disagree"},
      {"out shorter than m × n", any, 12, 12, 3, 3, 2, 2, "encoder: x86 GEMM operand shapes disagree"},
      {"the fixed-order level has no x86 kernels", SgemmLevel::FixedOrder, 12, 12, 4, 3, 2, 2,
       "encoder: x86 f32 kernel fixed-order is not present on this CPU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(c.out_len, kSentinel);
    auto r = gemm_f32_x86(c.level, std::span(x).first(c.x_len), c.k, std::span(w).first(c.w_len), c.n, out, c.m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(out, std::vector<float>(c.out_len, kSentinel));
  }
}

TEST(GemmDispatch, X86F32PathRunsTheProcessorsLevel) {
  std::mt19937 rng(9);
  const uint64_t m = 5, k = 21, n = 7;
  // Three spare values in x and two in w: the row count has to come from the output, 35 / 7 = 5,
  // not from the length of x.
  std::vector<float> x = random_floats(rng, m * k + 3), w = random_floats(rng, n * k + 2);
  std::vector<float> via(m * n, kNaN), expect(m * n, kNaN);
  ASSERT_TRUE(gemm_dispatch(GemmPath::X86F32, nullptr, x, k, w, nullptr, n, via).ok());
  if (sgemm_level() == SgemmLevel::FixedOrder)
    gemm_fixed_order_rows(expect, x, w, k, n);
  else
    ASSERT_TRUE(gemm_f32_x86(sgemm_level(), std::span(x).first(m * k), k, w, n, expect, m).ok());
  // Equal bits are a fair demand because both sides run the same level.
  EXPECT_EQ(bits_of(via), bits_of(expect));
}

}  // namespace
}  // namespace tembic

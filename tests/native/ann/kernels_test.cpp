// The quantiser and the distance kernels on every level this machine has:
// the fixed cases, and random rows (unequal lengths among them) against an
// exact integer sum and a double-precision sum. The rows live in vectors of
// exactly their length, so a kernel that reads past the shorter row fails
// under the address sanitizer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "ann/kernels.h"
#include "ann/quant.h"
#include "ann/test_hooks.h"
#include "kernel_level.h"

namespace tembic {
namespace {

class KernelCases : public EachKernelLevel {};

TEST_P(KernelCases, Quantize) {
  const std::vector<float> v = {1.0f, -0.5f, 0.25f};
  const QuantizedQuery q = quantize_query_int8(3, 16, v);
  std::vector<int8_t> want(16, 0);
  want[0] = 127;
  want[1] = -64;  // -63.5 rounded away from zero
  want[2] = 32;   // 31.75
  EXPECT_EQ(q.codes, want);
  EXPECT_EQ(q.scale, 1.0f / 127.0f);
  EXPECT_EQ(q.sq_norm, (q.scale * q.scale) * 21249.0f);

  const QuantizedQuery zero = quantize_query_int8(4, 16, std::vector<float>(4, 0.0f));
  EXPECT_EQ(zero.codes, std::vector<int8_t>(16, 0));
  EXPECT_EQ(zero.scale, 0.0f);
  EXPECT_EQ(zero.sq_norm, 0.0f);

  // A NaN gives code 0 and stays out of the maximum (2, not NaN).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const QuantizedQuery with_nan = quantize_query_int8(3, 16, std::vector<float>{nan, 2.0f, -1.0f});
  EXPECT_EQ(with_nan.codes[0], 0);
  EXPECT_EQ(with_nan.codes[1], 127);
  EXPECT_EQ(with_nan.codes[2], -64);
  EXPECT_EQ(with_nan.scale, 2.0f / 127.0f);
  const QuantizedQuery only_nan = quantize_query_int8(2, 16, std::vector<float>{nan, nan});
  EXPECT_EQ(only_nan.codes, std::vector<int8_t>(16, 0));
  EXPECT_EQ(only_nan.scale, 0.0f);
}

TEST_P(KernelCases, FixedValues) {
  const std::vector<int8_t> ones(16, 127);
  EXPECT_EQ(dot_i8(ones, ones), 258064);
  const std::vector<int8_t> lows(16, -128);
  EXPECT_EQ(dot_i8(lows, lows), 16 * 16384);
  EXPECT_EQ(dot_i8(lows, ones), -16 * 128 * 127);

  EXPECT_EQ(l2_distance_sq(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 2.0f);
  const std::vector<float> row = {0.5f, -3.0f, 7.25f, 1e-3f, 9.0f, 2.0f, -1.0f, 0.0f, 4.0f, 3.0f};
  EXPECT_EQ(l2_distance_sq(row, row), 0.0f);

  std::vector<float> v = {3, 4};
  EXPECT_EQ(l2_normalize(v), 5.0f);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  std::vector<float> zeros(37, 0.0f);
  EXPECT_EQ(l2_normalize(zeros), 0.0f);
  EXPECT_EQ(zeros, std::vector<float>(37, 0.0f));
  std::vector<float> empty;
  EXPECT_EQ(l2_normalize(empty), 0.0f);
  std::vector<float> with_nan(20, 1.0f);
  with_nan[13] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(l2_normalize(with_nan)));
  EXPECT_EQ(with_nan[0], 1.0f);  // left unchanged
}

INSTANTIATE_TEST_SUITE_P(Levels, KernelCases, ::testing::ValuesIn(kAllKernelLevels), kernel_level_param_name);

int64_t exact_dot(const std::vector<int8_t>& a, const std::vector<int8_t>& b) {
  int64_t sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) sum += int64_t{a[i]} * int64_t{b[i]};
  return sum;
}

double double_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const double d = double{a[i]} - double{b[i]};
    sum += d * d;
  }
  return sum;
}

// Every f32 result is a sum of at most 300 non-negative terms, whose
// rounding error is below 300 units of the last place in any order; the
// bound leaves a margin above that.
constexpr double kRelativeTolerance = 4e-5;

TEST(Kernels, RandomRowsAgreeOnEveryLevel) {
  std::mt19937_64 rng(0x5eed1234);
  std::uniform_int_distribution<int> code(-128, 127);
  std::uniform_int_distribution<std::size_t> length(0, 300);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::bernoulli_distribution equal(0.5);
  for (int round = 0; round < 400; ++round) {
    const std::size_t la = length(rng);
    const std::size_t lb = equal(rng) ? la : length(rng);
    std::vector<int8_t> ca(la), cb(lb);
    for (int8_t& c : ca) c = static_cast<int8_t>(code(rng));
    for (int8_t& c : cb) c = static_cast<int8_t>(code(rng));
    std::vector<float> fa(la), fb(lb);
    for (float& f : fa) f = value(rng);
    for (float& f : fb) f = value(rng);

    const int64_t want_dot = exact_dot(ca, cb);
    const double want_dist = double_distance(fa, fb);
    double want_sq = 0;
    for (const float f : fa) want_sq += double{f} * double{f};
    for (const KernelLevel level : kAllKernelLevels) {
      if (!machine_has(level)) continue;
      ForcedKernelLevel forced(level);
      SCOPED_TRACE(::testing::Message() << kernel_level_name(level) << " lengths " << la << ", " << lb);
      ASSERT_EQ(dot_i8(ca, cb), want_dot);
      ASSERT_EQ(dot_i8(cb, ca), want_dot);
      ASSERT_EQ(dot_i8_kernel()(ca.data(), cb.data(), std::min(la, lb)), want_dot);
      const float dist = l2_distance_sq(fa, fb);
      ASSERT_NEAR(dist, want_dist, want_dist * kRelativeTolerance);
      ASSERT_EQ(l2_distance_sq(fb, fa), dist);  // the same terms in the same order
      std::vector<float> v = fa;
      const float norm = l2_normalize(v);
      ASSERT_NEAR(norm, std::sqrt(want_sq), std::sqrt(want_sq) * kRelativeTolerance);
      if (la > 0) {
        double unit = 0;
        for (const float f : v) unit += double{f} * double{f};
        ASSERT_NEAR(unit, 1.0, 4 * kRelativeTolerance);
      }
    }
  }
}

// Random vectors with NaNs, infinities and exact halves (m = 127, so the
// scaled values are the values): the same codes, scale and squared norm on
// every level, and the codes of the plain definition.
TEST(Kernels, QuantizeAgreesOnEveryLevel) {
  std::mt19937_64 rng(4242);
  std::uniform_int_distribution<uint32_t> length(0, 70);
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<int> half(-127, 126);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (int round = 0; round < 600; ++round) {
    const uint32_t dim = length(rng);
    const bool halves = round % 2 == 0;
    std::vector<float> v(dim);
    for (float& x : v) {
      const int k = kind(rng);
      x = k == 0   ? std::numeric_limits<float>::quiet_NaN()
          : k == 1 && !halves ? std::numeric_limits<float>::infinity() * (value(rng) < 0 ? -1.0f : 1.0f)
          : halves ? static_cast<float>(half(rng)) + 0.5f
                   : value(rng);
    }
    if (halves && dim > 0) v[0] = 127.0f;
    const uint32_t stride = (dim + 15) / 16 * 16;
    std::optional<QuantizedQuery> first;
    for (const KernelLevel level : kAllKernelLevels) {
      if (!machine_has(level)) continue;
      ForcedKernelLevel forced(level);
      const QuantizedQuery q = quantize_query_int8(dim, stride, v);
      SCOPED_TRACE(::testing::Message() << kernel_level_name(level) << " round " << round);
      if (halves && dim > 0) {
        for (uint32_t i = 0; i < dim; ++i) {
          if (std::isnan(v[i])) continue;
          ASSERT_EQ(q.codes[i], static_cast<int8_t>(std::round(v[i]))) << v[i];
        }
      }
      if (!first) {
        first = q;
        continue;
      }
      ASSERT_EQ(q.codes, first->codes);
      ASSERT_EQ(std::bit_cast<uint32_t>(q.scale), std::bit_cast<uint32_t>(first->scale));
      ASSERT_EQ(std::bit_cast<uint32_t>(q.sq_norm), std::bit_cast<uint32_t>(first->sq_norm));
    }
  }
}

// Sums long enough to wrap a 32-bit integer wrap the same way everywhere.
TEST(Kernels, DotWrapsIdenticallyOnEveryLevel) {
  const std::vector<int8_t> lows(140000, -128);
  const auto want = static_cast<int32_t>(static_cast<uint32_t>(uint64_t{140000} * 16384u));
  for (const KernelLevel level : kAllKernelLevels) {
    if (!machine_has(level)) continue;
    ForcedKernelLevel forced(level);
    EXPECT_EQ(dot_i8(lows, lows), want) << kernel_level_name(level);
  }
}

TEST(Kernels, ForcingIsRefusedAboveTheDetectedLevel) {
  for (const KernelLevel level : kAllKernelLevels) {
    EXPECT_EQ(set_kernel_level_test_hook(level), machine_has(level)) << kernel_level_name(level);
    EXPECT_EQ(kernel_level(), machine_has(level) ? level : detected_kernel_level());
    set_kernel_level_test_hook(std::nullopt);
  }
  EXPECT_EQ(kernel_level(), detected_kernel_level());
}

}  // namespace
}  // namespace tembic

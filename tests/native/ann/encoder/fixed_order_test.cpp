// The matrix-product front door and the fixed-order product: the checks in
// order with Y untouched, the summation order for k below and at eight, the
// vector form against the scalar form and one thread against many, and the
// f16 row dot product.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ann/encoder/fixed_order.h"
#include "ann/encoder/gemm_dispatch.h"
#include "base/half_float.h"
#include "ann/encoder/encoder_test_util.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Checks that a matrix product has the same bits however it is reached: through the dispatcher, by
// row, by single dot product, in the vector or scalar form, on one thread or on the pool. W holds
// n rows of k values, an output is one row of X times one row of W, and the row count follows from
// the length of Y. The scalar form is the reference, and is itself tied to sums written out by
// hand. The half-float row product stands apart and is held against computed values.
constexpr float kSentinel = 12345.0f;

// The zero-extent check comes before the shape check: with n 0 and an empty W the message is still
// the zero-extent one. Each shape row breaks one condition, such as X one short, where Y of 4 with
// n 2 means 2 rows and so 6 values of X, but 5 are given.
TEST(GemmDispatch, ChecksInOrderLeaveYUntouched) {
  const std::vector<float> x(12, 1.0f), w(12, 1.0f);
  struct Case {
    const char* name;
    uint64_t k, n;
    std::size_t x_len, w_len, y_len;
    const char* error;
  };
  const Case cases[] = {
      {"k 0 and n 0", 0, 0, 12, 12, 4, "encoder: zero-extent GEMM"},
      {"k 0", 0, 2, 12, 12, 4, "encoder: zero-extent GEMM"},
      {"n 0", 3, 0, 12, 12, 4, "encoder: zero-extent GEMM"},
      {"n 0 with a short W", 3, 0, 12, 0, 4, "encoder: zero-extent GEMM"},
      {"W one short", 3, 4, 12, 11, 4, "encoder: GEMM operand shapes disagree"},
      {"X one short", 3, 2, 5, 12, 4, "encoder: GEMM operand shapes disagree"},
      {"Y not a multiple of n", 3, 4, 12, 12, 6, "encoder: GEMM operand shapes disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y(c.y_len, kSentinel);
    auto r = gemm_dispatch(GemmPath::FixedOrder, nullptr, std::span(x).first(c.x_len), c.k,
                           std::span(w).first(c.w_len), nullptr, c.n, y);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(y, std::vector<float>(c.y_len, kSentinel));
  }
}

TEST(GemmDispatch, EmptyYAndLongerOperandsAreAccepted) {
  std::vector<float> none;
  // An empty Y means zero rows, so an empty X is long enough, while k and n still have to be
  // non-zero.
  EXPECT_TRUE(gemm_dispatch(GemmPath::FixedOrder, nullptr, {}, 3, std::vector<float>(6, 1.0f), nullptr, 2, none).ok());
  // X and W longer than needed: only the leading values count.
  const std::vector<float> x = {1, 2, 3, 99, 99};
  // The first nine values are the 3 × 3 identity, so Y has to repeat the first three of X; a 99 in
  // the result would mean a trailing value was read.
  const std::vector<float> w = {1, 0, 0, 0, 1, 0, 0, 0, 1, 99};
  std::vector<float> y(3, kSentinel);
  ASSERT_TRUE(gemm_dispatch(GemmPath::FixedOrder, nullptr, x, 3, w, nullptr, 3, y).ok());
  EXPECT_EQ(y, (std::vector<float>{1, 2, 3}));
}

TEST(GemmDispatch, Int8PathWithoutQuantizedWeightsIsAnInvariantError) {
  std::vector<float> y(2, kSentinel);
  // The operand lengths agree here (one row, k 3, n 2), which leaves the null quantized weights as
  // the reason for the refusal.
  auto r = gemm_dispatch(GemmPath::Int8, nullptr, std::vector<float>(3, 1.0f), 3, std::vector<float>(6, 1.0f),
                         nullptr, 2, y);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "encoder: int8 path without quantized weights (invariant)");
}

// Products whose roundings tell the orders apart.
std::vector<float> order_sensitive(std::size_t k) {
  std::vector<float> v(k);
  // Signs alternate and the scale drops by 2^3 a step: 4096, -563.2, 76.8 and so on. Terms of such
  // different size round differently when they are added in another order.
  for (std::size_t i = 0; i < k; ++i) v[i] = (i % 2 ? -1.0f : 1.0f) * std::ldexp(1.0f + 0.1f * float(i), 12 - 3 * int(i));
  return v;
}

// With n 1 and a Y of one value, the dispatcher computes a single dot product of length a.size(),
// comparable with fixed_order_dot.
float via_dispatch(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> y(1);
  EXPECT_TRUE(gemm_dispatch(GemmPath::FixedOrder, nullptr, a, a.size(), b, nullptr, 1, y).ok());
  return y[0];
}

TEST(FixedOrderDot, BelowEightIsTheFmaChainAndEightIsTheGroupedSum) {
  const std::vector<float> a7 = order_sensitive(7), b7(7, 1.0f / 3.0f);
  float chain = 0.0f;
  for (int t = 0; t < 7; ++t) chain = std::fmaf(a7[t], b7[t], chain);
  EXPECT_EQ(std::bit_cast<uint32_t>(fixed_order_dot(a7.data(), b7.data(), 7)), std::bit_cast<uint32_t>(chain));
  EXPECT_EQ(std::bit_cast<uint32_t>(via_dispatch(a7, b7)), std::bit_cast<uint32_t>(chain));

  // Exact products; adding them one by one loses the ones against 2^24.
  const std::vector<float> a8 = {16777216.0f, 1.0f, 1.0f, 1.0f, -16777216.0f, 1.0f, 1.0f, 1.0f}, b8(8, 1.0f);
  float p[8];
  for (int l = 0; l < 8; ++l) p[l] = std::fmaf(a8[l], b8[l], 0.0f);
  // Lanes four apart are added first, so 2^24 and -2^24 cancel before a one meets them: (0 + 2) +
  // (2 + 2) = 6. In sequence, 2^24 + 1 rounds back to 2^24 three times, the cancellation leaves 0,
  // and the last three ones give 3.
  const float grouped = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
  float sequential = 0.0f;
  for (int l = 0; l < 8; ++l) sequential = std::fmaf(a8[l], b8[l], sequential);
  ASSERT_EQ(grouped, 6.0f);
  ASSERT_EQ(sequential, 3.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(fixed_order_dot(a8.data(), b8.data(), 8)), std::bit_cast<uint32_t>(grouped));
  EXPECT_EQ(std::bit_cast<uint32_t>(via_dispatch(a8, b8)), std::bit_cast<uint32_t>(grouped));

  // Nine: the grouped sum of the first eight, then one fused step.
  std::vector<float> a9 = a8, b9 = b8;
  a9.push_back(3.0f);
  b9.push_back(1e-3f);
  EXPECT_EQ(std::bit_cast<uint32_t>(via_dispatch(a9, b9)), std::bit_cast<uint32_t>(std::fmaf(3.0f, 1e-3f, grouped)));
}

TEST(FixedOrderDot, VectorAndScalarFormsAndThreadCountsAgreeBitForBit) {
  Watchdog dog("products on one thread and on the pool");
  std::mt19937 rng(20260);
  std::uniform_int_distribution<int> dim(1, 100);
  std::uniform_int_distribution<int> small(1, 11);
  const bool vector_here = fixed_order_form() == FixedOrderForm::Fma256;
  if (!vector_here) GTEST_LOG_(INFO) << "no AVX2 with FMA here: the vector form is not compared";
  for (int round = 0; round < 60; ++round) {
    // The first eight rounds fix k at 1 to 8, so each pure chain length and the first grouped
    // length are sure to run; later rounds draw k from 1 to 100.
    const uint64_t m = small(rng), n = small(rng), k = round < 8 ? round + 1 : dim(rng);
    SCOPED_TRACE(testing::Message() << "m " << m << " n " << n << " k " << k);
    const std::vector<float> x = random_floats(rng, m * k, -4.0f, 4.0f);
    const std::vector<float> w = random_floats(rng, n * k, -4.0f, 4.0f);
    std::vector<float> scalar(m * n), vector_form(m * n);
    for (uint64_t i = 0; i < m; ++i) {
      fixed_order_row(FixedOrderForm::Scalar, x.data() + i * k, w.data(), k, n, scalar.data() + i * n);
      for (uint64_t j = 0; j < n; ++j)
        ASSERT_EQ(std::bit_cast<uint32_t>(scalar[i * n + j]),
                  std::bit_cast<uint32_t>(fixed_order_dot(x.data() + i * k, w.data() + j * k, k)));
      if (vector_here)
        fixed_order_row(FixedOrderForm::Fma256, x.data() + i * k, w.data(), k, n, vector_form.data() + i * n);
    }
    // Without AVX2 and FMA vector_form was never filled and still holds zeros, so it can't be
    // compared.
    if (vector_here) {
      EXPECT_EQ(bits_of(vector_form), bits_of(scalar));
    }
    std::vector<float> many(m * n), one(m * n);
    ASSERT_TRUE(gemm_dispatch(GemmPath::FixedOrder, nullptr, x, k, w, nullptr, n, many).ok());
    // The dispatcher may share rows out among threads, but a row's sum may not depend on that,
    // hence equal bits rather than a tolerance.
    ASSERT_TRUE(on_one_thread([&] { return gemm_dispatch(GemmPath::FixedOrder, nullptr, x, k, w, nullptr, n, one); }).ok());
    EXPECT_EQ(bits_of(many), bits_of(scalar));
    EXPECT_EQ(bits_of(one), bits_of(scalar));
  }
}

TEST(DenseRowDotF16, RowsQueriesAndSpecialValues) {
  // Two rows of three values.
  const std::vector<uint16_t> m = {0x3C00, 0x4000, 0x0001,   // 1, 2, 2^-24
                                   0x7C00, 0xFC00, 0x7E01};  // +inf, -inf, NaN
  const std::vector<float> q = {1.0f, 0.5f, 4.0f};
  auto row0 = dense_row_dot_f16(m, 3, q, 0);
  ASSERT_TRUE(row0.has_value());
  EXPECT_EQ(row0->first, 0u);
  // 1 + 1 + 2^-22 is exactly one float step above 2, so a subnormal flushed to zero would show up
  // as plain 2.
  EXPECT_EQ(row0->second, static_cast<float>(1.0 + 1.0 + 4.0 * std::ldexp(1.0, -24)));
  EXPECT_FALSE(dense_row_dot_f16(m, 3, q, 2).has_value()) << "i equal to the row count";
  // Here i + 1 itself wraps to 0, so an end offset computed without an overflow check would look
  // in range.
  EXPECT_FALSE(dense_row_dot_f16(m, 3, q, std::numeric_limits<uint64_t>::max()).has_value());
  // 2 × 2^63 wraps to 0 in 64 bits and would pass a plain comparison with the six stored values.
  EXPECT_FALSE(dense_row_dot_f16(m, uint64_t{1} << 63, q, 1).has_value()) << "(i + 1) × dim overflows";

  // A shorter query uses its own length: the infinity alone.
  auto inf = dense_row_dot_f16(m, 3, std::vector<float>{2.0f}, 1);
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->second, std::numeric_limits<float>::infinity());
  auto nan = dense_row_dot_f16(m, 3, std::vector<float>{0.0f, 0.0f, 1.0f}, 1);
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->second));
  // +inf + -inf.
  EXPECT_TRUE(std::isnan(dense_row_dot_f16(m, 3, std::vector<float>{1.0f, 1.0f}, 1)->second));

  // A subnormal converts exactly: 2^-24 × 2^24 = 1.
  auto sub = dense_row_dot_f16(std::vector<uint16_t>{0x0001, 0x83FF}, 2, std::vector<float>{16777216.0f, 1.0f}, 0);
  ASSERT_TRUE(sub.has_value());
  // 0x83FF is -1023 × 2^-24, and 1 - 1023 × 2^-24 fits a float's 24 significant bits, so the
  // expected value is exact.
  EXPECT_EQ(sub->second, static_cast<float>(1.0 - 1023.0 * std::ldexp(1.0, -24)));

  // Count 0 gives -0.0, for an empty query and for dim 0 alike.
  for (auto r : {dense_row_dot_f16(m, 3, {}, 1), dense_row_dot_f16(m, 0, q, 5)}) {
    ASSERT_TRUE(r.has_value());
    // Bits are compared because -0.0 == 0.0 holds. Row 5 is accepted with dim 0, since its end
    // offset 6 × 0 lies within the data.
    EXPECT_EQ(std::bit_cast<uint32_t>(r->second), 0x80000000u);
  }
}

}  // namespace
}  // namespace tembic

// The int8 product: quantisation of activation rows, the exact integer sums
// of every level the machine has against the portable level, bit for bit
// and on one thread and many, the error against the f64 product, the
// offset correction where the biased sum wraps, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ann/encoder/encoder_test_util.h"
#include "ann/encoder/gemm_dispatch.h"
#include "ann/encoder/int8_gemm.h"
#include "base/cpu_features.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Drives the int8 product from float inputs and compares its output with hand-worked values, with
// f64 arithmetic and across kernel levels. Weights pass once through quantize_weights, while
// activations stay floats until the product quantises them, or until one_chunk does so before
// calling the row block itself. The portable result is first held to an error bound, and the other
// levels must then match its bits. Outputs start at a sentinel value, so an element that was
// skipped, or written by a call that should refuse, can be seen. Levels the CPU lacks are left out
// through has_level, so coverage depends on the machine.
constexpr float kSentinel = 12345.0f;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The order matters: LevelsNamesAndRefusals takes the first entry this CPU has as the level that
// int8_level() must pick.
const Int8Level kX86Levels[] = {Int8Level::Avx512Vnni, Int8Level::AvxVnni, Int8Level::Avx2Madd};

// Portable and NeonSdot fall to the default and give false, so tests that want the portable level
// add it to their list themselves.
bool has_level(Int8Level level) {
  const CpuFeatures& f = detected_cpu_features();
  switch (level) {
    case Int8Level::Avx512Vnni: return f.avx512f && f.avx512bw && f.avx512_vnni;
    case Int8Level::AvxVnni: return f.avx2 && f.avx_vnni;
    case Int8Level::Avx2Madd: return f.avx2;
    default: return false;
  }
}

// W quantised per row the way the activations are, with exact row sums.
QuantizedWeights quantize_weights(const std::vector<float>& w, uint64_t n, uint64_t k) {
  QuantizedWeights q;
  q.n = n;
  q.k = k;
  // Codes and scales get their full length first, because quantize_rows_int8 writes into storage
  // it is handed and cannot grow it.
  q.codes.assign(n * k, 0);
  q.scales.assign(n, 0.0f);
  quantize_rows_int8(q.codes, q.scales, w, k);
  // Kernels that bias activations by 128 return a sum that is too large by 128 times the row sum
  // of W, so these sums must match the codes exactly. With a = -3 and w = 5 the biased product is
  // 125 × 5 = 625, and 625 - 128 × 5 = -15.
  q.row_sums.assign(n, 0);
  for (uint64_t j = 0; j < n; ++j)
    for (uint64_t t = 0; t < k; ++t) q.row_sums[j] += q.codes[j * k + t];
  return q;
}

struct Quantized {
  std::vector<int8_t> codes;
  float scale;
};

Quantized quantize_one(const std::vector<float>& row) {
  // No exact expectation below contains the code 99 or the scale -1, so a value left unwritten
  // fails the comparison.
  Quantized q{std::vector<int8_t>(row.size(), 99), -1.0f};
  quantize_rows_int8(q.codes, std::span(&q.scale, 1), row, row.size());
  return q;
}

TEST(QuantizeRowsInt8, ZeroInfinityNanAndFullScale) {
  EXPECT_EQ(quantize_one({0.0f, -0.0f, 0.0f}).codes, (std::vector<int8_t>{0, 0, 0}));
  EXPECT_EQ(quantize_one({0.0f, -0.0f, 0.0f}).scale, 0.0f);
  for (float inf : {kInf, -kInf}) {
    // One infinity zeroes the whole row, its finite values included, and the scale of 0 marks it
    // as a zero row.
    const Quantized q = quantize_one({1.0f, inf, -3.0f, kNaN});
    EXPECT_EQ(q.codes, (std::vector<int8_t>{0, 0, 0, 0}));
    EXPECT_EQ(q.scale, 0.0f);
  }
  // A NaN is skipped by the maximum and quantises to 0.
  const Quantized nan = quantize_one({kNaN, 127.0f, -1.5f});
  EXPECT_EQ(nan.codes, (std::vector<int8_t>{0, 127, -2}));
  EXPECT_EQ(nan.scale, 1.0f);
  // ±amax give ±127; amax 127 makes the scale 1, so halves round away from 0.
  EXPECT_EQ(quantize_one({127.0f, -127.0f, 2.5f, -2.5f, 0.49f, -126.5f}).codes,
            (std::vector<int8_t>{127, -127, 3, -3, 0, -127}));
  // The scale is 0.001 / 127, about 7.87e-6, so 0.0003 is 38.1 steps and rounds to 38.
  EXPECT_EQ(quantize_one({-0.001f, 0.0003f}).codes, (std::vector<int8_t>{-127, 38}));
  // No code is −128, whatever the values around the full scale.
  std::mt19937 rng(128);
  for (int round = 0; round < 200; ++round) {
    std::vector<float> row = random_floats(rng, 37, -1.0f, 1.0f);
    // The exponent runs from -30 to 29 and the mantissa grows with the round, so the full scale
    // goes from 2^-30 to just under 2^30.
    const float amax = std::ldexp(1.0f + float(round) / 200.0f, round % 60 - 30);
    // One value sits exactly at full scale, negative in even rounds, where a code of -128 would be
    // most likely. The clamp on the next line keeps the other values from exceeding it, so amax
    // really is the row's maximum.
    row[round % 37] = round % 2 ? amax : -amax;
    for (float& v : row) v = std::fmax(std::fmin(v, amax), -amax);
    for (int8_t c : quantize_one(row).codes) ASSERT_GE(c, -127);
  }
}

TEST(GemmInt8, ZeroAndInfiniteRowsGiveZeroRows) {
  const uint64_t k = 5, n = 3;
  std::mt19937 rng(5);
  const QuantizedWeights q = quantize_weights(random_floats(rng, n * k), n, k);
  // Three rows of five: all zeros, one holding an infinity, and an ordinary one whose outputs must
  // not be zero.
  std::vector<float> x = {0, 0, 0, 0, 0, 1, kInf, 2, 3, 4, 1, 2, 3, 4, 5};
  std::vector<float> out(3 * n, kSentinel);
  ASSERT_TRUE(gemm_int8_at_level(Int8Level::Portable, x, q, out).ok());
  for (uint64_t c = 0; c < 2 * n; ++c) EXPECT_EQ(out[c], 0.0f) << c;
  for (uint64_t c = 2 * n; c < 3 * n; ++c) EXPECT_NE(out[c], 0.0f) << c;
}

// The whole product as one chunk of all m rows, so a level's tile and column
// kernels run whatever the processor count makes of the chunks.
std::vector<float> one_chunk(Int8Level level, const std::vector<float>& x, const QuantizedWeights& q, uint64_t m,
                             uint64_t nc) {
  std::vector<int8_t> codes(m * q.k, 0);
  std::vector<float> scales(m, 0.0f), out(m * q.n, kSentinel);
  quantize_rows_int8(codes, scales, x, q.k);
  // With m = 0 the row block is not called and the empty out is returned, which equals the empty
  // portable result.
  if (m > 0) gemm_int8_row_block(out, 0, codes, scales, q, int8_kernel_set(level), m, nc);
  return out;
}

// The f64 product of x and W and the bound of the quantisation error: each
// code is within half a scale step of its value.
void expect_within_quantisation_error(const std::vector<float>& out, const std::vector<float>& x,
                                      const std::vector<float>& w, const QuantizedWeights& q, uint64_t m) {
  const uint64_t n = q.n, k = q.k;
  for (uint64_t r = 0; r < m; ++r) {
    float amax = 0.0f;
    for (uint64_t t = 0; t < k; ++t) amax = std::fmax(amax, std::fabs(x[r * k + t]));
    // The product does not hand back the activation scales, so the step is worked out again from
    // the row's largest magnitude.
    const double sx = amax / 127.0f;
    for (uint64_t c = 0; c < n; ++c) {
      double exact = 0.0, bound = 0.0;
      for (uint64_t t = 0; t < k; ++t) {
        const double xv = x[r * k + t], wv = w[c * k + t];
        exact += xv * wv;
        // The error of xv × wv is at most |xv| times half a weight step, plus the quantised weight
        // times half an activation step. That weight can itself be half a step above |wv|. With xv
        // = 2, wv = 0.3, a weight step of 0.004 and sx = 0.02, this gives 0.004 + 0.302 × 0.01 =
        // 0.00702.
        bound += std::fabs(xv) * q.scales[c] / 2 + (std::fabs(wv) + q.scales[c] / 2) * sx / 2;
      }
      // The added terms leave room for f32 rounding of the scales and the result, and 1e-30 keeps
      // the tolerance above zero when the operands are zero.
      EXPECT_NEAR(out[r * n + c], exact, bound * 1.001 + std::fabs(exact) * 1e-6 + 1e-30) << r << "," << c;
    }
  }
}

TEST(GemmInt8, EveryLevelIsBitIdenticalToPortableOnAnyThreadCount) {
  Watchdog dog("int8 levels against portable");
  std::vector<Int8Level> levels;
  for (Int8Level level : kX86Levels)
    if (has_level(level)) levels.push_back(level);
  if (levels.empty()) GTEST_LOG_(INFO) << "no x86 int8 level here: only the portable level runs";
  std::mt19937 rng(66);
  // m may be 0, so an empty product has to succeed at each level too.
  std::uniform_int_distribution<uint64_t> m_d(0, 9), n_d(1, 13), k_d(1, 300);
  for (int round = 0; round < 80; ++round) {
    uint64_t k = k_d(rng);
    // A multiple of 4 moves up by 1 to 3, so 300 becomes 303 when round % 3 is 2. Only the first
    // three rounds, set to 64, 128 and 192 below, keep a multiple of 4.
    if (k % 4 == 0) k += 1 + round % 3;  // off every vector step
    if (round < 3) k = 64 * (round + 1);  // whole steps, no tail
    const uint64_t m = m_d(rng), n = n_d(rng);
    SCOPED_TRACE(testing::Message() << "m " << m << " n " << n << " k " << k);
    const std::vector<float> x = random_floats(rng, m * k, -3.0f, 3.0f);
    const std::vector<float> w = random_floats(rng, n * k, -0.5f, 0.5f);
    const QuantizedWeights q = quantize_weights(w, n, k);
    std::vector<float> portable(m * n, kSentinel);
    ASSERT_TRUE(gemm_int8_at_level(Int8Level::Portable, x, q, portable).ok());
    // Accuracy is checked on the portable result alone; the bit comparisons below carry it over to
    // the other levels.
    expect_within_quantisation_error(portable, x, w, q, m);
    // nc takes 4, 8 and 12 in turn. The integer sums are exact, so the result must not depend on
    // it.
    const uint64_t nc = 4 * (1 + round % 3);
    for (Int8Level level : levels) {
      SCOPED_TRACE(int8_level_name(level));
      std::vector<float> many(m * n, kSentinel), one(m * n, kSentinel);
      ASSERT_TRUE(gemm_int8_at_level(level, x, q, many).ok());
      ASSERT_TRUE(on_one_thread([&] { return gemm_int8_at_level(level, x, q, one); }).ok());
      EXPECT_EQ(bits_of(many), bits_of(portable));
      EXPECT_EQ(bits_of(one), bits_of(portable));
      EXPECT_EQ(bits_of(one_chunk(level, x, q, m, nc)), bits_of(portable)) << "nc " << nc;
    }
    std::vector<float> one_portable(m * n, kSentinel);
    ASSERT_TRUE(on_one_thread([&] { return gemm_int8_at_level(Int8Level::Portable, x, q, one_portable); }).ok());
    EXPECT_EQ(bits_of(one_portable), bits_of(portable));
  }
}

TEST(GemmInt8, OffsetKernelsGiveTheExactSumWhereTheBiasedSumWraps) {
  Watchdog dog("full-scale sums at k 133,144");
  // 127 × 127 × 133,144 = 2,147,469,624 still fits in i32; the biased sum
  // (127 + 128) × 127 × 133,144 does not fit in 32 bits at all.
  const uint64_t k = 133144, n = 5, m = 5;
  QuantizedWeights q;
  q.n = n;
  q.k = k;
  q.codes.assign(n * k, 127);
  q.scales.assign(n, 1.0f);
  // The correction works modulo 2^32. For positive codes the biased sum 4,311,868,440 wraps to
  // 16,901,144; taking away 128 × 16,909,288 = 2,164,388,864 gives -2,147,487,720, which is
  // 2,147,479,576 modulo 2^32, the exact sum. It comes out right because the true sum fits in i32,
  // even though the steps on the way do not.
  q.row_sums.assign(n, 127 * static_cast<int32_t>(k));
  const double full = 127.0 * 127.0 * double(k);
  // These two checks guard the premise: with another k the test stops here instead of passing
  // without a wrap.
  ASSERT_LT(full, 2147483647.0);
  ASSERT_GT(255.0 * 127.0 * double(k), 4294967296.0);
  for (float sign : {1.0f, -1.0f}) {
    // Activations of ±127 get scale 1 and codes ±127.
    const std::vector<float> x(m * k, 127.0f * sign);
    std::vector<Int8Level> levels = {Int8Level::Portable};
    for (Int8Level level : kX86Levels)
      if (has_level(level)) levels.push_back(level);
    for (Int8Level level : levels) {
      SCOPED_TRACE(testing::Message() << int8_level_name(level) << " sign " << sign);
      std::vector<float> out(m * n, kSentinel);
      ASSERT_TRUE(gemm_int8_at_level(level, x, q, out).ok());
      // Neighbouring f32 values are 128 apart at this size, so small differences vanish in the
      // conversion, but a wrap left uncorrected would be off by 2^32.
      EXPECT_EQ(out, std::vector<float>(m * n, static_cast<float>(sign * full)));
      EXPECT_EQ(one_chunk(level, x, q, m, 4), std::vector<float>(m * n, static_cast<float>(sign * full)));
    }
  }
}

TEST(GemmInt8, KernelsFollowTheirContractDirectly) {
  // Every kernel of every set on a shape it covers, against the definition
  // with A(v) = v + 128 for offset sets; out keeps what lies outside it.
  std::mt19937 rng(13);
  // The range includes -128, which quantisation does not produce, so the biased activations cover
  // 0 to 255 in full.
  std::uniform_int_distribution<int> code(-128, 127);
  const uint64_t k = 77, ldc = 6;
  // Both operands have four rows, so a kernel set with mr or nr above 4 would read past them;
  // enlarge these buffers before adding one.
  std::vector<int8_t> a(4 * k), w(4 * k);
  for (int8_t& v : a) v = static_cast<int8_t>(code(rng));
  for (int8_t& v : w) v = static_cast<int8_t>(code(rng));
  std::vector<Int8Level> levels = {Int8Level::Portable};
  for (Int8Level level : kX86Levels)
    if (has_level(level)) levels.push_back(level);
  for (Int8Level level : levels) {
    const Int8KernelSet& set = int8_kernel_set(level);
    const struct {
      Int8Kernel fn;
      uint64_t rows, cols;
    } kernels[] = {{set.tile, set.mr, set.nr}, {set.row, 1, set.nr}, {set.column, set.mr, 1}, {set.single, 1, 1}};
    for (const auto& kc : kernels) {
      SCOPED_TRACE(testing::Message() << int8_level_name(level) << " " << kc.rows << "×" << kc.cols);
      // The fifth row and the columns beyond kc.cols must still hold -7 afterwards, which exposes
      // stray writes.
      std::vector<int32_t> out(5 * ldc, -7);
      kc.fn(a.data(), w.data(), k, out.data(), ldc);
      for (uint64_t r = 0; r < 5; ++r)
        for (uint64_t c = 0; c < ldc; ++c) {
          int64_t expect = -7;
          if (r < kc.rows && c < kc.cols) {
            expect = 0;
            // Column c of the output belongs to row c of W. Offset kernels return the biased sum,
            // so removing 128 times the row sum is left to their caller. At k = 77 the largest
            // magnitude is 255 × 128 × 77 = 2,513,280, so nothing wraps here.
            for (uint64_t t = 0; t < k; ++t) expect += (a[r * k + t] + (set.offset ? 128 : 0)) * w[c * k + t];
          }
          EXPECT_EQ(out[r * ldc + c], expect) << r << "," << c;
        }
    }
  }
}

TEST(GemmInt8, ShapeChecksWriteNothing) {
  QuantizedWeights q;
  q.n = 2;
  q.k = 3;
  q.codes.assign(6, 1);
  q.scales.assign(2, 1.0f);
  q.row_sums.assign(2, 3);
  const std::vector<float> x(6, 1.0f);
  struct Case {
    const char* name;
    std::size_t x_len, out_len;
    int drop;  // 0 none, 1 a code, 2 a scale, 3 a row sum
  };
  // m is not passed but follows from out's length divided by n: four outputs with n = 2 mean two
  // rows, which need six values of x.
  const Case cases[] = {
      {"out not a multiple of n", 6, 3, 0},
      {"x one short", 5, 4, 0},
      {"codes one short", 6, 4, 1},
      {"scales one short", 6, 4, 2},
      {"row sums one short", 6, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantizedWeights bad = q;
    if (c.drop == 1) bad.codes.pop_back();
    if (c.drop == 2) bad.scales.pop_back();
    if (c.drop == 3) bad.row_sums.pop_back();
    std::vector<float> out(c.out_len, kSentinel);
    auto r = gemm_int8(std::span(x).first(c.x_len), bad, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "encoder: int8 GEMM operand shapes disagree");
    EXPECT_EQ(out, std::vector<float>(c.out_len, kSentinel));
  }
  std::vector<float> none;
  EXPECT_TRUE(gemm_int8({}, q, none).ok()) << "m = 0";
  // A longer x: only the first m × k values are read.
  std::vector<float> longer = {127, 0, 127, 99, 99}, out(2, kSentinel);
  ASSERT_TRUE(gemm_int8(longer, q, out).ok());
  // Row {127, 0, 127} gets scale 1 and W's codes are all 1 with scale 1, so each output is 127 + 0
  // + 127 = 254.
  EXPECT_EQ(out, (std::vector<float>{254.0f, 254.0f}));
}

TEST(GemmInt8, LevelsNamesAndRefusals) {
  const struct {
    Int8Level level;
    const char* name;
  } names[] = {{Int8Level::NeonSdot, "int8-neon-sdot"},     {Int8Level::Avx512Vnni, "int8-avx512-vnni"},
               {Int8Level::AvxVnni, "int8-avx-vnni"},       {Int8Level::Avx2Madd, "int8-avx2-madd"},
               {Int8Level::Portable, "int8-portable"},      {static_cast<Int8Level>(9), "int8-portable"}};
  for (const auto& c : names) EXPECT_EQ(int8_level_name(c.level), c.name);

  Int8Level expect = Int8Level::Portable;
  for (Int8Level level : kX86Levels)
    if (expect == Int8Level::Portable && has_level(level)) expect = level;
  EXPECT_EQ(int8_level(), expect);

  QuantizedWeights q;
  q.n = 1;
  q.k = 2;
  q.codes = {127, -127};
  q.scales = {1.0f};
  q.row_sums = {0};
  const std::vector<float> x = {127.0f, 63.0f};
  // NeonSdot is listed without a CPU check, so the test expects it to be refused wherever it runs.
  std::vector<Int8Level> refused = {Int8Level::NeonSdot};
  for (Int8Level level : kX86Levels)
    if (!has_level(level)) refused.push_back(level);
  for (Int8Level level : refused) {
    SCOPED_TRACE(int8_level_name(level));
    std::vector<float> out(1, kSentinel);
    auto r = gemm_int8_at_level(level, x, q, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "encoder: int8 kernel " + std::string(int8_level_name(level)) + " is not present on this CPU");
    EXPECT_EQ(out[0], kSentinel);
  }
  // The detected level, "int8-portable" and a value outside the enumeration
  // (the portable set) all run.
  for (Int8Level level : {int8_level(), Int8Level::Portable, static_cast<Int8Level>(9)}) {
    std::vector<float> out(1, kSentinel);
    ASSERT_TRUE(gemm_int8_at_level(level, x, q, out).ok());
    // Both scales are 1, so the result is 127 × 127 - 63 × 127 = 127 × 64 = 8,128.
    EXPECT_EQ(out[0], 127.0f * 64.0f);
  }
}

TEST(GemmDispatch, Int8PathChecksTheWeightsThenRunsTheInt8Product) {
  std::mt19937 rng(3);
  const uint64_t m = 3, k = 9, n = 5;
  const std::vector<float> x = random_floats(rng, m * k), w = random_floats(rng, n * k);
  const QuantizedWeights q = quantize_weights(w, n, k);
  // One set has a row too many and the other a column too few. Each is consistent in itself, so
  // only the comparison with the n and k passed to the dispatcher can refuse it.
  for (auto [qn, qk] : {std::pair<uint64_t, uint64_t>{n + 1, k}, {n, k - 1}}) {
    QuantizedWeights other = quantize_weights(random_floats(rng, qn * qk), qn, qk);
    std::vector<float> y(m * n, kSentinel);
    auto r = gemm_dispatch(GemmPath::Int8, nullptr, x, k, w, &other, n, y);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "encoder: int8 weights disagree with the GEMM shape (invariant)");
    EXPECT_EQ(y, std::vector<float>(m * n, kSentinel));
  }
  // Matching bits show that the dispatcher adds no arithmetic of its own to the direct call.
  std::vector<float> via(m * n, kSentinel), direct(m * n, kSentinel);
  ASSERT_TRUE(gemm_dispatch(GemmPath::Int8, nullptr, x, k, w, &q, n, via).ok());
  ASSERT_TRUE(gemm_int8(x, q, direct).ok());
  EXPECT_EQ(bits_of(via), bits_of(direct));
}

}  // namespace
}  // namespace tembic

// The row operations of the forward pass: the rotation at position 0, the
// context of a one-token sequence, attention confined to each span, layer
// norm of a constant row, both gates at their edges, the vector lanes of the
// fast gate against its scalar form, and one thread against many.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "ann/encoder/row_ops.h"
#include "ann/encoder/encoder_test_util.h"
#include "watchdog.h"

namespace tembic {
namespace {

RotaryTables tables_for(uint64_t max_len, uint64_t head_dim, double base) {
  const uint64_t half = head_dim / 2;
  RotaryTables t;
  for (uint64_t p = 0; p < max_len; ++p)
    for (uint64_t j = 0; j < half; ++j) {
      const double a = (1.0 / std::pow(base, double(2 * j) / double(head_dim))) * double(p);
      t.cos.push_back(std::cos(a));
      t.sin.push_back(std::sin(a));
    }
  return t;
}

TEST(RowOps, RotationKeepsPositionZeroAndRestartsPerSequence) {
  std::mt19937 rng(7);
  const uint64_t n_head = 2, head_dim = 8, d = 16;
  // Two sequences: rows 0-2 and rows 3-4.
  const std::vector<RowSpan> spans = {make_row_span(0, 3), make_row_span(0, 3), make_row_span(0, 3),
                                      make_row_span(3, 5), make_row_span(3, 5)};
  const std::vector<float> before = random_floats(rng, 5 * d, -100.0f, 100.0f);
  std::vector<float> x = before;
  apply_rotary_rows(x, spans, n_head, head_dim, head_dim / 2, tables_for(3, head_dim, 10000.0));
  for (uint64_t c = 0; c < d; ++c) {
    EXPECT_EQ(std::bit_cast<uint32_t>(x[c]), std::bit_cast<uint32_t>(before[c])) << "row 0 value " << c;
    EXPECT_EQ(std::bit_cast<uint32_t>(x[3 * d + c]), std::bit_cast<uint32_t>(before[3 * d + c])) << "row 3 value " << c;
  }
  // Row 4 is position 1 of its sequence, as row 1 is of the first.
  std::vector<float> again(2 * d);
  std::copy(before.begin() + 4 * d, before.begin() + 5 * d, again.begin() + d);
  std::copy(before.begin(), before.begin() + d, again.begin());
  apply_rotary_rows(again, std::vector<RowSpan>{make_row_span(0, 2), make_row_span(0, 2)}, n_head, head_dim,
                    head_dim / 2, tables_for(2, head_dim, 10000.0));
  EXPECT_EQ(bits_of(std::vector<float>(again.begin() + d, again.end())),
            bits_of(std::vector<float>(x.begin() + 4 * d, x.end())));
  // The pairing is j with j + half: value 0 of row 1 mixes values 0 and 4.
  const double c = std::cos(1.0), s = std::sin(1.0);
  EXPECT_EQ(x[d], static_cast<float>(c * double(before[d]) - s * double(before[d + 4])));
  EXPECT_EQ(x[d + 4], static_cast<float>(s * double(before[d]) + c * double(before[d + 4])));
}

TEST(RowOps, AttentionOfOneTokenIsItsValueRowAndSpansDoNotMix) {
  std::mt19937 rng(11);
  const uint64_t n_head = 2, head_dim = 4, d = 8;
  // Row 0 alone; rows 1-2 a sequence of their own.
  const std::vector<RowSpan> spans = {make_row_span(0, 1), make_row_span(1, 3), make_row_span(1, 3)};
  const std::vector<float> q = random_floats(rng, 3 * d, -3.0f, 3.0f);
  const std::vector<float> k = random_floats(rng, 3 * d, -3.0f, 3.0f);
  const std::vector<float> v = random_floats(rng, 3 * d, -3.0f, 3.0f);
  std::vector<float> out(3 * d);
  attention_rows(out, spans, q, k, v, n_head, head_dim, 0.5);
  for (uint64_t c = 0; c < d; ++c) EXPECT_EQ(std::bit_cast<uint32_t>(out[c]), std::bit_cast<uint32_t>(v[c]));
  // Changing row 0's key and value leaves rows 1 and 2 alone.
  std::vector<float> k2 = k, v2 = v;
  for (uint64_t c = 0; c < d; ++c) k2[c] = v2[c] = 50.0f;
  std::vector<float> out2(3 * d);
  attention_rows(out2, spans, q, k2, v2, n_head, head_dim, 0.5);
  EXPECT_EQ(bits_of(std::vector<float>(out2.begin() + d, out2.end())),
            bits_of(std::vector<float>(out.begin() + d, out.end())));
  // Row 1 by the formula: per head, softmax of the scaled scores over rows 1, 2.
  for (uint64_t h = 0; h < n_head; ++h) {
    double score[2];
    for (int j = 0; j < 2; ++j) {
      double dot = 0.0;
      for (uint64_t t = 0; t < head_dim; ++t) dot += double(k[(1 + j) * d + h * head_dim + t]) * double(q[d + h * head_dim + t]);
      score[j] = 0.5 * dot;
    }
    const double mx = std::max(score[0], score[1]);
    const double e0 = std::exp(score[0] - mx), e1 = std::exp(score[1] - mx), sum = e0 + e1;
    for (uint64_t t = 0; t < head_dim; ++t) {
      double acc = double(v[d + h * head_dim + t]) * (e0 / sum) + 0.0;
      acc = double(v[2 * d + h * head_dim + t]) * (e1 / sum) + acc;
      EXPECT_EQ(out[d + h * head_dim + t], static_cast<float>(acc));
    }
  }
}

TEST(RowOps, LayerNormOfEqualValuesIsBeta) {
  const uint64_t d = 6;
  std::vector<float> x = {3.5f, 3.5f, 3.5f, 3.5f, 3.5f, 3.5f, -1.0f, 2.0f, -1.0f, 2.0f, -1.0f, 2.0f};
  const std::vector<float> gamma = {1.0f, 2.0f, -3.0f, 1e30f, 0.0f, 5.0f};
  const std::vector<float> beta = {0.25f, -0.5f, 7.0f, 1.0f, 2.0f, 3.0f};
  layer_norm_rows(x, d, 1e-12, gamma, beta);
  for (uint64_t i = 0; i < d; ++i) EXPECT_EQ(x[i], beta[i]) << i;
  // The second row: mean 0.5, variance 2.25, so ±1 before gamma and beta.
  const double inv = 1.0 / std::sqrt(2.25 + 1e-12);
  for (uint64_t i = 0; i < d; ++i) {
    const double centred = (i % 2 ? 2.0 : -1.0) - 0.5;
    EXPECT_EQ(x[d + i], static_cast<float>(double(beta[i]) + double(gamma[i]) * (centred * inv))) << i;
  }
  // Shorter parameters rewrite only their own length.
  std::vector<float> y = {1.0f, 2.0f, 3.0f, 4.0f};
  layer_norm_rows(y, 4, 0.0, std::vector<float>{1.0f, 1.0f}, std::vector<float>{0.0f, 0.0f, 0.0f});
  EXPECT_EQ(y[2], 3.0f);
  EXPECT_EQ(y[3], 4.0f);
  EXPECT_EQ(y[0], static_cast<float>((1.0 - 2.5) * (1.0 / std::sqrt(1.25))));
}

TEST(RowOps, FastGateAtItsEdges) {
  EXPECT_EQ(swiglu_fast_gate(1.0f, 0.0f), 0.0f);
  EXPECT_EQ(swiglu_fast_gate(-3.0f, 0.0f), 0.0f);
  // The clamp holds t at 88 for every g at or below -88: E stays finite, about
  // 1.65e38, the same for all of them, and the gate is g / (E + 1), so
  // doubling g doubles it exactly.
  const float at_88 = swiglu_fast_gate(1.0f, -88.0f);
  EXPECT_GT(-88.0f / at_88, 1.6e38f);
  EXPECT_LT(-88.0f / at_88, 1.7e38f);
  for (int j = 0; j <= 120; j += 8) {
    const float g = std::ldexp(-88.0f, j);
    const float v = swiglu_fast_gate(1.0f, g);
    EXPECT_TRUE(std::isfinite(v)) << g;
    EXPECT_TRUE(std::signbit(v)) << g;
    EXPECT_EQ(v, std::ldexp(at_88, j)) << g;
  }
  EXPECT_TRUE(std::signbit(swiglu_fast_gate(1.0f, -89.5f)));
  EXPECT_TRUE(std::isfinite(swiglu_fast_gate(1.0f, -std::numeric_limits<float>::max())));
  for (float g : {87.0f, 87.5f, 100.0f, 3e38f}) EXPECT_EQ(swiglu_fast_gate(1.0f, g), g) << g;
  EXPECT_EQ(swiglu_fast_gate(2.0f, 90.0f), 180.0f);
  // Near the middle it is SiLU to a few ulps.
  for (float g : {-5.0f, -1.0f, -0.25f, 0.5f, 3.0f})
    EXPECT_NEAR(swiglu_fast_gate(1.0f, g), g / (std::exp(-g) + 1.0f), 1e-6f * (1.0f + std::fabs(g))) << g;
}

TEST(RowOps, FastGateLanesAgreeWithTheScalarForm) {
  std::mt19937 rng(5);
  std::vector<float> g = random_floats(rng, 4001, -120.0f, 120.0f);
  // Edges and rounding ties of t × log2(e) among them.
  const float edges[] = {0.0f, -0.0f, 87.0f, -87.0f, 88.0f, -88.0f, 1e-30f, -1e-30f, 3e38f, -3e38f,
                         0.5f / 1.44269502f, -0.5f / 1.44269502f, 1.5f / 1.44269502f, 1e-45f};
  g.insert(g.begin(), std::begin(edges), std::end(edges));
  // Every g whose t × log2(e) is exactly halfway between two integers, where
  // rounding away from zero and the vector lanes' rounding could part.
  int ties = 0;
  for (int n = -126; n <= 127; ++n) {
    float t = (float(n) + 0.5f) / 1.44269502f;
    for (int step = 0; step < 16; ++step) t = std::nextafter(t, -1e9f);
    for (int step = 0; step < 32; ++step, t = std::nextafter(t, 1e9f))
      if (t >= -87.0f && t <= 88.0f && t * 1.44269502f == float(n) + 0.5f) {
        g.push_back(-t);
        ++ties;
      }
  }
  ASSERT_GT(ties, 50);
  const std::vector<float> u0 = random_floats(rng, g.size(), -2.0f, 2.0f);
  std::vector<float> lanes = u0;
  swiglu_fast_gate_lanes(lanes, g);
  for (std::size_t i = 0; i < g.size(); ++i)
    ASSERT_EQ(std::bit_cast<uint32_t>(lanes[i]), std::bit_cast<uint32_t>(swiglu_fast_gate(u0[i], g[i])))
        << "g " << g[i] << " u " << u0[i];
  // NaN stays NaN in both.
  std::vector<float> nan_u = {1.0f, 1.0f, 1.0f, 1.0f};
  swiglu_fast_gate_lanes(nan_u, std::vector<float>(4, std::numeric_limits<float>::quiet_NaN()));
  for (float v : nan_u) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(std::isnan(swiglu_fast_gate(1.0f, std::numeric_limits<float>::quiet_NaN())));
}

TEST(RowOps, GateRowsTakeTheFormOfTheirPath) {
  std::mt19937 rng(9);
  const uint64_t width = 7;
  const std::vector<float> g = random_floats(rng, 3 * width, -10.0f, 10.0f);
  const std::vector<float> u0 = random_floats(rng, 3 * width);
  std::vector<float> precise = u0, fast = u0;
  swiglu_gate_rows(precise, g, width, GemmPath::FixedOrder);
  swiglu_gate_rows(fast, g, width, GemmPath::X86F32);
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(precise[i], static_cast<float>((double(g[i]) / (std::exp(-double(g[i])) + 1.0)) * double(u0[i])));
    EXPECT_EQ(std::bit_cast<uint32_t>(fast[i]), std::bit_cast<uint32_t>(swiglu_fast_gate(u0[i], g[i])));
  }
}

TEST(RowOps, OneThreadAndManyGiveTheSameBits) {
  Watchdog dog("row operations on one thread and on the pool");
  std::mt19937 rng(13);
  const uint64_t n_head = 4, head_dim = 6, d = 24, rows = 37;
  std::vector<RowSpan> spans;
  for (uint32_t s = 0, start = 0; start < rows; ++s) {
    const uint32_t end = std::min<uint32_t>(rows, start + 3 + s * 2);
    for (uint32_t r = start; r < end; ++r) spans.push_back(make_row_span(start, end));
    start = end;
  }
  const RotaryTables tables = tables_for(rows, head_dim, 1000.0);
  const std::vector<float> qkv = random_floats(rng, rows * 3 * d, -2.0f, 2.0f);
  const std::vector<float> gamma = random_floats(rng, d), beta = random_floats(rng, d);
  auto run = [&] {
    std::vector<float> q(rows * d), k(rows * d), v(rows * d), out(rows * d);
    split_qkv_rows(qkv, q, k, v, d);
    apply_rotary_rows(q, spans, n_head, head_dim, head_dim / 2, tables);
    apply_rotary_rows(k, spans, n_head, head_dim, head_dim / 2, tables);
    attention_rows(out, spans, q, k, v, n_head, head_dim, 1.0 / std::sqrt(double(head_dim)));
    add_residual_rows(out, q, d);
    swiglu_gate_rows(out, k, d, GemmPath::FixedOrder);
    swiglu_gate_rows(v, q, d, GemmPath::Gpu);
    layer_norm_rows(out, d, 1e-5, gamma, beta);
    out.insert(out.end(), v.begin(), v.end());
    return bits_of(out);
  };
  const auto many = run();
  EXPECT_EQ(on_one_thread(run), many);
}

TEST(RowOps, SplitCopiesThreeSlicesOfEachRow) {
  const std::vector<float> qkv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> q(4), k(4), v(2);  // v holds one row: one row is split
  split_qkv_rows(qkv, q, k, v, 2);
  EXPECT_EQ(q, (std::vector<float>{1, 2, 0, 0}));
  EXPECT_EQ(k, (std::vector<float>{3, 4, 0, 0}));
  EXPECT_EQ(v, (std::vector<float>{5, 6}));
}

}  // namespace
}  // namespace tembic

/*
 * Carries out the row-wise steps of a transformer encoder on flat row-major float buffers:
 * splitting joint query, key and value rows, rotary embedding, attention within spans, residual
 * addition, gating and layer normalisation. Each row-wise step is a parallel loop in which a row
 * writes only its own output, so scheduling does not affect the values. Row counts come from
 * buffer lengths divided by the row width, so an incomplete last row is left untouched, and a
 * width of 0 returns at once. The gate has a double-precision form and a fast float form, the
 * latter also in four lanes.
 */
#include "ann/encoder/row_ops.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#define TEMBIC_ENCODER_SSE2 1
#include <immintrin.h>

#include "base/parallel.h"
#endif

namespace tembic {
namespace {

// One parallel loop over `rows`, one row the smallest piece.
template <class RowFn>
void for_each_row(std::size_t rows, RowFn&& fn) {
  par::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// The fast gate's constants.
constexpr float kClampLow = -87.0f;
// These limits keep the rounded exponent n between -126 and 127, so the power of two built from
// its bits is a normal float.
constexpr float kClampHigh = 88.0f;
constexpr float kLog2e = 1.44269502f;
constexpr float kLn2Low = 2.12194442e-4f;
// Minus ln 2 is split in two. This part has few significant bits, so n times it is exact for the
// clamped n, and kLn2Low supplies the remainder.
constexpr float kLn2High = -0.693359375f;
// Polynomial coefficients for exp, highest power first: kP0 goes with rho^7 and is near 1/7!, down
// to kP5 = 1/2! with rho^2.
constexpr float kP0 = 1.98756927e-4f;
constexpr float kP1 = 1.39819994e-3f;
constexpr float kP2 = 8.33345205e-3f;
constexpr float kP3 = 4.16657962e-2f;
constexpr float kP4 = 0.166666657f;
constexpr float kP5 = 0.5f;

// The integer form of a rounded value, saturating, NaN giving 0.
int32_t saturating_i32(float v) {
  if (std::isnan(v)) return 0;
  // Converting an out-of-range float to int32_t is undefined, so both ends are caught before the
  // cast. The upper test uses 2^31 because the largest int32_t has no exact float.
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

#ifdef TEMBIC_ENCODER_SSE2
// Four lanes of `swiglu_fast_gate`, in SSE2 (every x86-64 has it). Halves are
// rounded away from zero as truncation of v + copysign(0.5 − 2⁻²⁵, v), which
// equals rounding for every |v| below 2²³ (the clamp keeps |v| below 128).
inline __m128 fast_gate4(__m128 u, __m128 g) {
  const __m128 sign_bit = _mm_set1_ps(-0.0f);
  const __m128 neg_g = _mm_xor_ps(g, sign_bit);
  // Operand order as std::max / std::min take them, so NaN flows through too.
  const __m128 t = _mm_min_ps(_mm_set1_ps(kClampHigh), _mm_max_ps(_mm_set1_ps(kClampLow), neg_g));
  const __m128 scaled = _mm_mul_ps(t, _mm_set1_ps(kLog2e));
  // A plain 0.5 would fail just below a half: 0.49999997 + 0.5 rounds to 1.0 and truncates to 1
  // instead of 0.
  const __m128 half = _mm_or_ps(_mm_and_ps(scaled, sign_bit), _mm_set1_ps(0x1.fffffep-2f));
  const __m128i truncated = _mm_cvttps_epi32(_mm_add_ps(scaled, half));
  const __m128 is_nan = _mm_cmpunord_ps(scaled, scaled);
  // The conversion turns NaN into the lowest integer; clearing those lanes gives 0, as
  // saturating_i32 does.
  const __m128i n_int = _mm_andnot_si128(_mm_castps_si128(is_nan), truncated);
  // A NaN lane keeps its NaN here, so it carries on through rho to the result.
  const __m128 n = _mm_or_ps(_mm_and_ps(is_nan, scaled), _mm_andnot_ps(is_nan, _mm_cvtepi32_ps(n_int)));
  // The operations are grouped as in swiglu_fast_gate. Regrouping them would change the rounding,
  // and a value would then depend on whether it fell in a lane or in the scalar tail.
  const __m128 rho = _mm_add_ps(_mm_mul_ps(n, _mm_set1_ps(kLn2Low)), _mm_add_ps(_mm_mul_ps(n, _mm_set1_ps(kLn2High)), t));
  __m128 p = _mm_add_ps(_mm_mul_ps(rho, _mm_set1_ps(kP0)), _mm_set1_ps(kP1));
  p = _mm_add_ps(_mm_mul_ps(p, rho), _mm_set1_ps(kP2));
  p = _mm_add_ps(_mm_mul_ps(p, rho), _mm_set1_ps(kP3));
  p = _mm_add_ps(_mm_mul_ps(p, rho), _mm_set1_ps(kP4));
  p = _mm_add_ps(_mm_mul_ps(p, rho), _mm_set1_ps(kP5));
  p = _mm_mul_ps(_mm_mul_ps(p, rho), rho);
  p = _mm_add_ps(_mm_add_ps(p, rho), _mm_set1_ps(1.0f));
  const __m128 pow2 = _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(n_int, 23), _mm_set1_epi32(0x3F800000)));
  const __m128 e = _mm_mul_ps(pow2, p);
  return _mm_mul_ps(_mm_div_ps(g, _mm_add_ps(e, _mm_set1_ps(1.0f))), u);
}
#endif

}  // namespace

void split_qkv_rows(std::span<const float> qkv, std::span<float> q, std::span<float> k, std::span<float> v,
                    uint64_t d) {
  if (d == 0) return;
  // The shortest buffer, counted in whole rows, sets the limit, so no copy runs past any of the
  // four.
  const std::size_t rows = std::min({qkv.size() / (3 * d), q.size() / d, k.size() / d, v.size() / d});
  for_each_row(rows, [&](std::size_t r) {
    const float* src = qkv.data() + r * 3 * d;
    std::copy(src, src + d, q.data() + r * d);
    std::copy(src + d, src + 2 * d, k.data() + r * d);
    std::copy(src + 2 * d, src + 3 * d, v.data() + r * d);
  });
}

void apply_rotary_rows(std::span<float> x, std::span<const RowSpan> spans, uint64_t n_head, uint64_t head_dim,
                       uint64_t half, const RotaryTables& tables) {
  const uint64_t d = n_head * head_dim;
  if (d == 0) return;
  const std::size_t rows = std::min<std::size_t>(x.size() / d, spans.size());
  for_each_row(rows, [&](std::size_t r) {
    // Positions count from the start of the row's own span: row 7 in a span that starts at 5 uses
    // table row 2.
    const uint64_t p = r - row_span_start(spans[r]);
    // The assert disappears under NDEBUG, so the caller must supply tables that cover the longest
    // span.
    assert((p + 1) * half <= tables.cos.size() && (p + 1) * half <= tables.sin.size());
    float* row = x.data() + r * d;
    for (uint64_t h = 0; h < n_head; ++h) {
      float* head = row + h * head_dim;
      for (uint64_t j = 0; j < half; ++j) {
        const double c = tables.cos[p * half + j];
        const double s = tables.sin[p * half + j];
        // Both members of the pair are read before either is written, as each new value needs both
        // old ones. The pair is (j, j + half), so 2 × half must not exceed head_dim.
        const double a = head[j];
        const double b = head[j + half];
        head[j] = static_cast<float>(c * a - s * b);
        head[j + half] = static_cast<float>(s * a + c * b);
      }
    }
  });
}

// For each row and head, scores the row's query against the keys of its span, turns the scores
// into softmax weights and sums the values with them. out must not overlap q, k or v, because
// other rows may still be reading them in parallel.
void attention_rows(std::span<float> out, std::span<const RowSpan> spans, std::span<const float> q,
                    std::span<const float> k, std::span<const float> v, uint64_t n_head, uint64_t head_dim,
                    double scale) {
  const uint64_t d = n_head * head_dim;
  if (d == 0) return;
  const std::size_t rows = std::min<std::size_t>(out.size() / d, spans.size());
  for_each_row(rows, [&](std::size_t r) {
    const uint64_t start = row_span_start(spans[r]);
    const uint64_t end = row_span_end(spans[r]);
    assert(start <= r && r < end && end * d <= k.size() && end * d <= v.size());
    std::vector<double> scores(end - start);
    std::vector<double> acc(head_dim);
    const float* qr = q.data() + r * d;
    for (uint64_t h = 0; h < n_head; ++h) {
      const uint64_t off = h * head_dim;
      double max = -std::numeric_limits<double>::infinity();
      // Every row of the span is scored, those after r included; there is no causal mask.
      for (uint64_t j = start; j < end; ++j) {
        const float* kj = k.data() + j * d + off;
        double dot = 0.0;
        for (uint64_t t = 0; t < head_dim; ++t) dot += static_cast<double>(kj[t]) * static_cast<double>(qr[off + t]);
        const double score = scale * dot;
        scores[j - start] = score;
        max = std::max(max, score);
      }
      double sum = 0.0;
      for (double& s : scores) {
        // Subtracting the maximum makes the largest term exp(0) = 1, so finite scores cannot
        // overflow. Scores 1000 and 999 become 1 and 0.368, giving weights of about 0.731 and
        // 0.269.
        s = std::exp(s - max);
        sum += s;
      }
      std::fill(acc.begin(), acc.end(), 0.0);
      for (uint64_t j = start; j < end; ++j) {
        const double w = scores[j - start] / sum;
        const float* vj = v.data() + j * d + off;
        for (uint64_t t = 0; t < head_dim; ++t) acc[t] = static_cast<double>(vj[t]) * w + acc[t];
      }
      float* o = out.data() + r * d + off;
      for (uint64_t t = 0; t < head_dim; ++t) o[t] = static_cast<float>(acc[t]);
    }
  });
}

void add_residual_rows(std::span<float> x, std::span<const float> y, uint64_t width) {
  if (width == 0) return;
  const std::size_t rows = std::min(x.size(), y.size()) / width;
  for_each_row(rows, [&](std::size_t r) {
    float* xr = x.data() + r * width;
    const float* yr = y.data() + r * width;
    for (uint64_t i = 0; i < width; ++i) xr[i] = yr[i] + xr[i];
  });
}

float swiglu_precise_gate(float u, float g) {
  const double gd = g;
  // Only the final result is rounded to float. For a very negative g the exponential becomes
  // infinite and the quotient goes to zero, so no clamp is needed.
  return static_cast<float>((gd / (std::exp(-gd) + 1.0)) * static_cast<double>(u));
}

float swiglu_fast_gate(float u, float g) {
  // The argument order matters: std::max and std::min return their first argument when a
  // comparison with NaN is false, so a NaN gate stays NaN.
  const float t = std::min(std::max(-g, kClampLow), kClampHigh);
  const float n = std::round(t * kLog2e);
  const int32_t n_int = saturating_i32(n);
  // Reduces exp(t) to 2^n × exp(rho) with a small rho. For t = 1, n is 1 and rho about 0.307, and
  // 2 × exp(0.307) gives back about 2.718.
  const float rho = n * kLn2Low + (n * kLn2High + t);
  const float p = ((((((rho * kP0 + kP1) * rho + kP2) * rho + kP3) * rho + kP4) * rho + kP5) * rho) * rho + rho + 1.0f;
  // Adding n to the exponent bits of 1.0f yields 2^n: n = 3 gives 0x41000000, which is 8.0. The
  // shift is done unsigned so that a negative n wraps as intended.
  const float pow2 = std::bit_cast<float>((static_cast<uint32_t>(n_int) << 23) + 0x3F800000u);
  const float e = pow2 * p;
  return (g / (e + 1.0f)) * u;
}

void swiglu_fast_gate_lanes(std::span<float> u, std::span<const float> g) {
  const std::size_t n = std::min(u.size(), g.size());
  std::size_t i = 0;
#ifdef TEMBIC_ENCODER_SSE2
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(u.data() + i, fast_gate4(_mm_loadu_ps(u.data() + i), _mm_loadu_ps(g.data() + i)));
#endif
  // Takes what the lanes left over, or everything without SSE2: of 10 values, the last 2.
  for (; i < n; ++i) u[i] = swiglu_fast_gate(u[i], g[i]);
}

void swiglu_gate_rows(std::span<float> u, std::span<const float> g, uint64_t width, GemmPath path) {
  if (width == 0) return;
  const std::size_t rows = std::min(u.size(), g.size()) / width;
  for_each_row(rows, [&](std::size_t r) {
    float* ur = u.data() + r * width;
    const float* gr = g.data() + r * width;
    if (path == GemmPath::FixedOrder) {
      for (uint64_t i = 0; i < width; ++i) ur[i] = swiglu_precise_gate(ur[i], gr[i]);
    } else {
      swiglu_fast_gate_lanes({ur, width}, {gr, width});
    }
  });
}

void layer_norm_rows(std::span<float> x, uint64_t d, double eps, std::span<const float> gamma,
                     std::span<const float> beta) {
  if (d == 0) return;
  const std::size_t rows = x.size() / d;
  // If gamma or beta is shorter than d, the columns beyond it keep their input values, although
  // they still count towards the mean and variance.
  const std::size_t written = std::min<std::size_t>({d, gamma.size(), beta.size()});
  const double divisor = static_cast<double>(d);
  for_each_row(rows, [&](std::size_t r) {
    float* row = x.data() + r * d;
    double sum = 0.0;
    for (uint64_t i = 0; i < d; ++i) sum += static_cast<double>(row[i]);
    const double mean = sum / divisor;
    double squares = 0.0;
    for (uint64_t i = 0; i < d; ++i) {
      const double c = static_cast<double>(row[i]) - mean;
      squares += c * c;
    }
    // The variance divides by d, not d - 1. A constant row has squares = 0, so eps must be
    // positive to keep inv finite. Row (1, 3) has mean 2 and variance 1, and normalises to about
    // (-1, 1) before gamma and beta apply.
    const double inv = 1.0 / std::sqrt(squares / divisor + eps);
    for (std::size_t i = 0; i < written; ++i)
      row[i] = static_cast<float>(static_cast<double>(beta[i]) +
                                  static_cast<double>(gamma[i]) * ((static_cast<double>(row[i]) - mean) * inv));
  });
}

}  // namespace tembic

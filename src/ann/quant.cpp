// The quantiser's two passes (the largest magnitude, then the codes) in
// portable, SSE4.1 and AVX2 forms. Every step is exact or a single rounded
// f32 product, so every level gives the same codes, scale and squared norm.
#include "ann/quant.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "ann/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#define TEMBIC_ANN_X86 1
#include <immintrin.h>
#endif

namespace tembic {
namespace {

// Also finishes the elements left over by the SIMD forms below, so its NaN handling must match
// theirs.
float max_abs_portable(const float* v, std::size_t n) {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    if (a > m) m = a;  // false for NaN
  }
  return m;
}

// round(x), halves away from zero; NaN gives 0; clamped to [−127, 127].
int8_t code_of(float x) {
  const float r = std::round(x);
  // The NaN test comes before the clamp because std::clamp passes NaN through, and casting NaN to
  // an integer is undefined. The clamp matters when a tiny m makes inv infinite: nonzero products
  // become ±127, while 0 × infinity is NaN and gives 0.
  return static_cast<int8_t>(std::isnan(r) ? 0.0f : std::clamp(r, -127.0f, 127.0f));
}

void codes_portable(const float* v, std::size_t n, float inv, int8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = code_of(v[i] * inv);
}

#ifdef TEMBIC_ANN_X86
// The lanes' maximum; MAXPS returns its second operand when the first is
// NaN, so a NaN never enters the running maximum.
__attribute__((target("sse4.1"))) float max_abs_sse41(const float* v, std::size_t n) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 acc = _mm_setzero_ps();
  std::size_t i = 0;
  // The running maximum must stay the second operand; swapped, a NaN in v would replace it.
  for (; i + 4 <= n; i += 4) acc = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(v + i), magnitude), acc);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, acc);
  float m = 0.0f;
  for (const float lane : lanes) m = std::max(m, lane);
  return std::max(m, max_abs_portable(v + i, n - i));
}

// x × inv truncated, plus one away from zero when the dropped part is at
// least a half (the subtraction is exact), NaN masked to 0, clamped.
__attribute__((target("sse4.1"))) void codes_sse41(const float* v, std::size_t n, float inv, int8_t* out) {
  const __m128 vinv = _mm_set1_ps(inv);
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 lo = _mm_set1_ps(-127.0f);
  const __m128 hi = _mm_set1_ps(127.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_mul_ps(_mm_loadu_ps(v + i), vinv);
    const __m128 t = _mm_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // Rounding works on the dropped part because adding 0.5 before truncating could itself round
    // up, and the nearest mode sends ties to even. For x = −2.5: t = −2, frac = 0.5, step = −1, r
    // = −3.
    const __m128 frac = _mm_andnot_ps(sign, _mm_sub_ps(x, t));
    // The comparison is false for NaN. An infinite x also lands here with a NaN frac, so it gets
    // no step and r stays infinite until the clamp.
    const __m128 step = _mm_and_ps(_mm_cmpge_ps(frac, half), _mm_or_ps(one, _mm_and_ps(sign, x)));
    __m128 r = _mm_add_ps(t, step);
    // Must precede the clamp: MAXPS with a NaN first operand would return lo, giving −127 instead
    // of 0.
    r = _mm_and_ps(r, _mm_cmpord_ps(r, r));
    r = _mm_min_ps(_mm_max_ps(r, lo), hi);
    alignas(16) int32_t lanes[4];
    // r is already a whole number in [−127, 127], so neither this conversion nor the narrowing
    // below loses anything.
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_cvttps_epi32(r));
    for (std::size_t k = 0; k < 4; ++k) out[i + k] = static_cast<int8_t>(lanes[k]);
  }
  codes_portable(v + i, n - i, inv, out + i);
}

__attribute__((target("avx2"))) float max_abs_avx2(const float* v, std::size_t n) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  // Same operand order as the SSE4.1 form, for the same reason.
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(v + i), magnitude), acc);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float m = 0.0f;
  for (const float lane : lanes) m = std::max(m, lane);
  return std::max(m, max_abs_portable(v + i, n - i));
}

// The steps of codes_sse41 on eight lanes; a change to the arithmetic of one form must be made in
// all three, or levels stop agreeing.
__attribute__((target("avx2"))) void codes_avx2(const float* v, std::size_t n, float inv, int8_t* out) {
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 lo = _mm256_set1_ps(-127.0f);
  const __m256 hi = _mm256_set1_ps(127.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(v + i), vinv);
    const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(x, t));
    const __m256 step =
        _mm256_and_ps(_mm256_cmp_ps(frac, half, _CMP_GE_OQ), _mm256_or_ps(one, _mm256_and_ps(sign, x)));
    __m256 r = _mm256_add_ps(t, step);
    // Zeroes NaN lanes before the clamp, as in codes_sse41.
    r = _mm256_and_ps(r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));
    r = _mm256_min_ps(_mm256_max_ps(r, lo), hi);
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_cvttps_epi32(r));
    for (std::size_t k = 0; k < 8; ++k) out[i + k] = static_cast<int8_t>(lanes[k]);
  }
  codes_portable(v + i, n - i, inv, out + i);
}
#endif

}  // namespace

QuantizedQuery quantize_query_int8(uint32_t dim, uint32_t stride, std::span<const float> values) {
  QuantizedQuery q;
  // The zeros serve as padding past n and as the whole result when m is 0.
  q.codes.assign(stride, 0);
  const std::size_t n = std::min({std::size_t{dim}, std::size_t{stride}, values.size()});
  const float* v = values.data();
  [[maybe_unused]] const KernelLevel level = kernel_level();
  float m = 0.0f;
#ifdef TEMBIC_ANN_X86
  if (level == KernelLevel::Avx2)
    m = max_abs_avx2(v, n);
  else if (level == KernelLevel::Sse41)
    m = max_abs_sse41(v, n);
  else
#endif
    m = max_abs_portable(v, n);
  // Reached for an empty, all-zero or all-NaN input; returning here avoids dividing by zero.
  if (m == 0.0f) return q;
  // For values {2, −1}: m = 2, inv = 63.5, the products 127 and −63.5 give codes 127 and −64.
  const float inv = 127.0f / m;
#ifdef TEMBIC_ANN_X86
  if (level == KernelLevel::Avx2)
    codes_avx2(v, n, inv, q.codes.data());
  else if (level == KernelLevel::Sse41)
    codes_sse41(v, n, inv, q.codes.data());
  else
#endif
    codes_portable(v, n, inv, q.codes.data());
  // Summed in 64 bits: each square is at most 16,129, so 32 signed bits could overflow past
  // 133,144 codes.
  int64_t sum_sq = 0;
  for (std::size_t i = 0; i < n; ++i) sum_sq += int64_t{q.codes[i]} * int64_t{q.codes[i]};
  q.scale = m / 127.0f;
  // Continuing {2, −1}: the sum is 16,129 + 4,096 = 20,225 and the scale 2 / 127, so sq_norm is
  // about 5.016, the norm of the quantised vector rather than the input's 5.
  q.sq_norm = (q.scale * q.scale) * static_cast<float>(sum_sq);
  return q;
}

}  // namespace tembic

// The scalar and vector forms of the fixed-order dot product. The vector form
// is compiled for AVX2 and FMA with a function target attribute, so the rest
// of the build keeps the baseline flags and it runs only after detection.
#include "ann/encoder/fixed_order.h"

#include <algorithm>
#include <cmath>

#include "base/byte_io.h"
#include "base/cpu_features.h"
#include "base/half_float.h"
#include "base/parallel.h"

#if defined(__x86_64__)
// Without this macro only the scalar code is built, and detect_form can return nothing but Scalar.
#define TEMBIC_ENCODER_X86 1
#include <immintrin.h>
#endif

namespace tembic {
namespace {

#ifdef TEMBIC_ENCODER_X86
// ((a0 + a4) + (a1 + a5)) + ((a2 + a6) + (a3 + a7)), the fixed grouping.
__attribute__((target("avx2,fma"))) inline float grouped_sum(__m256 acc) {
  // Adds the low half to the high half, so lane i of pairs holds a(i) + a(i+4).
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 quads = _mm_hadd_ps(pairs, pairs);  // (p0 + p1), (p2 + p3)
  // movehdup copies lane 1 into lane 0, so the scalar add joins the two halves of the grouping.
  return _mm_cvtss_f32(_mm_add_ss(quads, _mm_movehdup_ps(quads)));
}

// Each step must round once, as in the tail of fixed_order_dot; a separate multiply and add would
// round twice and could change the last bits.
__attribute__((target("avx2,fma"))) inline float fma_tail(const float* a, const float* b, uint64_t from, uint64_t k,
                                                          float s) {
  for (uint64_t t = from; t < k; ++t) s = std::fmaf(a[t], b[t], s);
  return s;
}

// Four output columns per pass share each load of the activation row.
__attribute__((target("avx2,fma"))) void fixed_order_row_fma256(const float* x, const float* w, uint64_t k,
                                                                uint64_t n, float* out) {
  const uint64_t blocked = k / 8 * 8;
  uint64_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* w0 = w + j * k;
    const float* w1 = w0 + k;
    const float* w2 = w1 + k;
    const float* w3 = w2 + k;
    // One accumulator per column: splitting a column over more registers would change the order of
    // its additions and so its bits.
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (uint64_t g = 0; g < blocked; g += 8) {
      const __m256 xv = _mm256_loadu_ps(x + g);
      a0 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(w0 + g), a0);
      a1 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(w1 + g), a1);
      a2 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(w2 + g), a2);
      a3 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(w3 + g), a3);
    }
    const bool grouped = k >= 8;
    out[j] = fma_tail(x, w0, blocked, k, grouped ? grouped_sum(a0) : 0.0f);
    out[j + 1] = fma_tail(x, w1, blocked, k, grouped ? grouped_sum(a1) : 0.0f);
    out[j + 2] = fma_tail(x, w2, blocked, k, grouped ? grouped_sum(a2) : 0.0f);
    out[j + 3] = fma_tail(x, w3, blocked, k, grouped ? grouped_sum(a3) : 0.0f);
  }
  // The columns left over when n is no multiple of 4: for n = 10 the loop above fills 0 to 7 and
  // this one 8 and 9, with the same arithmetic per column.
  for (; j < n; ++j) {
    const float* wj = w + j * k;
    __m256 acc = _mm256_setzero_ps();
    for (uint64_t g = 0; g < blocked; g += 8)
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + g), _mm256_loadu_ps(wj + g), acc);
    out[j] = fma_tail(x, wj, blocked, k, k >= 8 ? grouped_sum(acc) : 0.0f);
  }
}
#endif

FixedOrderForm detect_form() {
#ifdef TEMBIC_ENCODER_X86
  const CpuFeatures& f = detected_cpu_features();
  if (f.avx2 && f.fma) return FixedOrderForm::Fma256;
#endif
  return FixedOrderForm::Scalar;
}

}  // namespace

FixedOrderForm fixed_order_form() {
  // The static is initialised once, even when several threads arrive together.
  static const FixedOrderForm form = detect_form();
  return form;
}

// Lane l takes the terms l, l + 8, l + 16 and so on below blocked. For k = 19, blocked is 16, lane
// 2 sums terms 2 and 10, and terms 16 to 18 go through the tail.
float fixed_order_dot(const float* a, const float* b, uint64_t k) {
  float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const uint64_t blocked = k / 8 * 8;
  for (uint64_t g = 0; g < blocked; g += 8)
    for (int l = 0; l < 8; ++l) acc[l] = std::fmaf(a[g + l], b[g + l], acc[l]);
  float s = 0.0f;
  // Float addition is not associative, so this grouping has to stay identical to grouped_sum.
  if (k >= 8) s = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (uint64_t t = blocked; t < k; ++t) s = std::fmaf(a[t], b[t], s);
  return s;
}

void fixed_order_row(FixedOrderForm form, const float* x_row, const float* w, uint64_t k, uint64_t n,
                     float* out_row) {
#ifdef TEMBIC_ENCODER_X86
  if (form == FixedOrderForm::Fma256) return fixed_order_row_fma256(x_row, w, k, n, out_row);
#else
  (void)form;
#endif
  for (uint64_t j = 0; j < n; ++j) out_row[j] = fixed_order_dot(x_row, w + j * k, k);
}

void gemm_fixed_order_rows(std::span<float> out, std::span<const float> x, std::span<const float> w, uint64_t k,
                           uint64_t n) {
  // n must not be 0 here, since it divides.
  const std::size_t rows = out.size() / n;
  const FixedOrderForm form = fixed_order_form();
  // Row i writes only out[i * n, i * n + n), so the tasks need no lock and the split into ranges
  // cannot affect a value.
  par::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      fixed_order_row(form, x.data() + i * k, w.data(), k, n, out.data() + i * n);
  });
}

std::optional<std::pair<uint64_t, float>> dense_row_dot_f16(std::span<const uint16_t> matrix, uint64_t dim,
                                                            std::span<const float> query, uint64_t i) {
  // The end of the row is computed with overflow checks, which also keeps i * dim below from
  // wrapping. With dim 4 and 12 values, i = 2 ends at 12 and passes, while i = 3 ends at 16 and
  // gives nothing.
  const std::optional<uint64_t> rows = checked_add(i, 1);
  const std::optional<uint64_t> row_end = rows ? checked_mul(*rows, dim) : std::nullopt;
  if (!row_end || *row_end > matrix.size()) return std::nullopt;
  const uint64_t count = std::min<uint64_t>(query.size(), dim);
  const uint16_t* row = matrix.data() + i * dim;
  // -0.0 leaves whatever is added to it unchanged, while +0.0 would turn a sum of negative zeros
  // positive. An empty query therefore scores -0.0.
  double sum = -0.0;
  // An f32 times a widened f16 fits a double exactly (24 + 11 significant bits), so only the
  // additions round, in index order.
  for (uint64_t t = 0; t < count; ++t)
    sum = sum + static_cast<double>(query[t]) * static_cast<double>(f16_bits_to_f32(row[t]));
  return std::pair<uint64_t, float>{i, static_cast<float>(sum)};
}

}  // namespace tembic

// The f32 micro-kernels keep one vector accumulator per output value of
// their shape, take each activation and weight vector once per step, finish
// the last values with masked loads and add each accumulator's lanes. They
// are compiled for their instruction sets with function target attributes.
#include "ann/encoder/gemm_f32_x86.h"

#include <algorithm>
#include <string>

#include "ann/encoder/gemm_tiles.h"
#include "base/byte_io.h"
#include "base/cpu_features.h"

#if defined(__x86_64__)
#define TEMBIC_SGEMM_X86 1
#include <immintrin.h>
#endif

namespace tembic {
namespace {

#ifdef TEMBIC_SGEMM_X86
// A function marked this way may use the wider instructions while the rest of the file stays
// baseline, so it must be reached only after the matching CPU features were detected.
#define TEMBIC_TARGET_AVX512F __attribute__((target("avx512f")))
#define TEMBIC_TARGET_AVX2FMA __attribute__((target("avx2,fma")))

// The sixteen lanes folded in halves: 256-bit, then 128-bit, then within.
// The masked forms take every lane from their sources, so no undefined
// register value enters.
TEMBIC_TARGET_AVX512F inline float sum_lanes16(__m512 v) {
  constexpr __mmask16 all = 0xFFFF;
  // Selector (1, 0, 3, 2) swaps the two 256-bit halves, so lane 0 becomes v0 + v8 and both halves
  // then hold the same eight sums. The next step swaps neighbouring 128-bit quarters in the same
  // way, after which one quarter carries the whole total.
  const __m512 halves = _mm512_add_ps(v, _mm512_mask_shuffle_f32x4(v, all, v, v, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m512 quarters =
      _mm512_add_ps(halves, _mm512_mask_shuffle_f32x4(halves, all, halves, halves, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m128 q = _mm512_mask_extractf32x4_ps(_mm_setzero_ps(), 0xF, quarters, 0);
  const __m128 pairs = _mm_add_ps(q, _mm_movehl_ps(q, q));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehdup_ps(pairs)));
}

// Computes R × C dot products in one sweep over k. The largest shape, 4 × 4, needs 16
// accumulators, four activation vectors and one weight vector, 21 of the 32 AVX-512 registers, so
// a larger shape has to be weighed against spills.
template <int R, int C>
TEMBIC_TARGET_AVX512F void avx512_kernel(const float* a, const float* w, uint64_t k, float* out, uint64_t ldc) {
  __m512 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
  const uint64_t blocked = k / 16 * 16;
  for (uint64_t t = 0; t < blocked; t += 16) {
    __m512 av[R];
    for (int r = 0; r < R; ++r) av[r] = _mm512_loadu_ps(a + r * k + t);
    for (int c = 0; c < C; ++c) {
      const __m512 wv = _mm512_loadu_ps(w + c * k + t);
      for (int r = 0; r < R; ++r) acc[r][c] = _mm512_fmadd_ps(av[r], wv, acc[r][c]);
    }
  }
  if (blocked < k) {
    // The mask has one bit per leftover value: k = 35 gives blocked = 32 and a mask of binary 111.
    // Lanes outside it are neither read from memory nor non-zero, so the last row of a or w is not
    // overrun and the extra lanes add nothing to the sums.
    const __mmask16 mask = static_cast<__mmask16>((1u << (k - blocked)) - 1);
    __m512 av[R];
    for (int r = 0; r < R; ++r) av[r] = _mm512_maskz_loadu_ps(mask, a + r * k + blocked);
    for (int c = 0; c < C; ++c) {
      const __m512 wv = _mm512_maskz_loadu_ps(mask, w + c * k + blocked);
      for (int r = 0; r < R; ++r) acc[r][c] = _mm512_fmadd_ps(av[r], wv, acc[r][c]);
    }
  }
  // Results are assigned rather than added, which is why a kernel call has to cover all k values
  // at once; splitting k over several calls would keep only the last part.
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) out[r * ldc + c] = sum_lanes16(acc[r][c]);
}

TEMBIC_TARGET_AVX2FMA inline float sum_lanes(__m256 v) {
  // Eight lanes become four, then two, then one: lane 0 of pairs is v0 + v4, and lane 0 of quads
  // adds v2 + v6 to it. This order fixes the rounding of the result.
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quads = _mm_add_ps(pairs, _mm_movehl_ps(pairs, pairs));
  return _mm_cvtss_f32(_mm_add_ss(quads, _mm_movehdup_ps(quads)));
}

// Same scheme as the AVX-512 kernel with eight lanes. AVX2 has only 16 vector registers, hence the
// 2 × 4 tile: eight accumulators, two activation vectors and one weight vector take 11.
template <int R, int C>
TEMBIC_TARGET_AVX2FMA void avx2_kernel(const float* a, const float* w, uint64_t k, float* out, uint64_t ldc) {
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  const uint64_t blocked = k / 8 * 8;
  for (uint64_t t = 0; t < blocked; t += 8) {
    __m256 av[R];
    for (int r = 0; r < R; ++r) av[r] = _mm256_loadu_ps(a + r * k + t);
    for (int c = 0; c < C; ++c) {
      const __m256 wv = _mm256_loadu_ps(w + c * k + t);
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_fmadd_ps(av[r], wv, acc[r][c]);
    }
  }
  if (blocked < k) {
    const int rest = static_cast<int>(k - blocked);
    // Builds the lane mask by comparison: with rest = 3, lanes 0 to 2 satisfy 3 > index and become
    // all ones, the others zero. The masked load looks at each lane's top bit and yields zero
    // where it is clear.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 av[R];
    for (int r = 0; r < R; ++r) av[r] = _mm256_maskload_ps(a + r * k + blocked, mask);
    for (int c = 0; c < C; ++c) {
      const __m256 wv = _mm256_maskload_ps(w + c * k + blocked, mask);
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_fmadd_ps(av[r], wv, acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) out[r * ldc + c] = sum_lanes(acc[r][c]);
}

// The initialisers follow the field order tile, row, column, single, mr, nr. The last two must
// equal the template arguments of the tile kernel, because the tiling steps by them; a mismatch
// would skip or overrun output values.
constexpr F32KernelSet kAvx512fSet = {avx512_kernel<4, 4>, avx512_kernel<1, 4>, avx512_kernel<4, 1>,
                                      avx512_kernel<1, 1>, 4, 4};
constexpr F32KernelSet kAvx2FmaSet = {avx2_kernel<2, 4>, avx2_kernel<1, 4>, avx2_kernel<2, 1>, avx2_kernel<1, 1>, 2,
                                      4};
#endif

// The widest level is tried first. AVX2 alone is not enough for the second one, since its kernels
// also use fused multiply-adds.
SgemmLevel detect_level() {
  const CpuFeatures& f = detected_cpu_features();
  if (f.avx512f) return SgemmLevel::Avx512f;
  if (f.avx2 && f.fma) return SgemmLevel::Avx2Fma;
  return SgemmLevel::FixedOrder;
}

}  // namespace

// Tests the processor again rather than trusting the level, so a caller may ask for any level and
// gets null instead of an illegal instruction. The returned set has static storage and needs no
// release.
const F32KernelSet* present_f32_kernel_set(SgemmLevel level) {
#ifdef TEMBIC_SGEMM_X86
  const CpuFeatures& f = detected_cpu_features();
  if (level == SgemmLevel::Avx512f && f.avx512f) return &kAvx512fSet;
  if (level == SgemmLevel::Avx2Fma && f.avx2 && f.fma) return &kAvx2FmaSet;
#else
  (void)level;
#endif
  return nullptr;
}

std::string_view sgemm_level_name(SgemmLevel level) {
  switch (level) {
    case SgemmLevel::Avx512f: return "avx512f-sgemm";
    case SgemmLevel::Avx2Fma: return "avx2-fma-sgemm";
    case SgemmLevel::FixedOrder: return "fixed-order";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "fixed-order";
}

SgemmLevel sgemm_level() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still run the
  // detection once.
  static const SgemmLevel level = detect_level();
  return level;
}

Status<> gemm_f32_x86(SgemmLevel level, std::span<const float> x, uint64_t k, std::span<const float> w, uint64_t n,
                      std::span<float> out, uint64_t m) {
  const std::optional<uint64_t> w_needed = checked_mul(n, k);
  const std::optional<uint64_t> x_needed = checked_mul(m, k);
  const std::optional<uint64_t> out_needed = checked_mul(m, n);
  if (!w_needed || w.size() < *w_needed || !x_needed || x.size() < *x_needed || !out_needed ||
      out.size() != *out_needed)
    return fail_msg("encoder: x86 GEMM operand shapes disagree");
  const F32KernelSet* set = present_f32_kernel_set(level);
  if (set == nullptr)
    return fail_msg("encoder: x86 f32 kernel " + std::string(sgemm_level_name(level)) + " is not present on this CPU");
  // This comes after the kernel lookup, so an empty product still fails when the level is absent.
  // It also keeps n = 0 away from the division by n in the row block.
  if (m == 0 || n == 0) return Unit{};
  const uint64_t f = rows_per_task(m, logical_processors());
  const uint64_t nc = column_block(l2_cache_bytes(), k, set->nr, sizeof(float));
  // Chunks write disjoint slices of out and only read x and w, so the tasks need no locking. With
  // m = 10 and f = 4 they cover 4, 4 and 2 rows.
  for_each_row_chunk(m, f, [&](uint64_t chunk) {
    const uint64_t r0 = chunk * f;
    const uint64_t rows = std::min(f, m - r0);
    gemm_f32_x86_row_block(out.subspan(r0 * n, rows * n), chunk, f, n, x, k, *set, w, nc);
  });
  return Unit{};
}

void gemm_f32_x86_row_block(std::span<float> out_chunk, uint64_t chunk, uint64_t rows_per_task, uint64_t n,
                            std::span<const float> x, uint64_t k, const F32KernelSet& set, std::span<const float> w,
                            uint64_t nc) {
  const uint64_t rows = out_chunk.size() / n;
  // x is the whole activation matrix while out_chunk is already cut, so only x needs the chunk
  // offset. rows_per_task must be the full chunk size even for a short last chunk, or the offset
  // would point at the wrong row.
  const float* a = x.data() + chunk * rows_per_task * k;
  for_each_kernel_call(rows, n, set.mr, set.nr, nc, [&](TileKernel kernel, uint64_t i, uint64_t j) {
    kernel_of(set, kernel)(a + i * k, w.data() + j * k, k, out_chunk.data() + i * n + j, n);
  });
}

}  // namespace tembic

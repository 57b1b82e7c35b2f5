/*
 * Multiplies float activations by a weight matrix already held as int8 codes, with micro-kernels
 * picked from the processor's features. A public product call checks the operand sizes, resolves
 * the kernel set, quantises the activations row by row and hands codes and scales to the chunked
 * product. Each chunk gathers i32 sums in its own buffer, takes out the offset that some sets add,
 * and scales back to float. Chunks write disjoint output rows, so the inputs they share are only
 * read. The inner entry points repeat none of the size checks and rely on the caller for them.
 */
#include "ann/encoder/int8_gemm.h"

#include <cmath>
#include <string>

#include "ann/encoder/gemm_tiles.h"
#include "base/byte_io.h"
#include "base/cpu_features.h"
#include "base/parallel.h"

namespace tembic {
namespace {

// One kernel can fill all four slots because mr and nr are 1, which makes every shape 1 × 1.
constexpr Int8KernelSet kPortableSet = {int8_kernel_portable, int8_kernel_portable, int8_kernel_portable,
                                        int8_kernel_portable, 1, 1, false};
#if defined(__x86_64__)
// mr and nr must match the tile kernel's shape, since the tiling loop is given them. The last flag
// must be true exactly when the kernels add 128, or the correction in gemm_int8_row_block would be
// wrong.
constexpr Int8KernelSet kAvx512VnniSet = {int8_kernel_avx512_vnni_4x4, int8_kernel_avx512_vnni_1x4,
                                          int8_kernel_avx512_vnni_4x1, int8_kernel_avx512_vnni_1x1, 4, 4, true};
constexpr Int8KernelSet kAvxVnniSet = {int8_kernel_avx_vnni_2x4, int8_kernel_avx_vnni_1x4, int8_kernel_avx_vnni_2x1,
                                       int8_kernel_avx_vnni_1x1, 2, 4, true};
constexpr Int8KernelSet kAvx2MaddSet = {int8_kernel_avx2_madd_2x4, int8_kernel_avx2_madd_1x4,
                                        int8_kernel_avx2_madd_2x1, int8_kernel_avx2_madd_1x1, 2, 4, false};
#endif

bool level_present(Int8Level level, const CpuFeatures& f) {
  switch (level) {
    case Int8Level::NeonSdot: return false;
    case Int8Level::Avx512Vnni: return f.avx512f && f.avx512bw && f.avx512_vnni;
    case Int8Level::AvxVnni: return f.avx2 && f.avx_vnni;
    case Int8Level::Avx2Madd: return f.avx2;
    case Int8Level::Portable: return true;
  }
  return true;  // any other value runs the portable set
}

Int8Level detect_level() {
  const CpuFeatures& f = detected_cpu_features();
  // The list order is the preference: the first level present wins.
  for (Int8Level level : {Int8Level::Avx512Vnni, Int8Level::AvxVnni, Int8Level::Avx2Madd})
    if (level_present(level, f)) return level;
  return Int8Level::Portable;
}

// One activation row: the symmetric scale and the codes.
void quantize_row(int8_t* codes, float* scale, const float* x, uint64_t k) {
  float amax = 0.0f;
  for (uint64_t t = 0; t < k; ++t) {
    const float a = std::fabs(x[t]);
    if (a > amax) amax = a;  // false for NaN
  }
  // One infinity makes amax infinite, and a row of zeros or NaNs leaves it 0. Neither gives a
  // usable divisor, so such a row becomes zeros.
  if (!(std::isfinite(amax) && amax > 0.0f)) {
    for (uint64_t t = 0; t < k; ++t) codes[t] = 0;
    *scale = 0.0f;
    return;
  }
  const float s = amax / 127.0f;
  for (uint64_t t = 0; t < k; ++t) {
    // With amax = 2.54, s is 0.02 and x = -1.0 becomes code -50. A subnormal amax can round s down
    // to 0; then x / s is an infinity, which the clamp catches, or 0 / 0, which the NaN test turns
    // into 0.
    const float q = std::round(x[t] / s);
    codes[t] = std::isnan(q) ? int8_t{0} : static_cast<int8_t>(std::fmin(std::fmax(q, -127.0f), 127.0f));
  }
  *scale = s;
}

bool shapes_agree(std::span<const float> x, const QuantizedWeights& weights, std::span<float> out) {
  const uint64_t n = weights.n, k = weights.k;
  // The zero test must come first, as it guards the modulo here and the division below.
  if (n == 0 || out.size() % n != 0) return false;
  // Both sizes go through checked_mul, so a product that does not fit refuses the shapes instead
  // of passing as a small number.
  const std::optional<uint64_t> w_codes = checked_mul(n, k);
  const std::optional<uint64_t> x_values = checked_mul(out.size() / n, k);
  return w_codes && x_values && weights.codes.size() >= *w_codes && weights.scales.size() >= n &&
         weights.row_sums.size() >= n && x.size() >= *x_values;
}

}  // namespace

std::string_view int8_level_name(Int8Level level) {
  switch (level) {
    case Int8Level::NeonSdot: return "int8-neon-sdot";
    case Int8Level::Avx512Vnni: return "int8-avx512-vnni";
    case Int8Level::AvxVnni: return "int8-avx-vnni";
    case Int8Level::Avx2Madd: return "int8-avx2-madd";
    case Int8Level::Portable: return "int8-portable";
  }
  return "int8-portable";
}

Int8Level int8_level() {
  // A function-local static is initialised once even when several threads arrive together.
  static const Int8Level level = detect_level();
  return level;
}

const Int8KernelSet& int8_kernel_set(Int8Level level) {
#if defined(__x86_64__)
  switch (level) {
    case Int8Level::Avx512Vnni: return kAvx512VnniSet;
    case Int8Level::AvxVnni: return kAvxVnniSet;
    case Int8Level::Avx2Madd: return kAvx2MaddSet;
    default: break;
  }
#else
  (void)level;
#endif
  return kPortableSet;
}

Result<const Int8KernelSet*> present_int8_kernel_set(Int8Level level) {
  // The detected level passes without a second feature test. The pointer returned refers to a
  // constant of static lifetime, so nobody has to free it.
  if (level != int8_level() && !level_present(level, detected_cpu_features()))
    return fail_msg("encoder: int8 kernel " + std::string(int8_level_name(level)) + " is not present on this CPU");
  return &int8_kernel_set(level);
}

void quantize_rows_int8(std::span<int8_t> codes, std::span<float> scales, std::span<const float> x, uint64_t k) {
  par::parallel_for(tbb::blocked_range<std::size_t>(0, scales.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    // Row i writes only its own k codes and its own scale, so the loop needs no locking.
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      quantize_row(codes.data() + i * k, scales.data() + i, x.data() + i * k, k);
  });
}

Status<> gemm_int8(std::span<const float> x, const QuantizedWeights& weights, std::span<float> out) {
  return gemm_int8_at_level(int8_level(), x, weights, out);
}

Status<> gemm_int8_at_level(Int8Level level, std::span<const float> x, const QuantizedWeights& weights,
                            std::span<float> out) {
  if (!shapes_agree(x, weights, out)) return fail_msg("encoder: int8 GEMM operand shapes disagree");
  auto set = present_int8_kernel_set(level);
  if (!set.ok()) return fail(std::move(set.error()));
  // This division relies on shapes_agree having refused n = 0, and the m × k below on its having
  // checked that product.
  const uint64_t m = out.size() / weights.n;
  if (m == 0) return Unit{};
  std::vector<int8_t> codes(m * weights.k, 0);
  std::vector<float> scales(m, 0.0f);
  quantize_rows_int8(codes, scales, x, weights.k);
  gemm_int8_quantized(**set, codes, scales, weights, out);
  return Unit{};
}

void gemm_int8_quantized(const Int8KernelSet& set, std::span<const int8_t> codes, std::span<const float> scales,
                         const QuantizedWeights& weights, std::span<float> out) {
  const uint64_t n = weights.n;
  const uint64_t m = out.size() / n;
  const uint64_t f = rows_per_task(m, logical_processors());
  const uint64_t nc = column_block(l2_cache_bytes(), weights.k, set.nr, 1);
  for_each_row_chunk(m, f, [&](uint64_t chunk) {
    const uint64_t r0 = chunk * f;
    // The last chunk may be short: m = 10 and f = 4 give chunks of 4, 4 and 2 rows. The same f
    // must reach gemm_int8_row_block, which finds its first row as chunk × f.
    const uint64_t rows = std::min(f, m - r0);
    gemm_int8_row_block(out.subspan(r0 * n, rows * n), chunk, codes, scales, weights, set, f, nc);
  });
}

void gemm_int8_row_block(std::span<float> out_chunk, uint64_t chunk, std::span<const int8_t> codes,
                         std::span<const float> scales, const QuantizedWeights& weights, const Int8KernelSet& set,
                         uint64_t rows_per_task, uint64_t nc) {
  const uint64_t n = weights.n, k = weights.k;
  const uint64_t rows = out_chunk.size() / n;
  const uint64_t r0 = chunk * rows_per_task;
  std::vector<int32_t> acc(rows * n, 0);
  const int8_t* a = codes.data() + r0 * k;
  const int8_t* w = weights.codes.data();
  for_each_kernel_call(rows, n, set.mr, set.nr, nc, [&](TileKernel kernel, uint64_t i, uint64_t j) {
    // i counts rows within the chunk, because a already points at the chunk's first row; n is the
    // row stride of acc.
    kernel_of(set, kernel)(a + i * k, w + j * k, k, acc.data() + i * n + j, n);
  });
  for (uint64_t r = 0; r < rows; ++r) {
    const double a_scale = scales[r0 + r];
    for (uint64_t c = 0; c < n; ++c) {
      uint32_t v = static_cast<uint32_t>(acc[r * n + c]);
      // Offset kernels return Σ(a + 128)w, which is Σaw + 128Σw. For a = 3 and w = -2 the kernel
      // gives -262, and subtracting 128 × -2 leaves -6. Unsigned arithmetic lets both steps wrap
      // without undefined behaviour.
      if (set.offset) v -= 128u * static_cast<uint32_t>(weights.row_sums[c]);
      const double w_scale = weights.scales[c];
      // The double product can still round, so the order of the multiplications is part of the
      // result's exact bits.
      out_chunk[r * n + c] = static_cast<float>(w_scale * (static_cast<double>(static_cast<int32_t>(v)) * a_scale));
    }
  }
}

}  // namespace tembic

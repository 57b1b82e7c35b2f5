// The int8 path of the matrix product out = x · Wᵀ: the activations are
// quantised per row at every call (symmetric, no zero point), the weights
// arrive quantised per row, the integer dot products run on the micro-kernel
// set of the processor's int8 level (int8_kernels.h) and the i32 sums are
// dequantised to f32. Every set computes the same exact integer sums, so the
// output is the same on every level and for every thread count.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ann/encoder/int8_kernels.h"
#include "base/result.h"

namespace tembic {

// One weight matrix of n rows of k values, quantised per row: row j stands
// for scales[j] × codes[j × k + t]; row_sums[j] is the exact sum of row j's
// codes.
struct QuantizedWeights {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<int32_t> row_sums;
  uint64_t n = 0;
  uint64_t k = 0;
};

// The processor's int8 kernel level.
enum class Int8Level : uint8_t { NeonSdot = 0, Avx512Vnni = 1, AvxVnni = 2, Avx2Madd = 3, Portable = 4 };

// "int8-neon-sdot", "int8-avx512-vnni", "int8-avx-vnni", "int8-avx2-madd",
// "int8-portable" ("int8-portable" for any other value).
std::string_view int8_level_name(Int8Level level);

// This process's level, decided once from `detected_cpu_features`: AVX-512
// VNNI (with AVX-512F and BW), else AVX-VNNI with AVX2, else AVX2, else
// portable.
Int8Level int8_level();

// A level's micro-kernels and blocking: the tile kernel (mr × nr), the row
// kernel (1 × nr), the column kernel (mr × 1), the single kernel (1 × 1),
// and whether they multiply the activation code plus 128.
struct Int8KernelSet {
  Int8Kernel tile;
  Int8Kernel row;
  Int8Kernel column;
  Int8Kernel single;
  uint64_t mr;
  uint64_t nr;
  bool offset;
};

// The constant set of `level`: the portable set for "int8-neon-sdot", for a
// value outside the enumeration and, off x86, for every level. It does not
// check that the processor has the level.
const Int8KernelSet& int8_kernel_set(Int8Level level);

// The set of `level` when this processor has its features, else
// "encoder: int8 kernel {} is not present on this CPU" with the level's
// name ("int8-neon-sdot" is always refused; the detected level and
// "int8-portable" never are).
Result<const Int8KernelSet*> present_int8_kernel_set(Int8Level level);

// Quantises m = scales.size() rows of k values of x into codes (m × k) and
// scales, one parallel loop over rows. Per row: amax = the largest |x_i|,
// NaN skipped; when amax is finite and above 0, s = amax / 127 and code_i =
// x_i / s rounded half away from zero, clamped to [−127, 127] (a NaN gives
// 0); otherwise every code is 0 and s = 0. The caller sizes the spans.
void quantize_rows_int8(std::span<int8_t> codes, std::span<float> scales, std::span<const float> x, uint64_t k);

// out = x · Wᵀ on the detected level; n and k come from the weights, m =
// out length / n, and only the first m × k values of x are read. Fails with
// "encoder: int8 GEMM operand shapes disagree", nothing written, when out's
// length is not a multiple of n, x holds fewer than m × k values or the
// weights' arrays are shorter than n and k say.
Status<> gemm_int8(std::span<const float> x, const QuantizedWeights& weights, std::span<float> out);

// `gemm_int8` on the set of `level`, refused as `present_int8_kernel_set`
// refuses it (after the shape check), nothing written.
Status<> gemm_int8_at_level(Int8Level level, std::span<const float> x, const QuantizedWeights& weights,
                            std::span<float> out);

// The product on activations already quantised (m rows of k codes and their
// scales, m = out length / n, checked by the caller): one chunk of rows per
// task, the chunks in parallel, each by `gemm_int8_row_block`.
void gemm_int8_quantized(const Int8KernelSet& set, std::span<const int8_t> codes, std::span<const float> scales,
                         const QuantizedWeights& weights, std::span<float> out);

// Fills chunk `chunk` (output rows from chunk × rows_per_task, as many as
// `out_chunk` holds rows of n) in column blocks of nc: the i32 sums into one
// buffer of the chunk, then each value v (less 128 × row_sums[c] for an
// offset set, modulo 2^32) becomes f32(f64 scales[c] × (f64 v × f64 the
// activation row's scale)).
void gemm_int8_row_block(std::span<float> out_chunk, uint64_t chunk, std::span<const int8_t> codes,
                         std::span<const float> scales, const QuantizedWeights& weights, const Int8KernelSet& set,
                         uint64_t rows_per_task, uint64_t nc);

}  // namespace tembic

// The x86 f32 path of the matrix product out = x · Wᵀ: register-tiled
// micro-kernels of fused multiply-adds in vector lanes (AVX-512F, or AVX2
// with FMA), over the same row chunks, cache-sized column blocks and tiles
// as the int8 path (gemm_tiles.h). Each value is one kernel's dot product
// over all k values, in that kernel's own summation order, so it may differ
// from the fixed-order product in its last bits; it does not depend on the
// thread count. Off x86 the kernels are left out and the level is
// "fixed-order".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace tembic {

// The level of the x86 f32 path.
enum class SgemmLevel : uint8_t { Avx512f = 0, Avx2Fma = 1, FixedOrder = 2 };

// "avx512f-sgemm", "avx2-fma-sgemm", "fixed-order".
std::string_view sgemm_level_name(SgemmLevel level);

// This process's level, decided once from `detected_cpu_features`:
// AVX-512F, else AVX2 with FMA, else "fixed-order".
SgemmLevel sgemm_level();

// (a: the kernel's activation rows of k values, row stride k; w: its
// columns' weight rows, row stride k; k; out; ldc). Stores out[r × ldc + c]
// = the dot product of activation row r and weight row c; never adds to
// what out held.
using F32Kernel = void (*)(const float* a, const float* w, uint64_t k, float* out, uint64_t ldc);

// A level's kernels: tile (mr × nr), row (1 × nr), column (mr × 1) and
// single (1 × 1).
struct F32KernelSet {
  F32Kernel tile;
  F32Kernel row;
  F32Kernel column;
  F32Kernel single;
  uint64_t mr;
  uint64_t nr;
};

// The set of `level` when this processor runs it; nothing for
// "fixed-order", a level it lacks, and every level off x86.
const F32KernelSet* present_f32_kernel_set(SgemmLevel level);

// out (exactly m × n values) = x · Wᵀ on the kernels of `level`, one chunk
// of rows per task, the chunks in parallel. Fails with "encoder: x86 GEMM
// operand shapes disagree" when W holds fewer than n × k values, x fewer
// than m × k or out is not exactly m × n; with "encoder: x86 f32 kernel {}
// is not present on this CPU" for "fixed-order" or a level this processor
// lacks. Nothing is written on failure.
Status<> gemm_f32_x86(SgemmLevel level, std::span<const float> x, uint64_t k, std::span<const float> w, uint64_t n,
                      std::span<float> out, uint64_t m);

// Fills chunk `chunk` (output rows from chunk × rows_per_task, as many as
// `out_chunk` holds rows of n) straight from the kernels, in column blocks
// of nc.
void gemm_f32_x86_row_block(std::span<float> out_chunk, uint64_t chunk, uint64_t rows_per_task, uint64_t n,
                            std::span<const float> x, uint64_t k, const F32KernelSet& set, std::span<const float> w,
                            uint64_t nc);

}  // namespace tembic

// The front door of the encoder's matrix products y = x · Wᵀ (x: rows of k
// values; W: n rows of k values, stored [output features][input features];
// y: rows of n values, overwritten, never accumulated into, no bias). It
// checks the operands, then computes the product on the kernel path it is
// given.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace tembic {

// The kernel path handed to `gemm_dispatch`.
enum class GemmPath : uint8_t { FixedOrder = 0, X86F32 = 1, Gpu = 2, Int8 = 3 };

// The GPU context and a layer's int8 weights, for the paths that use them.
struct GpuGemmContext;
struct QuantizedWeights;

// Checks, in order: k and n non-zero, else "encoder: zero-extent GEMM"; W
// holds at least n × k values, y's length is a multiple of n (rows = its
// length / n) and x holds at least rows × k values, else "encoder: GEMM
// operand shapes disagree". A failed check leaves y untouched; longer x or W
// are accepted and only their leading values read. Then by path: the int8
// path fails with "encoder: int8 path without quantized weights
// (invariant)" without `quantized`, with "encoder: int8 weights disagree
// with the GEMM shape (invariant)" when its n or k differ, and otherwise
// runs `gemm_int8` (int8_gemm.h); the x86 f32 path runs `gemm_f32_x86`
// (gemm_f32_x86.h) when `sgemm_level` is not "fixed-order"; the GPU path
// runs `gpu_gemm_nt` (gpu_dispatch.h) and, when that fails or there is no
// context, records the failure (`record_gpu_failure`) and computes the
// product as the x86 f32 path does. Every other case computes the
// fixed-order product (fixed_order.h), one parallel loop over the rows of y.
Status<> gemm_dispatch(GemmPath path, const GpuGemmContext* gpu, std::span<const float> x, uint64_t k,
                       std::span<const float> w, const QuantizedWeights* quantized, uint64_t n, std::span<float> y);

}  // namespace tembic

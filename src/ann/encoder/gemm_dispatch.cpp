/*
 * Validates the operand extents with overflow-checked products, then hands the work to one kernel
 * path. Only the GPU path has a fallback: its error is recorded and the path variable is
 * rewritten, so control drops into the processor branches below. Errors from the int8 and x86
 * paths go straight back to the caller.
 */
#include "ann/encoder/gemm_dispatch.h"

#include "ann/encoder/fixed_order.h"
#include "ann/encoder/gemm_f32_x86.h"
#include "ann/encoder/gpu_dispatch.h"
#include "ann/encoder/int8_gemm.h"
#include "base/byte_io.h"

namespace tembic {

Status<> gemm_dispatch(GemmPath path, const GpuGemmContext* gpu, std::span<const float> x, uint64_t k,
                       std::span<const float> w, const QuantizedWeights* quantized, uint64_t n, std::span<float> y) {
  if (k == 0 || n == 0) return fail_msg("encoder: zero-extent GEMM");
  const uint64_t rows = y.size() / n;
  const std::optional<uint64_t> w_needed = checked_mul(n, k);
  const std::optional<uint64_t> x_needed = checked_mul(rows, k);
  // The remainder test matters because rows was floored: with n = 4, a y of 10 values gives rows =
  // 2 and would leave two values unwritten.
  if (!w_needed || w.size() < *w_needed || y.size() % n != 0 || !x_needed || x.size() < *x_needed)
    return fail_msg("encoder: GEMM operand shapes disagree");
  if (path == GemmPath::Int8) {
    if (quantized == nullptr) return fail_msg("encoder: int8 path without quantized weights (invariant)");
    if (quantized->n != n || quantized->k != k)
      return fail_msg("encoder: int8 weights disagree with the GEMM shape (invariant)");
    return gemm_int8(x, *quantized, y);
  }
  if (path == GemmPath::Gpu) {
    if (gpu != nullptr) {
      Status<> on_gpu = gpu_gemm_nt(*gpu, x, rows, k, w, n, y);
      if (on_gpu.ok()) return on_gpu;
      record_gpu_failure(*gpu, std::move(on_gpu.error().message));
    }
    // The processor takes over: its x86 f32 level, or the fixed-order rows.
    path = GemmPath::X86F32;
  }
  if (path == GemmPath::X86F32 && sgemm_level() != SgemmLevel::FixedOrder)
    return gemm_f32_x86(sgemm_level(), x.first(rows * k), k, w, n, y, rows);
  gemm_fixed_order_rows(y, x, w, k, n);
  return Unit{};
}

}  // namespace tembic

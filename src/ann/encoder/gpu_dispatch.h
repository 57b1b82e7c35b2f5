// The encoder's work on the GPU with a `GpuGemmContext`: one product
// y = x · Wᵀ (`gpu_gemm_nt`) and the whole SwiGLU MLP of a layer with one
// submission and one read-back per chunk of rows (`gpu_swiglu_mlp`). Every
// error is a text; the caller records it (`record_gpu_failure`) and computes
// the same result on the processor.
#pragma once

#include <cstdint>
#include <span>

#include "ann/encoder/gpu_gemm_context.h"
#include "base/result.h"

namespace tembic {

// y[0, rows × rows_out) = x · Wᵀ, in chunks of rows. The caller has checked
// the extents (as `gemm_dispatch` does); the weight view must be resident.
Status<> gpu_gemm_nt(const GpuGemmContext& ctx, std::span<const float> x, uint64_t rows, uint64_t dim_in,
                     std::span<const float> weight, uint64_t rows_out, std::span<float> out);

// out[0, rows × dim) = fc2(fc11(x) · SiLU(fc12(x))) per row, without the residual.
Status<> gpu_swiglu_mlp(const GpuGemmContext& ctx, std::span<const float> x, uint64_t dim,
                        std::span<const float> fc11, std::span<const float> fc12, std::span<const float> fc2,
                        uint64_t inner, uint64_t rows, std::span<float> out);

// A width above `tile_cols` × `max_workgroups_per_dim` fails.
Status<> check_dispatch_grid(const GpuGemmContext& ctx, uint64_t width);
// Rows of one chunk: the fewest of rows, the dispatch grid's rows and what
// one binding of rows `widest` floats wide holds.
Result<uint64_t> gpu_chunk_rows(const GpuGemmContext& ctx, uint64_t rows, uint64_t widest);

// One `gemm_nt` compute pass over rows × rows_out.
Status<> record_gemm_pass(const GpuGemmContext& ctx, TgpuEncoder* encoder, const TgpuBindGroup* group,
                          uint32_t rows, uint32_t rows_out);
// Submits the encoder (consumed) with a copy of the output into the
// read-back buffer, waits (at most the context's poll limit) and copies the
// first n floats into out.
Status<> gpu_submit_readback(const GpuGemmContext& ctx, GpuEncoderHandle encoder, const TgpuBuffer* output,
                             const GpuBufferSlot& readback, std::span<float> out, uint64_t n);

// The chunk loop of the MLP, under the scratch lock and the error scopes.
Status<> run_mlp_chunks(const GpuGemmContext& ctx, const GpuScratch& scratch, std::span<const float> x,
                        uint64_t dim, uint64_t inner, uint64_t rows, uint64_t chunk, const GpuBindGroup& fc11_group,
                        const GpuBindGroup& fc12_group, const GpuBindGroup& fc2_group, std::span<float> out);

}  // namespace tembic

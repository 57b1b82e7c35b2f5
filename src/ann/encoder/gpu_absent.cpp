// A build without the GPU compute library (no cargo new enough to build
// gpu_sys/): the context maker reports that no adapter can be had, as it does
// on a machine without Vulkan, so no context is ever made and every product
// stays on the processor. Compiled instead of gpu_gemm_context.cpp and
// gpu_dispatch.cpp; the rest of these functions only ever see a context.
#include "ann/encoder/gpu_dispatch.h"
#include "ann/encoder/gpu_gemm_context.h"

// No handle can exist in this build; the releases the handle types name have
// nothing to release.
extern "C" {
void tgpu_device_free(TgpuDevice*) {}
void tgpu_buffer_free(TgpuBuffer*) {}
void tgpu_layout_free(TgpuLayout*) {}
void tgpu_pipeline_free(TgpuPipeline*) {}
void tgpu_encoder_free(TgpuEncoder*) {}
}

namespace tembic {

GpuGemmContext::~GpuGemmContext() = default;

Result<std::unique_ptr<GpuGemmContext>> make_gpu_gemm_context(std::span<const EncoderLayer>,
                                                              const GpuContextOptions&) {
  return fail_msg("gpu-gemm: no GPU adapter: this build was made without the GPU path");
}

Status<> gpu_gemm_nt(const GpuGemmContext& ctx, std::span<const float>, uint64_t, uint64_t, std::span<const float>,
                     uint64_t, std::span<float>) {
  return fail_msg(ctx.name + ": this build was made without the GPU path (invariant)");
}

void record_gpu_failure(const GpuGemmContext&, std::string) {}

}  // namespace tembic

// The state the GPU path of the encoder needs: the device and its queue, the
// `gemm_nt` and `swiglu` pipelines with their layouts, every weight matrix
// resident in a device buffer (keyed by its host view's address and element
// count), the limits and tile sizes that shape dispatches, growable scratch
// buffers with a cache of bind groups over them, and a sticky failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/gpu_sys.h"
#include "base/result.h"

namespace tembic {

namespace gpu_detail {
template <class T, void (*Free)(T*)>
struct Release {
  void operator()(T* p) const { Free(p); }
};
}  // namespace gpu_detail

using GpuDeviceHandle = std::unique_ptr<TgpuDevice, gpu_detail::Release<TgpuDevice, tgpu_device_free>>;
using GpuBufferHandle = std::unique_ptr<TgpuBuffer, gpu_detail::Release<TgpuBuffer, tgpu_buffer_free>>;
using GpuLayoutHandle = std::unique_ptr<TgpuLayout, gpu_detail::Release<TgpuLayout, tgpu_layout_free>>;
using GpuPipelineHandle = std::unique_ptr<TgpuPipeline, gpu_detail::Release<TgpuPipeline, tgpu_pipeline_free>>;
using GpuEncoderHandle = std::unique_ptr<TgpuEncoder, gpu_detail::Release<TgpuEncoder, tgpu_encoder_free>>;
using GpuBindGroup = std::shared_ptr<TgpuBindGroup>;

// An error text of the interface as a string (empty for none), its heap copy
// released.
inline std::string take_gpu_text(char* text) {
  std::string out = text != nullptr ? text : "";
  tgpu_string_free(text);
  return out;
}

// An optional device buffer and the byte count requested when it was made
// (the buffer itself is that count rounded up to a multiple of 8).
struct GpuBufferSlot {
  GpuBufferHandle buffer;
  uint64_t capacity = 0;
};

// Which buffers a `gemm_nt` bind group binds besides the weight: 0 a single
// product, 1 fc11, 2 fc12, 3 fc2 of the MLP.
using BindGroupKind = uint8_t;
using BindGroupKey = std::tuple<uintptr_t, uint64_t, BindGroupKind>;

// All per-call state, behind the context's scratch mutex.
struct GpuScratch {
  GpuBufferHandle gemm_params;
  GpuBufferHandle fc2_params;
  GpuBufferHandle swiglu_params;
  std::map<BindGroupKey, GpuBindGroup> bind_groups;
  GpuBufferSlot gemm_x;
  GpuBufferSlot gemm_out;
  GpuBufferSlot gemm_readback;
  GpuBufferSlot mlp_y;
  GpuBufferSlot mlp_gate;
  GpuBindGroup swiglu_bind_group;
};

struct GpuGemmContext {
  std::string name;
  GpuDeviceHandle device;
  GpuPipelineHandle gemm_nt_pipeline;
  GpuLayoutHandle gemm_nt_layout;
  GpuPipelineHandle swiglu_pipeline;
  GpuLayoutHandle swiglu_layout;
  std::map<std::pair<uintptr_t, uint64_t>, GpuBufferHandle> resident_weights;
  uint64_t max_binding_bytes = 0;
  uint32_t swiglu_workgroup_size = 0;
  uint32_t tile_rows = 0;
  uint32_t tile_cols = 0;
  uint32_t max_workgroups_per_dim = 0;
  // How long one poll of a read-back waits for the device, in milliseconds.
  uint64_t poll_limit_ms = 60'000;

  // The GPU routines take the context as const: what they change sits behind
  // these mutexes. A flag beside each mutex marks it broken after a holder
  // failed.
  mutable std::mutex scratch_mu;
  mutable bool scratch_poisoned = false;
  mutable GpuScratch scratch;
  mutable std::mutex failure_mu;
  mutable bool failure_poisoned = false;
  mutable std::optional<std::string> failure;

  ~GpuGemmContext();
};

// What the maker may set below the device's own limits (larger values are
// clamped to the device's), and the poll limit.
struct GpuContextOptions {
  std::optional<uint32_t> max_workgroups_per_dim;
  std::optional<uint64_t> max_binding_bytes;
  uint64_t poll_limit_ms = 60'000;
};

// Opens the first Vulkan adapter and a device, builds both pipelines, the
// parameter buffers and the error handler, and uploads the five matrices of
// every layer. Fails with the reason when no adapter or device can be had
// or an upload fails.
Result<std::unique_ptr<GpuGemmContext>> make_gpu_gemm_context(std::span<const EncoderLayer> layers,
                                                              const GpuContextOptions& options = {});

// Uploads one host matrix and registers it under its view's address and count.
Status<> upload_resident_weight(GpuGemmContext& ctx, std::span<const float> weight);

Status<> check_gpu_failure(const GpuGemmContext& ctx);
void record_gpu_failure(const GpuGemmContext& ctx, std::string text);

// The scratch, locked for one GPU call; empty with the error
// "{name}: scratch lock poisoned" when a holder failed before.
Result<std::unique_lock<std::mutex>> lock_gpu_scratch(const GpuGemmContext& ctx);

Status<> ensure_buffer_capacity(const GpuGemmContext& ctx, GpuBufferSlot& slot, uint64_t bytes, const char* label,
                                uint32_t usages, bool& remade);
Status<> ensure_scratch_buffers(const GpuGemmContext& ctx, GpuScratch& scratch, uint64_t input_bytes,
                                uint64_t output_bytes, bool mlp, uint64_t mlp_bytes);
Status<> ensure_gemm_bind_group(const GpuGemmContext& ctx, GpuScratch& scratch, BindGroupKind kind,
                                std::span<const float> weight);
Status<> ensure_swiglu_bind_group(const GpuGemmContext& ctx, GpuScratch& scratch);
std::optional<GpuBindGroup> bind_group_cache_get(const GpuScratch& scratch, const BindGroupKey& key);
Result<GpuBindGroup> cached_bind_group(const GpuGemmContext& ctx, const GpuScratch& scratch,
                                       const BindGroupKey& key);
BindGroupKey bind_group_key(std::span<const float> weight, BindGroupKind kind);

// Runs `body` inside internal, out-of-memory and validation error scopes and
// combines its result with what they caught: caught texts joined by "; "
// (validation first), after the body's own error when it failed.
template <class Body>
Status<> with_error_scopes(const GpuGemmContext& ctx, Body&& body);
Status<> combine_scope_results(Status<> body, std::span<const std::string> caught);

// The process-wide text of an error reported outside every scope.
void store_uncaptured_gpu_error(std::string text);
std::optional<std::string> take_uncaptured_gpu_error();

std::string prefix_error_text(const GpuGemmContext& ctx, std::string detail);

// ---------------------------------------------------------------- templates

namespace gpu_detail {
// Pushes the three scopes; pops them in reverse order and gathers the texts.
struct ErrorScopes {
  explicit ErrorScopes(const TgpuDevice* dev);
  std::vector<std::string> pop();
  TgpuScope* scopes[3];
};
}  // namespace gpu_detail

template <class Body>
Status<> with_error_scopes(const GpuGemmContext& ctx, Body&& body) {
  gpu_detail::ErrorScopes scopes(ctx.device.get());
  Status<> result = body();
  std::vector<std::string> caught = scopes.pop();
  return combine_scope_results(std::move(result), caught);
}

}  // namespace tembic

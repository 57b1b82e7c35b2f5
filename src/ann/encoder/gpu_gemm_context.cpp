/*
 * Builds and maintains the device state that lets the encoder multiply matrices and gate SwiGLU
 * activations in compute shaders. The maker opens the device, lowers the limits by the options,
 * builds layouts before the pipelines that need them, then uploads the layers' weights. For a
 * call, the scratch is locked, its buffers are grown, the bind groups are made over those buffers
 * and the resident weights, and the groups are then fetched from the cache; that order matters
 * because each step uses what the previous one left. Failures travel as texts, gathered from the
 * interface's error strings and from error scopes, and a first failure can be recorded and read
 * back later.
 */
#include "ann/encoder/gpu_gemm_context.h"

#include <algorithm>

namespace tembic {

namespace {

// One workgroup of `gemm_nt` covers a 16 × 16 tile: invocation (cx, ry) of
// workgroup (gx, gy) computes row gx·16 + ry, column gy·16 + cx, summing four
// lanes of products in k order and the lanes at the end.
constexpr uint32_t kGemmTile = 16;
// `k4` is the length of a row in vec4 groups, so both matrices are read with a stride of `k4` and
// `w` holds one output column's weights contiguously. The early return covers tiles that overhang
// the matrix: with 20 rows, workgroup x = 1 spans rows 16 to 31 and its invocations from li.y = 4
// on do nothing. The binding numbers have to agree with `gemm_kinds` and with the array in
// `ensure_gemm_bind_group`.
constexpr const char* kGemmNtWgsl = R"(
struct GemmParams { rows: u32, rows_out: u32, k4: u32, zero: u32 }
@group(0) @binding(0) var<uniform> p: GemmParams;
@group(0) @binding(1) var<storage, read> x: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> w: array<vec4<f32>>;
@group(0) @binding(3) var<storage, read_write> y: array<f32>;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) li: vec3<u32>) {
  let r = wg.x * 16u + li.y;
  let c = wg.y * 16u + li.x;
  if (r >= p.rows || c >= p.rows_out) {
    return;
  }
  let xb = r * p.k4;
  let wb = c * p.k4;
  var acc = vec4<f32>(0.0);
  for (var i = 0u; i < p.k4; i = i + 1u) {
    acc = acc + x[xb + i] * w[wb + i];
  }
  y[r * p.rows_out + c] = (acc.x + acc.y) + (acc.z + acc.w);
}
)";

// One workgroup of `swiglu` gates 32 vec4 groups, one per invocation.
constexpr uint32_t kSwigluGroup = 32;
// Multiplies `y` in place by SiLU of the gate, written as g / (1 + exp(-g)). `count` is in vec4
// groups, not floats. Workgroups are flattened over two dimensions so that one dimension's limit
// doesn't bound the length: with groups_x = 100, workgroup (3, 2) and invocation 5 handle group
// (2·100 + 3)·32 + 5 = 6501.
constexpr const char* kSwigluWgsl = R"(
struct SwigluParams { count: u32, groups_x: u32, zero0: u32, zero1: u32 }
@group(0) @binding(0) var<uniform> p: SwigluParams;
@group(0) @binding(1) var<storage, read_write> y: array<vec4<f32>>;
@group(0) @binding(2) var<storage, read> g: array<vec4<f32>>;

@compute @workgroup_size(32, 1, 1)
fn main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = (wg.y * p.groups_x + wg.x) * 32u + li;
  if (i >= p.count) {
    return;
  }
  let gate = g[i];
  y[i] = y[i] * (gate / (vec4<f32>(1.0) + exp(-gate)));
}
)";

constexpr const char* kContextName = "gpu-gemm";

// The text of the last error a device reported outside every scope, shared
// by all contexts of the process.
std::mutex UNCAPTURED_GPU_ERROR_MU;
std::optional<std::string> UNCAPTURED_GPU_ERROR;

// The handler gets no context, which is why the text is kept per process. A null message is stored
// as an empty string, so the error still counts as present.
void on_uncaptured(void*, const char* message) { store_uncaptured_gpu_error(message != nullptr ? message : ""); }

// Integer division drops the remainder after the bias: 13 gives 20 / 8 · 8 = 16, 16 stays 16 and 0
// stays 0.
uint64_t round_up8(uint64_t n) { return (n + 7) / 8 * 8; }

// Sixteen bytes hold the four u32 fields that both shaders' parameter structs have. The handle
// lives outside the lambda because a scope may catch an error even when creation returned a
// buffer; the failure return then frees it. The contents are not written here.
Result<GpuBufferHandle> make_param_buffer(const GpuGemmContext& ctx, const char* label) {
  GpuBufferHandle made;
  Status<> st = with_error_scopes(ctx, [&]() -> Status<> {
    char* err = nullptr;
    made.reset(tgpu_buffer_create(ctx.device.get(), label, 16, TGPU_USAGE_UNIFORM | TGPU_USAGE_COPY_DST, &err));
    if (!made) return fail_msg(take_gpu_text(err));
    return Unit{};
  });
  if (!st.ok()) return fail(std::move(st.error()));
  return made;
}

// Both shaders name their entry point `main`. The layout must list the same bindings as the shader
// text, and an error caught by the scopes discards the pipeline even if a handle came back.
Result<GpuPipelineHandle> make_pipeline(const GpuGemmContext& ctx, const char* label, const char* wgsl,
                                        const TgpuLayout* layout) {
  GpuPipelineHandle made;
  Status<> st = with_error_scopes(ctx, [&]() -> Status<> {
    char* err = nullptr;
    made.reset(tgpu_pipeline_create(ctx.device.get(), label, wgsl, "main", layout, &err));
    if (!made) return fail_msg(take_gpu_text(err));
    return Unit{};
  });
  if (!st.ok()) return fail(std::move(st.error()));
  return made;
}

// The position in `kinds` is the binding number, so its order has to follow the `@binding` numbers
// of the shader.
Result<GpuLayoutHandle> make_layout(const GpuGemmContext& ctx, const char* label, std::span<const uint32_t> kinds) {
  GpuLayoutHandle made;
  Status<> st = with_error_scopes(ctx, [&]() -> Status<> {
    char* err = nullptr;
    made.reset(tgpu_layout_create(ctx.device.get(), label, kinds.data(), kinds.size(), &err));
    if (!made) return fail_msg(take_gpu_text(err));
    return Unit{};
  });
  if (!st.ok()) return fail(std::move(st.error()));
  return made;
}

}  // namespace

// The device handle is released after this body, with the other members. Handles still null are
// fine here, so a context abandoned halfway through its making is torn down the same way. Bind
// groups are shared: a copy held elsewhere outlives the cache, so callers have to drop theirs
// before the context goes.
GpuGemmContext::~GpuGemmContext() {
  // Everything made from the device goes before the device itself.
  scratch = GpuScratch{};
  resident_weights.clear();
  gemm_nt_pipeline.reset();
  swiglu_pipeline.reset();
  gemm_nt_layout.reset();
  swiglu_layout.reset();
}

namespace gpu_detail {

// Validation is pushed last and is therefore the innermost scope. `pop` has to follow once, since
// the struct has no destructor to end the scopes.
ErrorScopes::ErrorScopes(const TgpuDevice* dev) {
  scopes[0] = tgpu_error_scope_push(dev, TGPU_FILTER_INTERNAL);
  scopes[1] = tgpu_error_scope_push(dev, TGPU_FILTER_OUT_OF_MEMORY);
  scopes[2] = tgpu_error_scope_push(dev, TGPU_FILTER_VALIDATION);
}

// Walks the array backwards because scopes end innermost first, which also puts validation texts
// at the front of the result.
std::vector<std::string> ErrorScopes::pop() {
  std::vector<std::string> caught;
  for (int i = 2; i >= 0; --i) {
    char* text = nullptr;
    const uint32_t kind = tgpu_error_scope_pop(scopes[i], &text);
    // Taken before the kind is examined, so the heap string is released even when its text is not
    // used.
    std::string detail = take_gpu_text(text);
    if (kind == TGPU_ERROR_OUT_OF_MEMORY)
      caught.push_back("Out of Memory");
    else if (kind != TGPU_ERROR_NONE)
      caught.push_back(std::move(detail));
  }
  return caught;
}

}  // namespace gpu_detail

// Success needs both a good body and no caught text. A body failing with "a" while the scopes
// caught "v" and "i" gives "a; v; i"; a good body with the same catches fails with "v; i".
Status<> combine_scope_results(Status<> body, std::span<const std::string> caught) {
  std::string joined;
  for (const std::string& t : caught) {
    if (!joined.empty()) joined += "; ";
    joined += t;
  }
  if (body.ok()) {
    if (caught.empty()) return Unit{};
    return fail_msg(std::move(joined));
  }
  if (caught.empty()) return body;
  return fail_msg(std::move(body.error().message) + "; " + joined);
}

// A newer text replaces one that nobody has taken yet.
void store_uncaptured_gpu_error(std::string text) {
  std::lock_guard lock(UNCAPTURED_GPU_ERROR_MU);
  UNCAPTURED_GPU_ERROR = std::move(text);
}

std::optional<std::string> take_uncaptured_gpu_error() {
  std::lock_guard lock(UNCAPTURED_GPU_ERROR_MU);
  std::optional<std::string> out = std::move(UNCAPTURED_GPU_ERROR);
  // Moving from an optional leaves it engaged with a moved-from string; the reset is what makes
  // the next call return nothing.
  UNCAPTURED_GPU_ERROR.reset();
  return out;
}

// Gives texts such as "gpu-gemm: Out of Memory".
std::string prefix_error_text(const GpuGemmContext& ctx, std::string detail) {
  return ctx.name + ": " + std::move(detail);
}

// Returns a copy of the recorded text as an error and leaves the record in place, so repeated
// checks keep failing. With the poisoned flag set, the record is ignored and the check succeeds.
Status<> check_gpu_failure(const GpuGemmContext& ctx) {
  std::lock_guard lock(ctx.failure_mu);
  if (ctx.failure_poisoned || !ctx.failure) return Unit{};
  return fail_msg(*ctx.failure);
}

// The first text wins: later ones are dropped, which keeps the original cause rather than its
// consequences.
void record_gpu_failure(const GpuGemmContext& ctx, std::string text) {
  std::lock_guard lock(ctx.failure_mu);
  if (ctx.failure_poisoned || ctx.failure) return;
  ctx.failure = std::move(text);
}

// The mutex stays held for as long as the caller keeps the returned lock. The flag is read under
// the mutex, and the error path releases it on return.
Result<std::unique_lock<std::mutex>> lock_gpu_scratch(const GpuGemmContext& ctx) {
  std::unique_lock lock(ctx.scratch_mu);
  if (ctx.scratch_poisoned) return fail_msg(ctx.name + ": scratch lock poisoned");
  return lock;
}

// Keeps a buffer that is large enough, otherwise makes a new one without carrying over the old
// contents. The slot changes only after creation and its scopes succeed, so a failure leaves the
// former buffer in it. `remade` is only ever set, never cleared, which lets one flag serve several
// calls.
Status<> ensure_buffer_capacity(const GpuGemmContext& ctx, GpuBufferSlot& slot, uint64_t bytes, const char* label,
                                uint32_t usages, bool& remade) {
  if (slot.buffer && slot.capacity >= bytes) return Unit{};
  GpuBufferHandle made;
  Status<> st = with_error_scopes(ctx, [&]() -> Status<> {
    char* err = nullptr;
    made.reset(tgpu_buffer_create(ctx.device.get(), label, round_up8(bytes), usages, &err));
    if (!made) return fail_msg(take_gpu_text(err));
    return Unit{};
  });
  if (!st.ok()) return st;
  slot.buffer = std::move(made);
  // This is the requested count, not the rounded size: a slot made for 100 bytes has a 104-byte
  // buffer, yet a request for 104 makes a new one.
  slot.capacity = bytes;
  remade = true;
  return Unit{};
}

Status<> ensure_scratch_buffers(const GpuGemmContext& ctx, GpuScratch& scratch, uint64_t input_bytes,
                                uint64_t output_bytes, bool mlp, uint64_t mlp_bytes) {
  bool remade = false;
  if (Status<> st = ensure_buffer_capacity(ctx, scratch.gemm_x, input_bytes, "gemm x",
                                           TGPU_USAGE_STORAGE | TGPU_USAGE_COPY_DST, remade);
      !st.ok())
    return st;
  if (Status<> st = ensure_buffer_capacity(ctx, scratch.gemm_out, output_bytes, "gemm out",
                                           TGPU_USAGE_STORAGE | TGPU_USAGE_COPY_SRC, remade);
      !st.ok())
    return st;
  // The read-back buffer has the size of the output because results are copied into it before the
  // host maps it.
  if (Status<> st = ensure_buffer_capacity(ctx, scratch.gemm_readback, output_bytes, "gemm readback",
                                           TGPU_USAGE_MAP_READ | TGPU_USAGE_COPY_DST, remade);
      !st.ok())
    return st;
  // These two stay on the device between passes, so they need neither copy nor map usage. Both
  // have the same size, as the gate is multiplied into `mlp_y` element by element.
  if (mlp) {
    if (Status<> st = ensure_buffer_capacity(ctx, scratch.mlp_y, mlp_bytes, "mlp y", TGPU_USAGE_STORAGE, remade);
        !st.ok())
      return st;
    if (Status<> st =
            ensure_buffer_capacity(ctx, scratch.mlp_gate, mlp_bytes, "mlp gate", TGPU_USAGE_STORAGE, remade);
        !st.ok())
      return st;
  }
  // A bind group refers to the buffers it was made over, not to the slots, so a group kept past a
  // replacement would go on using the old buffer.
  if (remade) {
    scratch.bind_groups.clear();
    scratch.swiglu_bind_group.reset();
  }
  return Unit{};
}

// Address and count identify the matrix, and the kind separates groups that bind the same weight
// to different scratch buffers.
BindGroupKey bind_group_key(std::span<const float> weight, BindGroupKind kind) {
  return {reinterpret_cast<uintptr_t>(weight.data()), weight.size(), kind};
}

// Does nothing when the group is cached. The kinds route the data: 0 goes from `gemm_x` to
// `gemm_out`, 1 from `gemm_x` to `mlp_y`, 2 from `gemm_x` to `mlp_gate`, and 3 from `mlp_y` to
// `gemm_out`. The buffers must have been grown first, and the weight uploaded under this very
// view.
Status<> ensure_gemm_bind_group(const GpuGemmContext& ctx, GpuScratch& scratch, BindGroupKind kind,
                                std::span<const float> weight) {
  const BindGroupKey key = bind_group_key(weight, kind);
  if (scratch.bind_groups.contains(key)) return Unit{};
  auto resident = ctx.resident_weights.find({std::get<0>(key), std::get<1>(key)});
  if (resident == ctx.resident_weights.end())
    return fail_msg(ctx.name + ": weight matrix is not resident on the device");
  const bool fc2 = kind == 3;
  // fc11 and fc12 have the same shape and can share parameters. fc2 has another shape and runs in
  // the same submission, where a queue write between passes is not possible, hence its own buffer.
  const TgpuBuffer* params = fc2 ? scratch.fc2_params.get() : scratch.gemm_params.get();
  const GpuBufferSlot& input = fc2 ? scratch.mlp_y : scratch.gemm_x;
  const GpuBufferSlot& output = kind == 1 ? scratch.mlp_y : kind == 2 ? scratch.mlp_gate : scratch.gemm_out;
  if (!input.buffer || !output.buffer)
    return fail_msg(ctx.name + ": scratch buffers missing after growth (invariant)");
  // The order is that of the shader's bindings: parameters, input, weight, output.
  const TgpuBuffer* bindings[4] = {params, input.buffer.get(), resident->second.get(), output.buffer.get()};
  char* err = nullptr;
  TgpuBindGroup* made = tgpu_bind_group_create(ctx.device.get(), "gemm_nt", ctx.gemm_nt_layout.get(), bindings, 4, &err);
  if (made == nullptr) return fail_msg(prefix_error_text(ctx, take_gpu_text(err)));
  scratch.bind_groups.emplace(key, GpuBindGroup(made, tgpu_bind_group_free));
  return Unit{};
}

// One group is enough because no weight is involved. `mlp_y` takes the writable binding 1, since
// the shader gates it in place.
Status<> ensure_swiglu_bind_group(const GpuGemmContext& ctx, GpuScratch& scratch) {
  if (scratch.swiglu_bind_group) return Unit{};
  if (!scratch.mlp_y.buffer || !scratch.mlp_gate.buffer)
    return fail_msg(ctx.name + ": MLP scratch missing after growth (invariant)");
  const TgpuBuffer* bindings[3] = {scratch.swiglu_params.get(), scratch.mlp_y.buffer.get(),
                                   scratch.mlp_gate.buffer.get()};
  char* err = nullptr;
  TgpuBindGroup* made = tgpu_bind_group_create(ctx.device.get(), "swiglu", ctx.swiglu_layout.get(), bindings, 3, &err);
  if (made == nullptr) return fail_msg(prefix_error_text(ctx, take_gpu_text(err)));
  scratch.swiglu_bind_group = GpuBindGroup(made, tgpu_bind_group_free);
  return Unit{};
}

// Returns a shared copy, so the group stays alive for its holder even if the cache is cleared.
std::optional<GpuBindGroup> bind_group_cache_get(const GpuScratch& scratch, const BindGroupKey& key) {
  auto it = scratch.bind_groups.find(key);
  if (it == scratch.bind_groups.end()) return std::nullopt;
  return it->second;
}

// Builds nothing itself: `ensure_gemm_bind_group` has to have succeeded for the same key, and a
// miss is reported as a broken invariant.
Result<GpuBindGroup> cached_bind_group(const GpuGemmContext& ctx, const GpuScratch& scratch,
                                       const BindGroupKey& key) {
  std::optional<GpuBindGroup> group = bind_group_cache_get(scratch, key);
  if (!group) return fail_msg(ctx.name + ": bind group missing after insert (invariant)");
  return std::move(*group);
}

// Copies the matrix to the device once and returns at once for a known view. Since the key is the
// host address and count, and later calls don't compare contents, the host matrix has to stay in
// place and unchanged while the context is used.
Status<> upload_resident_weight(GpuGemmContext& ctx, std::span<const float> weight) {
  const std::pair<uintptr_t, uint64_t> key{reinterpret_cast<uintptr_t>(weight.data()), weight.size()};
  if (ctx.resident_weights.contains(key)) return Unit{};
  GpuBufferHandle made;
  Status<> st = with_error_scopes(ctx, [&]() -> Status<> {
    char* err = nullptr;
    made.reset(tgpu_buffer_create(ctx.device.get(), "weight", round_up8(weight.size_bytes()),
                                  TGPU_USAGE_STORAGE | TGPU_USAGE_COPY_DST, &err));
    if (!made) return fail_msg(take_gpu_text(err));
    if (!tgpu_queue_write(ctx.device.get(), made.get(), 0, weight.data(), weight.size_bytes(), &err))
      return fail_msg(take_gpu_text(err));
    return Unit{};
  });
  if (!st.ok()) return fail_msg(prefix_error_text(ctx, std::move(st.error().message)));
  // Registered only after both creation and write passed the scopes, so a failed upload leaves no
  // entry behind.
  ctx.resident_weights.emplace(key, std::move(made));
  return Unit{};
}

Result<std::unique_ptr<GpuGemmContext>> make_gpu_gemm_context(std::span<const EncoderLayer> layers,
                                                              const GpuContextOptions& options) {
  auto ctx = std::make_unique<GpuGemmContext>();
  ctx->name = kContextName;
  TgpuDevice* dev = nullptr;
  char* err = nullptr;
  if (!tgpu_device_create(&dev, &err)) return fail_msg(prefix_error_text(*ctx, take_gpu_text(err)));
  // Owned from here on, so the failure returns below release the device along with whatever was
  // made from it.
  ctx->device.reset(dev);
  tgpu_device_on_uncaptured_error(dev, on_uncaptured, nullptr);

  TgpuLimits limits{};
  tgpu_device_limits(dev, &limits);
  // A binding can't be larger than the buffer it lies in, so the smaller of the two limits counts.
  ctx->max_binding_bytes = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
  ctx->max_workgroups_per_dim = limits.max_compute_workgroups_per_dimension;
  // Options can only lower a limit: with a device limit of 1000, an option of 4000 leaves 1000 and
  // one of 200 gives 200.
  if (options.max_binding_bytes) ctx->max_binding_bytes = std::min(ctx->max_binding_bytes, *options.max_binding_bytes);
  if (options.max_workgroups_per_dim)
    ctx->max_workgroups_per_dim = std::min(ctx->max_workgroups_per_dim, *options.max_workgroups_per_dim);
  ctx->poll_limit_ms = options.poll_limit_ms;
  ctx->tile_rows = kGemmTile;
  ctx->tile_cols = kGemmTile;
  ctx->swiglu_workgroup_size = kSwigluGroup;
  // The gemm shader needs 16 · 16 = 256 invocations in a workgroup and the SwiGLU shader 32 along
  // x. An option of 0 workgroups is refused here too, as no dispatch could then cover a row.
  if (limits.max_compute_invocations_per_workgroup < kGemmTile * kGemmTile ||
      limits.max_compute_workgroup_size_x < kSwigluGroup || ctx->max_workgroups_per_dim == 0)
    return fail_msg(ctx->name + ": the device's compute limits are below the kernels' workgroups");

  const uint32_t gemm_kinds[4] = {TGPU_BINDING_UNIFORM, TGPU_BINDING_STORAGE_READ, TGPU_BINDING_STORAGE_READ,
                                  TGPU_BINDING_STORAGE_WRITE};
  const uint32_t swiglu_kinds[3] = {TGPU_BINDING_UNIFORM, TGPU_BINDING_STORAGE_WRITE, TGPU_BINDING_STORAGE_READ};
  // The make helpers return bare texts; this adds the context's name once.
  auto prefixed = [&](Error e) { return fail_msg(prefix_error_text(*ctx, std::move(e.message))); };
  auto gemm_layout = make_layout(*ctx, "gemm_nt", gemm_kinds);
  if (!gemm_layout.ok()) return prefixed(std::move(gemm_layout.error()));
  ctx->gemm_nt_layout = std::move(*gemm_layout);
  auto swiglu_layout = make_layout(*ctx, "swiglu", swiglu_kinds);
  if (!swiglu_layout.ok()) return prefixed(std::move(swiglu_layout.error()));
  ctx->swiglu_layout = std::move(*swiglu_layout);
  auto gemm_pipeline = make_pipeline(*ctx, "gemm_nt", kGemmNtWgsl, ctx->gemm_nt_layout.get());
  if (!gemm_pipeline.ok()) return prefixed(std::move(gemm_pipeline.error()));
  ctx->gemm_nt_pipeline = std::move(*gemm_pipeline);
  auto swiglu_pipeline = make_pipeline(*ctx, "swiglu", kSwigluWgsl, ctx->swiglu_layout.get());
  if (!swiglu_pipeline.ok()) return prefixed(std::move(swiglu_pipeline.error()));
  ctx->swiglu_pipeline = std::move(*swiglu_pipeline);

  auto gemm_params = make_param_buffer(*ctx, "gemm params");
  if (!gemm_params.ok()) return prefixed(std::move(gemm_params.error()));
  ctx->scratch.gemm_params = std::move(*gemm_params);
  auto fc2_params = make_param_buffer(*ctx, "fc2 params");
  if (!fc2_params.ok()) return prefixed(std::move(fc2_params.error()));
  ctx->scratch.fc2_params = std::move(*fc2_params);
  auto swiglu_params = make_param_buffer(*ctx, "swiglu params");
  if (!swiglu_params.ok()) return prefixed(std::move(swiglu_params.error()));
  ctx->scratch.swiglu_params = std::move(*swiglu_params);

  for (const EncoderLayer& layer : layers) {
    for (std::span<const float> w : {layer.wqkv, layer.out_proj, layer.fc11, layer.fc12, layer.fc2}) {
      // An empty matrix is never registered, so a bind group asked for it fails as not resident.
      if (w.empty()) continue;
      // Passed on unchanged, because `upload_resident_weight` has already prefixed the name.
      if (Status<> st = upload_resident_weight(*ctx, w); !st.ok()) return fail(std::move(st.error()));
    }
  }
  return ctx;
}

}  // namespace tembic

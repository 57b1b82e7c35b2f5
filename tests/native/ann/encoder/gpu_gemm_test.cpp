// The GPU path on the machine's Vulkan driver (Mesa's software driver in
// CI): products and the fused MLP against the fixed-order rows, chunking,
// the scratch slots and bind-group cache, the check and scope texts, the
// poll limit and the fallback of `gemm_dispatch`. A machine without an
// adapter fails these tests rather than skipping them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ann/encoder/encoder_test_util.h"
#include "ann/encoder/fixed_order.h"
#include "ann/encoder/gemm_dispatch.h"
#include "ann/encoder/gpu_backend.h"
#include "ann/encoder/gpu_dispatch.h"
#include "ann/encoder/row_ops.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Host copies of one layer's matrices; the views handed to the context
// point into these vectors, which stay put for the life of the fixture.
struct HostLayer {
  std::vector<float> wqkv, out_proj, fc11, fc12, fc2;
  EncoderLayer view() const {
    EncoderLayer l;
    l.wqkv = wqkv;
    l.out_proj = out_proj;
    l.fc11 = fc11;
    l.fc12 = fc12;
    l.fc2 = fc2;
    return l;
  }
};

HostLayer random_layer(std::mt19937& rng, uint64_t dim, uint64_t inner, uint64_t out_rows) {
  HostLayer h;
  h.wqkv = random_floats(rng, out_rows * dim);
  h.out_proj = random_floats(rng, dim * dim);
  h.fc11 = random_floats(rng, inner * dim);
  h.fc12 = random_floats(rng, inner * dim);
  h.fc2 = random_floats(rng, dim * inner);
  return h;
}

// Keeps the Vulkan libraries a device opened (the loader and the driver) in
// the process until it exits. The loader unloads the driver with the last
// instance; the leak check at exit would then find the driver's own leaks
// with frames of no module, which no suppression can name. Loaded, they name
// the driver's library (tests/native/lsan.supp), and leaks of ours still fail.
void keep_vulkan_libraries_loaded() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("vulkan") != std::string_view::npos) static_cast<std::vector<std::string>*>(out)->emplace_back(name);
        return 0;
      },
      &names);
  // The handles are never closed: that is the point.
  for (const std::string& name : names) (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::unique_ptr<GpuGemmContext> make_context(std::span<const HostLayer> layers, const GpuContextOptions& options = {}) {
  std::vector<EncoderLayer> views;
  for (const HostLayer& h : layers) views.push_back(h.view());
  auto made = make_gpu_gemm_context(views, options);
  EXPECT_TRUE(made.ok()) << "no GPU context: " << (made.ok() ? "" : made.error().message);
  if (!made.ok()) return nullptr;
  keep_vulkan_libraries_loaded();
  return std::move(*made);
}

std::vector<float> fixed_order_product(std::span<const float> x, uint64_t rows, uint64_t k, std::span<const float> w,
                                       uint64_t n) {
  std::vector<float> y(rows * n);
  gemm_fixed_order_rows(y, x.first(rows * k), w, k, n);
  return y;
}

std::vector<float> processor_mlp(std::span<const float> x, uint64_t rows, uint64_t dim, const HostLayer& h,
                                 uint64_t inner) {
  std::vector<float> u = fixed_order_product(x, rows, dim, h.fc11, inner);
  std::vector<float> g = fixed_order_product(x, rows, dim, h.fc12, inner);
  for (size_t i = 0; i < u.size(); ++i) u[i] = swiglu_precise_gate(u[i], g[i]);
  return fixed_order_product(u, rows, inner, h.fc2, dim);
}

// Every value within 1e-4 of the largest magnitude of its row.
void expect_rows_close(const std::vector<float>& got, const std::vector<float>& want, uint64_t width) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r * width < want.size(); ++r) {
    float largest = 0.0f;
    for (size_t c = 0; c < width; ++c) largest = std::max(largest, std::fabs(want[r * width + c]));
    for (size_t c = 0; c < width; ++c)
      ASSERT_NEAR(got[r * width + c], want[r * width + c], 1e-4f * std::max(largest, 1.0f))
          << "row " << r << " column " << c;
  }
}

std::string text_of(const Status<>& st) { return st.ok() ? "<ok>" : st.error().message; }

TEST(GpuGemm, ProductsAndMlpMatchTheProcessorOverRandomShapes) {
  Watchdog dog("GPU products against the fixed-order rows");
  std::mt19937 rng(67);
  struct Shape {
    uint64_t rows, dim, inner, out_rows;
  };
  const Shape shapes[] = {{1, 4, 4, 1}, {3, 8, 12, 5}, {17, 12, 20, 33}, {40, 64, 96, 20}, {5, 128, 36, 257}};
  std::vector<HostLayer> layers;
  for (const Shape& s : shapes) layers.push_back(random_layer(rng, s.dim, s.inner, s.out_rows));
  auto ctx = make_context(layers);
  ASSERT_TRUE(ctx);
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const Shape& s = shapes[i];
    const HostLayer& h = layers[i];
    SCOPED_TRACE("shape " + std::to_string(i));
    const std::vector<float> x = random_floats(rng, s.rows * s.dim, -2.0f, 2.0f);

    std::vector<float> y(s.rows * s.out_rows, -7.0f);
    ASSERT_EQ(text_of(gpu_gemm_nt(*ctx, x, s.rows, s.dim, h.wqkv, s.out_rows, y)), "<ok>");
    expect_rows_close(y, fixed_order_product(x, s.rows, s.dim, h.wqkv, s.out_rows), s.out_rows);

    std::vector<float> mlp(s.rows * s.dim, -7.0f);
    ASSERT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, s.dim, h.fc11, h.fc12, h.fc2, s.inner, s.rows, mlp)), "<ok>");
    expect_rows_close(mlp, processor_mlp(x, s.rows, s.dim, h, s.inner), s.dim);
  }
}

TEST(GpuGemm, RowsBeyondOneBindingRunInChunksInTheFirstChunksBuffers) {
  Watchdog dog("GPU chunks");
  std::mt19937 rng(5);
  const uint64_t dim = 8, inner = 8;
  std::vector<HostLayer> layers{random_layer(rng, dim, inner, 8)};
  // One row of 8 floats is 32 B: a 128 B binding holds chunks of 4 rows, so
  // 10 rows are 2.5 chunks: 4, 4 and 2 rows.
  GpuContextOptions options;
  options.max_binding_bytes = 128;
  auto ctx = make_context(layers, options);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(*gpu_chunk_rows(*ctx, 10, 8), 4u);
  const std::vector<float> x = random_floats(rng, 10 * dim);

  std::vector<float> y(10 * 8);
  ASSERT_EQ(text_of(gpu_gemm_nt(*ctx, x, 10, dim, layers[0].wqkv, 8, y)), "<ok>");
  expect_rows_close(y, fixed_order_product(x, 10, dim, layers[0].wqkv, 8), 8);
  EXPECT_EQ(ctx->scratch.gemm_x.capacity, 4u * dim * 4);
  EXPECT_EQ(ctx->scratch.gemm_readback.capacity, 4u * 8 * 4);

  std::vector<float> mlp(10 * dim);
  ASSERT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, dim, layers[0].fc11, layers[0].fc12, layers[0].fc2, inner, 10, mlp)),
            "<ok>");
  expect_rows_close(mlp, processor_mlp(x, 10, dim, layers[0], inner), dim);
  EXPECT_EQ(ctx->scratch.mlp_y.capacity, 4u * inner * 4);

  // The last chunk after a full one: its rows come from its own parameters
  // and input, not from what the chunk before left in the buffers.
  std::vector<float> y5(5 * 8);
  ASSERT_EQ(text_of(gpu_gemm_nt(*ctx, x, 5, dim, layers[0].wqkv, 8, y5)), "<ok>");
  expect_rows_close(y5, fixed_order_product(x, 5, dim, layers[0].wqkv, 8), 8);
}

TEST(GpuGemm, CallsFromSeveralThreadsTakeTurnsOnTheScratch) {
  Watchdog dog("GPU calls from two threads");
  std::mt19937 rng(29);
  const uint64_t dim = 16, inner = 24;
  std::vector<HostLayer> layers{random_layer(rng, dim, inner, 40)};
  auto ctx = make_context(layers);
  ASSERT_TRUE(ctx);
  const HostLayer& h = layers[0];
  const std::vector<float> x = random_floats(rng, 30 * dim);
  // Each thread grows the scratch to its own row count, so interleaved calls
  // would write into each other's buffers.
  std::vector<std::string> failures(2);
  auto work = [&](int t) {
    const uint64_t rows = t == 0 ? 3 : 30;
    const std::vector<float> want_y = fixed_order_product(x, rows, dim, h.wqkv, 40);
    const std::vector<float> want_mlp = processor_mlp(x, rows, dim, h, inner);
    for (int i = 0; i < 4; ++i) {
      std::vector<float> y(rows * 40), mlp(rows * dim);
      Status<> a = gpu_gemm_nt(*ctx, x, rows, dim, h.wqkv, 40, y);
      Status<> b = gpu_swiglu_mlp(*ctx, x, dim, h.fc11, h.fc12, h.fc2, inner, rows, mlp);
      if (!a.ok() || !b.ok()) failures[t] = text_of(a) + " / " + text_of(b);
      for (size_t j = 0; j < y.size(); ++j)
        if (std::fabs(y[j] - want_y[j]) > 1e-3f) failures[t] = "product value " + std::to_string(j);
      for (size_t j = 0; j < mlp.size(); ++j)
        if (std::fabs(mlp[j] - want_mlp[j]) > 1e-3f * std::max(1.0f, std::fabs(want_mlp[j])))
          failures[t] = "MLP value " + std::to_string(j);
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
}

TEST(GpuGemm, AnOddOutputCountWritesOnlyItsValues) {
  Watchdog dog("GPU odd read-back");
  std::mt19937 rng(9);
  std::vector<HostLayer> layers{random_layer(rng, 4, 4, 3)};
  auto ctx = make_context(layers);
  ASSERT_TRUE(ctx);
  const std::vector<float> x = random_floats(rng, 4);
  // n = 1 × 3: the copy and the mapped range are 16 B, the data 12 B.
  std::vector<float> y(4, 42.0f);
  ASSERT_EQ(text_of(gpu_gemm_nt(*ctx, x, 1, 4, layers[0].wqkv, 3, std::span<float>(y).first(3))), "<ok>");
  expect_rows_close(std::vector<float>(y.begin(), y.begin() + 3), fixed_order_product(x, 1, 4, layers[0].wqkv, 3), 3);
  EXPECT_EQ(y[3], 42.0f);
}

TEST(GpuGemm, SlotsGrowExactlyAndKeepTheRequestedCapacity) {
  Watchdog dog("GPU slot growth");
  auto ctx = make_context({});
  ASSERT_TRUE(ctx);
  GpuBufferSlot slot;
  bool remade = false;
  ASSERT_TRUE(ensure_buffer_capacity(*ctx, slot, 13, "t", TGPU_USAGE_STORAGE, remade).ok());
  EXPECT_TRUE(remade);
  EXPECT_EQ(slot.capacity, 13u);
  EXPECT_EQ(tgpu_buffer_size(slot.buffer.get()), 16u);
  const TgpuBuffer* first = slot.buffer.get();

  remade = false;
  ASSERT_TRUE(ensure_buffer_capacity(*ctx, slot, 13, "t", TGPU_USAGE_STORAGE, remade).ok());
  EXPECT_FALSE(remade);
  EXPECT_EQ(slot.buffer.get(), first);

  // 14 would fit the 16-byte buffer, but growth follows the recorded count.
  ASSERT_TRUE(ensure_buffer_capacity(*ctx, slot, 14, "t", TGPU_USAGE_STORAGE, remade).ok());
  EXPECT_TRUE(remade);
  EXPECT_EQ(slot.capacity, 14u);
  EXPECT_EQ(tgpu_buffer_size(slot.buffer.get()), 16u);

  GpuBufferSlot exact;
  ASSERT_TRUE(ensure_buffer_capacity(*ctx, exact, 16, "t", TGPU_USAGE_STORAGE, remade).ok());
  EXPECT_EQ(exact.capacity, 16u);
  EXPECT_EQ(tgpu_buffer_size(exact.buffer.get()), 16u);
}

TEST(GpuGemm, GrowingOnlyTheReadbackEmptiesEveryBindGroup) {
  Watchdog dog("GPU bind-group cache");
  std::mt19937 rng(11);
  std::vector<HostLayer> layers{random_layer(rng, 8, 12, 8)};
  auto ctx = make_context(layers);
  ASSERT_TRUE(ctx);
  const HostLayer& h = layers[0];
  const std::vector<float> x = random_floats(rng, 2 * 8);
  std::vector<float> mlp(2 * 8);
  ASSERT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 8, h.fc11, h.fc12, h.fc2, 12, 2, mlp)), "<ok>");
  GpuScratch& s = ctx->scratch;
  EXPECT_EQ(s.bind_groups.size(), 3u);
  EXPECT_TRUE(s.swiglu_bind_group);
  EXPECT_TRUE(bind_group_cache_get(s, bind_group_key(h.fc12, 2)));

  // "gemm out" made larger beforehand, so the next growth replaces only the read-back.
  const uint64_t bigger = s.gemm_readback.capacity + 1;
  bool ignored = false;
  ASSERT_TRUE(ensure_buffer_capacity(*ctx, s.gemm_out, bigger, "gemm out", TGPU_USAGE_STORAGE | TGPU_USAGE_COPY_SRC,
                                     ignored)
                  .ok());
  const TgpuBuffer* x_before = s.gemm_x.buffer.get();
  ASSERT_TRUE(ensure_scratch_buffers(*ctx, s, s.gemm_x.capacity, bigger, true, s.mlp_y.capacity).ok());
  EXPECT_EQ(s.gemm_x.buffer.get(), x_before);
  EXPECT_EQ(s.gemm_readback.capacity, bigger);
  EXPECT_TRUE(s.bind_groups.empty());
  EXPECT_FALSE(s.swiglu_bind_group);
  EXPECT_EQ(text_of(cached_bind_group(*ctx, s, bind_group_key(h.fc12, 2)).ok() ? Status<>(Unit{})
                                                                                : Status<>(fail_msg("missing"))),
            "missing");

  // Nothing else grows: the cache stays as it is.
  ASSERT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 8, h.fc11, h.fc12, h.fc2, 12, 2, mlp)), "<ok>");
  ASSERT_EQ(s.bind_groups.size(), 3u);
  ASSERT_TRUE(ensure_scratch_buffers(*ctx, s, 8, 8, true, 8).ok());
  EXPECT_EQ(s.bind_groups.size(), 3u);
  EXPECT_TRUE(s.swiglu_bind_group);
  expect_rows_close(mlp, processor_mlp(x, 2, 8, h, 12), 8);
}

TEST(GpuGemm, ChecksFailWithTheirTexts) {
  Watchdog dog("GPU checks");
  std::mt19937 rng(13);
  // Two workgroups per dimension: the output grid holds 2 × 16 columns.
  std::vector<HostLayer> layers{random_layer(rng, 8, 12, 33), random_layer(rng, 8, 10, 32),
                                random_layer(rng, 4, 32, 32)};
  GpuContextOptions options;
  options.max_workgroups_per_dim = 2;
  auto ctx = make_context(layers, options);
  ASSERT_TRUE(ctx);
  const std::vector<float> x = random_floats(rng, 32 * 8);
  std::vector<float> y(33);

  EXPECT_EQ(text_of(gpu_gemm_nt(*ctx, x, 1, 6, layers[0].wqkv, 1, std::span<float>(y).first(1))),
            "gpu-gemm: dim_in 6 is not a multiple of 4");
  EXPECT_EQ(text_of(gpu_gemm_nt(*ctx, x, 1, 8, std::span<const float>(layers[1].wqkv).first(32 * 8), 32,
                                std::span<float>(y).first(32))),
            "<ok>");
  EXPECT_EQ(text_of(gpu_gemm_nt(*ctx, x, 1, 8, layers[0].wqkv, 33, y)), "gpu-gemm: rows_out 33 exceeds the dispatch grid");

  std::vector<float> mlp(2 * 8);
  const HostLayer& a = layers[0];
  EXPECT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 8, a.fc11, a.fc12, a.fc2, 12, 2, mlp)), "<ok>");
  const HostLayer& b = layers[1];
  EXPECT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 8, b.fc11, b.fc12, b.fc2, 10, 2, mlp)),
            "gpu-gemm: dim 8 / inner 10 not multiples of 4");
  EXPECT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 8, a.fc11, a.fc12, std::span<const float>(a.fc2).first(95), 12, 2, mlp)),
            "gpu-gemm: MLP operand shapes disagree");

  // The same address with another count is another matrix.
  EXPECT_EQ(text_of(gpu_gemm_nt(*ctx, x, 1, 8, std::span<const float>(a.wqkv).first(8 * 8), 8,
                                std::span<float>(y).first(8))),
            "gpu-gemm: weight matrix is not resident on the device");

  // 32 rows of 32 inner values are 256 vec4 groups, 8 workgroups of 32:
  // past the 2 × 2 grid. 12 rows give 3 workgroups (groups 2 × 2), which fit.
  const HostLayer& c = layers[2];
  std::vector<float> wide(32 * 4);
  EXPECT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 4, c.fc11, c.fc12, c.fc2, 32, 32, wide)),
            "gpu-gemm: gate grid 8 workgroups exceeds the dispatch limits");
  std::vector<float> three(12 * 4);
  ASSERT_EQ(text_of(gpu_swiglu_mlp(*ctx, x, 4, c.fc11, c.fc12, c.fc2, 32, 12, three)), "<ok>");
  expect_rows_close(three, processor_mlp(x, 12, 4, c, 32), 4);

  GpuContextOptions tiny;
  tiny.max_binding_bytes = 31;
  auto narrow = make_context(layers, tiny);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(text_of(gpu_gemm_nt(*narrow, x, 1, 8, layers[1].wqkv, 8, std::span<float>(y).first(8))),
            "gpu-gemm: one row of 32 B exceeds the binding limit 31 B");
}

TEST(GpuGemm, TheFirstFailureStaysAndIsReturnedWithoutTheScratchOrDevice) {
  // No device at all: a routine that went past its first step would crash.
  GpuGemmContext ctx;
  ctx.name = "gpu-gemm";
  EXPECT_TRUE(check_gpu_failure(ctx).ok());
  record_gpu_failure(ctx, "gpu-gemm: poll: first");
  record_gpu_failure(ctx, "second");
  EXPECT_EQ(text_of(check_gpu_failure(ctx)), "gpu-gemm: poll: first");
  std::vector<float> x(8), w(8), y(2);
  std::lock_guard held(ctx.scratch_mu);  // taking it again would hang under the watchdog
  Watchdog dog("stored GPU failure");
  EXPECT_EQ(text_of(gpu_gemm_nt(ctx, x, 2, 4, w, 1, y)), "gpu-gemm: poll: first");
  EXPECT_EQ(text_of(gpu_swiglu_mlp(ctx, x, 4, w, w, w, 4, 2, std::span<float>(x).first(8))), "gpu-gemm: poll: first");

  GpuGemmContext poisoned;
  poisoned.name = "gpu-gemm";
  poisoned.failure_poisoned = true;
  record_gpu_failure(poisoned, "dropped");
  EXPECT_TRUE(check_gpu_failure(poisoned).ok());
  poisoned.scratch_poisoned = true;
  auto lock = lock_gpu_scratch(poisoned);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message, "gpu-gemm: scratch lock poisoned");
  EXPECT_TRUE(poisoned.scratch_mu.try_lock());  // released again
  poisoned.scratch_mu.unlock();
}

TEST(GpuGemm, ScopeResultsCombineInTheirOrder) {
  struct Case {
    bool body_ok;
    std::vector<std::string> caught;
    std::string want;
  };
  const Case cases[] = {
      {true, {}, "<ok>"},
      {true, {"bad size"}, "bad size"},
      {true, {"bad size", "Out of Memory"}, "bad size; Out of Memory"},
      {false, {}, "body"},
      {false, {"bad size", "Out of Memory", "lost"}, "body; bad size; Out of Memory; lost"},
  };
  for (const Case& c : cases) {
    Status<> body = c.body_ok ? Status<>(Unit{}) : Status<>(fail_msg("body"));
    EXPECT_EQ(text_of(combine_scope_results(std::move(body), c.caught)), c.want);
  }
}

TEST(GpuGemm, DeviceErrorsReachTheCallerAsTexts) {
  Watchdog dog("GPU scope texts");
  std::mt19937 rng(17);
  std::vector<HostLayer> layers{random_layer(rng, 4, 4, 4)};
  auto ctx = make_context(layers);
  ASSERT_TRUE(ctx);
  TgpuLimits limits{};
  tgpu_device_limits(ctx->device.get(), &limits);
  const uint64_t huge = (limits.max_buffer_size + 8) / 8 * 8;  // a multiple of 8: made as asked

  // A buffer beyond the device's size limit: the validation text, without the
  // name, and the slot keeps its buffer.
  GpuBufferSlot slot;
  bool remade = false;
  ASSERT_TRUE(ensure_buffer_capacity(*ctx, slot, 8, "t", TGPU_USAGE_STORAGE, remade).ok());
  const TgpuBuffer* kept = slot.buffer.get();
  remade = false;
  Status<> refused = ensure_buffer_capacity(*ctx, slot, huge, "t", TGPU_USAGE_STORAGE, remade);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("size"), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.rfind("gpu-gemm", 0), 0u);
  EXPECT_FALSE(remade);
  EXPECT_EQ(slot.buffer.get(), kept);
  EXPECT_EQ(slot.capacity, 8u);

  // A body error comes first, then what the scopes caught.
  Status<> both = with_error_scopes(*ctx, [&]() -> Status<> {
    TgpuBuffer* b = tgpu_buffer_create(ctx->device.get(), "t", huge, TGPU_USAGE_STORAGE, nullptr);
    tgpu_buffer_free(b);
    return fail_msg("body");
  });
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().message.rfind("body; ", 0), 0u) << both.error().message;
  EXPECT_EQ(both.error().message.substr(6), refused.error().message);

  // The same error outside every scope reaches the handler, and fails the
  // next call although that call's own work succeeds.
  ASSERT_FALSE(take_uncaptured_gpu_error());
  tgpu_buffer_free(tgpu_buffer_create(ctx->device.get(), "t", huge, TGPU_USAGE_STORAGE, nullptr));
  const std::vector<float> x = random_floats(rng, 4);
  std::vector<float> y(4, -7.0f);
  Status<> call = gpu_gemm_nt(*ctx, x, 1, 4, layers[0].wqkv, 4, y);
  EXPECT_EQ(text_of(call), "gpu-gemm: " + refused.error().message);
  expect_rows_close(y, fixed_order_product(x, 1, 4, layers[0].wqkv, 4), 4);
  EXPECT_FALSE(take_uncaptured_gpu_error());
  EXPECT_EQ(text_of(gpu_gemm_nt(*ctx, x, 1, 4, layers[0].wqkv, 4, y)), "<ok>");
}

TEST(GpuGemm, APollPastItsLimitFailsAndDispatchFallsBackToTheProcessor) {
  Watchdog dog("GPU poll limit");
  std::mt19937 rng(19);
  const uint64_t rows = 256, k = 512, n = 512;
  std::vector<HostLayer> layers{random_layer(rng, k, 4, n)};
  GpuContextOptions options;
  options.poll_limit_ms = 0;
  auto ctx = make_context(layers, options);
  ASSERT_TRUE(ctx);
  const std::vector<float> x = random_floats(rng, rows * k);

  // The caller's view: the product fails on the device, the failure is
  // recorded, and the processor's product comes back.
  GpuBackend backend;
  const GpuBackend::Made& made = backend.get_or_make([&]() -> GpuBackend::Made { return std::move(ctx); });
  ASSERT_TRUE(made.ok());
  const GpuGemmContext* gpu = backend.context();
  ASSERT_NE(gpu, nullptr);
  std::vector<float> on_gpu_path(rows * n), on_processor(rows * n);
  ASSERT_TRUE(gemm_dispatch(GemmPath::Gpu, gpu, x, k, layers[0].wqkv, nullptr, n, on_gpu_path).ok());
  ASSERT_TRUE(gemm_dispatch(GemmPath::X86F32, nullptr, x, k, layers[0].wqkv, nullptr, n, on_processor).ok());
  EXPECT_EQ(bits_of(on_gpu_path), bits_of(on_processor));
  const std::string stored = text_of(check_gpu_failure(*gpu));
  EXPECT_EQ(stored.rfind("gpu-gemm: poll: ", 0), 0u) << stored;

  // Later calls go straight to the processor with that text.
  std::vector<float> y(rows * n);
  EXPECT_EQ(text_of(gpu_gemm_nt(*gpu, x, rows, k, layers[0].wqkv, n, y)), stored);
  ASSERT_TRUE(gemm_dispatch(GemmPath::Gpu, gpu, x, k, layers[0].wqkv, nullptr, n, on_gpu_path).ok());
  EXPECT_EQ(bits_of(on_gpu_path), bits_of(on_processor));
}

TEST(GpuGemm, DispatchTakesTheGpuResultWhenTheCallSucceeds) {
  Watchdog dog("GPU dispatch");
  std::mt19937 rng(23);
  std::vector<HostLayer> layers{random_layer(rng, 16, 4, 24)};
  auto ctx = make_context(layers);
  ASSERT_TRUE(ctx);
  const std::vector<float> x = random_floats(rng, 7 * 16);
  std::vector<float> y(7 * 24);
  ASSERT_TRUE(gemm_dispatch(GemmPath::Gpu, ctx.get(), x, 16, layers[0].wqkv, nullptr, 24, y).ok());
  expect_rows_close(y, fixed_order_product(x, 7, 16, layers[0].wqkv, 24), 24);
  EXPECT_TRUE(check_gpu_failure(*ctx).ok());
}

TEST(GpuGemm, WithoutADriverTheMakerGivesItsReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
        setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
        GpuBackend backend;
        const GpuBackend::Made& made = backend.get_or_make([] { return make_gpu_gemm_context({}); });
        const bool reason = !made.ok() && made.error().message.rfind("gpu-gemm: no GPU adapter", 0) == 0;
        if (!made.ok()) fprintf(stderr, "%s\n", made.error().message.c_str());
        _exit(reason && backend.context() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "gpu-gemm: no GPU adapter");
}

}  // namespace
}  // namespace tembic

// The GPU path of the encoder on the machine's Vulkan driver (Mesa's
// software driver where there is no GPU) beside the fixed-order product:
// `gpu_gemm_nt` on 768 × 3072 and 3072 × 768 (k × n) and the fused SwiGLU MLP
// with dim 768 and inner 3072, both at m = 128 rows. It checks that the path
// runs and agrees with the processor (within 1e-4 of each row's largest
// value); the times (wall clock: the device works on threads of its own)
// are no claim about speed on a real device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "ann/encoder/fixed_order.h"
#include "ann/encoder/gpu_dispatch.h"
#include "ann/encoder/row_ops.h"

namespace tembic {
namespace {

constexpr uint64_t kRows = 128, kDim = 768, kInner = 3072;

struct Operands {
  std::vector<float> x, fc11, fc12, fc2;
  std::unique_ptr<GpuGemmContext> ctx;
};

std::vector<float> random_values(std::mt19937& rng, uint64_t n) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

Operands& operands() {
  static Operands o = [] {
    Operands o;
    std::mt19937 rng(768);
    o.x = random_values(rng, kRows * kInner);
    o.fc11 = random_values(rng, kInner * kDim);
    o.fc12 = random_values(rng, kInner * kDim);
    o.fc2 = random_values(rng, kDim * kInner);
    EncoderLayer layer;
    layer.fc11 = o.fc11;
    layer.fc12 = o.fc12;
    layer.fc2 = o.fc2;
    auto made = make_gpu_gemm_context(std::span<const EncoderLayer>(&layer, 1));
    if (!made.ok()) {
      std::fprintf(stderr, "no GPU context: %s\n", made.error().message.c_str());
      std::exit(1);
    }
    o.ctx = std::move(*made);
    return o;
  }();
  return o;
}

bool rows_agree(const std::vector<float>& got, const std::vector<float>& want, uint64_t width) {
  for (uint64_t r = 0; r * width < want.size(); ++r) {
    float largest = 1.0f;
    for (uint64_t c = 0; c < width; ++c) largest = std::max(largest, std::fabs(want[r * width + c]));
    for (uint64_t c = 0; c < width; ++c)
      if (std::fabs(got[r * width + c] - want[r * width + c]) > 1e-4f * largest) return false;
  }
  return true;
}

// (k, n) of the product: fc11 is 3072 rows of 768, fc2 768 rows of 3072.
const std::vector<float>& weight_of(uint64_t k) { return k == kDim ? operands().fc11 : operands().fc2; }

void BM_GpuGemmNt(benchmark::State& state) {
  const uint64_t k = state.range(0), n = state.range(1);
  Operands& o = operands();
  const std::vector<float>& w = weight_of(k);
  std::vector<float> y(kRows * n), want(kRows * n);
  gemm_fixed_order_rows(want, std::span<const float>(o.x).first(kRows * k), w, k, n);
  for (auto _ : state) {
    Status<> st = gpu_gemm_nt(*o.ctx, o.x, kRows, k, w, n, y);
    if (!st.ok()) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
  }
  if (!rows_agree(y, want, n)) state.SkipWithError("GPU product disagrees with the fixed-order rows");
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * kRows * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void BM_FixedOrderGemm(benchmark::State& state) {
  const uint64_t k = state.range(0), n = state.range(1);
  Operands& o = operands();
  const std::vector<float>& w = weight_of(k);
  std::vector<float> y(kRows * n);
  for (auto _ : state) gemm_fixed_order_rows(y, std::span<const float>(o.x).first(kRows * k), w, k, n);
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * kRows * n * k, benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

std::vector<float> processor_mlp(const Operands& o) {
  std::span<const float> x = std::span<const float>(o.x).first(kRows * kDim);
  std::vector<float> u(kRows * kInner), g(kRows * kInner), out(kRows * kDim);
  gemm_fixed_order_rows(u, x, o.fc11, kDim, kInner);
  gemm_fixed_order_rows(g, x, o.fc12, kDim, kInner);
  for (size_t i = 0; i < u.size(); ++i) u[i] = swiglu_precise_gate(u[i], g[i]);
  gemm_fixed_order_rows(out, u, o.fc2, kInner, kDim);
  return out;
}

void BM_GpuSwigluMlp(benchmark::State& state) {
  Operands& o = operands();
  std::vector<float> out(kRows * kDim);
  const std::vector<float> want = processor_mlp(o);
  for (auto _ : state) {
    Status<> st = gpu_swiglu_mlp(*o.ctx, o.x, kDim, o.fc11, o.fc12, o.fc2, kInner, kRows, out);
    if (!st.ok()) {
      state.SkipWithError(st.error().message.c_str());
      return;
    }
  }
  if (!rows_agree(out, want, kDim)) state.SkipWithError("GPU MLP disagrees with the processor");
}

void BM_ProcessorMlp(benchmark::State& state) {
  Operands& o = operands();
  for (auto _ : state) benchmark::DoNotOptimize(processor_mlp(o));
}

BENCHMARK(BM_GpuGemmNt)->Args({768, 3072})->Args({3072, 768})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FixedOrderGemm)->Args({768, 3072})->Args({3072, 768})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuSwigluMlp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessorMlp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();

// The kernels of each level, the feature detection and the per-call choice.
// The x86 forms are compiled for their instruction set with function target
// attributes, so the rest of the build keeps the baseline flags and a kernel
// runs only after detection has found its level.
#include "ann/kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <optional>

#include "ann/test_hooks.h"
#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#define TEMBIC_ANN_X86 1
#include <immintrin.h>
#endif

namespace tembic {
namespace {

constexpr int kNotForced = -1;

std::atomic<int> g_forced{kNotForced};

KernelLevel level_of(const CpuFeatures& f) {
  if (f.avx2 && f.sse41) return KernelLevel::Avx2;
  if (f.sse41) return KernelLevel::Sse41;
  return KernelLevel::Portable;
}

// ---- portable ----

// Eight products per step into two four-lane accumulators, then the rest one
// by one. Unsigned lanes give the wrap-around without undefined behaviour.
uint32_t dot_i8_portable(const int8_t* a, const int8_t* b, std::size_t n) {
  uint32_t lo[4] = {0, 0, 0, 0};
  uint32_t hi[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 4; ++j) {
      lo[j] += static_cast<uint32_t>(int32_t{a[i + j]} * int32_t{b[i + j]});
      hi[j] += static_cast<uint32_t>(int32_t{a[i + 4 + j]} * int32_t{b[i + 4 + j]});
    }
  uint32_t sum = 0;
  for (std::size_t j = 0; j < 4; ++j) sum += lo[j] + hi[j];
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return sum;
}

// Eight elements per step, element j of a step into partial sum j mod 3; the
// three partial sums added at the end, then the rest one by one.
float l2_distance_sq_portable(const float* a, const float* b, std::size_t n) {
  float part[3] = {0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) {
      const float d = a[i + j] - b[i + j];
      part[j % 3] += d * d;
    }
  float sum = part[0] + part[1] + part[2];
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

// Two four-lane accumulators (eight elements per step), lanes added in
// order, then a scalar tail.
float sum_squares_portable(const float* v, std::size_t n) {
  float lo[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float hi[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 4; ++j) {
      lo[j] += v[i + j] * v[i + j];
      hi[j] += v[i + 4 + j] * v[i + 4 + j];
    }
  float sum = 0.0f;
  for (std::size_t j = 0; j < 4; ++j) sum += lo[j];
  for (std::size_t j = 0; j < 4; ++j) sum += hi[j];
  for (; i < n; ++i) sum += v[i] * v[i];
  return sum;
}

#ifdef TEMBIC_ANN_X86
// ---- SSE4.1 ----

// Whole 8-byte blocks, each sign-extended to 16 bits and multiplied with
// pairwise adds into four 32-bit lanes; the rest one by one.
__attribute__((target("sse4.1"))) uint32_t dot_i8_sse41(const int8_t* a, const int8_t* b, std::size_t n) {
  __m128i acc = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i va = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)));
    const __m128i vb = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(va, vb));
  }
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  uint32_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return sum;
}

// ---- AVX2 ----

__attribute__((target("avx2"))) inline __m256i dot_block_avx2(const int8_t* a, const int8_t* b) {
  const __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm256_madd_epi16(va, vb);
}

// Whole 16-byte blocks into eight 32-bit lanes, two blocks per step and then
// a last odd block; the rest one by one.
__attribute__((target("avx2"))) uint32_t dot_i8_avx2(const int8_t* a, const int8_t* b, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = _mm256_add_epi32(acc, dot_block_avx2(a + i, b + i));
    acc = _mm256_add_epi32(acc, dot_block_avx2(a + i + 16, b + i + 16));
  }
  if (i + 16 <= n) {
    acc = _mm256_add_epi32(acc, dot_block_avx2(a + i, b + i));
    i += 16;
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t sum = 0;
  for (const uint32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
  return sum;
}

__attribute__((target("avx2"))) inline float sum_lanes_in_order(__m256 acc) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  float sum = 0.0f;
  for (const float lane : lanes) sum += lane;
  return sum;
}

__attribute__((target("avx2"))) inline __m256 add_sq_diff(__m256 acc, const float* a, const float* b) {
  const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
  return _mm256_add_ps(acc, _mm256_mul_ps(d, d));
}

// One eight-lane accumulator, two blocks of eight per step and then a last
// odd block; lanes 0 to 7 added in order, then the rest one by one.
__attribute__((target("avx2"))) float l2_distance_sq_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc = add_sq_diff(acc, a + i, b + i);
    acc = add_sq_diff(acc, a + i + 8, b + i + 8);
  }
  if (i + 8 <= n) {
    acc = add_sq_diff(acc, a + i, b + i);
    i += 8;
  }
  float sum = sum_lanes_in_order(acc);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2"))) inline __m256 add_sq(__m256 acc, const float* v) {
  const __m256 x = _mm256_loadu_ps(v);
  return _mm256_add_ps(acc, _mm256_mul_ps(x, x));
}

// One eight-lane accumulator, 32 elements per step while possible, then 8
// per step; lanes added in order, then the rest one by one.
__attribute__((target("avx2"))) float sum_squares_avx2(const float* v, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc = add_sq(acc, v + i);
    acc = add_sq(acc, v + i + 8);
    acc = add_sq(acc, v + i + 16);
    acc = add_sq(acc, v + i + 24);
  }
  for (; i + 8 <= n; i += 8) acc = add_sq(acc, v + i);
  float sum = sum_lanes_in_order(acc);
  for (; i < n; ++i) sum += v[i] * v[i];
  return sum;
}
#endif

}  // namespace

KernelLevel detected_kernel_level() { return level_of(detected_cpu_features()); }

KernelLevel kernel_level() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  return forced == kNotForced ? detected_kernel_level() : static_cast<KernelLevel>(forced);
}

bool set_kernel_level_test_hook(std::optional<KernelLevel> level) {
  if (!level) {
    g_forced.store(kNotForced, std::memory_order_relaxed);
    return true;
  }
  if (static_cast<uint8_t>(*level) > static_cast<uint8_t>(detected_kernel_level())) return false;
  g_forced.store(static_cast<int>(*level), std::memory_order_relaxed);
  return true;
}

int32_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  uint32_t sum = 0;
  switch (kernel_level()) {
#ifdef TEMBIC_ANN_X86
    case KernelLevel::Avx2: sum = dot_i8_avx2(a.data(), b.data(), n); break;
    case KernelLevel::Sse41: sum = dot_i8_sse41(a.data(), b.data(), n); break;
#endif
    default: sum = dot_i8_portable(a.data(), b.data(), n); break;
  }
  return static_cast<int32_t>(sum);
}

namespace {
int32_t dot_i8_portable_kernel(const int8_t* a, const int8_t* b, std::size_t n) {
  return static_cast<int32_t>(dot_i8_portable(a, b, n));
}
#ifdef TEMBIC_ANN_X86
__attribute__((target("sse4.1"))) int32_t dot_i8_sse41_kernel(const int8_t* a, const int8_t* b, std::size_t n) {
  return static_cast<int32_t>(dot_i8_sse41(a, b, n));
}
__attribute__((target("avx2"))) int32_t dot_i8_avx2_kernel(const int8_t* a, const int8_t* b, std::size_t n) {
  return static_cast<int32_t>(dot_i8_avx2(a, b, n));
}
#endif
}  // namespace

DotI8Kernel dot_i8_kernel() {
  switch (kernel_level()) {
#ifdef TEMBIC_ANN_X86
    case KernelLevel::Avx2: return dot_i8_avx2_kernel;
    case KernelLevel::Sse41: return dot_i8_sse41_kernel;
#endif
    default: return dot_i8_portable_kernel;
  }
}

float l2_distance_sq(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
#ifdef TEMBIC_ANN_X86
  if (kernel_level() == KernelLevel::Avx2) return l2_distance_sq_avx2(a.data(), b.data(), n);
#endif
  return l2_distance_sq_portable(a.data(), b.data(), n);
}

float l2_normalize(std::span<float> v) {
  float s = 0.0f;
#ifdef TEMBIC_ANN_X86
  if (kernel_level() == KernelLevel::Avx2)
    s = sum_squares_avx2(v.data(), v.size());
  else
#endif
    s = sum_squares_portable(v.data(), v.size());
  if (v.empty() || !(s > 0.0f)) return s;
  const float d = std::sqrt(s);
  for (float& x : v) x /= d;
  return d;
}

}  // namespace tembic

// The distance kernels of vector search: the int8 dot product of two code
// rows, the squared Euclidean distance of two f32 rows and L2 normalisation
// in place. Each has a portable form and x86 forms (SSE4.1, AVX2) chosen at
// every call from the processor's features, detected once per process.
//
// Every kernel works over the shorter of its two rows and finishes a partial
// block element by element, so a row length taken from a file can neither
// read past the shorter row nor make two levels disagree. `dot_i8` is exact
// and identical on every level; the f32 kernels add in a different order per
// level and may differ in their last bits. All functions are pure apart from
// their outputs and safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tembic {

// The instruction-set level of the kernels, widest last.
enum class KernelLevel : uint8_t { Portable = 0, Sse41 = 1, Avx2 = 2 };

// The widest level this processor runs, from `detected_cpu_features`
// (base/cpu_features.h): AVX2 only where the operating system saves the
// 256-bit register state. Portable off x86.
KernelLevel detected_kernel_level();

// The level the kernels use now: the detected one, or the one a test set
// (set_kernel_level_test_hook, test_hooks.h).
KernelLevel kernel_level();

// The sum of a[i] × b[i] over i < min(len(a), len(b)), the codes
// sign-extended, added in 32-bit integers with wrap-around (fewer than
// 131,072 products cannot wrap).
int32_t dot_i8(std::span<const int8_t> a, std::span<const int8_t> b);

// The form `dot_i8` takes at the level of this call, as a function of two
// rows of n codes each: for loops of many products, which then choose once.
using DotI8Kernel = int32_t (*)(const int8_t* a, const int8_t* b, std::size_t n);
DotI8Kernel dot_i8_kernel();

// The sum of (a[i] − b[i])² over i < min(len(a), len(b)), in f32; a product
// is never fused with its addition.
float l2_distance_sq(std::span<const float> a, std::span<const float> b);

// Scales `v` to unit length in place and returns its former norm. s = Σ v[i]²
// in f32; when v is not empty and s > 0, every element is divided by √s,
// which is returned. Otherwise v is unchanged and s is returned (0 for an
// all-zero row, NaN when an element is NaN).
float l2_normalize(std::span<float> v);

}  // namespace tembic

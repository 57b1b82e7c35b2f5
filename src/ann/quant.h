// Query quantisation: an f32 vector as int8 codes with one scale, the form
// in which a query meets the int8 code rows of the vector index.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tembic {

// `codes` holds `stride` bytes, zero past the dimension. With x̂ = scale ×
// code, `sq_norm` is the squared norm of x̂, so the squared distance of two
// quantised vectors follows from their scales, squared norms and `dot_i8`.
struct QuantizedQuery {
  std::vector<int8_t> codes;
  float scale = 0.0f;
  float sq_norm = 0.0f;
};

// Quantises the first `dim` values. m = the largest |v[i]| (a NaN never
// becomes the maximum); code i = round(v[i] × (127 / m)), halves away from
// zero, NaN giving 0, clamped to [−127, 127]; scale = m / 127; sq_norm =
// (scale × scale) × Σ code², the sum exact. When m = 0 every code, the scale
// and sq_norm are 0. The caller passes stride ≥ dim and at least dim values;
// a shorter slice or stride only shortens the codes that are set. Runs at
// the kernel level of `kernel_level()`, with the same result on every level.
// Pure.
QuantizedQuery quantize_query_int8(uint32_t dim, uint32_t stride, std::span<const float> values);

}  // namespace tembic

// Vectors as the graph tier of "ann.bin" stores them: per row an int8 code
// row of `stride` bytes (zero past the dimension), a scale and the squared
// norm of the dequantised codes. The distance of two rows is estimated from
// these alone, as a search estimates a row's distance to a quantised query.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "ann/kernels.h"
#include "base/prefetch.h"

namespace tembic {

// A read-only view of `count` rows; the caller keeps the arrays alive.
struct CodeRows {
  uint64_t count = 0;
  uint32_t stride = 0;
  const int8_t* codes = nullptr;  // count × stride
  const float* scales = nullptr;  // count
  const float* norms = nullptr;   // count

  std::span<const int8_t> code_row(uint64_t r) const { return {codes + r * stride, stride}; }
  void prefetch(uint64_t r) const {
    const int8_t* row = codes + r * stride;
    for (uint32_t at = 0; at < stride; at += 64) prefetch_line(row + at);
  }
};

// The squared distance of rows a and b estimated from their codes, never
// negative; symmetric in its arguments up to the last bit of the products'
// grouping, which is fixed (a's scale doubled, times b's).
inline float code_distance(const CodeRows& rows, uint64_t a, uint64_t b) {
  const auto dot = static_cast<float>(dot_i8(rows.code_row(a), rows.code_row(b)));
  return std::max(0.0f, (rows.norms[a] + rows.norms[b]) - dot * ((rows.scales[a] + rows.scales[a]) * rows.scales[b]));
}

}  // namespace tembic

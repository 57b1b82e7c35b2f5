#include "ann/quant.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tembic {

QuantizedQuery quantize_query_int8(uint32_t dim, uint32_t stride, std::span<const float> values) {
  QuantizedQuery q;
  q.codes.assign(stride, 0);
  const std::size_t n = std::min({std::size_t{dim}, std::size_t{stride}, values.size()});
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(values[i]);
    if (a > m) m = a;  // false for NaN
  }
  if (m == 0.0f) return q;
  const float inv = 127.0f / m;
  int64_t sum_sq = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float r = std::round(values[i] * inv);
    const float c = std::isnan(r) ? 0.0f : std::clamp(r, -127.0f, 127.0f);
    const auto code = static_cast<int8_t>(c);
    q.codes[i] = code;
    sum_sq += int64_t{code} * int64_t{code};
  }
  q.scale = m / 127.0f;
  q.sq_norm = (q.scale * q.scale) * static_cast<float>(sum_sq);
  return q;
}

}  // namespace tembic

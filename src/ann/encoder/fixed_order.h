// The fixed-order product out = x · Wᵀ that every matrix product of the
// forward pass uses, and the f16 row dot product with which the dense channel
// scores a stored row. The fixed-order dot product keeps eight f32
// accumulators of fused multiply-adds, adds them in one fixed grouping and
// finishes the tail with fused multiply-adds, so its result is the same on
// every processor and for every thread count. Its vector form (one 256-bit
// register of fused multiply-adds holding the eight lanes, four output
// columns per pass) gives the same bits as the scalar form and is chosen at
// run time where the processor and the operating system allow it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tembic {

enum class FixedOrderForm : uint8_t { Scalar = 0, Fma256 = 1 };

// The form this processor runs: Fma256 where AVX2 and FMA are usable.
FixedOrderForm fixed_order_form();

// The fixed-order dot product of a[0, k) and b[0, k).
float fixed_order_dot(const float* a, const float* b, uint64_t k);

// out_row[j] = fixed_order_dot(x_row, w row j, k) for j in [0, n), computed in
// `form`, which must be Scalar or the form this processor runs.
void fixed_order_row(FixedOrderForm form, const float* x_row, const float* w, uint64_t k, uint64_t n,
                     float* out_row);

// Fills every row of `out` (rows of n values; x rows and W rows of k values,
// checked by the caller) as one parallel loop over the output rows, each row
// by one task.
void gemm_fixed_order_rows(std::span<float> out, std::span<const float> x, std::span<const float> w, uint64_t k,
                           uint64_t n);

// The score of row i of an f16 matrix (`dim` values per row) against `query`:
// nothing when row i lies outside the matrix, else (i, the f64 sum from -0.0
// of query[t] × the widened value, over t below min(query length, dim),
// rounded to f32 once).
std::optional<std::pair<uint64_t, float>> dense_row_dot_f16(std::span<const uint16_t> matrix, uint64_t dim,
                                                            std::span<const float> query, uint64_t i);

}  // namespace tembic

// The row operations of the forward pass between its matrix products: the
// split of the fused query-key-value projection, rotary positions,
// attention, the residual add, the SwiGLU gate and layer normalisation. Each
// treats its matrices as stacks of rows (one per token of the batch, the
// sequences laid end to end) and is one parallel loop over rows, each row
// computed by one task in a fixed order, so results never depend on the
// thread count. Attention, layer norm, the rotation and the precise gate
// compute in f64 and round to f32 once per value.
//
// Widths, head counts and table sizes come from the encoder configuration and
// are checked by `encoder_forward` before the first step; a violation here is
// an internal error, caught by debug assertions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ann/encoder/gemm_dispatch.h"

namespace tembic {

// One entry per row of the batch: the low 32 bits the first row of the row's
// sequence, the high 32 bits one past its last row.
using RowSpan = uint64_t;
constexpr RowSpan make_row_span(uint32_t start, uint32_t end) { return uint64_t{end} << 32 | start; }
constexpr uint32_t row_span_start(RowSpan s) { return static_cast<uint32_t>(s); }
constexpr uint32_t row_span_end(RowSpan s) { return static_cast<uint32_t>(s >> 32); }

// cos and sin of the rotary angles, max_len × half entries each, entry
// p × half + k for position p.
struct RotaryTables {
  std::vector<double> cos;
  std::vector<double> sin;
};

// Copies qkv[r][0, d), [d, 2d) and [2d, 3d) into q[r], k[r] and v[r], for the
// rows all four buffers hold (qkv rows of 3d values, the others of d).
void split_qkv_rows(std::span<const float> qkv, std::span<float> q, std::span<float> k, std::span<float> v,
                    uint64_t d);

// Rotates every head of every row of `x` (rows of n_head × head_dim values)
// in place by the row's position in its sequence, pairing value j with value
// j + half of each head.
void apply_rotary_rows(std::span<float> x, std::span<const RowSpan> spans, uint64_t n_head, uint64_t head_dim,
                       uint64_t half, const RotaryTables& tables);

// Writes into `out` the attention context of every query row over the key
// and value rows of its own span (bidirectional, no mask), per head.
void attention_rows(std::span<float> out, std::span<const RowSpan> spans, std::span<const float> q,
                    std::span<const float> k, std::span<const float> v, uint64_t n_head, uint64_t head_dim,
                    double scale);

// x[r][i] = y[r][i] + x[r][i] in f32, for rows of `width` values.
void add_residual_rows(std::span<float> x, std::span<const float> y, uint64_t width);

// The precise gate: f32((g / (exp(-g) + 1)) × u), in f64.
float swiglu_precise_gate(float u, float g);

// The fast gate: u × SiLU(g) with a fixed polynomial in place of the
// exponential, in f32.
float swiglu_fast_gate(float u, float g);

// The fast gate over whole spans, four values at a time in vector lanes
// where the processor has them, the rest one by one; the same bits as
// `swiglu_fast_gate` value by value.
void swiglu_fast_gate_lanes(std::span<float> u, std::span<const float> g);

// u[r][i] = u[r][i] × SiLU(g[r][i]) for rows of `width` values: the precise
// gate on the path "fixed-order", the fast gate on every other path.
void swiglu_gate_rows(std::span<float> u, std::span<const float> g, uint64_t width, GemmPath path);

// Normalises every row of `x` (rows of d values) in place: mean and
// population variance over the row in f64, then
// x_i = f32(beta_i + gamma_i × ((x_i − mean) × 1 / sqrt(var + eps))) for i
// below the smallest of d and the two parameter lengths.
void layer_norm_rows(std::span<float> x, uint64_t d, double eps, std::span<const float> gamma,
                     std::span<const float> beta);

}  // namespace tembic

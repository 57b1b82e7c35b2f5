// The transformer forward pass: a batch of token-id sequences in, one row of
// n_embd f32 values per sequence out (the final hidden row of each
// sequence's first token, not normalised). The encoder is post-norm, with a
// fused query-key-value projection, rotary positions, bidirectional attention
// within each sequence and a SwiGLU feed-forward block. Every product runs on
// the path "fixed-order", so every result depends only on the weights and
// the ids: not on the processor or the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace tembic {

// One transformer layer's weights, read-only views, each matrix row-major
// [output features][input features].
struct EncoderLayer {
  std::span<const float> wqkv;      // attn.Wqkv.weight: 3 n_embd × n_embd (query, key, value rows)
  std::span<const float> out_proj;  // attn.out_proj.weight: n_embd × n_embd
  std::span<const float> norm1_weight;
  std::span<const float> norm1_bias;
  std::span<const float> norm2_weight;
  std::span<const float> norm2_bias;
  std::span<const float> fc11;  // mlp.fc11.weight: n_inner × n_embd (the value gated)
  std::span<const float> fc12;  // mlp.fc12.weight: n_inner × n_embd (the gate)
  std::span<const float> fc2;   // mlp.fc2.weight: n_embd × n_inner
};

// The encoder's weights bound for one use, views borrowed from the weights
// table; the binding guarantees every shape.
struct EncoderWeights {
  std::vector<EncoderLayer> layers;
  std::span<const float> word_embeddings;  // vocab_size rows of n_embd
  std::span<const float> token_type_row;   // the row of token type 0
  std::span<const float> emb_ln_weight;
  std::span<const float> emb_ln_bias;
  uint64_t n_embd = 0;
  uint64_t n_head = 0;
  uint64_t n_inner = 0;
  uint64_t vocab_size = 0;
  double layer_norm_epsilon = 0.0;
  double rotary_emb_base = 0.0;
};

// The final hidden rows of the sequences in batch order. Refuses, in this
// order: "encoder: degenerate architecture constants" (n_embd or n_head 0,
// or n_head not dividing n_embd), "encoder: rotary needs an even head dim";
// an empty batch then gives no rows; then, sequence by sequence and id by id,
// "encoder: empty token sequence" and "encoder: token id {} outside the
// embedding table". A failing product's message ends the pass. Re-entrant.
// With TEMBIC_ENCODER_TRACE present (read once per process) it writes one
// line of step timings to standard error.
Result<std::vector<std::vector<float>>> encoder_forward(const EncoderWeights& weights,
                                                        std::span<const std::vector<uint32_t>> sequences);

// The pass's checks of the architecture's numbers, which fail every call
// alike: "encoder: degenerate architecture constants" (a width or head
// count of 0, or a width that is no multiple of the head count), then
// "encoder: rotary needs an even head dim".
Status<> check_forward_architecture(uint64_t n_embd, uint64_t n_head);

// Copies the row at each offset of `first_rows` out of `hidden` (rows of
// `width` values), in order.
std::vector<std::vector<float>> gather_first_rows(std::span<const float> hidden, uint64_t width,
                                                  std::span<const uint64_t> first_rows);

// The step timers of one pass, in seconds.
struct EncoderTimers {
  double gemm = 0.0;
  double attention = 0.0;
  double gate = 0.0;
  double norm = 0.0;
  double other = 0.0;
};

// Whether TEMBIC_ENCODER_TRACE is present (any value, the empty one too),
// read on first use and kept for the process.
bool encoder_trace_on();

// "encoder trace (fixed-order, {} tokens): gemm {:.3}s attention {:.3}s gate
// {:.3}s norm {:.3}s other {:.3}s = {:.3}s" and a newline on standard error
// when the trace is on; nothing otherwise.
void print_encoder_trace(const EncoderTimers& timers, uint64_t tokens);

}  // namespace tembic

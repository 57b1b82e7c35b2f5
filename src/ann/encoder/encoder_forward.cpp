/*
 * Runs a batch of token sequences through the encoder layers and returns the final row of each
 * sequence's first token. The sequences lie end to end in one block of rows without padding;
 * offsets mark where each begins, and spans tell the rotary and attention steps which rows belong
 * together. Each layer updates `hidden` twice, by attention and by a gated feed-forward block,
 * with a residual sum and then a normalisation each time. The work buffers are allocated once and
 * reused by all layers, so the order of the steps matters.
 */
#include "ann/encoder/encoder_forward.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ann/encoder/gemm_dispatch.h"
#include "ann/encoder/row_ops.h"

namespace tembic {
namespace {

// Runs `step`, adding its elapsed monotonic time to `acc` when the trace is
// on; no clock is read otherwise.
template <class Step>
auto timed(bool trace, double& acc, Step&& step) {
  if (!trace) return step();
  timespec before{}, after{};
  ::clock_gettime(CLOCK_MONOTONIC, &before);
  // The result is stored so that the clock can be read after the step, which means a step must
  // return a value, not void.
  auto result = step();
  ::clock_gettime(CLOCK_MONOTONIC, &after);
  const double start = static_cast<double>(before.tv_sec) + static_cast<double>(before.tv_nsec) / 1e9;
  const double end = static_cast<double>(after.tv_sec) + static_cast<double>(after.tv_nsec) / 1e9;
  acc += end - start;
  return result;
}

RotaryTables rotary_tables(uint64_t max_len, uint64_t head_dim, double base) {
  const uint64_t half = head_dim / 2;
  RotaryTables t;
  t.cos.resize(max_len * half);
  t.sin.resize(max_len * half);
  for (uint64_t j = 0; j < half; ++j) {
    // Frequencies fall as j grows. With head_dim 64 and base 10000, j = 0 gives 1 and j = 16 gives
    // 10000^(-0.5) = 0.01, so position 3 has the angle 0.03 there. Each position's `half` entries
    // lie side by side.
    const double inv = 1.0 / std::pow(base, static_cast<double>(2 * j) / static_cast<double>(head_dim));
    for (uint64_t p = 0; p < max_len; ++p) {
      const double angle = inv * static_cast<double>(p);
      t.cos[p * half + j] = std::cos(angle);
      t.sin[p * half + j] = std::sin(angle);
    }
  }
  return t;
}

}  // namespace

bool encoder_trace_on() {
  // Read once per process, so later changes to the environment have no effect. The variable only
  // has to exist; even an empty value turns the trace on.
  static const bool on = std::getenv("TEMBIC_ENCODER_TRACE") != nullptr;
  return on;
}

void print_encoder_trace(const EncoderTimers& t, uint64_t tokens) {
  if (!encoder_trace_on()) return;
  const double total = (((t.gemm + t.attention) + t.gate) + t.norm) + t.other;
  std::fprintf(stderr,
               "encoder trace (fixed-order, %llu tokens): gemm %.3fs attention %.3fs gate %.3fs norm %.3fs other "
               "%.3fs = %.3fs\n",
               static_cast<unsigned long long>(tokens), t.gemm, t.attention, t.gate, t.norm, t.other, total);
}

Status<> check_forward_architecture(uint64_t n_embd, uint64_t n_head) {
  // The zero tests come first because the remainder by `n_head` would otherwise divide by zero. A
  // width of 768 with 12 heads passes with a head dim of 64.
  if (n_embd == 0 || n_head == 0 || n_embd % n_head != 0) return fail_msg("encoder: degenerate architecture constants");
  if ((n_embd / n_head) % 2 != 0) return fail_msg("encoder: rotary needs an even head dim");
  return Unit{};
}

std::vector<std::vector<float>> gather_first_rows(std::span<const float> hidden, uint64_t width,
                                                  std::span<const uint64_t> first_rows) {
  std::vector<std::vector<float>> out;
  out.reserve(first_rows.size());
  for (uint64_t row : first_rows) {
    const float* at = hidden.data() + row * width;
    // Copies the row, since `hidden` is freed when the forward pass returns.
    out.emplace_back(at, at + width);
  }
  return out;
}

Result<std::vector<std::vector<float>>> encoder_forward(const EncoderWeights& w,
                                                        std::span<const std::vector<uint32_t>> sequences) {
  const uint64_t d = w.n_embd;
  const uint64_t n_head = w.n_head;
  if (auto s = check_forward_architecture(d, n_head); !s) return fail(std::move(s).error());
  const uint64_t head_dim = d / n_head;
  if (sequences.empty()) return std::vector<std::vector<float>>{};

  // One entry more than there are sequences: lengths 3 and 2 give 0, 3, 5, so rows 3 and 4 belong
  // to the second sequence and the last entry is the total.
  std::vector<uint64_t> offsets(sequences.size() + 1, 0);
  uint64_t max_len = 0;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const std::vector<uint32_t>& ids = sequences[s];
    if (ids.empty()) return fail_msg("encoder: empty token sequence");
    // Checked before any embedding is read, because the id is used directly to compute a position
    // in the table.
    for (uint32_t id : ids)
      if (id >= w.vocab_size) return fail_msg("encoder: token id " + std::to_string(id) + " outside the embedding table");
    offsets[s + 1] = offsets[s] + ids.size();
    max_len = std::max<uint64_t>(max_len, ids.size());
  }
  const uint64_t tokens = offsets.back();
  const uint64_t f = w.n_inner;
  const GemmPath path = GemmPath::FixedOrder;

  // Every row carries the bounds of its own sequence, which lets one block hold many sequences
  // while each row can still be tied to its own.
  std::vector<RowSpan> spans(tokens);
  for (std::size_t s = 0; s < sequences.size(); ++s)
    for (uint64_t r = offsets[s]; r < offsets[s + 1]; ++r)
      spans[r] = make_row_span(static_cast<uint32_t>(offsets[s]), static_cast<uint32_t>(offsets[s + 1]));

  std::vector<float> hidden(tokens * d), qkv(tokens * 3 * d), q(tokens * d), k(tokens * d), v(tokens * d);
  std::vector<float> context(tokens * d), projected(tokens * d), up(tokens * f), gate(tokens * f), mlp(tokens * d);

  // Embedding: the word row plus the row of token type 0.
  for (std::size_t s = 0; s < sequences.size(); ++s)
    for (std::size_t i = 0; i < sequences[s].size(); ++i) {
      const float* word = w.word_embeddings.data() + uint64_t{sequences[s][i]} * d;
      float* row = hidden.data() + (offsets[s] + i) * d;
      for (uint64_t c = 0; c < d; ++c) row[c] = word[c] + w.token_type_row[c];
    }
  layer_norm_rows(hidden, d, w.layer_norm_epsilon, w.emb_ln_weight, w.emb_ln_bias);

  const RotaryTables tables = rotary_tables(max_len, head_dim, w.rotary_emb_base);
  // For a head dim of 64 this is 1 / 8 = 0.125.
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  const bool trace = encoder_trace_on();
  EncoderTimers timers;
  auto product = [&](std::span<const float> x, uint64_t in, std::span<const float> weight, uint64_t out_width,
                     std::span<float> y) {
    return timed(trace, timers.gemm, [&] { return gemm_dispatch(path, nullptr, x, in, weight, nullptr, out_width, y); });
  };
  // Wraps a void step so that it returns a dummy 0, which `timed` needs.
  auto step = [&](double& acc, auto&& fn) {
    timed(trace, acc, [&] {
      fn();
      return 0;
    });
  };

  for (const EncoderLayer& layer : w.layers) {
    // One product yields queries, keys and values together in rows of 3 d, which are split into
    // three buffers next.
    if (auto r = product(hidden, d, layer.wqkv, 3 * d, qkv); !r) return fail(std::move(r).error());
    step(timers.other, [&] {
      split_qkv_rows(qkv, q, k, v, d);
      // Only queries and keys are rotated; the values go to attention as they were split.
      apply_rotary_rows(q, spans, n_head, head_dim, head_dim / 2, tables);
      apply_rotary_rows(k, spans, n_head, head_dim, head_dim / 2, tables);
    });
    step(timers.attention, [&] { attention_rows(context, spans, q, k, v, n_head, head_dim, scale); });
    if (auto r = product(context, d, layer.out_proj, d, projected); !r) return fail(std::move(r).error());
    // `hidden` still holds the layer's input here, so this sum is the residual connection. The
    // normalisation comes after the sum, and swapping the two would change the result.
    step(timers.other, [&] { add_residual_rows(hidden, projected, d); });
    step(timers.norm, [&] { layer_norm_rows(hidden, d, w.layer_norm_epsilon, layer.norm1_weight, layer.norm1_bias); });
    // Both feed-forward products read the same normalised `hidden`, so neither may move below the
    // next residual sum.
    if (auto r = product(hidden, d, layer.fc11, f, up); !r) return fail(std::move(r).error());
    if (auto r = product(hidden, d, layer.fc12, f, gate); !r) return fail(std::move(r).error());
    // The product after this reads `up`, so the gated values have to end up there and not in
    // `gate`.
    step(timers.gate, [&] { swiglu_gate_rows(up, gate, f, path); });
    if (auto r = product(up, f, layer.fc2, d, mlp); !r) return fail(std::move(r).error());
    step(timers.other, [&] { add_residual_rows(hidden, mlp, d); });
    step(timers.norm, [&] { layer_norm_rows(hidden, d, w.layer_norm_epsilon, layer.norm2_weight, layer.norm2_bias); });
  }

  print_encoder_trace(timers, tokens);
  // Leaves out the last offset, which is the total row count and would point just past the end of
  // `hidden`.
  return gather_first_rows(hidden, d, std::span(offsets).first(sequences.size()));
}

}  // namespace tembic

// The forward pass: its checks in order (even for an empty batch), a batch
// against separate calls, one thread against many, the pooled row, a failing
// product, and the trace line of a child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/row_ops.h"
#include "ann/encoder/encoder_test_util.h"
#include "watchdog.h"

namespace tembic {
namespace {

// A random model that owns its weights; `weights` views them.
struct TinyModel {
  // Each tensor has its own inner vector, and the spans in `weights` point into those buffers.
  // Moving a TinyModel keeps the buffers in place, while the spans of a copy would still look at
  // the original's floats.
  std::vector<std::vector<float>> store;
  EncoderWeights weights;

  // Draws n floats and returns a view of them, good for as long as `store` holds that vector
  // unresized. The generator moves on with each call, so the order of the calls decides the
  // numbers.
  std::span<const float> add(std::mt19937& rng, std::size_t n, float lo, float hi) {
    store.push_back(random_floats(rng, n, lo, hi));
    return store.back();
  }
};

// The fixed seed makes two calls with equal arguments give equal weights. The defaults leave a
// head width of 8 / 2 = 4, which is even, as the rotary check wants.
TinyModel tiny_model(uint64_t d = 8, uint64_t heads = 2, uint64_t f = 16, uint64_t vocab = 10, int layers = 2) {
  std::mt19937 rng(42);
  TinyModel m;
  // The network takes four tensors and a layer nine, so two layers add 22, within the 26 reserved
  // here.
  m.store.reserve(8 + 9 * layers);
  EncoderWeights& w = m.weights;
  w.n_embd = d;
  w.n_head = heads;
  w.n_inner = f;
  w.vocab_size = vocab;
  w.layer_norm_epsilon = 1e-12;
  w.rotary_emb_base = 1000.0;
  const float s = 0.5f;
  w.word_embeddings = m.add(rng, vocab * d, -1.0f, 1.0f);
  w.token_type_row = m.add(rng, d, -0.1f, 0.1f);
  w.emb_ln_weight = m.add(rng, d, 0.5f, 1.5f);
  w.emb_ln_bias = m.add(rng, d, -0.1f, 0.1f);
  for (int l = 0; l < layers; ++l) {
    EncoderLayer layer;
    // Three times as high as wide, 3 * 8 * 8 = 192 floats at the default width. The span carries a
    // length but no shape; rows and columns follow from n_embd and n_inner.
    layer.wqkv = m.add(rng, 3 * d * d, -s, s);
    layer.out_proj = m.add(rng, d * d, -s, s);
    layer.norm1_weight = m.add(rng, d, 0.5f, 1.5f);
    layer.norm1_bias = m.add(rng, d, -0.1f, 0.1f);
    layer.norm2_weight = m.add(rng, d, 0.5f, 1.5f);
    layer.norm2_bias = m.add(rng, d, -0.1f, 0.1f);
    layer.fc11 = m.add(rng, f * d, -s, s);
    layer.fc12 = m.add(rng, f * d, -s, s);
    layer.fc2 = m.add(rng, d * f, -s, s);
    w.layers.push_back(layer);
  }
  return m;
}

using Batch = std::vector<std::vector<uint32_t>>;

std::string forward_error(const EncoderWeights& w, const Batch& batch) {
  auto r = encoder_forward(w, batch);
  return r.ok() ? "<ok>" : r.error().message;
}

// The constants come first, then the head width, then the sequences in batch order, with ids read
// left to right. The cases with two faults pin that order. With a vocabulary of 10 the valid ids
// are 0 to 9.
TEST(EncoderForward, ChecksInOrder) {
  const TinyModel m = tiny_model();
  struct Case {
    const char* name;
    uint64_t d, heads;
    Batch batch;
    std::string error;
  };
  const Case cases[] = {
      {"d 0, empty batch", 0, 2, {}, "encoder: degenerate architecture constants"},
      {"no heads", 8, 0, {{1, 2}}, "encoder: degenerate architecture constants"},
      {"heads do not divide d", 8, 3, {}, "encoder: degenerate architecture constants"},
      {"odd head dim, empty batch", 6, 2, {}, "encoder: rotary needs an even head dim"},
      {"odd head dim", 8, 8, {{1}}, "encoder: rotary needs an even head dim"},
      {"an empty sequence", 8, 2, {{1, 2}, {}}, "encoder: empty token sequence"},
      {"an id equal to vocab_size", 8, 2, {{1, 10, 2}}, "encoder: token id 10 outside the embedding table"},
      {"the largest id", 8, 2, {{1, 4294967295u}}, "encoder: token id 4294967295 outside the embedding table"},
      {"a bad id first beats an empty second", 8, 2, {{11}, {}}, "encoder: token id 11 outside the embedding table"},
      {"an empty first beats a bad id second", 8, 2, {{}, {11}}, "encoder: empty token sequence"},
      {"the first bad id of a sequence is named", 8, 2, {{0, 12, 11}}, "encoder: token id 12 outside the embedding table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies spans and numbers, not floats. The tables keep their sizes for width 8, so a case
    // with width 0 or 6 has to be refused before a tensor is read.
    EncoderWeights w = m.weights;
    w.n_embd = c.d;
    w.n_head = c.heads;
    EXPECT_EQ(forward_error(w, c.batch), c.error);
  }
  auto empty = encoder_forward(m.weights, Batch{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // Id 9 is the last one inside the table, the good neighbour of the refused 10. Three tokens come
  // back as one row of 8 floats.
  auto last_id = encoder_forward(m.weights, Batch{{9, 0, 9}});
  ASSERT_TRUE(last_id.ok()) << last_id.error().message;
  ASSERT_EQ(last_id->size(), 1u);
  EXPECT_EQ((*last_id)[0].size(), 8u);
}

TEST(EncoderForward, AFailingProductEndsThePass) {
  TinyModel m = tiny_model();
  // One float short of the 8 * 16 = 128 that the product needs. Layer 0 stays whole, so the error
  // arises in the second layer.
  m.weights.layers[1].fc2 = m.weights.layers[1].fc2.first(8 * 16 - 1);
  EXPECT_EQ(forward_error(m.weights, Batch{{1, 2, 3}}), "encoder: GEMM operand shapes disagree");
}

TEST(EncoderForward, ABatchGivesTheBitsOfSeparateCalls) {
  const TinyModel m = tiny_model();
  // Lengths 7, 1 and 4: positions or attention that ran across a sequence border would change the
  // second and third rows.
  const Batch batch = {{1, 2, 3, 4, 5, 6, 7}, {9}, {3, 8, 0, 2}};
  auto together = encoder_forward(m.weights, batch);
  ASSERT_TRUE(together.ok()) << together.error().message;
  ASSERT_EQ(together->size(), 3u);
  for (std::size_t s = 0; s < batch.size(); ++s) {
    auto alone = encoder_forward(m.weights, Batch{batch[s]});
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(bits_of((*together)[s]), bits_of((*alone)[0])) << "sequence " << s;
  }
  // The pooled row is the first token's, not the last's: a sequence and its
  // reversal differ.
  auto reversed = encoder_forward(m.weights, Batch{{7, 6, 5, 4, 3, 2, 1}});
  ASSERT_TRUE(reversed.ok());
  EXPECT_NE(bits_of((*reversed)[0]), bits_of((*together)[0]));
}

TEST(EncoderForward, OneThreadAndManyGiveTheSameBits) {
  Watchdog dog("forward pass on one thread and on the pool");
  const TinyModel m = tiny_model(16, 4, 24, 50, 2);
  std::mt19937 rng(3);
  // Both ends are included, so 49 is the last valid id of the 50.
  std::uniform_int_distribution<uint32_t> id(0, 49);
  Batch batch(4);
  // Lengths 5, 14, 23 and 32, so the sequences are uneven pieces of work.
  for (std::size_t s = 0; s < batch.size(); ++s) batch[s].resize(5 + 9 * s);
  for (auto& seq : batch)
    for (uint32_t& t : seq) t = id(rng);
  auto many = encoder_forward(m.weights, batch);
  auto one = on_one_thread([&] { return encoder_forward(m.weights, batch); });
  ASSERT_TRUE(many.ok() && one.ok());
  for (std::size_t s = 0; s < batch.size(); ++s) EXPECT_EQ(bits_of((*many)[s]), bits_of((*one)[s]));
}

TEST(EncoderForward, OneTokenWithoutLayersIsTheNormalisedEmbedding) {
  // With no layers the pass is a sum and a normalisation, which the test can repeat by hand.
  TinyModel m = tiny_model(8, 2, 16, 10, 0);
  auto r = encoder_forward(m.weights, Batch{{3}});
  ASSERT_TRUE(r.ok());
  std::vector<float> row(8);
  // The row of token 3 starts at float 24 of the table.
  for (int c = 0; c < 8; ++c) row[c] = m.weights.word_embeddings[3 * 8 + c] + m.weights.token_type_row[c];
  // Normalises `row` in place with the model's own epsilon and weights; the comparison is of exact
  // bits, not within a tolerance.
  layer_norm_rows(row, 8, 1e-12, m.weights.emb_ln_weight, m.weights.emb_ln_bias);
  EXPECT_EQ(bits_of((*r)[0]), bits_of(row));
}

// The child makes two passes but expects one line: 3 + 2 tokens give the 5 in the pattern, and the
// empty batch must add nothing, because regex_match has to cover the whole text. On a mismatch the
// child prints what it captured, after its standard error is restored, and exits with 1.
TEST(EncoderForward, TraceLineInAChildProcess) {
  const TinyModel m = tiny_model();
  // This style runs the test binary anew for the child. A plain fork would inherit a switch that
  // an earlier pass in the parent had already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The switch is read once per process, so the child sets it before its
  // first pass; its standard error goes to a file it reads back.
  EXPECT_EXIT(
      {
        ::setenv("TEMBIC_ENCODER_TRACE", "", 1);
        char path[] = "/tmp/tembic-encoder-trace-XXXXXX";
        const int fd = ::mkstemp(path);
        const int saved = ::dup(2);
        ::dup2(fd, 2);
        const bool ok = encoder_forward(m.weights, Batch{{1, 2, 3}, {4, 5}}).ok() &&
                        encoder_forward(m.weights, Batch{}).ok();
        std::fflush(stderr);
        ::dup2(saved, 2);
        std::string text;
        char buf[4096];
        ::lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        ::unlink(path);
        const std::regex line(
            "encoder trace \\(fixed-order, 5 tokens\\): gemm [0-9]+\\.[0-9]{3}s attention [0-9]+\\.[0-9]{3}s "
            "gate [0-9]+\\.[0-9]{3}s norm [0-9]+\\.[0-9]{3}s other [0-9]+\\.[0-9]{3}s = [0-9]+\\.[0-9]{3}s\n");
        const bool matched = std::regex_match(text, line);
        if (!ok || !matched) std::fprintf(stderr, "trace output: [%s]\n", text.c_str());
        std::_Exit(ok && matched && encoder_trace_on() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tembic

// Binding the weights by name and shape at the full width (tensors that
// share one data range keep the files small), the order of an encoder
// directory's opening around the loader's weights step, and embedding with
// one model from several threads and pool sizes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <xxhash.h>

#include "ann/encoder/embed_text.h"
#include "ann/encoder/encoder_model.h"
#include "base/utf8.h"
#include "encoder_test_util.h"
#include "tiny_encoder_dir.h"
#include "fs_fixture.h"
#include "watchdog.h"

namespace tembic {
namespace {

using nlohmann::json;

// Returns the first tensor of that name for editing in place. If there is none, the test is marked
// as failed and the first tensor is handed out instead, so the list must not be empty. Adding or
// dropping tensors invalidates the reference.
Tensor& named(std::vector<Tensor>& tensors, const std::string& name) {
  for (Tensor& t : tensors)
    if (t.name == name) return t;
  ADD_FAILURE() << "no " << name;
  return tensors.front();
}

// Does nothing when the name is absent, so a mistyped name shows up later as a binding that
// succeeds.
void drop(std::vector<Tensor>& tensors, const std::string& name) {
  std::erase_if(tensors, [&](const Tensor& t) { return t.name == name; });
}

// The binding's message for `tensors` under these numbers ("(bound)" when it
// binds).
std::string bind_message(const std::vector<Tensor>& tensors, uint64_t d, uint64_t f, uint64_t v, uint64_t layers) {
  TempTree dir;
  dir.write("model.safetensors", weights_file(tensors, true));
  EncoderModel model;
  auto table = load_safetensors(dir.path("model.safetensors"));
  // The prefix tells a file the loader refused from one the binding refused, as both kinds of
  // message begin with "safetensors:".
  if (!table) return "load: " + table.error().message;
  model.tensors = std::move(table).value();
  // The fields are filled by position: width, heads, layers, inner width and vocabulary first,
  // epsilon and rotary base last. Reordering the struct would swap numbers of the same type
  // without a compile error. The 12 heads do not divide the width 4 used further down, yet those
  // calls still end with a tensor's message.
  model.config = {d, 12, layers, f, v, 512, 1e-12, 10000.0};
  auto w = bind_encoder_weights(model);
  return w ? "(bound)" : w.error().message;
}

// Full width matters for the messages, such as 3 * 768 = 2304 rows for the fused projection.
// Written out in full, one layer would be about 9.4 million floats, or 38 MB, and each case writes
// its own file. The vocabulary is small because no text is embedded here.
constexpr uint64_t kD = 768, kF = 3072, kV = 8;

// The binding walks the layers from 0 upwards and then takes the token-type table, the word table,
// the normalisation weight and its bias, stopping at the first problem. Several cases break two
// tensors at once and expect the message of the one that comes first in this walk.
TEST(BindEncoderWeights, ReportsProblemsInLayerThenNetworkOrder) {
  struct Case {
    const char* what;
    std::function<void(std::vector<Tensor>&)> change;
    uint64_t layers;
    std::string message;
  };
  // Shapes are rows by columns, output width first, so fc2 is [768, 3072] and its transpose is
  // refused although it holds as many floats. The dimension count must match too: [768, 1] is not
  // [768]. The token-type table needs exactly two rows, even though the binding keeps just row
  // zero.
  const std::vector<Case> cases = {
      {"all present", [](std::vector<Tensor>&) {}, 4, "(bound)"},
      {"layer 0 lacks its fused projection, the embeddings are missing too",
       [](std::vector<Tensor>& t) {
         drop(t, "encoder.layers.0.attn.Wqkv.weight");
         drop(t, "embeddings.word_embeddings.weight");
         drop(t, "embeddings.token_type_embeddings.weight");
       },
       4, "safetensors: no tensor named encoder.layers.0.attn.Wqkv.weight"},
      {"transposed output projection of layer 3",
       [](std::vector<Tensor>& t) { named(t, "encoder.layers.3.mlp.fc2.weight").shape = {kF, kD}; }, 4,
       "safetensors: encoder.layers.3.mlp.fc2.weight has shape [3072, 768], expected [768, 3072]"},
      {"a later layer's problem waits for an earlier one's",
       [](std::vector<Tensor>& t) {
         named(t, "encoder.layers.3.mlp.fc2.weight").shape = {kF, kD};
         named(t, "encoder.layers.1.norm2.bias").shape = {kD, 1};
       },
       4, "safetensors: encoder.layers.1.norm2.bias has shape [768, 1], expected [768]"},
      {"a vector without dimensions", [](std::vector<Tensor>& t) { named(t, "encoder.layers.2.norm1.weight").shape = {}; },
       4, "safetensors: encoder.layers.2.norm1.weight has shape [], expected [768]"},
      {"a matrix of three dimensions",
       [](std::vector<Tensor>& t) { named(t, "encoder.layers.0.attn.out_proj.weight").shape = {kD, kD, 1}; }, 4,
       "safetensors: encoder.layers.0.attn.out_proj.weight has shape [768, 768, 1], expected [768, 768]"},
      {"fused projection of width d", [](std::vector<Tensor>& t) { named(t, "encoder.layers.0.attn.Wqkv.weight").shape = {kD, kD}; },
       4, "safetensors: encoder.layers.0.attn.Wqkv.weight has shape [768, 768], expected [2304, 768]"},
      {"one layer more than the file holds", [](std::vector<Tensor>&) {}, 5,
       "safetensors: no tensor named encoder.layers.4.attn.Wqkv.weight"},
      {"token-type table of one row",
       [](std::vector<Tensor>& t) {
         named(t, "embeddings.token_type_embeddings.weight").shape = {1, kD};
         named(t, "embeddings.word_embeddings.weight").shape = {kV + 1, kD};
       },
       4, "safetensors: embeddings.token_type_embeddings.weight has shape [1, 768], expected [2, 768]"},
      {"token-type table of three rows",
       [](std::vector<Tensor>& t) { named(t, "embeddings.token_type_embeddings.weight").shape = {3, kD}; }, 4,
       "safetensors: embeddings.token_type_embeddings.weight has shape [3, 768], expected [2, 768]"},
      {"word table of another vocabulary",
       [](std::vector<Tensor>& t) {
         named(t, "embeddings.word_embeddings.weight").shape = {kV + 1, kD};
         drop(t, "emb_ln.weight");
       },
       4, "safetensors: embeddings.word_embeddings.weight has shape [9, 768], expected [8, 768]"},
      {"normalisation weight before bias",
       [](std::vector<Tensor>& t) {
         drop(t, "emb_ln.bias");
         named(t, "emb_ln.weight").shape = {kD + 1};
       },
       4, "safetensors: emb_ln.weight has shape [769], expected [768]"},
      {"normalisation bias", [](std::vector<Tensor>& t) { drop(t, "emb_ln.bias"); }, 4,
       "safetensors: no tensor named emb_ln.bias"},
  };
  for (const Case& c : cases) {
    // A fresh network for each case, since the change edits it. It has 4 layers whatever c.layers
    // says, so asking for 5 shows that the count comes from the config and not from the file.
    std::vector<Tensor> tensors = network(kD, kF, kV, 4);
    c.change(tensors);
    EXPECT_EQ(bind_message(tensors, kD, kF, kV, c.layers), c.message) << c.what;
  }
}

// With a layer count of 0 the walk over the layers is empty, and dropping the remaining four
// tensors in turn shows that none of them is optional.
TEST(BindEncoderWeights, NoLayersStillNeedsTheFourNetworkTensors) {
  EXPECT_EQ(bind_message(network(kD, kF, kV, 0), kD, kF, kV, 0), "(bound)");
  for (const char* name : {"embeddings.token_type_embeddings.weight", "embeddings.word_embeddings.weight",
                           "emb_ln.weight", "emb_ln.bias"}) {
    std::vector<Tensor> tensors = network(kD, kF, kV, 0);
    drop(tensors, name);
    EXPECT_EQ(bind_message(tensors, kD, kF, kV, 0), std::string("safetensors: no tensor named ") + name);
  }
}

// The file holds layer 0 alone, so a count of 2^64 - 1 ends at the lookup for layer 1. Reserving
// room for that many layers beforehand would fail before a message could be made.
TEST(BindEncoderWeights, HugeCountsFailAtALookupInsteadOfSizingAnything) {
  // A layer count no table can hold, and a width whose triple wraps in 64
  // bits (the message keeps the true number).
  EXPECT_EQ(bind_message(network(4, 8, kV, 1), 4, 8, kV, UINT64_MAX),
            "safetensors: no tensor named encoder.layers.1.attn.Wqkv.weight");
  // UINT64_MAX / 3 is 6148914691236517205 exactly. One more, times 3, is 2^64 + 2, which 64 bits
  // hold as 2.
  const uint64_t wrapping = (UINT64_MAX / 3) + 1;  // 3 × this wraps to 0 .. 2
  std::vector<Tensor> tensors = network(4, 8, kV, 1);
  // The shape becomes [2, 0]. The zero means the tensor needs no data in the file, and the 2
  // equals the wrapped product, so a check in 64 bits would find no fault with the first
  // dimension. The message must give 18446744073709551618 as the expected number.
  named(tensors, "encoder.layers.0.attn.Wqkv.weight").shape = {(3 * wrapping), 0};
  EXPECT_EQ(bind_message(tensors, wrapping, 8, kV, 1),
            "safetensors: encoder.layers.0.attn.Wqkv.weight has shape [" + std::to_string(3 * wrapping) +
                ", 0], expected [18446744073709551618, 6148914691236517206]");
}

TEST(BindEncoderWeights, KeepsRowZeroOfTheTokenTypeTableAsAView) {
  TempTree dir;
  std::vector<Tensor> tensors = network(4, 8, kV, 1);
  // Two rows of four floats with distinct values: row zero is 1 to 4, and taking the wrong row
  // would give 5 to 8.
  named(tensors, "embeddings.token_type_embeddings.weight").values = {1, 2, 3, 4, 5, 6, 7, 8};
  dir.write("model.safetensors", weights_file(tensors, false));
  EncoderModel model;
  model.tensors = std::move(load_safetensors(dir.path("model.safetensors"))).value();
  // Epsilon and rotary base differ from the values in bind_message, so the checks below show that
  // both come from this config and not from a constant.
  model.config = {4, 2, 1, 8, kV, 16, 1e-5, 500.0};
  auto w = bind_encoder_weights(model);
  ASSERT_TRUE(w.ok()) << w.error().message;
  EXPECT_EQ(std::vector<float>(w->token_type_row.begin(), w->token_type_row.end()), (std::vector<float>{1, 2, 3, 4}));
  const auto type_table = tensor_by_name(model.tensors, "embeddings.token_type_embeddings.weight");
  // Equal addresses prove that the row was not copied. The bound weights therefore depend on
  // model.tensors staying alive and in place.
  EXPECT_EQ(w->token_type_row.data(), type_table->values.data());
  EXPECT_EQ(w->layers.size(), 1u);
  EXPECT_EQ(w->n_embd, 4u);
  EXPECT_EQ(w->n_head, 2u);
  EXPECT_EQ(w->n_inner, 8u);
  EXPECT_EQ(w->vocab_size, kV);
  EXPECT_EQ(w->layer_norm_epsilon, 1e-5);
  EXPECT_EQ(w->rotary_emb_base, 500.0);
}

// An over-long list keeps its first budget - 1 ids and its last one. With a budget of 4, six ids
// become the first three and the closing 3; with a budget of 2 just the two ends remain. A list
// that already fits is left alone.
TEST(FitPositionBudget, KeepsTheLastIdAndCutsBeforeIt) {
  struct Case {
    std::vector<uint32_t> ids;
    uint64_t budget;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {{2, 10, 11, 12, 13, 3}, 4, {2, 10, 11, 3}},
      {{2, 10, 11, 3}, 4, {2, 10, 11, 3}},
      {{2, 10, 3}, 4, {2, 10, 3}},
      {{2, 3}, 2, {2, 3}},
      {{2, 10, 11, 3}, 2, {2, 3}},
  };
  for (const Case& c : cases) {
    // A copy, because the function shortens its argument in place and the case is const.
    std::vector<uint32_t> ids = c.ids;
    fit_position_budget(ids, c.budget);
    EXPECT_EQ(ids, c.expected) << c.budget;
  }
}

// A weights step that accepts the folder and leaves the model untouched, for tests in which the
// digest plays no part.
Status<> no_step(const EncoderDirFiles&, EncoderModel&) { return Unit{}; }

// The order pinned here is: early config checks, tokenizer, loading the tensors, the caller's
// step, late config checks, trial binding. The cases that combine two faults show which one is met
// first, and the call counter shows whether the opening got as far as the step.
TEST(OpenEncoderDir, RunsTheWeightsStepAfterTheFilesAndBeforeTheLateChecks) {
  struct Case {
    const char* what;
    std::function<void(json&)> config_change;
    bool break_tokenizer;
    std::string step_failure;  // empty: the step passes
    int step_calls;
    std::string message;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"opens", [](json&) {}, false, "", 1, ""},
      {"epsilon missing", [](json& c) { c.erase("layer_norm_epsilon"); }, false, "", 1,
       "config.json: missing float layer_norm_epsilon"},
      {"the step's failure comes before the late checks", [](json& c) { c.erase("rotary_emb_base"); }, false,
       "weights digest unavailable", 1, "weights digest unavailable"},
      {"a broken tokenizer stops before the step", [](json& c) { c.erase("layer_norm_epsilon"); }, true, "", 0,
       "tokenizer.json: no model section"},
      {"an early check stops before everything", [](json& c) { c["n_layer"] = -1; }, true, "", 0,
       "config.json: missing numeric n_layer"},
      {"the trial binding runs last", [](json& c) { c["n_inner"] = 65; }, false, "", 1,
       "safetensors: encoder.layers.0.mlp.fc11.weight has shape [64, 32], expected [65, 32]"},
  };
  for (const Case& c : cases) {
    TempTree dir;
    json config = small_config();
    c.config_change(config);
    write_small_dir(dir, config, small_weights());
    // Has to follow write_small_dir, which would otherwise put the good tokenizer back.
    if (c.break_tokenizer) dir.write("tokenizer.json", "[]");
    int calls = 0;
    // The step sees the paths and the exact text of the files along with the loaded tensors, but
    // the fields read by the late checks are still unset. A step that used the epsilon would get
    // 0.
    auto model = open_encoder_dir(dir.root(), [&](const EncoderDirFiles& files, EncoderModel& m) -> Status<> {
      ++calls;
      EXPECT_EQ(files.weights_path, dir.path("model.safetensors"));
      EXPECT_EQ(files.config, config.dump());
      EXPECT_EQ(files.tokenizer, small_tokenizer());
      // Nine tensors to a layer (fused projection, output projection, two norms with weight and
      // bias, three mlp matrices) and four for the network.
      EXPECT_EQ(m.tensors.size(), 9 * kSmallLayers + 4);  // loaded before the step
      EXPECT_EQ(m.config.layer_norm_epsilon, 0.0);         // read after it
      if (!c.step_failure.empty()) return fail_msg(c.step_failure);
      // The step hands over its result by writing into the model; the 42 checked after the opening
      // shows that nothing later overwrites it.
      m.weights_digest = 42;
      return Unit{};
    });
    EXPECT_EQ(calls, c.step_calls) << c.what;
    EXPECT_EQ(model ? std::string() : model.error().message, c.message) << c.what;
    if (model) {
      EXPECT_EQ((*model)->weights_digest, 42u);
      EXPECT_EQ((*model)->config.max_trained_positions, 16u);
      EXPECT_EQ((*model)->config.rotary_emb_base, 10000.0);
      // Opening a folder does not by itself give the model a GPU context.
      EXPECT_EQ((*model)->gpu_backend.context(), nullptr);
    }
  }
}

// Folders whose weights do not fit the architecture exactly (an all-F16
// file is checked before it is widened), that no text could be embedded
// with, or whose files hold bytes that are not UTF-8: each ends the opening
// with its own message, which is always text.
TEST(OpenEncoderDir, HostileFoldersEndWithTheirOwnMessage) {
  struct Case {
    const char* what;
    std::function<void(json&)> config_change;
    std::function<void(std::vector<Tensor>&)> weights_change;
    bool f16;
    std::string message;  // empty: opens
  };
  // A generic lambda, so that one name fits both the config change and the weights change.
  auto none = [](auto&) {};
  // The width is 32: 3 heads do not divide it, 32 heads leave a width of 1, which is odd, and 16
  // heads leave 2, the smallest even one. Names are matched as text, so layer "01" is not layer 1.
  // An extra tensor is refused in an F16 file but tolerated in F32. The position budget may be
  // 65536 itself but not one more.
  const std::vector<Case> cases = {
      {"F16 intact", none, none, true, ""},
      {"F16 with a tensor beyond the architecture", none,
       [](std::vector<Tensor>& t) { t.push_back({"pooler.dense.weight", {kSmallD, kSmallD}, {}}); }, true,
       "safetensors: tensor pooler.dense.weight is not one of the architecture's"},
      {"F16 with a layer beyond n_layer", none,
       [](std::vector<Tensor>& t) { t.push_back({"encoder.layers.2.norm1.bias", {kSmallD}, {}}); }, true,
       "safetensors: tensor encoder.layers.2.norm1.bias is not one of the architecture's"},
      {"F16 with a layer numbered with a leading zero", none,
       [](std::vector<Tensor>& t) { t.push_back({"encoder.layers.01.norm1.bias", {kSmallD}, {}}); }, true,
       "safetensors: tensor encoder.layers.01.norm1.bias is not one of the architecture's"},
      {"F16 missing a tensor", none, [](std::vector<Tensor>& t) { drop(t, "emb_ln.bias"); }, true,
       "safetensors: no tensor named emb_ln.bias"},
      {"F16 of another width", none,
       [](std::vector<Tensor>& t) { named(t, "encoder.layers.1.mlp.fc2.weight").shape = {kSmallF, kSmallD}; }, true,
       "safetensors: encoder.layers.1.mlp.fc2.weight has shape [64, 32], expected [32, 64]"},
      {"F16 checks come after the late config checks", [](json& c) { c.erase("rotary_emb_base"); },
       [](std::vector<Tensor>& t) { drop(t, "emb_ln.bias"); }, true, "config.json: missing float rotary_emb_base"},
      {"F32 with a tensor beyond the architecture (nothing is widened)", none,
       [](std::vector<Tensor>& t) { t.push_back({"pooler.dense.weight", {kSmallD, kSmallD}, {}}); }, false, ""},
      {"no heads", [](json& c) { c["n_head"] = 0; }, none, false, "encoder: degenerate architecture constants"},
      {"heads not dividing the width", [](json& c) { c["n_head"] = 3; }, none, true,
       "encoder: degenerate architecture constants"},
      {"odd head width", [](json& c) { c["n_head"] = 32; }, none, false, "encoder: rotary needs an even head dim"},
      {"head width 2", [](json& c) { c["n_head"] = 16; }, none, false, ""},
      {"no inner width",
       [](json& c) { c["n_inner"] = 0; },
       [](std::vector<Tensor>& t) {
         // The shapes must agree with an inner width of 0, or the binding would refuse them first.
         // This way the opening gets as far as a matrix product, which rejects the empty extent.
         // The next case has no layers, hence no such product, and opens.
         for (Tensor& x : t) {
           if (x.name.ends_with("fc11.weight") || x.name.ends_with("fc12.weight")) x.shape = {0, kSmallD};
           if (x.name.ends_with("fc2.weight")) x.shape = {kSmallD, 0};
         }
       },
       false, "encoder: zero-extent GEMM"},
      {"no inner width and no layers", [](json& c) {
         c["n_inner"] = 0;
         c["n_layer"] = 0;
       },
       [](std::vector<Tensor>& t) { std::erase_if(t, [](const Tensor& x) { return x.name.starts_with("encoder."); }); },
       false, ""},
      {"[SEP] outside the embedding table", [](json& c) { c["vocab_size"] = 3; },
       [](std::vector<Tensor>& t) { named(t, "embeddings.word_embeddings.weight").shape = {3, kSmallD}; }, false,
       "encoder: token id 3 outside the embedding table"},
      {"budget at the limit", [](json& c) { c["max_trained_positions"] = 65536; }, none, false, ""},
      {"budget beyond the limit", [](json& c) { c["max_trained_positions"] = 65537; }, none, false,
       "config.json: max_trained_positions 65537 is above 65536"},
      {"budget of 2^64 - 1", [](json& c) { c["max_trained_positions"] = UINT64_MAX; }, none, false,
       "config.json: max_trained_positions 18446744073709551615 is above 65536"},
  };
  for (const Case& c : cases) {
    TempTree dir;
    json config = small_config();
    c.config_change(config);
    std::vector<Tensor> weights = small_weights();
    c.weights_change(weights);
    // Writes the config and tokenizer. The weights file is then written separately, because this
    // case chooses between F32 and F16; in the other order the helper would replace it.
    write_small_dir(dir, config, {});
    dir.write("model.safetensors", weights_file(weights, false, c.f16));
    auto model = open_encoder_dir(dir.root(), no_step);
    EXPECT_EQ(model ? std::string() : model.error().message, c.message) << c.what;
    if (model) {
      // A folder that opens must also be able to embed a text, so an opening that succeeds too
      // easily is caught here.
      EXPECT_TRUE(embed_text(**model, "find the parser").ok()) << c.what;
    }
  }

  // A byte that is not UTF-8 inside a JSON string: the reader's message
  // quotes it, escaped.
  for (const std::string file : {"config.json", "tokenizer.json"}) {
    TempTree dir;
    write_small_dir(dir, small_config(), small_weights());
    const std::string text = file == "config.json" ? small_config().dump() : small_tokenizer();
    // The first quote opens the first string of the JSON text, so a byte put right after it lands
    // inside a string and not between tokens.
    const std::size_t quote = text.find('"');
    dir.write(file, text.substr(0, quote + 1) + "\xFF" + text.substr(quote + 1));
    auto model = open_encoder_dir(dir.root(), no_step);
    ASSERT_FALSE(model.ok()) << file;
    const std::string& message = model.error().message;
    EXPECT_TRUE(message.starts_with(file + " parse: ")) << message;
    EXPECT_NE(message.find("\\x{ff}"), std::string::npos) << message;
    // Copying the raw 0xFF into the message would make the message itself invalid UTF-8, which is
    // why the reader has to escape it.
    EXPECT_TRUE(is_valid_utf8(message)) << message;
  }
}

// Rows computed on one thread serve as the reference. The same texts are then embedded in arenas
// of 2, 4 and 8 slots, and finally by eight threads sharing one model; each result must match bit
// for bit.
TEST(EmbedText, SameBitsOnAnyPoolSizeAndFromEightThreadsAtOnce) {
  Watchdog watchdog("embedding from eight threads");
  TempTree dir;
  write_small_dir(dir, small_config(), small_weights());
  auto opened = open_encoder_dir(dir.root(), no_step);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const EncoderModel& model = **opened;
  const std::vector<std::string> texts = {"", "find the parser", "graph index code parsers for the query"};
  std::vector<std::vector<uint32_t>> reference;
  for (const std::string& t : texts) {
    auto row = on_one_thread([&] { return embed_text(model, t); });
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_EQ(row->size(), kSmallD);
    // Summed in double so that rounding in the test stays far below the tolerance; the row should
    // have length 1.
    double sum = 0;
    for (float v : *row) sum += double(v) * v;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
    reference.push_back(bits_of(*row));
  }
  // Without this, a model that gave the same row for every text would pass the comparisons below.
  EXPECT_NE(reference[0], reference[1]);
  for (int pool : {2, 4, 8}) {
    tbb::task_arena arena(pool);
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(bits_of(arena.execute([&] { return embed_text(model, texts[i]).value(); })), reference[i]) << pool;
  }
  // Eight threads may count at once, so the counter is atomic. It is read after the joins.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Threads start at different texts: thread 0 takes 0, 1, 2 and thread 1 takes 1, 2, 0.
        // Different inputs thus overlap in time, and scratch memory shared between calls would
        // show as a mismatch.
        const std::size_t i = static_cast<std::size_t>(t + round) % texts.size();
        auto row = embed_text(model, texts[i]);
        if (!row || bits_of(*row) != reference[i]) ++mismatches;
      }
    });
  // The threads hold references to locals of this test, so they must end before those go out of
  // scope.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Scaling to unit length would divide a zero row by zero and turn it into NaN. A zero row has to
// come back as zeros, and a NaN row has to stay NaN without becoming an error.
TEST(EmbedText, ZeroAndNanRowsStayAsTheyAre) {
  for (float fill : {0.0f, std::nanf("")}) {
    TempTree dir;
    write_small_dir(dir, small_config(), small_weights(fill));
    auto opened = open_encoder_dir(dir.root(), no_step);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto row = embed_text(**opened, "find the parser");
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_EQ(row->size(), kSmallD);
    // NaN does not equal itself, hence isnan. For zero the bits are compared, because -0.0f ==
    // 0.0f would let a negative zero pass.
    for (float v : *row) {
      if (std::isnan(fill))
        EXPECT_TRUE(std::isnan(v));
      else
        EXPECT_EQ(std::bit_cast<uint32_t>(v), 0u);  // +0, no division
    }
  }
}

TEST(TokenizeForEncoder, CountsIdsWithoutTheInstructionUpToTheBudget) {
  TempTree dir;
  write_small_dir(dir, small_config(), small_weights());
  auto opened = open_encoder_dir(dir.root(), no_step);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "code ";
  // The empty text gives 2, the ids that frame a text, and three words give 3 + 2 = 5. Were the
  // instruction put in front, the empty text would give 10, the count of the instruction by
  // itself. The hundred words are cut to the budget of 16.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"", 2}, {"find the parser", 5}, {"parsers", 4}, {std::string(kQueryInstruction), 10}, {long_text, 16}};
  for (const auto& [text, count] : cases) EXPECT_EQ(tokenize_for_encoder(**opened, text), count) << text;
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

TEST(ReadSafetensorsHeaderOnly, HeadBytesAndEveryRefusal) {
  TempTree dir;
  // The first eight bytes are the header length, lowest byte first, so this file claims 100 bytes
  // of header. Twelve spaces follow, which makes it 20 bytes long.
  std::string claims_100(8, '\0');
  claims_100[0] = 100;
  claims_100 += std::string(12, ' ');
  const std::string good = weights_file(small_weights(), false);
  uint64_t header_len = 0;
  // Copied out with memcpy because the string's bytes need not be aligned for a 64-bit read. The
  // header ends at 8 + header_len, where the tensor data begins.
  std::memcpy(&header_len, good.data(), 8);
  dir.write("twenty", claims_100);
  dir.write("five", "12345");
  dir.write("good", good);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // reader must refuse it without waiting, and the watchdog below is there in case it waits.
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* file;
    std::string message;  // empty: read
  };
  const std::vector<Case> cases = {
      {"twenty", "safetensors: header length outside the file"},
      {"five", "weights " + dir.path("five") + ": header length: failed to fill whole buffer"},
      {"missing", "weights " + dir.path("missing") + ": No such file or directory"},
      {"fifo", "weights " + dir.path("fifo") + ": not a regular file"},
      {"good", ""},
  };
  Watchdog dog("reading safetensors heads");
  for (const Case& c : cases) {
    auto head = read_safetensors_header_only(dir.path(c.file));
    EXPECT_EQ(head ? std::string() : head.error().message, c.message) << c.file;
    if (head) {
      // The head includes the eight length bytes and stops before the tensor data, while
      // file_length counts the whole file.
      EXPECT_EQ(std::string(head->bytes.begin(), head->bytes.end()), good.substr(0, 8 + header_len));
      EXPECT_EQ(head->file_length, good.size());
    }
  }
}

// The identity covers the safetensors head, the file length, "config.json"
// and "tokenizer.json", each as written; the tensor data does not count.
TEST(EncoderIdentity, OneStreamOfTheHeadLengthConfigAndTokenizer) {
  // Opens the folder with the real identifying step in place of a stub. If the opening fails, the
  // failure is recorded and 0 is returned, so that the test can go on.
  auto identity_of = [](const TempTree& dir) {
    auto model = open_encoder_dir(dir.root(), identify_encoder_weights);
    EXPECT_TRUE(model) << (model ? "" : model.error().message);
    return model ? (*model)->weights_digest : 0;
  };
  TempTree dir;
  write_small_dir(dir, small_config(), small_weights());
  const unsigned __int128 base = identity_of(dir);

  const std::string weights = weights_file(small_weights(), false);
  uint64_t header_len = 0;
  std::memcpy(&header_len, weights.data(), 8);
  // Builds the expected input by hand: length prefix and header, the file size as eight bytes,
  // then config and tokenizer without separators. Changing the order or the width of a part
  // changes the digest.
  std::string stream = weights.substr(0, 8 + header_len);
  const uint64_t length = weights.size();
  stream.append(reinterpret_cast<const char*>(&length), 8);
  stream += small_config().dump() + small_tokenizer();
  const XXH128_hash_t expect = XXH3_128bits(stream.data(), stream.size());
  // The high half of the hash goes into the upper 64 bits of the identity.
  EXPECT_TRUE(base == (static_cast<unsigned __int128>(expect.high64) << 64 | expect.low64));

  // Other values under the same names and shapes leave the head and the file length as they were,
  // so the identity must not move.
  std::vector<Tensor> other_values = small_weights(0.5f);
  write_small_dir(dir, small_config(), other_values);
  EXPECT_TRUE(identity_of(dir) == base) << "tensor data";

  // Puts the first weights back, so that the tokenizer is the one thing that differs from the
  // base.
  write_small_dir(dir, small_config(), small_weights());
  std::string tokenizer = small_tokenizer();
  // Puts a space before the closing brace. The JSON still means the same, but the identity is
  // taken over the bytes as written and must change.
  tokenizer.back() = ' ';
  tokenizer += "}";
  dir.write("tokenizer.json", tokenizer);
  EXPECT_FALSE(identity_of(dir) == base) << "one changed byte of tokenizer.json";
}

}  // namespace
}  // namespace tembic

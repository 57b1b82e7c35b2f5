// An encoder directory ("config.json", "tokenizer.json",
// "model.safetensors") opened into an `EncoderModel`: the architecture checks
// of "config.json" with the numbers it contributes, the tokenizer, the
// weights table, and the binding of the weights by name and shape into the
// `EncoderWeights` that the forward pass reads. The directory may come from a
// cloned tree: its JSON files are read up to a size bound, regular files
// only, and every tensor's shape is checked before it is viewed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/gemm_dispatch.h"
#include "ann/encoder/gpu_backend.h"
#include "ann/encoder/safetensors.h"
#include "ann/encoder/wordpiece_tokenizer.h"
#include "base/result.h"

namespace tembic {

// The numbers "config.json" contributes to a model.
struct EncoderConfig {
  uint64_t n_embd = 0;
  uint64_t n_head = 0;
  uint64_t n_layer = 0;
  uint64_t n_inner = 0;
  uint64_t vocab_size = 0;
  // The position budget: the most ids, [CLS] and [SEP] included, that one
  // text passes to the forward pass.
  uint64_t max_trained_positions = 0;
  double layer_norm_epsilon = 0.0;
  double rotary_emb_base = 0.0;
};

// A loaded encoder directory. Nothing of it changes after the opening, so any
// number of threads may bind and embed with one model at once.
struct EncoderModel {
  WordPieceTokenizer tokenizer;
  EncoderConfig config;
  TensorTable tensors;
  GpuBackend gpu_backend;
  // The encoder's identity, set by the loader's weights step.
  unsigned __int128 weights_digest = 0;
};

// Passes unless `config` is an object whose `key` holds the boolean true;
// then "config.json: {}=true is not a semantics this implementation
// reproduces" with the key.
Status<> config_json_require_false(const nlohmann::json& config, std::string_view key);

// The number under `key` as a double (an integer converted to the nearest
// one), or "config.json: missing float {}" when it is absent or not a number.
Result<double> config_json_float(const nlohmann::json& config, std::string_view key);

// The non-negative integer under `key` written without fraction or exponent,
// or "config.json: missing numeric {}".
Result<uint64_t> config_json_uint(const nlohmann::json& config, std::string_view key);

// "tokenizer.json: {}" with the text of the error of reading the file.
Error tokenizer_json_error(Error io_error);

// The largest position budget an encoder directory may give.
inline constexpr uint64_t kMaxPositionBudget = 65536;

// The architecture checks of "config.json" up to the position budget (its
// first seventeen checks, then a budget above `kMaxPositionBudget` refused),
// the first failure winning; fills the six integers of `config`.
Status<> check_encoder_config(const nlohmann::json& doc, EncoderConfig& config);

// The model's weights bound by name and shape: every layer in order (each in
// the order of `EncoderLayer`'s fields), then the token-type table (exactly
// [2, n_embd], row 0 kept), the word embeddings [vocab_size, n_embd], and
// the embedding normalisation's weight and bias. The first missing tensor or
// wrong shape gives its message. Views only: the result must not outlive the
// model.
Result<EncoderWeights> bind_encoder_weights(const EncoderModel& model);

// The binding's walk over names and shapes alone (a table awaiting its
// widening included), with its messages, and then no tensor beyond the
// architecture's: "safetensors: tensor {} is not one of the architecture's"
// naming the first other one in name order.
Status<> check_encoder_tensors(const EncoderConfig& config, const TensorTable& table);

// The files of an encoder directory the loader's weights step reads besides
// the weights table.
struct EncoderDirFiles {
  std::string weights_path;     // "model.safetensors" in the directory
  std::string_view config;      // the bytes of "config.json"
  std::string_view tokenizer;   // the bytes of "tokenizer.json"
};

// The loader's own work on the weights file, run after the table has loaded
// and before the last two "config.json" checks (it sets the model's digest).
using EncoderWeightsStep = std::function<Status<>(const EncoderDirFiles& files, EncoderModel& model)>;

// The encoder's identity: the XXH3-128 (seed 0) of one stream of the
// safetensors head (its 8 length bytes and JSON header), the weights file's
// length as a little-endian u64, the bytes of "config.json" and those of
// "tokenizer.json". The tensor data does not take part.
unsigned __int128 encoder_identity_digest(std::span<const uint8_t> safetensors_head, uint64_t weights_length,
                                          std::string_view config, std::string_view tokenizer);

// The weights step of an opened index's encoder: the head of the weights
// file (from the table's mapping, else `read_safetensors_header_only`,
// whose error it returns) and the identity digest of the directory's files
// into `weights_digest`.
Status<> identify_encoder_weights(const EncoderDirFiles& files, EncoderModel& model);

// Opens the encoder directory `dir`: reads and parses "config.json" ("config.json:
// {}", "config.json parse: {}"), its checks up to the position budget, reads
// and loads "tokenizer.json", opens "model.safetensors", runs `weights_step`,
// the checks of `layer_norm_epsilon` and `rotary_emb_base`, then for an
// all-F16 file `check_encoder_tensors` and the checks below before it is
// widened, one trial binding whose weights are dropped, and the checks of
// what would fail every embedding (the forward pass's architecture checks,
// "encoder: zero-extent GEMM" for layers of no inner width, "encoder: token
// id {} outside the embedding table" for the [CLS] or [SEP] id). The first
// failure's text is returned, bytes that are not UTF-8 escaped, and nothing
// is kept.
Result<std::unique_ptr<EncoderModel>> open_encoder_dir(const std::string& dir, const EncoderWeightsStep& weights_step);

}  // namespace tembic

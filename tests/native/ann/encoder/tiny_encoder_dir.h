// The tiny encoder directory the encoder tests generate: random weights of
// d 32, 4 heads, 2 layers, f 64 over a vocabulary of the query
// instruction's words and a few more, and the F32 safetensors writer it is
// written with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/half_float.h"
#include "encoder_test_util.h"
#include "fs_fixture.h"

namespace tembic {

using nlohmann::json;

struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
  std::vector<float> values;  // empty: zeros
};

inline uint64_t count_of(const Tensor& t) {
  uint64_t n = 1;
  for (uint64_t d : t.shape) n *= d;
  return n;
}

// An F32 (or with `f16` an F16) weights file. With `shared`, every tensor
// starts at the data region's first byte, so a file of large tensors costs
// only its largest.
inline std::string weights_file(const std::vector<Tensor>& tensors, bool shared, bool f16 = false) {
  json header = json::object();
  std::string data;
  uint64_t end_max = 0;
  const uint64_t element = f16 ? 2 : 4;
  for (const Tensor& t : tensors) {
    const uint64_t bytes = count_of(t) * element;
    const uint64_t begin = shared ? 0 : data.size();
    header[t.name] = {{"dtype", f16 ? "F16" : "F32"}, {"shape", t.shape}, {"data_offsets", {begin, begin + bytes}}};
    if (!shared) {
      std::string chunk(bytes, '\0');
      for (std::size_t i = 0; i < std::min<uint64_t>(t.values.size(), count_of(t)); ++i) {
        if (f16) {
          const uint16_t h = f32_to_f16_bits(t.values[i]);
          std::memcpy(chunk.data() + 2 * i, &h, 2);
        } else {
          std::memcpy(chunk.data() + 4 * i, &t.values[i], 4);
        }
      }
      data += chunk;
    }
    end_max = std::max(end_max, bytes);
  }
  if (shared) data.assign(end_max, '\0');
  std::string h = header.dump();
  while ((8 + h.size()) % 8 != 0) h += ' ';
  std::string out(8, '\0');
  const uint64_t n = h.size();
  std::memcpy(out.data(), &n, 8);
  return out + h + data;
}

// The tensors of a network of `layers` layers, shapes as the binding expects.
inline std::vector<Tensor> network(uint64_t d, uint64_t f, uint64_t v, uint64_t layers) {
  std::vector<Tensor> out;
  for (uint64_t i = 0; i < layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    out.push_back({p + "attn.Wqkv.weight", {3 * d, d}, {}});
    out.push_back({p + "attn.out_proj.weight", {d, d}, {}});
    for (const char* s : {"norm1.weight", "norm1.bias", "norm2.weight", "norm2.bias"}) out.push_back({p + s, {d}, {}});
    out.push_back({p + "mlp.fc11.weight", {f, d}, {}});
    out.push_back({p + "mlp.fc12.weight", {f, d}, {}});
    out.push_back({p + "mlp.fc2.weight", {d, f}, {}});
  }
  out.push_back({"embeddings.word_embeddings.weight", {v, d}, {}});
  out.push_back({"embeddings.token_type_embeddings.weight", {2, d}, {}});
  out.push_back({"emb_ln.weight", {d}, {}});
  out.push_back({"emb_ln.bias", {d}, {}});
  return out;
}

inline constexpr uint64_t kSmallD = 32, kSmallF = 64, kSmallLayers = 2;
inline const std::vector<std::string> kWords = {"[PAD]", "[UNK]",     "[CLS]",    "[SEP]", "represent", "this", "query",
                                         "for",   "searching", "relevant", "code",  ":",         "find", "the",
                                         "parser", "##s",      "index",    "graph"};

inline json small_config() {
  return {{"model_type", "nomic_bert"}, {"activation_function", "swiglu"}, {"rotary_emb_fraction", 1},
          {"n_embd", kSmallD},          {"n_head", 4},                      {"n_layer", kSmallLayers},
          {"n_inner", kSmallF},         {"vocab_size", kWords.size()},      {"max_trained_positions", 16},
          {"layer_norm_epsilon", 1e-12}, {"rotary_emb_base", 10000.0}};
}

inline std::string small_tokenizer() {
  json vocab = json::object();
  for (std::size_t i = 0; i < kWords.size(); ++i) vocab[kWords[i]] = i;
  return json{{"normalizer", {{"type", "BertNormalizer"}}},
              {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
              {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}}
      .dump();
}

// The weights with random values; `last_norm2` replaces the last layer's
// output normalisation (weight and bias) when given.
inline std::vector<Tensor> small_weights(std::optional<float> last_norm2 = std::nullopt) {
  std::mt19937 rng(7);
  std::vector<Tensor> tensors = network(kSmallD, kSmallF, kWords.size(), kSmallLayers);
  for (Tensor& t : tensors) {
    t.values = random_floats(rng, count_of(t), -0.3f, 0.3f);
    const bool norm_weight = t.name.ends_with("norm1.weight") || t.name.ends_with("norm2.weight") || t.name == "emb_ln.weight";
    if (norm_weight)
      for (float& v : t.values) v += 1.0f;
    if (last_norm2 && t.name.starts_with("encoder.layers.1.norm2."))
      for (float& v : t.values) v = *last_norm2;
  }
  return tensors;
}

inline void write_small_dir(const TempTree& dir, const json& config, const std::vector<Tensor>& weights) {
  dir.write("config.json", config.dump());
  dir.write("tokenizer.json", small_tokenizer());
  dir.write("model.safetensors", weights_file(weights, false));
}

}  // namespace tembic

#include "ann/encoder/encoder_model.h"

#include <algorithm>
#include <string>
#include <utility>


#include "ann/encoder/json_document.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

using nlohmann::json;

// The most bytes read of the two JSON files; the real ones are far smaller.
constexpr uint64_t kMaxConfigJsonBytes = uint64_t{1} << 20;
constexpr uint64_t kMaxTokenizerJsonBytes = uint64_t{64} << 20;

const json* member(const json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

Status<> require_string(const json& config, std::string_view key, std::string_view required) {
  const json* v = member(config, key);
  if (v && v->is_string() && v->get_ref<const std::string&>() == required) return Unit{};
  return fail_msg("config.json: " + std::string(key) + " must be \"" + std::string(required) +
                  "\" for this implementation");
}

std::string decimal(unsigned __int128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

// The matrix named `name`, which must be exactly [rows, cols]. The expected
// numbers are wide so that a huge configured width cannot wrap into a match.
Result<std::span<const float>> matrix_by_name(const TensorTable& table, const std::string& name,
                                              unsigned __int128 rows, unsigned __int128 cols) {
  auto view = tensor_by_name(table, name);
  if (!view) return fail(std::move(view).error());
  if (view->shape.size() != 2 || view->shape[0] != rows || view->shape[1] != cols)
    return fail_msg("safetensors: " + name + " has shape " + shape_text(view->shape) + ", expected [" +
                    decimal(rows) + ", " + decimal(cols) + "]");
  return view->values;
}

// Binds one layer's nine tensors in field order.
Status<> bind_layer(const TensorTable& table, uint64_t index, uint64_t d, uint64_t f, EncoderLayer& layer) {
  const std::string prefix = "encoder.layers." + std::to_string(index) + ".";
  const unsigned __int128 wd = d, wf = f;
  struct Part {
    const char* suffix;
    unsigned __int128 rows, cols;  // cols 0: a vector of d values
    std::span<const float>* out;
  };
  const Part parts[] = {
      {"attn.Wqkv.weight", 3 * wd, wd, &layer.wqkv}, {"attn.out_proj.weight", wd, wd, &layer.out_proj},
      {"norm1.weight", 0, 0, &layer.norm1_weight},   {"norm1.bias", 0, 0, &layer.norm1_bias},
      {"norm2.weight", 0, 0, &layer.norm2_weight},   {"norm2.bias", 0, 0, &layer.norm2_bias},
      {"mlp.fc11.weight", wf, wd, &layer.fc11},      {"mlp.fc12.weight", wf, wd, &layer.fc12},
      {"mlp.fc2.weight", wd, wf, &layer.fc2},
  };
  for (const Part& p : parts) {
    const std::string name = prefix + p.suffix;
    auto values = p.rows == 0 ? vector_by_name(table, name, d) : matrix_by_name(table, name, p.rows, p.cols);
    if (!values) return fail(std::move(values).error());
    *p.out = *values;
  }
  return Unit{};
}

}  // namespace

Status<> config_json_require_false(const json& config, std::string_view key) {
  const json* v = member(config, key);
  if (v && v->is_boolean() && v->get<bool>())
    return fail_msg("config.json: " + std::string(key) + "=true is not a semantics this implementation reproduces");
  return Unit{};
}

Result<double> config_json_float(const json& config, std::string_view key) {
  const json* v = member(config, key);
  if (!v || !v->is_number()) return fail_msg("config.json: missing float " + std::string(key));
  return v->get<double>();
}

Result<uint64_t> config_json_uint(const json& config, std::string_view key) {
  const json* v = member(config, key);
  // The reader keeps integers written without fraction or exponent as
  // integers (non-negative ones unsigned; "-0" signed) and everything else,
  // an integer beyond 64 bits included, as a double.
  if (v && v->is_number_unsigned()) return v->get<uint64_t>();
  if (v && v->is_number_integer() && v->get<int64_t>() == 0) return uint64_t{0};
  return fail_msg("config.json: missing numeric " + std::string(key));
}

Error tokenizer_json_error(Error io_error) { return Error{"tokenizer.json: " + std::move(io_error.message)}; }

Status<> check_encoder_config(const json& doc, EncoderConfig& config) {
  if (auto s = require_string(doc, "model_type", "nomic_bert"); !s) return s;
  if (auto s = require_string(doc, "activation_function", "swiglu"); !s) return s;
  for (const char* key : {"prenorm", "causal", "use_rms_norm", "rotary_emb_interleaved", "qkv_proj_bias",
                          "mlp_fc1_bias", "mlp_fc2_bias"})
    if (auto s = config_json_require_false(doc, key); !s) return s;
  auto fraction = config_json_float(doc, "rotary_emb_fraction");
  if (!fraction) return fail(std::move(fraction).error());
  if (!(*fraction == 1.0)) return fail_msg("config.json: partial rotary fraction is not reproduced here");
  const std::pair<const char*, uint64_t*> numbers[] = {
      {"n_embd", &config.n_embd},         {"n_head", &config.n_head},
      {"n_layer", &config.n_layer},       {"n_inner", &config.n_inner},
      {"vocab_size", &config.vocab_size}, {"max_trained_positions", &config.max_trained_positions},
  };
  for (const auto& [key, out] : numbers) {
    auto v = config_json_uint(doc, key);
    if (!v) return fail(std::move(v).error());
    *out = *v;
  }
  if (config.max_trained_positions < 4) return fail_msg("config.json: degenerate position budget");
  return Unit{};
}

Result<EncoderWeights> bind_encoder_weights(const EncoderModel& model) {
  const EncoderConfig& c = model.config;
  const TensorTable& table = model.tensors;
  const uint64_t d = c.n_embd;
  EncoderWeights w;
  // Each layer needs nine tensors, so a count beyond what the table can hold
  // fails at a missing tensor before the list would grow that far.
  w.layers.reserve(std::min<uint64_t>(c.n_layer, table.size() / 9));
  for (uint64_t i = 0; i < c.n_layer; ++i) {
    EncoderLayer layer;
    if (auto s = bind_layer(table, i, d, c.n_inner, layer); !s) return fail(std::move(s).error());
    w.layers.push_back(layer);
  }
  auto token_types = matrix_by_name(table, "embeddings.token_type_embeddings.weight", 2, d);
  if (!token_types) return fail(std::move(token_types).error());
  w.token_type_row = token_types->first(d);
  auto words = matrix_by_name(table, "embeddings.word_embeddings.weight", c.vocab_size, d);
  if (!words) return fail(std::move(words).error());
  w.word_embeddings = *words;
  auto ln_weight = vector_by_name(table, "emb_ln.weight", d);
  if (!ln_weight) return fail(std::move(ln_weight).error());
  auto ln_bias = vector_by_name(table, "emb_ln.bias", d);
  if (!ln_bias) return fail(std::move(ln_bias).error());
  w.emb_ln_weight = *ln_weight;
  w.emb_ln_bias = *ln_bias;
  w.n_embd = d;
  w.n_head = c.n_head;
  w.n_inner = c.n_inner;
  w.layer_norm_epsilon = c.layer_norm_epsilon;
  w.rotary_emb_base = c.rotary_emb_base;
  w.vocab_size = c.vocab_size;
  return w;
}

unsigned __int128 encoder_identity_digest(std::span<const uint8_t> safetensors_head, uint64_t weights_length,
                                          std::string_view config, std::string_view tokenizer) {
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  XXH3_128bits_update(state, safetensors_head.data(), safetensors_head.size());
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(weights_length >> (8 * i));
  XXH3_128bits_update(state, length, sizeof length);
  XXH3_128bits_update(state, config.data(), config.size());
  XXH3_128bits_update(state, tokenizer.data(), tokenizer.size());
  const XXH128_hash_t h = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  return static_cast<unsigned __int128>(h.high64) << 64 | h.low64;
}

Status<> identify_encoder_weights(const EncoderDirFiles& files, EncoderModel& model) {
  auto head = read_safetensors_header_only(files.weights_path);
  if (!head) return fail(std::move(head).error());
  model.weights_digest = encoder_identity_digest(head->bytes, head->file_length, files.config, files.tokenizer);
  return Unit{};
}

Result<std::unique_ptr<EncoderModel>> open_encoder_dir(const std::string& dir, const EncoderWeightsStep& weights_step) {
  auto config_bytes = read_file_no_follow(path_join(dir, "config.json"), kMaxConfigJsonBytes);
  if (!config_bytes) return fail_msg("config.json: " + config_bytes.error().message);
  auto doc = parse_json_document(*config_bytes);
  if (!doc) return fail_msg("config.json parse: " + doc.error().message);
  auto model = std::make_unique<EncoderModel>();
  if (auto s = check_encoder_config(*doc, model->config); !s) return fail(std::move(s).error());

  auto tokenizer_bytes = read_file_no_follow(path_join(dir, "tokenizer.json"), kMaxTokenizerJsonBytes);
  if (!tokenizer_bytes) return fail(tokenizer_json_error(std::move(tokenizer_bytes).error()));
  auto tokenizer = load_tokenizer(*tokenizer_bytes);
  if (!tokenizer) return fail(std::move(tokenizer).error());
  model->tokenizer = std::move(tokenizer).value();

  const std::string weights_path = path_join(dir, "model.safetensors");
  auto tensors = load_safetensors(weights_path);
  if (!tensors) return fail(std::move(tensors).error());
  model->tensors = std::move(tensors).value();

  if (auto s = weights_step(EncoderDirFiles{weights_path, *config_bytes, *tokenizer_bytes}, *model); !s)
    return fail(std::move(s).error());

  auto eps = config_json_float(*doc, "layer_norm_epsilon");
  if (!eps) return fail(std::move(eps).error());
  auto base = config_json_float(*doc, "rotary_emb_base");
  if (!base) return fail(std::move(base).error());
  model->config.layer_norm_epsilon = *eps;
  model->config.rotary_emb_base = *base;

  if (auto trial = bind_encoder_weights(*model); !trial) return fail(std::move(trial).error());
  return model;
}

}  // namespace tembic

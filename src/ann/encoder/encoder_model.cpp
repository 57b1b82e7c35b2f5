#include "ann/encoder/encoder_model.h"

#include <algorithm>
#include <string>
#include <utility>


#include "ann/encoder/json_document.h"
#include "base/mapped_file.h"
#include "base/quoted_text.h"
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

// An expected shape: [rows, cols], or [rows] for a vector. The numbers are
// wide so that a huge configured width cannot wrap into a match.
struct Expected {
  unsigned __int128 rows;
  unsigned __int128 cols;
  bool vector;
};

Expected matrix(unsigned __int128 rows, unsigned __int128 cols) { return {rows, cols, false}; }
Expected vector_of(uint64_t length) { return {length, 0, true}; }

// The values of the tensor named `name`, which must have exactly the
// expected shape. With `shapes_only` only the name and the shape are checked
// (a table awaiting its widening passes) and the view stays empty.
Result<std::span<const float>> checked_tensor(const TensorTable& table, const std::string& name, Expected e,
                                              bool shapes_only) {
  const TensorTable::Slot* slot = table.find(name);
  if (!slot) return fail_msg("safetensors: no tensor named " + name);
  const std::vector<uint64_t>& shape = slot->shape;
  const bool fits = e.vector ? shape.size() == 1 && shape[0] == e.rows
                             : shape.size() == 2 && shape[0] == e.rows && shape[1] == e.cols;
  if (!fits)
    return fail_msg("safetensors: " + name + " has shape " + shape_text(shape) + ", expected [" + decimal(e.rows) +
                    (e.vector ? "" : ", " + decimal(e.cols)) + "]");
  if (shapes_only) return std::span<const float>();
  auto view = tensor_by_name(table, name);
  if (!view) return fail(std::move(view).error());
  return view->values;
}

// Binds one layer's nine tensors in field order.
Status<> bind_layer(const TensorTable& table, uint64_t index, uint64_t d, uint64_t f, bool shapes_only,
                    EncoderLayer& layer) {
  const std::string prefix = "encoder.layers." + std::to_string(index) + ".";
  const unsigned __int128 wd = d, wf = f;
  struct Part {
    const char* suffix;
    Expected shape;
    std::span<const float>* out;
  };
  const Part parts[] = {
      {"attn.Wqkv.weight", matrix(3 * wd, wd), &layer.wqkv}, {"attn.out_proj.weight", matrix(wd, wd), &layer.out_proj},
      {"norm1.weight", vector_of(d), &layer.norm1_weight},    {"norm1.bias", vector_of(d), &layer.norm1_bias},
      {"norm2.weight", vector_of(d), &layer.norm2_weight},    {"norm2.bias", vector_of(d), &layer.norm2_bias},
      {"mlp.fc11.weight", matrix(wf, wd), &layer.fc11},       {"mlp.fc12.weight", matrix(wf, wd), &layer.fc12},
      {"mlp.fc2.weight", matrix(wd, wf), &layer.fc2},
  };
  for (const Part& p : parts) {
    auto values = checked_tensor(table, prefix + p.suffix, p.shape, shapes_only);
    if (!values) return fail(std::move(values).error());
    *p.out = *values;
  }
  return Unit{};
}

// The tensors per layer and those of the whole network.
constexpr uint64_t kLayerTensors = 9;
constexpr uint64_t kNetworkTensors = 4;

// The binding's walk over the architecture's tensors (every layer in order,
// each in field order, then the token-type table, the word embeddings and
// the embedding normalisation), the first missing tensor or wrong shape
// giving its message. With `shapes_only` the views stay empty.
Result<EncoderWeights> bind_tensors(const EncoderConfig& c, const TensorTable& table, bool shapes_only) {
  const uint64_t d = c.n_embd;
  EncoderWeights w;
  // Each layer needs nine tensors, so a count beyond what the table can hold
  // fails at a missing tensor before the list would grow that far.
  w.layers.reserve(std::min<uint64_t>(c.n_layer, table.size() / kLayerTensors));
  for (uint64_t i = 0; i < c.n_layer; ++i) {
    EncoderLayer layer;
    if (auto s = bind_layer(table, i, d, c.n_inner, shapes_only, layer); !s) return fail(std::move(s).error());
    w.layers.push_back(layer);
  }
  auto token_types = checked_tensor(table, "embeddings.token_type_embeddings.weight", matrix(2, d), shapes_only);
  if (!token_types) return fail(std::move(token_types).error());
  if (!shapes_only) w.token_type_row = token_types->first(d);
  auto words = checked_tensor(table, "embeddings.word_embeddings.weight", matrix(c.vocab_size, d), shapes_only);
  if (!words) return fail(std::move(words).error());
  w.word_embeddings = *words;
  auto ln_weight = checked_tensor(table, "emb_ln.weight", vector_of(d), shapes_only);
  if (!ln_weight) return fail(std::move(ln_weight).error());
  auto ln_bias = checked_tensor(table, "emb_ln.bias", vector_of(d), shapes_only);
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

// Whether `name` is one the architecture's walk looks up.
bool names_an_architecture_tensor(std::string_view name, uint64_t n_layer) {
  for (const char* network : {"embeddings.token_type_embeddings.weight", "embeddings.word_embeddings.weight",
                              "emb_ln.weight", "emb_ln.bias"})
    if (name == network) return true;
  constexpr std::string_view kPrefix = "encoder.layers.";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0 || (dot > 1 && name[0] == '0')) return false;
  uint64_t layer = 0;
  for (char ch : name.substr(0, dot)) {
    if (ch < '0' || ch > '9' || layer > (UINT64_MAX - 9) / 10) return false;
    layer = layer * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (layer >= n_layer) return false;
  const std::string_view suffix = name.substr(dot + 1);
  for (const char* part : {"attn.Wqkv.weight", "attn.out_proj.weight", "norm1.weight", "norm1.bias", "norm2.weight",
                           "norm2.bias", "mlp.fc11.weight", "mlp.fc12.weight", "mlp.fc2.weight"})
    if (suffix == part) return true;
  return false;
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
  // Every embedding runs the forward pass over up to this many ids, whose
  // attention grows with its square; no trained encoder has more.
  if (config.max_trained_positions > kMaxPositionBudget)
    return fail_msg("config.json: max_trained_positions " + std::to_string(config.max_trained_positions) +
                    " is above " + std::to_string(kMaxPositionBudget));
  return Unit{};
}

Result<EncoderWeights> bind_encoder_weights(const EncoderModel& model) {
  return bind_tensors(model.config, model.tensors, false);
}

Status<> check_encoder_tensors(const EncoderConfig& config, const TensorTable& table) {
  if (auto walked = bind_tensors(config, table, true); !walked) return fail(std::move(walked).error());
  // The walk found every tensor it names, n_layer · 9 + 4 of them; a table
  // holding more has others.
  if (table.size() == config.n_layer * kLayerTensors + kNetworkTensors) return Unit{};
  for (std::string_view name : table.names())
    if (!names_an_architecture_tensor(name, config.n_layer))
      return fail_msg("safetensors: tensor " + std::string(name) + " is not one of the architecture's");
  return fail_msg("safetensors: tensor count disagrees with the architecture (invariant)");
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
  // The weights file is mapped already (an all-F16 one awaits its widening):
  // its head is read there rather than through a second mapping, which would
  // double the address space a large file takes.
  if (model.tensors.is_mapped() && !model.tensors.mapping().empty()) {
    const std::span<const uint8_t> file = model.tensors.mapping();
    model.weights_digest =
        encoder_identity_digest(file.first(model.tensors.data_start()), file.size(), files.config, files.tokenizer);
    return Unit{};
  }
  auto head = read_safetensors_header_only(files.weights_path);
  if (!head) return fail(std::move(head).error());
  model.weights_digest = encoder_identity_digest(head->bytes, head->file_length, files.config, files.tokenizer);
  return Unit{};
}

namespace {

// What fails every embedding alike, checked once the weights are known to
// fit the architecture: the forward pass's checks of its numbers, a product
// of zero extent in every layer, and a [CLS] or [SEP] id (in every sequence)
// outside the embedding table.
Status<> check_embeddable(const EncoderModel& model) {
  const EncoderConfig& c = model.config;
  if (auto s = check_forward_architecture(c.n_embd, c.n_head); !s) return s;
  if (c.n_layer > 0 && c.n_inner == 0) return fail_msg("encoder: zero-extent GEMM");
  for (uint32_t id : {model.tokenizer.cls_id, model.tokenizer.sep_id})
    if (id >= c.vocab_size) return fail_msg("encoder: token id " + std::to_string(id) + " outside the embedding table");
  return Unit{};
}

Result<std::unique_ptr<EncoderModel>> open_encoder_dir_unescaped(const std::string& dir,
                                                                 const EncoderWeightsStep& weights_step) {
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

  // An all-F16 file is widened only after its names and shapes have been
  // checked against the architecture.
  const std::string weights_path = path_join(dir, "model.safetensors");
  auto tensors = open_safetensors(weights_path);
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

  if (model->tensors.awaits_widening()) {
    if (auto s = check_encoder_tensors(model->config, model->tensors); !s) return fail(std::move(s).error());
    if (auto s = check_embeddable(*model); !s) return fail(std::move(s).error());
    if (auto s = widen_f16_tensors(model->tensors); !s) return fail(std::move(s).error());
  }
  if (auto trial = bind_encoder_weights(*model); !trial) return fail(std::move(trial).error());
  if (auto s = check_embeddable(*model); !s) return fail(std::move(s).error());
  return model;
}

}  // namespace

Result<std::unique_ptr<EncoderModel>> open_encoder_dir(const std::string& dir, const EncoderWeightsStep& weights_step) {
  auto model = open_encoder_dir_unescaped(dir, weights_step);
  if (!model) return fail_msg(escape_non_utf8(model.error().message));
  return model;
}

}  // namespace tembic

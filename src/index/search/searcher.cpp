#include "index/search/searcher.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ann/dense_files.h"
#include "ann/encoder/encoder_model.h"
#include "ann/generation_stamp.h"
#include "ann/learned_embed.h"
#include "ann/learned_model.h"
#include "ann/model_tier_record.h"
#include "ann/switch_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/quoted_text.h"
#include "base/saturating.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "index/encoder_install/encoder_home.h"
#include "index/search/ann_remap.h"
#include "index/search/vector_channel.h"
#include "kg/directory_prefix.h"
#include "kg/generation_load.h"

namespace tembic {

namespace {

// The path warm file `name` is read from, or an empty path (which no
// reader opens) when the warm set does not let it be used.
std::string warm_path(const WarmSet& warm, std::string_view name) {
  return warm.path(name).value_or(std::string());
}

// What the warm-up step left in a generation for the BM25 channel.
struct WarmUpFiles {
  std::optional<Postings> postings;
  bool bm25_enabled = false;
};

// The postings of `stamp` for `node_count` nodes, with the checks
// `postings_check` made meanwhile, and the tier record's BM25 switch, which
// holds whatever stamp the record was written for.
WarmUpFiles read_warm_up_files(const WarmSet& warm, uint64_t stamp, uint64_t node_count,
                               std::shared_ptr<PostingsPrecheck> postings_check) {
  WarmUpFiles out;
  if (const std::string path = warm_path(warm, "postings.bin"); !path.empty())
    out.postings = open_postings_path(path, stamp, node_count, std::move(postings_check));
  const std::string record_path = warm_path(warm, "ann.model.json");
  const std::optional<ModelTierRecord> record =
      record_path.empty() ? std::nullopt : read_ann_model_json_file(record_path);
  out.bm25_enabled = record && record->bm25.value_or(false);
  return out;
}

// The generation's static embedder and vector index: the vector index only
// when every warm-up file names this generation (`stamp`) and its embedder,
// else the hashing embedder alone.
struct VectorIndexState {
  StaticEmbedder embedder = LexicalHashing{};
  std::optional<AnnIndex> index;
};

VectorIndexState open_vector_index(const std::string& generation_dir, const WarmSet& warm, uint64_t stamp,
                                   uint64_t node_count, std::vector<std::string>& status) {
  const std::string stamp_path = warm_path(warm, "ann.stamp");
  if (stamp_path.empty() || read_ann_stamp(stamp_path) != stamp) return {};
  const std::string record_path = warm_path(warm, "ann.model.json");
  const std::optional<ModelTierRecord> record =
      record_path.empty() ? std::nullopt : read_ann_model_json_file(record_path);
  if (!record) return {};
  const std::string ann_path = warm_path(warm, "ann.bin");
  if (ann_path.empty()) return {};
  const std::optional<std::pair<uint64_t, uint64_t>> header = peek_ann_header(ann_path);
  if (!header || header->second != stamp || header->first != record->dim) return {};
  VectorIndexState state;
  if (record->tier == "learned") {
    if (!record->weights_hash) return {};
    const std::string model_path = path_join(generation_dir, "ann.model.bin");
    // Its checksum covers the whole file: a length no model of its header
    // has is refused unread.
    if (!learned_model_length_fits(model_path)) return {};
    Result<LearnedModel> model = load_learned_model(model_path);
    if (!model || model->checksum() != *record->weights_hash || model->dim != header->first) return {};
    state.embedder = Learned{std::make_shared<const LearnedModel>(std::move(*model))};
    if (!record_names_embedder(*record, state.embedder)) return {};
  } else if (record->tier != "lexical" || !record_names_embedder(*record, LexicalHashing{kLexicalHashingWidth})) {
    return {};
  }
  auto index = open_ann_index(ann_path, node_count);
  if (!index) {
    status.push_back("ann.bin: " + escape_non_utf8(index.error().message) + "; vector index off");
    return {};
  }
  state.index = std::move(*index);
  return state;
}

// Without a vector index of this generation: the "ann.bin" an earlier
// generation's warm-up left, read where the warm set says, when the tier
// record names `embedder` and the file table remaps it onto `g`, opened for
// as many rows as that table covers. One that does not open switches the
// carried index off with a line in `status`.
std::optional<CarriedAnnIndex> open_carried_ann(const WarmSet& warm, const KnowledgeGraph& g,
                                                const StaticEmbedder& embedder, std::vector<std::string>& status) {
  const std::string record_path = warm_path(warm, "ann.model.json");
  const std::string ann_path = warm_path(warm, "ann.bin");
  const std::string files_path = warm_path(warm, "ann.files");
  if (record_path.empty() || ann_path.empty() || files_path.empty()) return std::nullopt;
  const std::optional<ModelTierRecord> record = read_ann_model_json_file(record_path);
  if (!record || !record_names_embedder(*record, embedder)) return std::nullopt;
  std::optional<AnnRemap> remap = load_ann_remap(ann_path, files_path, g, static_embedder_width(embedder));
  if (!remap) return std::nullopt;
  // One row per node of the generation the index was written for, which its
  // file table covers.
  uint64_t covered = 0;
  for (const AnnRange& r : remap->ranges) covered = saturating_add(covered, r.count);
  Result<AnnIndex> index = open_ann_index(ann_path, covered);
  if (!index) {
    status.push_back("ann.bin: " + escape_non_utf8(index.error().message) + "; vector index off");
    return std::nullopt;
  }
  return CarriedAnnIndex{std::move(*remap), std::move(*index)};
}

// "ann.calib" is 32 bytes; a longer file is read far enough to be refused.
constexpr uint64_t kMaxCalibBytes = 64;

struct EncoderState {
  std::unique_ptr<EncoderModel> model;
  std::optional<std::string> status;
};

EncoderState open_configured_encoder(const std::string& index_dir) {
  const std::optional<std::string> dir = configured_encoder_dir(index_dir);
  if (!dir) return {};
  auto model = open_encoder_dir(*dir, identify_encoder_weights);
  if (!model) return {nullptr, escape_non_utf8("encoder disabled: " + model.error().message + " (" + *dir + ")")};
  return {std::move(*model), std::nullopt};
}

// The crossover of a valid "ann.calib", else the node count.
uint64_t read_crossover(const WarmSet& warm, uint64_t stamp, uint64_t node_count) {
  const std::string path = warm_path(warm, "ann.calib");
  if (path.empty()) return node_count;
  auto bytes = read_file_no_follow(path, kMaxCalibBytes);
  const std::optional<uint64_t> calibrated = bytes ? read_ann_calib(*bytes, stamp, node_count) : std::nullopt;
  return calibrated.value_or(node_count);
}

// "ann.dense" when its fill record was written for this generation by
// `encoder` over the row count and width the file's head gives.
std::optional<DenseMatrix> open_dense_rows(const WarmSet& warm, uint64_t stamp, const EncoderModel& encoder) {
  const std::string record_path = warm_path(warm, "ann.dense.json");
  const std::string rows_path = warm_path(warm, "ann.dense");
  if (record_path.empty() || rows_path.empty()) return std::nullopt;
  auto text = read_file_no_follow(record_path, kMaxDenseFillRecordBytes);
  if (!text) return std::nullopt;
  const std::optional<DenseFillRecord> record = parse_dense_fill_record(*text);
  if (!record || record->stamp != stamp || record->model_identity != encoder.weights_digest ||
      record->surface != "name signature basename doc body" || record->rerank_surface != "name signature basename")
    return std::nullopt;
  const auto head = read_file_head32(rows_path, stamp);
  if (!head || head->first != record->coverage || head->second != encoder.config.n_embd) return std::nullopt;
  return map_dense_matrix(rows_path, stamp);
}

// The files a warm-up gives a generation; the dense pair only where an
// encoder serves the index.
constexpr std::string_view kWarmUpFiles[] = {"postings.bin", "ann.bin",   "ann.files", "ann.model.json",
                                             "ann.calib",    "ann.stamp", "ann.dense", "ann.dense.json"};

// The status lines of the generation's warm files: the warm set's own, and
// one line for each file a warm-up would give the generation that it lacks
// (none of them: one line for the generation), each naming the command
// that warms it.
std::vector<std::string> warm_files_status(const WarmSet& warm, const std::string& index_dir, bool with_encoder) {
  const std::string hint = "run tembic-warm " + index_dir;
  std::vector<std::string> out;
  for (std::string& line : warm.status())
    if (!line.ends_with(": missing")) out.push_back(std::move(line));
  std::vector<std::string> lacking;
  for (std::string_view name : kWarmUpFiles) {
    if (!with_encoder && name.starts_with("ann.dense")) continue;
    const std::string own = path_join(warm.generation_dir, std::string(name));
    if (entry_type(own) != EntryType::Missing) continue;
    // Still under its listed temporary name: present all the same.
    if (!warm.unrecorded && warm.path(name)) continue;
    lacking.push_back(std::string(name));
  }
  const size_t expected = with_encoder ? std::size(kWarmUpFiles) : std::size(kWarmUpFiles) - 2;
  if (warm.unrecorded && lacking.size() == expected) {
    out.push_back("not warmed: " + hint);
    return out;
  }
  for (const std::string& name : lacking) out.push_back(name + ": missing; " + hint);
  return out;
}

}  // namespace

void LateWarmStatus::add(std::string line) const {
  std::lock_guard hold(lock_);
  if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) lines_.push_back(std::move(line));
}

std::vector<std::string> LateWarmStatus::lines() const {
  std::lock_guard hold(lock_);
  return lines_;
}

std::vector<std::string> searcher_warm_status(const Searcher& searcher) {
  std::vector<std::string> out = searcher.warm_status;
  for (std::string& line : searcher.late_warm_status.lines()) out.push_back(std::move(line));
  return out;
}

std::optional<std::string> configured_encoder_dir(const std::string& index_dir) {
  if (auto own = read_switch_text(path_join(index_dir, kEncoderSwitchName)); own && !own->empty()) {
    if (*own == "off") return std::nullopt;
    // A relative path belongs to the index, wherever the process runs.
    if (!own->starts_with('/')) return path_join(index_dir, *own);
    return own;
  }
  const Result<std::string> user_file = global_encoder_dir_path();
  if (!user_file) return std::nullopt;
  std::optional<std::string> user = read_switch_text(*user_file);
  if (!user || user->empty()) return std::nullopt;
  return user;
}

bool record_names_embedder(const ModelTierRecord& record, const StaticEmbedder& embedder) {
  const ModelIdentity named{record.model_id, record.normalization, record.dim, record.version, record.learned};
  if (const auto* hashing = std::get_if<LexicalHashing>(&embedder))
    return dense_identity_eq(named, lexical_hash_identity(hashing->width));
  return dense_identity_eq(named, learned_static_identity(std::get<Learned>(embedder).model->dim));
}

std::string search_index_dir(const std::string& generation_dir) {
  std::string_view rest = generation_dir;
  // Removes the last name of `rest` (and the slashes after it) and gives it.
  auto take_last_name = [&rest] {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    const size_t slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    return name;
  };
  if (!is_content_id(take_last_name()) || take_last_name() != "gen") return generation_dir;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return generation_dir.starts_with('/') ? "/" : ".";
  return std::string(rest);
}

Result<std::shared_ptr<const Searcher>> load_search_index(const std::string& generation_dir,
                                                          const std::string& index_dir) {
  auto searcher = std::make_shared<Searcher>();
  EncoderState encoder = open_configured_encoder(index_dir);
  searcher->dense.encoder_status = std::move(encoder.status);
  // Pinned before the graph is read, so a sweep cannot take the files away
  // between the two.
  if (auto pin = GenerationPin::pin(generation_dir)) searcher->pin = std::move(*pin);
  // The warm files' digests are taken while the graph loads, and so are the
  // checks of the postings file that need neither its stamp nor its node
  // count, which would otherwise fall to the first search.
  StartedWarmSet started_warm = start_warm_set(generation_dir);
  std::shared_ptr<PostingsPrecheck> postings_check;
  if (const std::optional<std::string> at = started_warm.located("postings.bin"))
    postings_check = start_postings_precheck(*at);
  auto graph = load_generation_graph(generation_dir);
  if (!graph) return fail(std::move(graph).error());
  searcher->graph = std::move(*graph);
  searcher->generation_dir = generation_dir;
  searcher->index_dir = index_dir;
  const uint64_t stamp = generation_stamp(searcher->graph);
  searcher->surface_prefix = common_directory_prefix(searcher->graph);
  searcher->warm = finish_warm_set(std::move(started_warm), stamp);
  for (std::string& line : warm_files_status(searcher->warm, index_dir, encoder.model != nullptr))
    searcher->warm_status.push_back(escape_non_utf8(line));
  VectorIndexState vector_index =
      open_vector_index(generation_dir, searcher->warm, stamp, searcher->graph.node_count, searcher->warm_status);
  searcher->dense.static_embedder = std::move(vector_index.embedder);
  searcher->dense.ann_index = std::move(vector_index.index);
  if (!searcher->dense.ann_index)
    searcher->dense.carried_ann =
        open_carried_ann(searcher->warm, searcher->graph, searcher->dense.static_embedder, searcher->warm_status);
  WarmUpFiles warm_up =
      read_warm_up_files(searcher->warm, stamp, searcher->graph.node_count, std::move(postings_check));
  searcher->postings = std::move(warm_up.postings);
  searcher->bm25_enabled = warm_up.bm25_enabled;
  searcher->dense.ann_crossover = read_crossover(searcher->warm, stamp, searcher->graph.node_count);
  if (encoder.model) {
    searcher->dense.dense_matrix = open_dense_rows(searcher->warm, stamp, *encoder.model);
    searcher->dense.dense_enabled = searcher->dense.dense_matrix && read_dense_channel(index_dir);
    searcher->dense.encoder = std::move(encoder.model);
  }
  return std::shared_ptr<const Searcher>(std::move(searcher));
}

}  // namespace tembic

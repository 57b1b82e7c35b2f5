#include "index/search/searcher.h"

#include <string_view>
#include <utility>

#include "ann/generation_stamp.h"
#include "ann/learned_embed.h"
#include "ann/learned_model.h"
#include "ann/model_tier_record.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "index/search/vector_channel.h"
#include "kg/generation_load.h"

namespace tembic {

namespace {

// What the warm-up step left in a generation for the BM25 channel.
struct WarmUpFiles {
  std::optional<Postings> postings;
  bool bm25_enabled = false;
};

// The postings of `stamp`, and the tier record's BM25 switch, which holds
// whatever stamp the record was written for.
WarmUpFiles read_warm_up_files(const std::string& generation_dir, uint64_t stamp) {
  WarmUpFiles out;
  out.postings = read_postings_file(generation_dir, stamp);
  const std::optional<ModelTierRecord> record = read_ann_model_json(generation_dir);
  out.bm25_enabled = record && record->bm25.value_or(false);
  return out;
}

// "ann.stamp": the generation stamp the vector index was written for.
constexpr uint64_t kAnnStampSize = 8;

// The generation's static embedder and vector index: the vector index only
// when every warm-up file names this generation (`stamp`) and its embedder,
// else the hashing embedder alone.
struct VectorIndexState {
  StaticEmbedder embedder = LexicalHashing{};
  std::optional<AnnIndex> index;
};

VectorIndexState open_vector_index(const std::string& generation_dir, uint64_t stamp) {
  auto stamp_file = read_file_no_follow(path_join(generation_dir, "ann.stamp"), kAnnStampSize);
  if (!stamp_file || stamp_file->size() != kAnnStampSize) return {};
  const std::span<const uint8_t> stamp_bytes(reinterpret_cast<const uint8_t*>(stamp_file->data()), kAnnStampSize);
  if (read_le_at<uint64_t>(stamp_bytes, 0) != stamp) return {};
  const std::optional<ModelTierRecord> record = read_ann_model_json(generation_dir);
  if (!record) return {};
  const std::string ann_path = path_join(generation_dir, "ann.bin");
  const std::optional<std::pair<uint64_t, uint64_t>> header = peek_ann_header(ann_path);
  if (!header || header->second != stamp || header->first != record->dim) return {};
  VectorIndexState state;
  if (record->tier == "learned") {
    if (!record->weights_hash) return {};
    Result<LearnedModel> model = load_learned_model(path_join(generation_dir, "ann.model.bin"));
    if (!model || model->checksum() != *record->weights_hash || model->dim != header->first) return {};
    state.embedder = Learned{std::make_shared<const LearnedModel>(std::move(*model))};
    if (!record_names_embedder(*record, state.embedder)) return {};
  } else if (record->tier != "lexical" || !record_names_embedder(*record, LexicalHashing{kLexicalHashingWidth})) {
    return {};
  }
  auto index = open_ann_index(ann_path);
  if (!index) return {};
  state.index = std::move(*index);
  return state;
}

}  // namespace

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
  // Pinned before the graph is read, so a sweep cannot take the files away
  // between the two.
  if (auto pin = GenerationPin::pin(generation_dir)) searcher->pin = std::move(*pin);
  auto graph = load_generation_graph(generation_dir);
  if (!graph) return fail(std::move(graph).error());
  searcher->graph = std::move(*graph);
  searcher->generation_dir = generation_dir;
  searcher->index_dir = index_dir;
  const uint64_t stamp = generation_stamp(searcher->graph);
  searcher->surface_prefix = common_directory_prefix(searcher->graph);
  VectorIndexState vector_index = open_vector_index(generation_dir, stamp);
  searcher->dense.static_embedder = std::move(vector_index.embedder);
  searcher->dense.ann_index = std::move(vector_index.index);
  WarmUpFiles warm_up = read_warm_up_files(generation_dir, stamp);
  searcher->postings = std::move(warm_up.postings);
  searcher->bm25_enabled = warm_up.bm25_enabled;
  searcher->dense.ann_crossover = searcher->graph.node_count;
  return std::shared_ptr<const Searcher>(std::move(searcher));
}

}  // namespace tembic

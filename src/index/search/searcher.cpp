#include "index/search/searcher.h"

#include <string_view>
#include <utility>

#include "ann/generation_stamp.h"
#include "ann/model_tier_record.h"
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

}  // namespace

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
  WarmUpFiles warm_up = read_warm_up_files(generation_dir, generation_stamp(searcher->graph));
  searcher->postings = std::move(warm_up.postings);
  searcher->bm25_enabled = warm_up.bm25_enabled;
  searcher->dense.ann_crossover = searcher->graph.node_count;
  return std::shared_ptr<const Searcher>(std::move(searcher));
}

}  // namespace tembic

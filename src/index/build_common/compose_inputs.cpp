/*
 * Opens what the endings need of the prior generation: its products pack, and its graph paired
 * with its bucket map.
 */
#include "index/build_common/compose_inputs.h"

#include "kg/generation_load.h"
#include "kg/node_store.h"

namespace tembic {

std::shared_ptr<const ProductPack> prior_products_of(const ComposeInputs& in, const std::string& prior_gen) {
  return in.prior_products ? in.prior_products() : open_products(prior_gen, in.root_text);
}

std::optional<PriorGraph> load_graph_with_toc(const std::string& gen_dir) {
  // The map is read first, so a generation without a readable one is turned down before its graph
  // is loaded.
  std::shared_ptr<const BucketMap> map = read_bucket_map(gen_dir);
  if (!map) return std::nullopt;
  auto graph = load_generation(gen_dir, EvidenceLoad::Skip);
  if (!graph) return std::nullopt;
  return PriorGraph{std::move(*graph), std::move(map)};
}

// `loaded` is taken by value: a caller that moves its graph in has lost it even when the answer is
// none.
std::optional<PriorGraph> load_graph_with_toc(const std::string& gen_dir, KnowledgeGraph loaded) {
  std::shared_ptr<const BucketMap> map = read_bucket_map(gen_dir);
  if (!map) return std::nullopt;
  return PriorGraph{std::move(loaded), std::move(map)};
}

}  // namespace tembic

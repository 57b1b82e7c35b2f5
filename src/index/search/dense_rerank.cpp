#include "index/search/dense_rerank.h"

#include "index/search/searcher.h"

namespace tembic {

bool searcher_has_encoder(const Searcher& searcher) { return searcher.dense.encoder != nullptr; }

std::vector<FusedHit> dense_rerank(const Searcher&, std::string_view, std::vector<FusedHit> fused,
                                   std::optional<std::vector<float>>) {
  return fused;
}

}  // namespace tembic

/*
 * Copies embeddings between the shared cache and a caller's own map under the cache's lock, so the
 * caller can go on with its map unlocked.
 */
#include "index/search/rerank_cache.h"

#include <algorithm>

namespace tembic {

EmbeddingMap cached_embeddings(RerankCache& cache, std::span<const uint64_t> ids) {
  EmbeddingMap local;
  std::lock_guard guard(cache.lock);
  for (uint64_t id : ids) {
    auto it = cache.embeddings.find(id);
    if (it != cache.embeddings.end()) local.emplace(id, it->second);
  }
  return local;
}

void insert_embeddings(RerankCache& cache, std::span<const uint64_t> ids, std::span<const std::vector<float>> rows,
                       EmbeddingMap& local) {
  const size_t n = std::min(ids.size(), rows.size());
  std::lock_guard guard(cache.lock);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t id = ids[i];
    // A second push of the same id would leave order with a duplicate that embeddings lacks.
    if (!cache.embeddings.contains(id)) {
      // Evicting before the insertion keeps the size at 4096 when the cache is full.
      if (cache.order.size() >= kRerankCacheCapacity) {
        cache.embeddings.erase(cache.order.front());
        cache.order.pop_front();
      }
      cache.order.push_back(id);
      cache.embeddings.emplace(id, rows[i]);
    }
    local.insert_or_assign(id, rows[i]);
  }
}

}  // namespace tembic

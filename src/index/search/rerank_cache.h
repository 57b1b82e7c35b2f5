// RerankCache: the unit-length embeddings of node candidate texts that the
// dense rerank keeps per opened generation, so that repeated searches encode
// each node once. At most kRerankCacheCapacity entries; when full, the id
// inserted earliest makes room, however recently a search read it.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace tembic {

inline constexpr uint64_t kRerankCacheCapacity = 4096;

// Node id to embedding, as one rerank call holds them.
using EmbeddingMap = std::unordered_map<uint64_t, std::vector<float>>;

// `order` holds exactly the keys of `embeddings`, each once, in insertion
// order. Guarded by `lock`; callers go through the two functions below.
struct RerankCache {
  std::mutex lock;
  std::deque<uint64_t> order;
  EmbeddingMap embeddings;
};

// A copy of the cached embedding of each of `ids` the cache holds. Holds the
// lock only for the copy; does not move any id in the insertion order.
EmbeddingMap cached_embeddings(RerankCache& cache, std::span<const uint64_t> ids);

// Inserts each (ids[i], rows[i]) the cache does not hold yet, evicting the
// earliest inserted id first when the cache is full; an id already cached
// keeps its embedding (another search inserted it meanwhile). Every row
// also goes into `local`, whether or not the cache took it. `ids` and `rows`
// are paired up to the shorter of the two. Holds the lock for the insertion
// only.
void insert_embeddings(RerankCache& cache, std::span<const uint64_t> ids, std::span<const std::vector<float>> rows,
                       EmbeddingMap& local);

}  // namespace tembic

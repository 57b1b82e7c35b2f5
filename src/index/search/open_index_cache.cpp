#include "index/search/open_index_cache.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/safe_fs.h"
#include "index/generation/generation.h"

namespace tembic {

namespace {

struct CacheEntry {
  std::string key;
  std::shared_ptr<const Searcher> searcher;
};

// Least recently used first.
struct OpenIndexCache {
  std::mutex lock;
  std::vector<CacheEntry> entries;
};

OpenIndexCache& open_index_cache() {
  static OpenIndexCache* cache = new OpenIndexCache();  // lives to the end of the process
  return *cache;
}

std::vector<CacheEntry>::iterator find_entry(std::vector<CacheEntry>& entries, const std::string& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (path_eq(it->key, key)) return it;
  return entries.end();
}

}  // namespace

Result<std::shared_ptr<const Searcher>> open_generation_for_search(const std::string& dir) {
  const std::string key = current_generation_dir(dir);
  OpenIndexCache& cache = open_index_cache();
  {
    std::lock_guard hold(cache.lock);
    auto it = find_entry(cache.entries, key);
    if (it != cache.entries.end()) {
      CacheEntry hit = std::move(*it);
      cache.entries.erase(it);
      cache.entries.push_back(std::move(hit));
      return cache.entries.back().searcher;
    }
  }
  auto loaded = load_search_index(key, search_index_dir(key));
  if (!loaded) return loaded;
  // Both released after the lock: the one just loaded when another caller's
  // load won, or the evicted entry's.
  std::shared_ptr<const Searcher> mine = std::move(*loaded);
  std::shared_ptr<const Searcher> evicted;
  std::lock_guard hold(cache.lock);
  auto it = find_entry(cache.entries, key);
  if (it != cache.entries.end()) return it->searcher;
  if (cache.entries.size() >= kOpenIndexCacheEntries) {
    evicted = std::move(cache.entries.front().searcher);
    cache.entries.erase(cache.entries.begin());
  }
  cache.entries.push_back({key, mine});
  return mine;
}

}  // namespace tembic

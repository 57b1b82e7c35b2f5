#include "index/search/open_index_cache.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/fork_child.h"
#include "base/safe_fs.h"
#include "index/generation/generation.h"
#include "index/search/search_files_identity.h"

namespace tembic {

namespace {

struct WatchedFile {
  std::string path;
  FileIdentity identity;
};

// The subdirectories of a generation whose files the graph and the search
// state are read from, beside the files of the generation directory itself.
constexpr const char* kWatchedStores[] = {"nodes", "edges", "evidence"};

// The identities of the files a load of `gen_dir` reads, taken before the
// load, so that a file changed while it runs differs on the next open.
std::vector<WatchedFile> watched_files(const std::string& gen_dir) {
  std::vector<WatchedFile> out;
  auto add_files_of = [&out](const std::string& dir) {
    auto names = list_dir(dir);
    if (!names) return;
    for (const std::string& name : *names) {
      std::string path = path_join(dir, name);
      if (auto id = file_identity(path)) out.push_back({std::move(path), *id});
    }
  };
  add_files_of(gen_dir);
  for (const char* store : kWatchedStores) add_files_of(path_join(gen_dir, store));
  return out;
}

// Whether every watched file is still the one the entry was loaded from.
bool unchanged(const std::vector<WatchedFile>& files) {
  for (const WatchedFile& f : files) {
    auto now = file_identity(f.path);
    if (!now || !(*now == f.identity)) return false;
  }
  return true;
}

// What a load read, as it was when the load began: the store files it
// listed, and the warm-up and switch files by name, present or not.
struct LoadedFrom {
  std::vector<WatchedFile> stores;
  SearchFilesIdentity search_files;
};

LoadedFrom loaded_from(const std::string& gen_dir) {
  return {watched_files(gen_dir), search_files_identity(gen_dir, search_index_dir(gen_dir))};
}

bool unchanged(const LoadedFrom& from, const std::string& gen_dir) {
  return unchanged(from.stores) && search_files_identity(gen_dir, search_index_dir(gen_dir)) == from.search_files;
}

// Loads tried while the warm-up and switch files change under them: a load
// that saw them change may hold some files of the old set and some of the new.
constexpr int kLoadTries = 3;

struct Loaded {
  Result<std::shared_ptr<const Searcher>> searcher;
  LoadedFrom from;
};

// A load of `gen_dir`, tried again while the warm-up or switch files changed
// during it. Each try keeps the identities taken before it, so a load that
// still saw them change after the last try is loaded again by the next open.
Loaded load_unchanged_during(const std::string& gen_dir) {
  for (int attempt = 1;; ++attempt) {
    LoadedFrom from = loaded_from(gen_dir);
    auto searcher = load_search_index(gen_dir, search_index_dir(gen_dir));
    if (!searcher || attempt == kLoadTries ||
        search_files_identity(gen_dir, search_index_dir(gen_dir)) == from.search_files)
      return {std::move(searcher), std::move(from)};
  }
}

struct CacheEntry {
  std::string key;
  std::shared_ptr<const Searcher> searcher;
  std::shared_ptr<const LoadedFrom> files;
};

// Least recently used first.
struct OpenIndexCache {
  std::mutex lock;
  std::vector<CacheEntry> entries;
};

// Lives to the end of the process. A child of fork starts empty: a thread of
// the parent may have held the copied cache's lock, or been half way through
// opening one of its generations.
ForkFresh<OpenIndexCache> g_open_index_cache;

OpenIndexCache& open_index_cache() { return g_open_index_cache.get(); }

std::vector<CacheEntry>::iterator find_entry(std::vector<CacheEntry>& entries, const std::string& key) {
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (path_eq(it->key, key)) return it;
  return entries.end();
}

}  // namespace

Result<std::shared_ptr<const Searcher>> open_generation_for_search(const std::string& dir) {
  const std::string key = current_generation_dir(dir);
  OpenIndexCache& cache = open_index_cache();
  std::shared_ptr<const Searcher> cached;
  std::shared_ptr<const LoadedFrom> cached_files;
  {
    std::lock_guard hold(cache.lock);
    auto it = find_entry(cache.entries, key);
    if (it != cache.entries.end()) {
      CacheEntry hit = std::move(*it);
      cache.entries.erase(it);
      cache.entries.push_back(std::move(hit));
      cached = cache.entries.back().searcher;
      cached_files = cache.entries.back().files;
    }
  }
  // The files are looked at without the lock, so that opens of other
  // generations do not wait for it.
  if (cached && unchanged(*cached_files, key)) return cached;
  std::shared_ptr<const Searcher> stale;  // released after the lock
  if (cached) {
    std::lock_guard hold(cache.lock);
    auto it = find_entry(cache.entries, key);
    if (it != cache.entries.end() && it->searcher == cached) {
      stale = std::move(it->searcher);
      cache.entries.erase(it);
    }
  }
  Loaded load = load_unchanged_during(key);
  auto& loaded = load.searcher;
  if (!loaded) {
    if (key == dir)
      if (std::optional<std::string> why = current_load_failure(dir)) return fail_msg(std::move(*why));
    return loaded;
  }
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
  cache.entries.push_back({key, mine, std::make_shared<const LoadedFrom>(std::move(load.from))});
  return mine;
}

void drop_open_index_entries(const std::string& index_dir) {
  OpenIndexCache& cache = open_index_cache();
  std::vector<CacheEntry> dropped;  // released after the lock
  std::lock_guard hold(cache.lock);
  auto from = std::stable_partition(cache.entries.begin(), cache.entries.end(), [&index_dir](const CacheEntry& e) {
    return !path_eq(e.searcher->index_dir, index_dir);
  });
  dropped.assign(std::make_move_iterator(from), std::make_move_iterator(cache.entries.end()));
  cache.entries.erase(from, cache.entries.end());
}

}  // namespace tembic

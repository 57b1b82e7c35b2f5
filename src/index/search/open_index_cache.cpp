#include "index/search/open_index_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/safe_fs.h"
#include "index/generation/generation.h"

namespace tembic {

namespace {

// Who a file is: an edit in place changes its size or modification time, a
// replacement its inode. The change time is left out: the next commit's hard
// links to the files it carries over move it on files that did not change.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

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
      if (auto id = identity_of(path)) out.push_back({std::move(path), *id});
    }
  };
  add_files_of(gen_dir);
  for (const char* store : kWatchedStores) add_files_of(path_join(gen_dir, store));
  return out;
}

// Whether every watched file is still the one the entry was loaded from.
bool unchanged(const std::vector<WatchedFile>& files) {
  for (const WatchedFile& f : files) {
    auto now = identity_of(f.path);
    if (!now || !(*now == f.identity)) return false;
  }
  return true;
}

struct CacheEntry {
  std::string key;
  std::shared_ptr<const Searcher> searcher;
  std::shared_ptr<const std::vector<WatchedFile>> files;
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
  std::shared_ptr<const Searcher> cached;
  std::shared_ptr<const std::vector<WatchedFile>> cached_files;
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
  if (cached && unchanged(*cached_files)) return cached;
  std::shared_ptr<const Searcher> stale;  // released after the lock
  if (cached) {
    std::lock_guard hold(cache.lock);
    auto it = find_entry(cache.entries, key);
    if (it != cache.entries.end() && it->searcher == cached) {
      stale = std::move(it->searcher);
      cache.entries.erase(it);
    }
  }
  auto files = std::make_shared<const std::vector<WatchedFile>>(watched_files(key));
  auto loaded = load_search_index(key, search_index_dir(key));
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
  cache.entries.push_back({key, mine, std::move(files)});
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

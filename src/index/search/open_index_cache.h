// The open-index cache: the process-wide list of the last 8 generations
// opened for search, so that repeated searches of one generation load it
// once. Entries are keyed by generation directory; superseded generations
// leave by eviction, changed ones (a store, a warm-up or a switch file) on
// their next open, and a Searcher that left lives on while a caller holds
// it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "index/search/searcher.h"

namespace tembic {

inline constexpr size_t kOpenIndexCacheEntries = 8;

// The Searcher of the live generation of `dir`: an index directory (its
// `CURRENT`, read on every call, names the generation), a generation
// directory given directly, or a flat index (a directory without a usable
// `CURRENT` is its own generation). Served from the cache when the resolved
// directory is there (compared with path_eq; the entry becomes the most
// recently used) and none of the files it was loaded from changed since: the
// files of the generation directory and of its "nodes", "edges" and
// "evidence" stores, each with the device, inode, size and modification
// time it had when the load began, and the warm-up and switch files of
// search_files_identity, which also change when one appears or goes. Else
// loaded by load_search_index without the cache's lock held (loaded again,
// up to 3 tries in all, while those warm-up and switch files change during
// the load) and added in place of a changed entry, evicting the least
// recently used entry of a full cache.
// When two callers load the same generation at once, the second to finish
// gets the first one's Searcher. A load error is returned unchanged (but
// current_load_failure's, when `dir`'s CURRENT names no generation) and
// leaves the cache as it was. Safe from any thread.
Result<std::shared_ptr<const Searcher>> open_generation_for_search(const std::string& dir);

// Removes from the cache every entry whose Searcher has `index_dir` as its
// index directory (compared with path_eq), whatever its generation, so that
// the next open of the index loads it again and reads switch files written
// since. Callers keep the Searchers they hold. Safe from any thread.
void drop_open_index_entries(const std::string& index_dir);

}  // namespace tembic

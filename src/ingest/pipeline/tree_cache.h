// The process-wide syntax-tree cache: for files of at least a minimum size it
// keeps the last parsed text and tree (and the extraction's WalkCapture), so
// the next parse of the same path is incremental. A path enters on its second
// parse in one language; from the third on its tree is reused. Byte-budgeted,
// oldest insertion evicted first, guarded by one mutex never held while
// parsing. A per-thread slot hands the previous capture to the extraction
// that follows the parse on the same thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/parsed_root.h"
#include "ingest/refs/walk_capture.h"

namespace tembic {

struct TreeCacheSettings {
  uint64_t min_size;
  uint64_t budget;
  bool on;
};

// Read once per process from TEMBIC_TREE_CACHE, _MIN and _BUDGET.
const TreeCacheSettings& tree_cache_settings();

// What a cached re-parse hands to the next extraction on this thread.
struct ReuseBundle {
  std::vector<std::pair<uint64_t, uint64_t>> changed;
  uint64_t edit_start = 0;
  uint64_t common_suffix = 0;
  uint64_t old_len = 0;
  uint64_t new_len = 0;
  std::unique_ptr<WalkCapture> capture;
};

Result<ParsedRoot> parse_with_tree_cache(QzLang lang, std::string_view path, std::string_view source);
// The bundle of this thread's last cached parse when it was of `path`;
// the slot is emptied either way.
std::optional<ReuseBundle> take_last_tree_for_path(std::string_view path);
bool tree_cache_contains(std::string_view path);
// Attaches the capture to the path's entry, or drops it when there is none.
void tree_cache_store(std::string_view path, std::unique_ptr<WalkCapture> capture);

// The same operations on an explicit cache, for tests and tools.
class TreeCache {
 public:
  explicit TreeCache(TreeCacheSettings settings);
  ~TreeCache();
  TreeCache(const TreeCache&) = delete;
  TreeCache& operator=(const TreeCache&) = delete;

  Result<ParsedRoot> parse(QzLang lang, std::string_view path, std::string_view source);
  bool contains(std::string_view path);
  void store(std::string_view path, std::unique_ptr<WalkCapture> capture);
  uint64_t total_bytes();
  size_t entry_count();

 private:
  struct State;
  TreeCacheSettings settings_;
  std::unique_ptr<State> state_;
};

}  // namespace tembic

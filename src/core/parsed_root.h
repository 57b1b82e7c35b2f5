// ParsedRoot: a source text, the language it was parsed as, and its syntax
// tree. Nodes refer to the text by byte offsets, so the three travel together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tree_sitter/api.h>

#include "language/qz_lang.h"

namespace tembic {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// A number never given to another root of this process, so per-thread caches
// keyed by a root cannot mistake a new root at a reused address for an old one.
inline uint64_t next_parsed_root_serial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct ParsedRoot {
  std::string source;
  QzLang language;
  TreePtr tree;
  uint64_t serial = next_parsed_root_serial();

  TSNode root_node() const { return ts_tree_root_node(tree.get()); }
};

}  // namespace tembic

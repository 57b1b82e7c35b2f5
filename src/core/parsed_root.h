// ParsedRoot: a source text, the language it was parsed as, and its syntax
// tree. Nodes refer to the text by byte offsets, so the three travel together.
#pragma once

#include <memory>
#include <string>
#include <tree_sitter/api.h>

#include "language/qz_lang.h"

namespace tembic {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

struct ParsedRoot {
  std::string source;
  QzLang language;
  TreePtr tree;

  TSNode root_node() const { return ts_tree_root_node(tree.get()); }
};

}  // namespace tembic

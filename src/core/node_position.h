// Where a node sits in its tree: its ancestors and its parent's children.
// The runtime's own parent and sibling steps search by byte offsets and can
// recurse once per level (zero-width nodes) or land on a node that is not a
// sibling near error nodes; these walks go down from the root with a tree
// cursor instead, comparing node identities, iteratively. Each costs the
// depth plus the children scanned on the way down.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>
#include <tree_sitter/api.h>

#include "core/node_ref.h"

namespace tembic {

// The ancestors of `node` from `root_node` down to its parent (root first,
// parent last); empty when the node is the root or does not lie below it.
std::vector<NodeRef> node_ancestors(const NodeRef& node, TSNode root_node);

// The parent of `node` (the last of its ancestors), or nothing for the root.
std::optional<NodeRef> node_parent(const NodeRef& node);

// The children of one parent, exactly as `NodeChildren` lists them, with each
// child's index and the count of named children before it. Immutable; shared
// by every lookup of that parent's children.
struct ChildList {
  NodeRef parent;
  std::vector<TSNode> children;
  std::vector<uint32_t> named_before;  // per child: named children before it
  uint32_t named_count = 0;
  std::unordered_map<const void*, uint32_t> index_of;  // node id -> index
};

// A node's place among its parent's children.
struct SiblingPosition {
  std::shared_ptr<const ChildList> list;
  uint32_t index = 0;
  TSNode at(uint32_t i) const { return list->children[i]; }
  uint32_t size() const { return static_cast<uint32_t>(list->children.size()); }
};

// The position of `node` among its parent's children, or nothing for the
// root. The last parent's list is kept per thread, so looking up each child
// of a wide parent in turn scans its children once.
std::optional<SiblingPosition> node_sibling_position(const NodeRef& node);

}  // namespace tembic

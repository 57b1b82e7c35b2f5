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
#include <span>
#include <unordered_map>
#include <vector>
#include <tree_sitter/api.h>

#include "core/node_ref.h"

namespace tembic {

// The ancestors of `node` from `root_node` down to its parent (root first,
// parent last); empty when the node is the root or does not lie below it.
// Each thread keeps the cursor of its last lookup (keyed by the parsed root
// and its serial): a lookup in the same tree climbs that cursor's path until
// it covers the node and descends from there, so asking for a node near the
// last one costs the distance between them, not a scan from the root.
std::vector<NodeRef> node_ancestors(const NodeRef& node, TSNode root_node);

// The ancestors of `node` as runtime nodes, root first. While a pre-order
// walk over its tree visits `node` (walk_pre_order_with_trail), this is a view
// of the trail the walk keeps, with no search; otherwise they are found from
// the root. The view lives as long as this object and the visit.
class Ancestors {
 public:
  explicit Ancestors(const NodeRef& node);
  std::span<const TSNode> nodes() const { return view_; }

 private:
  std::vector<TSNode> owned_;
  std::span<const TSNode> view_;
};

// Pre-order over `start` and its descendants like walk_pre_order, keeping the
// ancestors of the visited node for Ancestors. Walks may nest; each publishes
// its own trail while it visits.
template <class Visit>
bool walk_pre_order_with_trail(const NodeRef& start, Visit&& visit);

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

namespace detail {
struct WalkTrail {
  const ParsedRoot* root = nullptr;
  TSNode current{};
  std::vector<TSNode> path;  // ancestors of `current`, root first
  const WalkTrail* outer = nullptr;
};
const WalkTrail*& current_walk_trail();
class TrailScope {
 public:
  explicit TrailScope(WalkTrail& t) : t_(t) {
    t_.outer = current_walk_trail();
    current_walk_trail() = &t_;
  }
  ~TrailScope() { current_walk_trail() = t_.outer; }
  TrailScope(const TrailScope&) = delete;
  TrailScope& operator=(const TrailScope&) = delete;

 private:
  WalkTrail& t_;
};
}  // namespace detail

template <class Visit>
bool walk_pre_order_with_trail(const NodeRef& start, Visit&& visit) {
  detail::WalkTrail trail;
  trail.root = start.root;
  for (const NodeRef& a : node_ancestors(start, start.root->root_node())) trail.path.push_back(a.node);
  detail::TrailScope scope(trail);
  TreeCursor cursor(start.node);
  for (;;) {
    trail.current = cursor.node();
    if (visit(start.with(trail.current))) return true;
    if (ts_tree_cursor_goto_first_child(cursor.get())) {
      trail.path.push_back(trail.current);
      continue;
    }
    // The cursor was made on `start`: it has no sibling or parent to move to.
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(cursor.get()))) {
      if (!ts_tree_cursor_goto_parent(cursor.get())) break;
      trail.path.pop_back();
    }
    if (!moved) return false;
  }
}

}  // namespace tembic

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
#include <type_traits>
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

namespace detail {
struct WalkTrail;
}

// The ancestors of `node` as runtime nodes, root first. While a pre-order
// walk over its tree visits `node` (walk_pre_order_with_trail), this is a view
// of the trail the walk keeps, with no search; otherwise they are found from
// the root. The view lives as long as this object and the visit.
class Ancestors {
 public:
  explicit Ancestors(const NodeRef& node);
  std::span<const TSNode> nodes() const { return view_; }

  // The deepest index i below nodes().size() - 1 (the parent excluded) for
  // which `test(i)` holds, or nothing. `test(i)` must depend only on the
  // nodes at i and i + 1 and on what `key` names: on a walk's trail its
  // answers are kept under `key` while those nodes stay on the trail, so a
  // walk asking this for every node it visits tests each trail position
  // once instead of once per descendant.
  template <class Test>
  std::optional<size_t> deepest_above_parent(const void* key, Test&& test) const;

 private:
  std::vector<TSNode> owned_;
  std::span<const TSNode> view_;
  const detail::WalkTrail* trail_ = nullptr;  // the walk trail the view comes from, if any
};

// Pre-order over `start` and its descendants like walk_pre_order, keeping the
// ancestors of the visited node for Ancestors. `visit` takes the node, or the
// node and its kind id; it returns true to end the walk, and the walk returns
// whether it did. Walks may nest; each publishes its own trail while it
// visits. No allocation per node: the trail and the walk's stack grow to the
// tree's depth.
template <class Visit>
bool walk_pre_order_with_trail(const NodeRef& start, Visit&& visit);

// Counts one ancestor tested for a relation on this thread (the relations
// and deepest_above_parent call it), and the count so far: lets tests bound
// the work of a walk without timing it.
void note_ancestor_test();
uint64_t ancestor_tests_count();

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
// What deepest_above_parent learnt along a trail for one key: nearest[j], for
// j below the trail's length, is the deepest i < j whose test held, or -1.
// Entry j depends on path[0..j] only, so shortening the path keeps the rest.
struct TrailMemo {
  const void* key = nullptr;
  std::vector<int32_t> nearest;
};

struct WalkTrail {
  const ParsedRoot* root = nullptr;
  TSNode current{};
  std::vector<TSNode> path;  // ancestors of `current`, root first
  const WalkTrail* outer = nullptr;
  mutable std::vector<TrailMemo> memos;

  void truncate(size_t n) {
    path.resize(n);
    for (TrailMemo& m : memos)
      if (m.nearest.size() > n) m.nearest.resize(n);
  }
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

template <class Test>
std::optional<size_t> Ancestors::deepest_above_parent(const void* key, Test&& test) const {
  if (view_.size() < 2) return std::nullopt;
  const size_t last = view_.size() - 1;
  if (trail_ == nullptr) {
    for (size_t i = last; i-- > 0;) {
      note_ancestor_test();
      if (test(i)) return i;
    }
    return std::nullopt;
  }
  std::vector<detail::TrailMemo>& memos = trail_->memos;
  size_t m = 0;
  while (m < memos.size() && memos[m].key != key) ++m;
  if (m == memos.size()) memos.push_back(detail::TrailMemo{key, {}});
  if (memos[m].nearest.empty()) memos[m].nearest.push_back(-1);  // nothing lies above the root
  // By index, not reference: a test may add memos of other keys.
  while (memos[m].nearest.size() <= last) {
    const size_t j = memos[m].nearest.size();
    note_ancestor_test();
    const int32_t value = test(j - 1) ? static_cast<int32_t>(j - 1) : memos[m].nearest[j - 1];
    memos[m].nearest.push_back(value);
  }
  const int32_t i = memos[m].nearest[last];
  if (i < 0) return std::nullopt;
  return static_cast<size_t>(i);
}

template <class Visit>
bool walk_pre_order_with_trail(const NodeRef& start, Visit&& visit) {
  detail::WalkTrail trail;
  trail.root = start.root;
  for (const NodeRef& a : node_ancestors(start, start.root->root_node())) trail.path.push_back(a.node);
  const size_t base = trail.path.size();
  detail::TrailScope scope(trail);
  return visit_visible(start.node, [&](TSNode node, uint16_t kind, uint32_t depth) {
    trail.truncate(base + depth);
    trail.current = node;
    bool stop;
    if constexpr (std::is_invocable_v<Visit&, const NodeRef&, uint16_t>)
      stop = visit(start.with(node), kind);
    else
      stop = visit(start.with(node));
    if (!stop) trail.path.push_back(node);  // the parent of the next node, if that one is deeper
    return stop;
  });
}

}  // namespace tembic

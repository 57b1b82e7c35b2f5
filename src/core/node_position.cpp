#include "core/node_position.h"

#include <memory>

namespace tembic {

namespace {

// Moves `cur`, made on the root node, down to `target`. Only children whose
// byte range covers the target's are entered; a zero-width target can sit at
// the boundary of several, so the walk backtracks among those.
bool cursor_descend_to(TreeCursor& cur, TSNode target) {
  if (ts_node_eq(cur.node(), target)) return true;
  const uint32_t ts = ts_node_start_byte(target), te = ts_node_end_byte(target);
  auto covers = [&](TSNode n) { return ts_node_start_byte(n) <= ts && te <= ts_node_end_byte(n); };
  if (!covers(cur.node()) || !ts_tree_cursor_goto_first_child(cur.get())) return false;
  for (;;) {
    TSNode n = cur.node();
    if (ts_node_eq(n, target)) return true;
    if (ts_node_start_byte(n) > ts) {
      // Later siblings start later still: none of them covers the target.
      if (!ts_tree_cursor_goto_parent(cur.get())) return false;
    } else if (covers(n) && ts_tree_cursor_goto_first_child(cur.get())) {
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(cur.get()))
      if (!ts_tree_cursor_goto_parent(cur.get())) return false;
  }
}

std::shared_ptr<const ChildList> make_child_list(const NodeRef& parent) {
  auto list = std::make_shared<ChildList>();
  list->parent = parent;
  list->children.reserve(ts_node_child_count(parent.node));
  for (NodeChildren c(parent); c.has_current(); c.advance()) {
    TSNode n = c.current().node;
    list->index_of.emplace(n.id, static_cast<uint32_t>(list->children.size()));
    list->children.push_back(n);
    list->named_before.push_back(list->named_count);
    if (ts_node_is_named(n)) ++list->named_count;
  }
  return list;
}

struct LastChildList {
  const ParsedRoot* root = nullptr;
  uint64_t serial = 0;
  std::shared_ptr<const ChildList> list;
};


// Moves `cur`, left on a node of the same tree, to `target`: up the cursor's
// path while the target does not lie after the cursor's node, across to
// later siblings while it does, then down from the first node that covers
// it. An ancestor of the last node found is met on the way up, so lookups
// that climb from a node cost its depth, not a scan from the root. False
// when the target is not met (the caller then starts again from the root).
bool cursor_seek(TreeCursor& cur, TSNode target) {
  const uint32_t ts = ts_node_start_byte(target), te = ts_node_end_byte(target);
  for (;;) {
    TSNode n = cur.node();
    if (ts_node_eq(n, target)) return true;
    if (ts_node_start_byte(n) <= ts && te <= ts_node_end_byte(n)) return cursor_descend_to(cur, target);
    if (ts < ts_node_end_byte(n) || ts_node_start_byte(n) > ts) {
      if (!ts_tree_cursor_goto_parent(cur.get())) return false;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(cur.get()))
      if (!ts_tree_cursor_goto_parent(cur.get())) return false;
  }
}

// The cursor of the last ancestor lookup on this thread, left on the node it
// found. Walks ask for nodes in document order, or for ancestors of the node
// they stand on, so the next lookup usually moves a few steps instead of
// scanning every earlier sibling of a wide file from the root again.
struct LastAncestorCursor {
  const ParsedRoot* root = nullptr;
  uint64_t serial = 0;
  const void* root_id = nullptr;
  std::unique_ptr<TreeCursor> cursor;
};

}  // namespace

std::vector<NodeRef> node_ancestors(const NodeRef& node, TSNode root_node) {
  thread_local LastAncestorCursor last;
  std::vector<NodeRef> out;
  const bool same_tree = last.cursor && node.root != nullptr && last.root == node.root &&
                         last.serial == node.root->serial && last.root_id == root_node.id;
  bool found = same_tree && cursor_seek(*last.cursor, node.node);
  if (!found) {
    last.cursor = std::make_unique<TreeCursor>(root_node);
    last.root = node.root;
    last.serial = node.root != nullptr ? node.root->serial : 0;
    last.root_id = root_node.id;
    found = cursor_descend_to(*last.cursor, node.node);
  }
  if (!found) {
    last.cursor.reset();
    return out;
  }
  // Read the path off a copy, so the cached cursor stays on the node.
  TSTreeCursor copy = ts_tree_cursor_copy(last.cursor->get());
  while (ts_tree_cursor_goto_parent(&copy)) out.push_back(node.with(ts_tree_cursor_current_node(&copy)));
  ts_tree_cursor_delete(&copy);
  return std::vector<NodeRef>(out.rbegin(), out.rend());
}

namespace detail {
const WalkTrail*& current_walk_trail() {
  thread_local const WalkTrail* trail = nullptr;
  return trail;
}
}  // namespace detail

namespace {
thread_local uint64_t t_ancestor_tests = 0;
}
void note_ancestor_test() { ++t_ancestor_tests; }
uint64_t ancestor_tests_count() { return t_ancestor_tests; }

Ancestors::Ancestors(const NodeRef& node) {
  const detail::WalkTrail* t = detail::current_walk_trail();
  if (t != nullptr && t->root == node.root && ts_node_eq(t->current, node.node)) {
    view_ = t->path;
    trail_ = t;
    return;
  }
  for (const NodeRef& a : node_ancestors(node, node.root->root_node())) owned_.push_back(a.node);
  view_ = owned_;
}

std::optional<NodeRef> node_parent(const NodeRef& node) {
  std::vector<NodeRef> up = node_ancestors(node, node.root->root_node());
  if (up.empty()) return std::nullopt;
  return up.back();
}

std::optional<SiblingPosition> node_sibling_position(const NodeRef& node) {
  thread_local LastChildList last;
  if (last.list && last.root == node.root && last.serial == node.root->serial) {
    auto it = last.list->index_of.find(node.node.id);
    if (it != last.list->index_of.end() && ts_node_eq(last.list->children[it->second], node.node))
      return SiblingPosition{last.list, it->second};
  }
  std::optional<NodeRef> parent = node_parent(node);
  if (!parent) return std::nullopt;
  auto list = make_child_list(*parent);
  auto it = list->index_of.find(node.node.id);
  if (it == list->index_of.end()) return std::nullopt;
  last = LastChildList{node.root, node.root->serial, list};
  return SiblingPosition{std::move(list), it->second};
}

}  // namespace tembic

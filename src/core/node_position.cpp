#include "core/node_position.h"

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

}  // namespace

std::vector<NodeRef> node_ancestors(const NodeRef& node, TSNode root_node) {
  std::vector<NodeRef> out;
  TreeCursor cur(root_node);
  if (!cursor_descend_to(cur, node.node)) return out;
  while (ts_tree_cursor_goto_parent(cur.get())) out.push_back(node.with(cur.node()));
  return std::vector<NodeRef>(out.rbegin(), out.rend());
}

namespace detail {
const WalkTrail*& current_walk_trail() {
  thread_local const WalkTrail* trail = nullptr;
  return trail;
}
}  // namespace detail

Ancestors::Ancestors(const NodeRef& node) {
  const detail::WalkTrail* t = detail::current_walk_trail();
  if (t != nullptr && t->root == node.root && ts_node_eq(t->current, node.node)) {
    view_ = t->path;
    return;
  }
  for (const NodeRef& a : node_ancestors(node, node.root->root_node())) owned_.push_back(a.node);
  view_ = owned_;
}

std::optional<NodeRef> node_parent(const NodeRef& node) {
  TreeCursor cur(node.root->root_node());
  if (!cursor_descend_to(cur, node.node) || !ts_tree_cursor_goto_parent(cur.get())) return std::nullopt;
  return node.with(cur.node());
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

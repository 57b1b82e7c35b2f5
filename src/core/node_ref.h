// NodeRef: one syntax node together with the ParsedRoot whose tree holds it,
// and the small node helpers of the rule engine (kind, span, text, children,
// ancestors, structural equality).
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <tree_sitter/api.h>

#include "core/parsed_root.h"
#include "core/visible_walk.h"

namespace tembic {

// A small value, copied freely. It does not own its root: whoever holds a
// NodeRef keeps the ParsedRoot alive.
struct NodeRef {
  const ParsedRoot* root = nullptr;
  TSNode node{};

  uint16_t kind_id() const { return ts_node_symbol(node); }
  bool is_named() const { return ts_node_is_named(node); }
  bool is_extra() const { return ts_node_is_extra(node); }
  bool is_missing() const { return ts_node_is_missing(node); }
  uint32_t start_byte() const { return ts_node_start_byte(node); }
  uint32_t end_byte() const { return ts_node_end_byte(node); }
  // The node's slice of its root's source. Nodes of a root always lie inside
  // its text, so this never fails.
  std::string_view text() const;
  NodeRef with(TSNode n) const { return NodeRef{root, n}; }

  // Same node: equal runtime identities.
  friend bool operator==(const NodeRef& a, const NodeRef& b) { return ts_node_eq(a.node, b.node); }
};

// The grammar's kind name of the node.
std::string_view node_kind_name(const NodeRef& n);
// (start byte, end byte).
std::pair<uint32_t, uint32_t> node_byte_range(const NodeRef& n);

// All children of a node in order, named and unnamed, extras included,
// walked with a tree cursor. Not copyable; one pass.
class NodeChildren {
 public:
  explicit NodeChildren(const NodeRef& parent);
  ~NodeChildren();
  NodeChildren(const NodeChildren&) = delete;
  NodeChildren& operator=(const NodeChildren&) = delete;

  // Whether a child is at hand (the look-ahead candidate).
  bool has_current() const { return remaining_ > 0; }
  NodeRef current() const { return root_ ? NodeRef{root_, ts_tree_cursor_current_node(&cursor_)} : NodeRef{}; }
  TSFieldId current_field_id() const { return ts_tree_cursor_current_field_id(&cursor_); }
  // Moves to the next child; false once none is left.
  bool advance();
  uint32_t remaining() const { return remaining_; }

 private:
  const ParsedRoot* root_;
  TSTreeCursor cursor_;
  uint32_t remaining_ = 0;
};

// An owned tree cursor made on a node, deleted with its holder.
class TreeCursor {
 public:
  explicit TreeCursor(TSNode node) : c_(ts_tree_cursor_new(node)) {}
  ~TreeCursor() { ts_tree_cursor_delete(&c_); }
  TreeCursor(const TreeCursor&) = delete;
  TreeCursor& operator=(const TreeCursor&) = delete;
  TSTreeCursor* get() { return &c_; }
  TSNode node() const { return ts_tree_cursor_current_node(&c_); }

 private:
  TSTreeCursor c_;
};

// Places a cursor made on `parent` on its child `child`; false when `child`
// is not among its children. Scans the children forward by identity (the
// runtime's backward step can leave the parent's children near error nodes).
bool cursor_goto_child(TreeCursor& cur, TSNode child);

// Pre-order over the visible nodes of `start`'s subtree (visible_walk.h),
// calling `step(TSNode, uint16_t kind, uint32_t depth)` until it returns
// true; returns whether it did. An exception thrown by `step` ends the walk
// and is rethrown here; a stack that cannot grow throws std::bad_alloc.
template <class Step>
bool visit_visible(TSNode start, Step&& step) {
  struct State {
    Step& step;
    std::exception_ptr error;
  } state{step, nullptr};
  auto call = [](void* payload, TSNode node, TSSymbol kind, uint32_t depth) -> bool {
    auto& s = *static_cast<State*>(payload);
    try {
      return s.step(node, static_cast<uint16_t>(kind), depth);
    } catch (...) {
      // Nothing unwinds through the walk's C frames: carried out and rethrown.
      s.error = std::current_exception();
      return true;
    }
  };
  VisibleWalkStack stack{};
  const VisibleWalkEnd end = visible_walk(start, &stack, call, &state);
  visible_walk_stack_free(&stack);
  if (state.error) std::rethrow_exception(state.error);
  if (end == VisibleWalkOutOfMemory) throw std::bad_alloc();
  return end == VisibleWalkStopped;
}

// Calls `f(TSNode)` with each child of `parent` in order, as ts_node_child
// numbers them. A long list's children lie in a tree of hidden nodes, which a
// cursor climbs and descends again at each step; the visible walk passes each
// hidden node once. A stack that cannot grow throws std::bad_alloc.
template <class F>
void for_each_child_node(TSNode parent, F&& f) {
  struct Step {
    VisibleStep step{};
    ~Step() { visible_walk_stack_free(&step.stack); }
  } s;
  visible_step_start(&s.step, parent);
  VisibleStepEnd end = visible_step_next(&s.step, true);
  for (; end == VisibleStepMoved; end = visible_step_next(&s.step, false)) f(s.step.node);
  if (end == VisibleStepOutOfMemory) throw std::bad_alloc();
}

// Pre-order over `start` and its descendants, never leaving its subtree,
// until `visit` returns true; returns whether it did. `visit` takes the node,
// or the node and its kind id. Iterative, with no allocation per node.
template <class Visit>
bool walk_pre_order(const NodeRef& start, Visit&& visit) {
  return visit_visible(start.node, [&](TSNode node, uint16_t kind, uint32_t) {
    if constexpr (std::is_invocable_v<Visit&, const NodeRef&, uint16_t>)
      return static_cast<bool>(visit(start.with(node), kind));
    else
      return static_cast<bool>(visit(start.with(node)));
  });
}

// Structural equality used when a name is bound twice: the same node; or,
// when either has no named children, equal texts; otherwise equal kinds, equal
// child counts and pairwise equal children. Walks with an explicit stack, so
// depth is bounded only by memory.
bool nodes_equal(const NodeRef& a, const NodeRef& b);

}  // namespace tembic

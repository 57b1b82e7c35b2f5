#include "core/node_ref.h"

namespace tembic {

std::string_view NodeRef::text() const {
  uint32_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
  const std::string& src = root->source;
  if (s > e || e > src.size()) return {};
  return std::string_view(src).substr(s, e - s);
}

std::string_view node_kind_name(const NodeRef& n) {
  const char* t = ts_node_type(n.node);
  return t == nullptr ? std::string_view() : std::string_view(t);
}

std::pair<uint32_t, uint32_t> node_byte_range(const NodeRef& n) { return {n.start_byte(), n.end_byte()}; }

bool cursor_goto_child(TreeCursor& cur, TSNode child) {
  if (!ts_tree_cursor_goto_first_child(cur.get())) return false;
  do {
    if (ts_node_eq(cur.node(), child)) return true;
  } while (ts_tree_cursor_goto_next_sibling(cur.get()));
  return false;
}

NodeChildren::NodeChildren(const NodeRef& parent) : root_(parent.root), cursor_(ts_tree_cursor_new(parent.node)) {
  uint32_t count = ts_node_child_count(parent.node);
  if (count > 0 && ts_tree_cursor_goto_first_child(&cursor_)) remaining_ = count;
}

NodeChildren::~NodeChildren() { ts_tree_cursor_delete(&cursor_); }

bool NodeChildren::advance() {
  if (remaining_ == 0) return false;
  --remaining_;
  if (remaining_ == 0) return false;
  if (!ts_tree_cursor_goto_next_sibling(&cursor_)) {
    remaining_ = 0;
    return false;
  }
  return true;
}

namespace {

// Compares one pair without looking at children; `descend` is set when the
// pair is equal so far and its children must be compared.
bool shallow_equal(const NodeRef& a, const NodeRef& b, bool& descend) {
  descend = false;
  if (ts_node_eq(a.node, b.node)) return true;
  if (ts_node_named_child_count(a.node) == 0 || ts_node_named_child_count(b.node) == 0)
    return a.text() == b.text();
  if (a.kind_id() != b.kind_id() || ts_node_child_count(a.node) != ts_node_child_count(b.node)) return false;
  descend = true;
  return true;
}

}  // namespace

bool nodes_equal(const NodeRef& a, const NodeRef& b) {
  bool descend = false;
  if (!shallow_equal(a, b, descend)) return false;
  if (!descend) return true;
  // Two cursors walk both subtrees in lock step. Children counts are checked
  // equal before descending, so both cursors run out of siblings together.
  TSTreeCursor ca = ts_tree_cursor_new(a.node), cb = ts_tree_cursor_new(b.node);
  bool equal = true;
  bool down = true;  // the pair under the cursors has children still to compare
  uint32_t depth = 0;
  for (;;) {
    bool moved;
    if (down) {
      moved = ts_tree_cursor_goto_first_child(&ca) && ts_tree_cursor_goto_first_child(&cb);
      if (moved) ++depth;
    } else {
      moved = false;
    }
    if (!moved) {
      // Climb until a next sibling pair exists or the walk is back at the top.
      for (;;) {
        if (depth == 0) goto done;
        bool na = ts_tree_cursor_goto_next_sibling(&ca);
        bool nb = ts_tree_cursor_goto_next_sibling(&cb);
        if (na != nb) {
          equal = false;
          goto done;
        }
        if (na) break;
        ts_tree_cursor_goto_parent(&ca);
        ts_tree_cursor_goto_parent(&cb);
        --depth;
      }
    }
    NodeRef x{a.root, ts_tree_cursor_current_node(&ca)}, y{b.root, ts_tree_cursor_current_node(&cb)};
    if (!shallow_equal(x, y, down)) {
      equal = false;
      break;
    }
  }
done:
  ts_tree_cursor_delete(&ca);
  ts_tree_cursor_delete(&cb);
  return equal;
}

}  // namespace tembic

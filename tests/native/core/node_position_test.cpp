// Ancestors, parents and sibling lists found from the root: deep trees, error
// nodes, zero-width missing nodes, wide parents.
#include "core/node_position.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tree_fixtures.h"

namespace tembic {
namespace {

using testing_trees::all_nodes;
using testing_trees::parse;
using testing_trees::root_of;

QzLang B(SupportLang l) { return QzLang::builtin(l); }

std::vector<TSNode> children_of(const NodeRef& n) {
  std::vector<TSNode> out;
  for (NodeChildren c(n); c.has_current(); c.advance()) out.push_back(c.current().node);
  return out;
}

// Every node's parent, ancestors and sibling position agree with a walk down
// from the root through children lists.
void expect_positions_agree(const ParsedRoot& r) {
  const std::vector<NodeRef> nodes = all_nodes(r);
  EXPECT_FALSE(node_parent(nodes[0]).has_value());
  EXPECT_TRUE(node_ancestors(nodes[0], r.root_node()).empty());
  EXPECT_FALSE(node_sibling_position(nodes[0]).has_value());
  for (const NodeRef& parent : nodes) {
    const std::vector<TSNode> kids = children_of(parent);
    for (size_t i = 0; i < kids.size(); ++i) {
      NodeRef child = parent.with(kids[i]);
      auto p = node_parent(child);
      ASSERT_TRUE(p.has_value());
      EXPECT_TRUE(*p == parent);
      auto pos = node_sibling_position(child);
      ASSERT_TRUE(pos.has_value());
      EXPECT_EQ(pos->index, i);
      ASSERT_EQ(pos->size(), kids.size());
      for (size_t j = 0; j < kids.size(); ++j) EXPECT_TRUE(ts_node_eq(pos->at(j), kids[j]));
      auto up = node_ancestors(child, r.root_node());
      ASSERT_FALSE(up.empty());
      EXPECT_TRUE(up.back() == parent);
      EXPECT_TRUE(up.front() == root_of(r));
    }
  }
}

TEST(NodePosition, ErrorNodesAndMissingNodes) {
  // Texts whose error nodes made the runtime's parent and sibling steps leave
  // the parent's children, and texts with zero-width missing nodes.
  const std::pair<SupportLang, const char*> cases[] = {
      {SupportLang::Sql, "INSERT(a)VALUES[(1"},
      {SupportLang::Haskell, "module(+s)"},
      {SupportLang::Swift, "let v(=f"},
      {SupportLang::JavaScript, "function f( { return [1, 2"},
      {SupportLang::Python, "def f(:\n  x = (1 +\n"},
  };
  for (const auto& [lang, text] : cases) {
    SCOPED_TRACE(text);
    auto r = parse(text, B(lang));
    expect_positions_agree(*r);
  }
}

TEST(NodePosition, DeepTreesAreWalkedIteratively) {
  // Nesting far deeper than the C stack would allow one frame per level.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<div>";
  auto r = parse(text, B(SupportLang::Erlang));
  NodeRef leaf = root_of(*r);
  size_t depth = 0;
  while (ts_node_child_count(leaf.node) > 0) {
    leaf = leaf.with(ts_node_child(leaf.node, 0));
    ++depth;
  }
  auto up = node_ancestors(leaf, r->root_node());
  EXPECT_EQ(up.size(), depth);
  auto p = node_parent(leaf);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(*p == up.back());
  EXPECT_TRUE(node_sibling_position(leaf).has_value());
}

TEST(NodePosition, WideParentIsListedOnce) {
  std::string text = "x = [";
  for (int i = 0; i < 20000; ++i) text += i ? ",1" : "1";
  text += "]\n";
  auto r = parse(text, B(SupportLang::Python));
  std::vector<NodeRef> ints;
  for (const NodeRef& n : all_nodes(*r))
    if (node_kind_name(n) == "integer") ints.push_back(n);
  ASSERT_EQ(ints.size(), 20000u);
  auto first = node_sibling_position(ints[0]);
  ASSERT_TRUE(first.has_value());
  for (size_t i = 0; i < ints.size(); ++i) {
    auto pos = node_sibling_position(ints[i]);
    ASSERT_TRUE(pos.has_value());
    // The same shared list serves every child of the parent.
    EXPECT_EQ(pos->list.get(), first->list.get());
    EXPECT_EQ(pos->list->named_before[pos->index], i);
  }
  EXPECT_EQ(first->list->named_count, 20000u);
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

// Each node with its ancestors, root first, from one walk down the tree.
std::vector<std::pair<NodeRef, std::vector<NodeRef>>> nodes_with_paths(const ParsedRoot& r) {
  std::vector<std::pair<NodeRef, std::vector<NodeRef>>> out;
  std::vector<std::pair<NodeRef, std::vector<NodeRef>>> stack{{root_of(r), {}}};
  while (!stack.empty()) {
    auto [n, path] = std::move(stack.back());
    stack.pop_back();
    std::vector<NodeRef> below = path;
    below.push_back(n);
    const std::vector<TSNode> kids = children_of(n);
    for (size_t i = kids.size(); i-- > 0;) stack.emplace_back(n.with(kids[i]), below);
    out.emplace_back(n, std::move(path));
  }
  return out;
}

TEST(NodePosition, AncestorsInAnyOrderAndAcrossTrees) {
  // Lookups reuse the last one's position: forward, backward and alternating
  // between two trees must all give the path of the walk.
  std::string wide, other;
  for (int i = 0; i < 300; ++i) wide += "def f" + std::to_string(i) + "(a):\n    return g(a, [1, 2])\n\n";
  for (int i = 0; i < 50; ++i) other += "int h" + std::to_string(i) + "(void) { return (1 + 2); }\n";
  auto a = parse(wide, B(SupportLang::Python));
  auto b = parse(other, B(SupportLang::C));
  const auto pa = nodes_with_paths(*a), pb = nodes_with_paths(*b);
  auto check = [](const ParsedRoot& r, const std::pair<NodeRef, std::vector<NodeRef>>& np) {
    const std::vector<NodeRef> up = node_ancestors(np.first, r.root_node());
    ASSERT_EQ(up.size(), np.second.size());
    for (size_t i = 0; i < up.size(); ++i) ASSERT_TRUE(up[i] == np.second[i]);
  };
  for (const auto& np : pa) check(*a, np);
  for (size_t i = pa.size(); i-- > 0;) check(*a, pa[i]);
  for (size_t i = 0; i < pa.size(); ++i) {
    check(*a, pa[i]);
    check(*b, pb[i % pb.size()]);
  }
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

// One visited node as the tests compare it.
struct Visited {
  const void* id;
  uint32_t start, end, row, column;
  uint16_t kind;
  std::string type;
  uint32_t depth;
  friend bool operator==(const Visited&, const Visited&) = default;
};

Visited visited(TSNode n, uint16_t kind, uint32_t depth) {
  return {n.id, ts_node_start_byte(n), ts_node_end_byte(n), ts_node_start_point(n).row,
          ts_node_start_point(n).column, kind, ts_node_type(n), depth};
}

// The reference: a tree cursor's pre-order below `start`, with its depth,
// not going below the nodes `pass` names.
std::vector<Visited> cursor_walk(TSNode start, bool (*pass)(TSNode) = nullptr) {
  std::vector<Visited> out;
  TSTreeCursor c = ts_tree_cursor_new(start);
  uint32_t depth = 0;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&c);
    out.push_back(visited(n, ts_node_symbol(n), depth));
    if ((pass == nullptr || !pass(n)) && ts_tree_cursor_goto_first_child(&c)) {
      ++depth;
      continue;
    }
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&c))) {
      if (!ts_tree_cursor_goto_parent(&c)) break;
      --depth;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&c);
  return out;
}

std::vector<Visited> subtree_walk(TSNode start) {
  std::vector<Visited> out;
  visit_visible(start, [&](TSNode n, uint16_t kind, uint32_t depth) {
    out.push_back(visited(n, kind, depth));
    return false;
  });
  return out;
}

TEST(NodePosition, SubtreeWalkVisitsWhatACursorVisits) {
  // Aliased nodes, extras (comments) between any two tokens, hidden rules,
  // error and missing nodes, an embedded-template scanner; from every node
  // of the tree as the start, so no walk leaves its subtree.
  const std::pair<SupportLang, const char*> cases[] = {
      {SupportLang::JavaScript, "// c\nclass A { m(/* c */ a) { return this.x /* c */ + `t${a}`; } }\n"},
      {SupportLang::JavaScript, "function f( { return [1, 2"},
      {SupportLang::Python, "def f(:\n  x = (1 +\n"},
      {SupportLang::Python, "@d\nclass A:\n    def m(self, *a, **k):  # c\n        return [x for x in a if x]\n"},
      {SupportLang::C, "#define M(x) (x)\n#if A\nint f(void) { return M(1); }\n#endif\n"},
      {SupportLang::Rust, "fn main() { let v: Vec<u8> = vec![1, 2]; m!(a b); }\n"},
      {SupportLang::Html, "<p a=b>t<!-- c --><script>let x;</script></p>"},
      {SupportLang::Sql, "INSERT(a)VALUES[(1"},
      {SupportLang::Swift, "let v(=f"},
      {SupportLang::Json, ""},
  };
  for (const auto& [lang, text] : cases) {
    SCOPED_TRACE(text);
    auto r = parse(text, B(lang));
    for (const NodeRef& n : all_nodes(*r)) ASSERT_EQ(subtree_walk(n.node), cursor_walk(n.node));
  }
}

// The stepping form of the subtree walk, passing over the nodes `pass` names.
std::vector<Visited> stepped_walk(TSNode start, bool (*pass)(TSNode)) {
  std::vector<Visited> out;
  VisibleStep step{};
  visible_step_start(&step, start);
  for (;;) {
    out.push_back(visited(step.node, step.kind, step.depth));
    const TSNode at = step.node;
    const VisibleStepEnd end = visible_step_next(&step, pass == nullptr || !pass(step.node));
    if (end == VisibleStepMoved) continue;
    EXPECT_EQ(end, VisibleStepDone);
    EXPECT_TRUE(ts_node_eq(step.node, at));  // the last node stays
    break;
  }
  visible_walk_stack_free(&step.stack);
  return out;
}

TEST(NodePosition, SteppedSubtreeWalkVisitsWhatACursorVisitsAndPassesOverSubtrees) {
  using Pass = bool (*)(TSNode);
  const std::pair<const char*, Pass> passes[] = {
      {"enters every node", nullptr},
      {"passes over named nodes", [](TSNode n) { return ts_node_is_named(n); }},
      {"passes over every third start", [](TSNode n) { return ts_node_start_byte(n) % 3 == 0; }},
  };
  const std::pair<SupportLang, const char*> cases[] = {
      {SupportLang::JavaScript, "// c\nclass A { m(/* c */ a) { return this.x /* c */ + `t${a}`; } }\n"},
      {SupportLang::Python, "def f(:\n  x = (1 +\n"},
      {SupportLang::C, "#define M(x) (x)\n#if A\nint f(void) { return M(1); }\n#endif\n"},
      {SupportLang::Rust, "fn main() { let v: Vec<u8> = vec![1, 2]; m!(a b); }\n"},
      {SupportLang::Html, "<p a=b>t<!-- c --><script>let x;</script></p>"},
      {SupportLang::Json, ""},
  };
  for (const auto& [lang, text] : cases) {
    SCOPED_TRACE(text);
    auto r = parse(text, B(lang));
    for (const auto& [name, pass] : passes) {
      SCOPED_TRACE(name);
      for (const NodeRef& n : all_nodes(*r)) ASSERT_EQ(stepped_walk(n.node, pass), cursor_walk(n.node, pass));
    }
  }
}

TEST(NodePosition, SteppingPastNodesEndingBeforeAByteStopsWhereSingleStepsWould) {
  // Hidden list nodes, aliases, comments, error and zero-width missing nodes;
  // from every node as the start and at every byte, each stop (entering the
  // node stopped on when it ends after the byte) is where steps that pass
  // over each node ending at or before the byte stop.
  const std::pair<SupportLang, const char*> cases[] = {
      {SupportLang::Rust, "fn main() { let v: Vec<u8> = vec![1, 2]; m!(a b); }\n#[a] mod x { n!{ c } }\n"},
      {SupportLang::Rust, "fn f( { g!(1"},
      {SupportLang::JavaScript, "// c\nclass A { m(/* c */ a) { return this.x /* c */ + `t${a}`; } }\n"},
      {SupportLang::Python, "def f(:\n  x = (1 +\n"},
      {SupportLang::C, "#define M(x) (x)\n#if A\nint f(void) { return M(1); }\n#endif\n"},
      {SupportLang::Json, ""},
  };
  for (const auto& [lang, text] : cases) {
    SCOPED_TRACE(text);
    auto r = parse(text, B(lang));
    const uint32_t size = static_cast<uint32_t>(std::string_view(text).size());
    for (const NodeRef& n : all_nodes(*r)) {
      for (uint32_t b = 0; b <= size; ++b) {
        VisibleStep one{}, past{};
        visible_step_start(&one, n.node);
        visible_step_start(&past, n.node);
        for (bool enter = true;;) {
          VisibleStepEnd a = visible_step_next(&one, enter);
          while (a == VisibleStepMoved && ts_node_end_byte(one.node) <= b) a = visible_step_next(&one, false);
          const VisibleStepEnd e = visible_step_next_ending_after(&past, enter, b);
          ASSERT_EQ(e, a) << "byte " << b;
          if (e != VisibleStepMoved) break;
          ASSERT_EQ(visited(past.node, past.kind, past.depth), visited(one.node, one.kind, one.depth)) << "byte " << b;
          enter = ts_node_start_byte(one.node) <= b;
        }
        visible_walk_stack_free(&one.stack);
        visible_walk_stack_free(&past.stack);
      }
    }
  }
}

TEST(NodePosition, SubtreeWalkStopsWhenAskedAndCarriesExceptionsOut) {
  auto r = parse("a(b(c), d)", B(SupportLang::JavaScript));
  std::vector<std::string> seen;
  const bool stopped = walk_pre_order(root_of(*r), [&](const NodeRef& n) {
    seen.emplace_back(n.text());
    return n.text() == "c";
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen.back(), "c");
  EXPECT_FALSE(walk_pre_order(root_of(*r), [](const NodeRef&) { return false; }));
  EXPECT_THROW(walk_pre_order(root_of(*r), [](const NodeRef&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
}

TEST(NodePosition, TrailOfAWalkIsTheAncestorsOfEachNode) {
  // From the root and from an inner node (whose own ancestors start the
  // trail), in a tree deep enough that the trail grows and shrinks a lot.
  std::string text = "x = ";
  for (int i = 0; i < 300; ++i) text += "[f(" + std::to_string(i) + "), ";
  for (int i = 0; i < 300; ++i) text += "]";
  auto r = parse(text + "\n", B(SupportLang::Python));
  const NodeRef inner = testing_trees::nodes_of_kind(*r, "list")[40];
  for (const NodeRef& start : {root_of(*r), inner}) {
    size_t visits = 0;
    walk_pre_order_with_trail(start, [&](const NodeRef& n) {
      ++visits;
      const Ancestors on_trail(n);
      const std::vector<NodeRef> found = node_ancestors(n, r->root_node());
      EXPECT_EQ(on_trail.nodes().size(), found.size());
      for (size_t i = 0; i < found.size() && i < on_trail.nodes().size(); ++i)
        EXPECT_TRUE(ts_node_eq(on_trail.nodes()[i], found[i].node));
      return false;
    });
    EXPECT_EQ(visits, cursor_walk(start.node).size());
  }
}

}  // namespace
}  // namespace tembic

// Enclosing and widest span lookup, the error-node walk and the row merge.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ingest/refs/span_lookup.h"
#include "core/tree_fixtures.h"

namespace tembic {
namespace {

using testing_trees::parse;
using testing_trees::root_of;

TEST(SpanLookup, EnclosingRangeSweep) {
  struct Case {
    std::vector<DefinitionSpan> spans;
    std::vector<uint64_t> positions;
    std::vector<std::optional<uint64_t>> ids;
  } cases[] = {
      // Nested spans.
      {{{0, 100, 1}, {10, 20, 2}}, {5, 15, 50}, {1, 2, 1}},
      // Equal spans: the one admitted first.
      {{{0, 10, 1}, {0, 10, 2}}, {3}, {1}},
      // A span's end is outside it.
      {{{0, 10, 1}, {10, 20, 2}}, {9, 10, 20}, {1, 2, std::nullopt}},
      // Gaps, spans passed over without being admitted, and a later long span.
      {{{5, 8, 1}, {10, 12, 2}, {11, 40, 3}}, {0, 9, 13, 30}, {std::nullopt, std::nullopt, 3, 3}},
      // A closed inner span below the top of the open list is skipped.
      {{{0, 100, 1}, {10, 30, 2}, {12, 14, 3}, {20, 90, 4}}, {13, 25, 50}, {3, 2, 4}},
      {{}, {0, 7}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SpanCursor cursor(c.spans);
    for (std::size_t i = 0; i < c.positions.size(); ++i)
      EXPECT_EQ(enclosing_range_at(cursor, c.positions[i]), c.ids[i]) << "position " << c.positions[i];
  }
}

TEST(SpanLookup, WidestAndImportRange) {
  std::vector<DefinitionSpan> spans = {{0, 10, 1}, {5, 15, 2}, {6, 8, 3}};
  EXPECT_EQ(widest_range_at(spans, 7)->id, 2u);  // equal lengths: the later
  EXPECT_EQ(widest_range_at(spans, 2)->id, 1u);
  EXPECT_EQ(widest_range_at(spans, 15), nullptr);
  EXPECT_EQ(widest_range_at({}, 0), nullptr);
  EXPECT_EQ(import_range_at({}, 0), nullptr);
  EXPECT_EQ(import_range_at(spans, 7)->id, 2u);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  std::vector<DefinitionSpan> whole = {{0, max, 9}, {0, max, 10}};
  EXPECT_EQ(import_range_at(whole, 123)->id, 9u);
  EXPECT_EQ(widest_range_at(whole, 123)->id, 10u);
}

std::vector<std::string> error_texts(const ParsedRoot& root) {
  ErrorNodeWalk walk(root_of(root));
  std::vector<std::string> out;
  while (auto n = walk.next_error_node()) out.emplace_back(n->text());
  EXPECT_FALSE(walk.next_error_node().has_value());
  return out;
}

TEST(SpanLookup, ErrorNodeWalk) {
  EXPECT_TRUE(error_texts(*parse("let a = 1; function f() { return a; }")).empty());
  auto broken = parse("let a = 1;\n@@@ ;\nfunction g( { }\n");
  std::vector<std::string> errs = error_texts(*broken);
  ASSERT_FALSE(errs.empty());
  EXPECT_NE(errs.front().find("@@@"), std::string::npos);
  // Every error node of the tree, in pre-order.
  std::vector<std::string> expected;
  for (const NodeRef& n : testing_trees::all_nodes(*broken))
    if (ts_node_is_error(n.node)) expected.emplace_back(n.text());
  EXPECT_EQ(errs, expected);
  // A tree that is one error node yields it first.
  auto rust = parse("}}}", QzLang::builtin(SupportLang::Rust));
  ErrorNodeWalk walk(root_of(*rust));
  auto first = walk.next_error_node();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(ts_node_is_error(first->node));
}

std::vector<std::pair<uint32_t, uint32_t>> every_error_node(const ParsedRoot& root) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const NodeRef& n : testing_trees::all_nodes(root))
    if (ts_node_is_error(n.node)) out.emplace_back(n.start_byte(), n.end_byte());
  return out;
}

std::vector<std::pair<uint32_t, uint32_t>> walked_error_nodes(const ParsedRoot& root) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ErrorNodeWalk walk(root_of(root));
  while (auto n = walk.next_error_node()) out.emplace_back(n->start_byte(), n->end_byte());
  return out;
}

// The walk steps over clean subtrees; whatever shape the parser's recovery
// gives a damaged file (error leaves, skipped tokens, missing nodes, errors
// inside errors), it still yields every error node of the tree, in order.
TEST(SpanLookup, ErrorNodeWalkFindsEveryErrorUnderDamage) {
  struct Source {
    SupportLang lang;
    std::string_view text;
  } sources[] = {
      {SupportLang::JavaScript,
       "import x from 'y';\nclass A extends B { m(a, b) { return a + b * (c - d); } }\n"
       "function f(p) { for (let i = 0; i < p.length; i++) { if (p[i]) g(`t${i}`); } }\n"},
      {SupportLang::Rust,
       "use std::fmt;\nstruct P { x: i32 }\nimpl P { fn n(&self) -> i32 { match self.x { 0 => 1, _ => 2 } } }\n"
       "fn main() { let v: Vec<u8> = vec![1, 2]; println!(\"{}\", v.len()); }\n"},
      {SupportLang::C,
       "#include <stdio.h>\nstruct s { int a; char *b; };\n"
       "static int f(int x) { while (x > 0) { x--; } return x ? 1 : 0; }\nint main(void) { return f(3); }\n"},
      {SupportLang::Python,
       "import os\nclass K(object):\n    def m(self, a):\n        return [i for i in a if i]\n"
       "def g(*args, **kw):\n    with open('f') as h:\n        return h.read()\n"},
      {SupportLang::Go,
       "package p\nimport \"fmt\"\ntype T struct { A int }\n"
       "func (t *T) M(x int) (int, error) { if x > 0 { return x, nil }; return 0, fmt.Errorf(\"no\") }\n"},
  };
  const std::string_view junk = "{}()[];,@$#\"'`<>:=\n";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  };
  int damaged = 0;
  for (const Source& src : sources) {
    for (int round = 0; round < 60; ++round) {
      std::string text(src.text);
      for (int edit = 0, edits = 1 + round % 4; edit < edits; ++edit) {
        const std::size_t at = next() % (text.size() + 1);
        if (next() % 2 == 0 && at < text.size())
          text.erase(at, 1 + next() % 3);
        else
          text.insert(at, 1, junk[next() % junk.size()]);
      }
      auto root = parse(text, QzLang::builtin(src.lang));
      ASSERT_NE(root, nullptr);
      const auto expected = every_error_node(*root);
      if (!expected.empty()) ++damaged;
      EXPECT_EQ(walked_error_nodes(*root), expected) << text;
    }
  }
  EXPECT_GT(damaged, 100);
}

// One error after a long clean stretch: the walk stands on the clean
// statements' tops only, never inside them.
TEST(SpanLookup, ErrorNodeWalkStepsOverCleanSubtrees) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "function f" + std::to_string(i) + "(a, b) { return g(a, [b, b + 1]); }\n";
  text += "@@@ ;\n";
  auto root = parse(text);
  const std::size_t all = testing_trees::all_nodes(*root).size();
  ErrorNodeWalk walk(root_of(*root));
  std::vector<std::string> errors;
  while (auto n = walk.next_error_node()) errors.emplace_back(n->text());
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("@@@"), std::string::npos);
  EXPECT_GT(all, 10000u);
  EXPECT_LT(walk.visited(), 600u);
}

ReferenceRow call_row(std::string name, uint64_t scope) {
  ReferenceRow r;
  r.name = std::move(name);
  r.scope = scope;
  r.qualifier_kind = 3;
  r.qualifier = "obj";
  return r;
}

ReferenceRow merged(std::string name, uint64_t scope, uint32_t start, uint32_t end, uint8_t category) {
  ReferenceRow r;
  r.name = std::move(name);
  r.scope = scope;
  r.start = start;
  r.end = end;
  r.category = category;
  return r;
}

TEST(SpanLookup, AppendUniqueRows) {
  std::vector<PendingRef> pending;
  pending.emplace_back(call_row("run", 1));
  pending.emplace_back(PendingTypeUse{"Foo", 1, 10, 13});
  pending.emplace_back(PendingTypeUse{"Foo", 1, 20, 23});  // same scope and name: dropped
  pending.emplace_back(PendingTypeUse{"Foo", 2, 30, 33});  // other scope: kept
  pending.emplace_back(PendingTypeUse{"T", 1, 40, 41});    // a type parameter here: dropped
  pending.emplace_back(PendingTypeUse{"T", 1, 60, 61});    // outside its span: kept
  pending.emplace_back(PendingImpl{"Foo", 1, 50, 55});     // beside the type use of Foo
  pending.emplace_back(PendingImpl{"Foo", 1, 56, 58});     // dropped
  pending.emplace_back(PendingImpl{"T", 1, 42, 43});       // local names do not apply
  pending.emplace_back(call_row("run", 1));                // finished rows are never dropped
  pending.emplace_back(PendingEnd{});
  pending.emplace_back(PendingTypeUse{"After", 1, 70, 75});
  std::vector<LocalName> locals = {{35, 45, "T"}, {0, 100, "U"}};
  std::vector<ReferenceRow> rows = {merged("existing", 0, 0, 1, kCategoryImport)};
  append_unique_rows(std::move(pending), std::move(locals), rows);
  std::vector<ReferenceRow> expected = {
      merged("existing", 0, 0, 1, kCategoryImport),
      call_row("run", 1),
      merged("Foo", 1, 10, 13, kCategoryTypeUse),
      merged("Foo", 2, 30, 33, kCategoryTypeUse),
      merged("T", 1, 60, 61, kCategoryTypeUse),
      merged("Foo", 1, 50, 55, kCategoryImpl),
      merged("T", 1, 42, 43, kCategoryImpl),
      call_row("run", 1),
  };
  EXPECT_EQ(rows, expected);
}

TEST(SpanLookup, AppendUniqueRowsKeepsShortAndLongNamesApart) {
  // Short (inline) and long names as set keys, many of each.
  std::vector<PendingRef> pending;
  for (int i = 0; i < 200; ++i) {
    std::string name = (i % 2 ? "N" : std::string(40, 'L')) + std::to_string(i % 50);
    pending.emplace_back(PendingTypeUse{name, 7, static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1)});
  }
  std::vector<ReferenceRow> rows;
  append_unique_rows(std::move(pending), {}, rows);
  EXPECT_EQ(rows.size(), 50u);
}

}  // namespace
}  // namespace tembic

// Definition tables, token sketches and the lists derived from facts.
#include <gtest/gtest.h>

#include <limits>

#include "ingest/refs/definition_table.h"
#include "ingest/refs/derived_lists.h"
#include "ingest/refs/token_sketch.h"
#include "ingest/walk_fixtures.h"

namespace tembic {
namespace {

// Checks the tables built from a file's outline, the token sketches of its functions, and the
// lists derived from declaration facts. Outline items become numbered spans and records; the spans
// that sketch_targets picks are the kind of input new_token_sketches takes, and the walk fills
// those sketches before finish_token_sketches turns them into records. Some sketch tests set bins
// and counts by hand, others run the walk on JavaScript text. The fact tests build DeclFact values
// directly, so they depend on no grammar. Definition id 0 stands for the file itself throughout.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Each item gets a signature, "sig " plus its name, whatever its kind. An empty signature in a
// record therefore shows that the table builder dropped it. The name is read back from the entry
// because the parameter has already been moved from.
OutlineItem item(std::string name, SymbolKind s, uint64_t start, uint64_t end, std::vector<OutlineMember> members = {},
                 bool is_import = false) {
  OutlineItem it;
  it.entry.name = std::move(name);
  it.entry.signature = "sig " + it.entry.name;
  it.entry.symbol_type = s;
  it.entry.start_byte = start;
  it.entry.end_byte = end;
  it.members = std::move(members);
  it.is_import = is_import;
  return it;
}

// Borrows item() to fill the entry, then keeps just that entry and marks it as a member.
OutlineMember member(std::string name, SymbolKind s, uint64_t start, uint64_t end) {
  OutlineMember m;
  m.entry = item(std::move(name), s, start, end).entry;
  m.entry.is_member = true;
  return m;
}

TEST(DefinitionTables, NumberingSpansAndKinds) {
  std::vector<OutlineItem> items = {
      item("A", SymbolKind::Class, 10, 50,
           {member("A1", SymbolKind::Method, 20, 30), member("A2", SymbolKind::Field, 35, 45)}),
      item("B", SymbolKind::Function, 60, 90)};
  auto t = build_definition_tables(items);
  // Ids follow the outline, each item before its members: A is 1, A1 is 2, A2 is 3, B is 4. Id 0
  // is the file, whose span runs to kMax so that any position has an enclosing definition.
  EXPECT_EQ(t.spans, (std::vector<DefinitionSpan>{{0, kMax, 0}, {10, 50, 1}, {20, 30, 2}, {35, 45, 3}, {60, 90, 4}}));
  ASSERT_EQ(t.records.size(), 5u);
  // Records are indexed by definition id, and the file's record stays default. The class and the
  // field lose their signatures while the method and the function keep theirs; members carry their
  // owner's name.
  EXPECT_EQ(t.records[0], DefinitionRecord{});
  EXPECT_EQ(t.records[1], (DefinitionRecord{"A", "", std::nullopt}));
  EXPECT_EQ(t.records[2], (DefinitionRecord{"A1", "sig A1", "A"}));
  EXPECT_EQ(t.records[3], (DefinitionRecord{"A2", "", "A"}));
  EXPECT_EQ(t.records[4], (DefinitionRecord{"B", "sig B", std::nullopt}));
  SpanCursor cursor(t.spans);
  // Position 25 lies in both A (10 to 50) and A1 (20 to 30), and the inner one wins. Position 55
  // falls between A and B, so the file's id 0 comes back.
  EXPECT_EQ(cursor.enclosing_range_at(25), 2u);
  EXPECT_EQ(cursor.enclosing_range_at(55), 0u);
  auto kinds = definition_kinds(items);
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::File, NodeKind::Class, NodeKind::Method, NodeKind::Field,
                                          NodeKind::Function}));
  // Of these kinds, the method and the function are sketched; the file, class and field are not.
  EXPECT_EQ(sketch_targets(t.spans, kinds), (std::vector<DefinitionSpan>{{20, 30, 2}, {60, 90, 4}}));
}

TEST(DefinitionTables, EdgeCases) {
  auto empty = build_definition_tables({});
  EXPECT_EQ(empty.spans, (std::vector<DefinitionSpan>{{0, kMax, 0}}));
  EXPECT_EQ(empty.records.size(), 1u);
  EXPECT_EQ(definition_kinds({}), std::vector<NodeKind>{NodeKind::File});
  // An item and its first member starting together: the item first. Many
  // items (above the insertion-sort size) keep the same stable order.
  std::vector<OutlineItem> items;
  // Starts run down from 1000 to 710 while ids run up from 1 to 30, so sorting must reorder the
  // spans without renumbering them. C and m then get ids 31 and 32 but sort to the front, right
  // after the file.
  for (uint64_t i = 0; i < 30; ++i) items.push_back(item("f", SymbolKind::Function, 1000 - 10 * i, 1005 - 10 * i));
  items.push_back(item("C", SymbolKind::Class, 5, 9, {member("m", SymbolKind::Method, 5, 8)}));
  auto t = build_definition_tables(items);
  EXPECT_EQ(t.spans[1], (DefinitionSpan{5, 9, 31}));
  EXPECT_EQ(t.spans[2], (DefinitionSpan{5, 8, 32}));
  // This compares starts alone; the order of the tie at 5 is pinned by the two lines above.
  EXPECT_TRUE(std::is_sorted(t.spans.begin(), t.spans.end(), [](auto& a, auto& b) { return a.start < b.start; }));
  // An imported function: Import, no signature, no sketch. Event and operator: Other.
  std::vector<OutlineItem> odd = {item("imp", SymbolKind::Function, 0, 5, {}, true),
                                  item("e", SymbolKind::Event, 6, 7), item("o", SymbolKind::Operator, 8, 9)};
  auto ot = build_definition_tables(odd);
  EXPECT_EQ(ot.records[1].signature, "");
  auto kinds = definition_kinds(odd);
  EXPECT_EQ(kinds, (std::vector<NodeKind>{NodeKind::File, NodeKind::Import, NodeKind::Other, NodeKind::Other}));
  EXPECT_TRUE(sketch_targets(ot.spans, kinds).empty());
}

// The expected values fit one rule: take the owner, or else the name joined to a non-empty
// signature by \x1F, and cut at the first dot. So "Foo.bar" gives Foo, and f with "sig.x" gives f,
// \x1F, sig. If nothing is left before the dot, there is no name.
TEST(DefinitionTables, QualifyName) {
  struct Case {
    DefinitionRecord record;
    std::string expected;
  } cases[] = {
      {{"m", "fn m()", "Foo"}, "Foo"},
      {{"m", "", "a.b"}, "a"},
      {{"m", "", ".x"}, "<none>"},
      {{"Foo.bar", "sig", std::nullopt}, "Foo"},
      {{".bar", "", std::nullopt}, "<none>"},
      {{"f", "sig.x", std::nullopt}, "f\x1Fsig"},
      {{"Foo", "", std::nullopt}, "Foo"},
      {{"", "", std::nullopt}, "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing_walk::opt(qualify_name(c.record)), c.expected) << c.record.name;
}

TEST(TokenSketches, DensifiedReduction) {
  auto set = new_token_sketches({{0, 10, 1}}, 0);
  // One filled bin among empty ones. Its byte is the low byte of 0x1234507, which is 7; the empty
  // neighbours 4 and 6 get derived bytes, 28 and 50, rather than 7 or 255.
  set.sketches[0].bins[5] = 0x1234507;
  // 30 is the smallest count that still gives a record.
  set.sketches[0].count = 30;
  auto records = finish_token_sketches(std::move(set));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].definition, 1u);
  EXPECT_EQ(records[0].shingles, 30u);
  EXPECT_EQ(records[0].sketch[5], 7);
  EXPECT_EQ(records[0].sketch[4], 28);
  EXPECT_EQ(records[0].sketch[6], 50);
  // 29 shingles: no record; no bins at all: every byte 255.
  auto few = new_token_sketches({{0, 10, 1}}, 0);
  few.sketches[0].count = 29;
  EXPECT_TRUE(finish_token_sketches(std::move(few)).empty());
  auto bare = new_token_sketches({{0, 10, 1}}, 0);
  bare.sketches[0].count = 40;
  EXPECT_EQ(finish_token_sketches(std::move(bare)).at(0).sketch[17], 255);
}

TEST(TokenSketches, SortingAndDuplicateIds) {
  // Spans are sorted by start, then by end, and the sketches follow that order, so sketches[1]
  // belongs to the span from 5 to 10. Code that fills sketches by index must use the sorted
  // positions, not the order passed in.
  auto set = new_token_sketches({{5, 20, 3}, {5, 10, 2}, {0, 30, 0x100000002ull}}, 0);
  EXPECT_EQ(set.spans, (std::vector<DefinitionSpan>{{0, 30, 0x100000002ull}, {5, 10, 2}, {5, 20, 3}}));
  EXPECT_EQ(set.sketches[1].end, 10u);
  for (auto& s : set.sketches) s.count = 31;
  // The id 0x100000002 keeps just its low 32 bits in a record and becomes 2, the same as the
  // second span's id. The mark in bin 0 tells which of the two survived.
  set.sketches[0].bins[0] = 1;
  auto records = finish_token_sketches(std::move(set));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].definition, 2u);
  EXPECT_EQ(records[0].sketch[0], 1);  // the first span of id 2 in sorted order stays
  EXPECT_EQ(records[1].definition, 3u);
  EXPECT_TRUE(finish_token_sketches(new_token_sketches({}, 0)).empty());
}

// Sketches fed by the walk: the spans of two functions of a JavaScript file.
std::vector<SketchRecord> sketch_text(const std::string& text, std::vector<DefinitionSpan> spans, uint64_t seed) {
  auto root = testing_trees::parse(text);
  auto set = new_token_sketches(std::move(spans), seed);
  const CompiledRefSpec* ref_table = ref_spec_for_language(QzLang::builtin(SupportLang::JavaScript));
  WalkRows rows;
  std::vector<DeclFact> facts;
  std::vector<RequestRow> requests;
  auto file = testing_walk::file_span();
  // A single default record, the one for the file, is enough here; rows, facts and requests are
  // filled by the walk but not looked at.
  std::vector<DefinitionRecord> records(1);
  // The walk writes into set through the pointer, so the sketches may be finished only after this
  // call returns.
  extract_references(testing_trees::root_of(*root), std::nullopt, *ref_table, nullptr, file, records, rows, facts,
                     requests, &set);
  return finish_token_sketches(std::move(set));
}

TEST(TokenSketches, FedByTheWalk) {
  // 32 tokens give 30 shingles; 31 tokens give none.
  const std::string body32 = "function f(){a;b;c;d;e;g;h;i;j;k;l;m;n;}";  // 6 + 2 * 13 tokens
  // Counts the tree's leaves independently, so a change in how the grammar splits the text fails
  // here and not in the shingle numbers below. A shingle covers three tokens in a row: 32 tokens
  // give 32 - 2 = 30.
  auto root = testing_trees::parse(body32);
  std::size_t leaves = 0;
  for (auto& n : testing_trees::all_nodes(*root))
    if (ts_node_child_count(n.node) == 0) ++leaves;
  ASSERT_EQ(leaves, 32u);
  auto one = sketch_text(body32, {{0, body32.size(), 1}}, 7);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].shingles, 30u);
  // Without the last semicolon there are 31 tokens and 29 shingles, one below the limit.
  const std::string body31 = "function f(){a;b;c;d;e;g;h;i;j;k;l;m;n}";
  EXPECT_TRUE(sketch_text(body31, {{0, body31.size(), 1}}, 7).empty());
  // Comments count nothing; the seed changes every value; equal texts give equal sketches.
  const std::string commented = "function f(){a;b;c;d;e;g;h;/* x y z */i;j;k;l;m;n;}";
  auto with_comment = sketch_text(commented, {{0, commented.size(), 1}}, 7);
  ASSERT_EQ(with_comment.size(), 1u);
  EXPECT_EQ(with_comment[0].shingles, 30u);
  EXPECT_EQ(with_comment[0].sketch, one[0].sketch);
  EXPECT_NE(sketch_text(body32, {{0, body32.size(), 1}}, 8).at(0).sketch, one[0].sketch);
  // A nested span's tokens count for both.
  const std::string two = body32 + body32;
  auto both = sketch_text(two, {{0, two.size(), 1}, {body32.size(), two.size(), 2}}, 7);
  ASSERT_EQ(both.size(), 2u);
  // The outer span holds the tokens of both functions, the inner one those of the second. The
  // inner sketch must equal that of the lone function, so tokens before its start must not leak
  // into it.
  EXPECT_GT(both[0].shingles, both[1].shingles);
  EXPECT_EQ(both[1].sketch, one[0].sketch);
}

DeclFact fact(std::string name, std::optional<std::string> type, uint32_t start, uint8_t role) {
  return DeclFact{std::move(name), std::move(type), start, role};
}

// x has the same type twice and keeps role 0. y meets Foo, then Bar, and stays conflicting even
// when Foo comes again. The return fact f and the untyped p never enter the map.
TEST(DerivedLists, ReceiverTypes) {
  std::vector<DeclFact> facts = {fact("x", "Foo", 0, 0), fact("x", "Foo", 1, 2), fact("y", "Foo", 2, 2),
                                 fact("y", "Bar", 3, 0), fact("y", "Foo", 4, 0), fact("f", "Ret", 5, 4),
                                 fact("p", std::nullopt, 6, 2)};
  auto map = build_receiver_types(facts);
  EXPECT_EQ(map.at("x").type, "Foo");
  EXPECT_EQ(map.at("x").role, 0);
  EXPECT_EQ(map.at("y").role, kConflictingRole);
  EXPECT_FALSE(map.contains("f"));
  EXPECT_FALSE(map.contains("p"));
  std::vector<ReferenceRow> rows(3);
  rows[0].receiver_name = "x";
  rows[1].receiver_name = "y";
  auto joined = join_receiver_types(rows, map);
  // One result per row, in row order. The conflicting y and the row without a receiver name both
  // come out as no type with role 255.
  EXPECT_EQ(joined, (std::vector<RowReceiverType>{{"Foo", 0}, {std::nullopt, 255}, {std::nullopt, 255}}));
}

TEST(DerivedLists, EntityParamsAndReturns) {
  std::vector<DefinitionSpan> spans = {{0, kMax, 0}, {10, 50, 1}, {20, 30, 2}};
  // A fact belongs to the innermost span around its start: a at 21 and b at 25 go to definition 2,
  // c at 55 to the file. Groups come out by definition id although c is last in the input.
  std::vector<DeclFact> facts = {fact("a", "A", 21, 2), fact("b", std::nullopt, 25, 2), fact("r", "R", 26, 4),
                                 fact("n", std::nullopt, 27, 4), fact("c", "C", 55, 2), fact("v", "V", 56, 0)};
  auto params = collect_entity_params(facts, spans);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].first, 0u);
  EXPECT_EQ(params[0].second, (std::vector<EntityParam>{{"c", "C"}}));
  EXPECT_EQ(params[1].first, 2u);
  // A parameter without a type is kept, while a return fact without one, such as n, is dropped
  // from the returns below.
  EXPECT_EQ(params[1].second, (std::vector<EntityParam>{{"a", "A"}, {"b", std::nullopt}}));
  EXPECT_EQ(collect_returns(facts), (std::vector<ReturnType>{{"r", "R"}}));
}

}  // namespace
}  // namespace tembic

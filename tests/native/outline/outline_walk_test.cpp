// The outline walk: rule order, members and the cursor hand-off after them,
// transparent and nested rules, adoption through `memberOf`, character
// columns, and swallow recovery on a wrecked C file.
#include "outline/outline_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "c_rules.h"
#include "core/node_position.h"
#include "outline_fixtures.h"
#include "watchdog.h"

namespace tembic {
namespace {

using testing::compile_outline_yaml;
using testing::item_names;
using testing::Names;
using testing::outline_source;

// Outlines short Python, Go, C and JSON sources with rules written as YAML and checks what the
// walk emits. compiled turns rule text into an extractor, outline_source parses and walks the
// source, and item_names reduces the items to strings such as A{m,p}, so that one comparison
// covers item order, member order and ownership. Separate checks look at positions, flags and
// recovery events. Some tests edit the shared rule text by searching for exact substrings, so
// rewording the YAML can break them.
constexpr const char* kPythonRules = R"(
id: py-class
role: item
language: Python
symbolType: class
name: $NAME
rule: {kind: class_definition, has: {field: name, pattern: $NAME}}
---
id: py-function
role: item
language: Python
symbolType: function
name: $NAME
rule: {kind: function_definition, has: {field: name, pattern: $NAME}}
---
id: py-method
role: member
parentRuleIds: [py-class]
language: Python
symbolType: method
name: $NAME
isPublic: {not: {has: {field: name, regex: "^_"}}}
rule: {kind: function_definition, has: {field: name, pattern: $NAME}}
---
id: py-route
role: item
language: Python
symbolType: route
name: ROUTE $PATH
nested: true
rule:
  kind: call
  has: {field: function, regex: "^route$"}
  all:
    - has: {field: arguments, has: {kind: string, pattern: $PATH}}
)";

// A failed compile is recorded as a test failure and gives an empty extractor, so the caller never
// takes a value out of an error.
CombinedExtractor compiled(const std::string& yaml) {
  auto ex = compile_outline_yaml(yaml);
  EXPECT_TRUE(ex.ok()) << (ex.ok() ? "" : ex.error());
  return ex.ok() ? std::move(ex).value() : CombinedExtractor{};
}

TEST(OutlineWalk, MembersOnlyInsideTheirItemAndTheWalkResumesAfterIt) {
  const CombinedExtractor ex = compiled(kPythonRules);
  // Each class is followed by a sibling (at its own level or further up)
  // that the hand-off after member collection must not skip.
  const char* src =
      "class A:\n"
      "    def m(self):\n"
      "        def inner(): pass\n"
      "    def _hidden(self): pass\n"
      "def after(): pass\n"
      "if True:\n"
      "    class B:\n"
      "        def n(self): pass\n"
      "    def sibling_in_block(): pass\n"
      "class C:\n"
      "    def last_member(self): pass\n"
      "def outer():\n"
      "    def nested(): pass\n"
      "def last(): pass\n";
  auto out = outline_source(ex, SupportLang::Python, src);
  // inner and nested are missing because the walk does not enter a method or a function item. The
  // if statement is no item, so its block is entered and yields B and sibling_in_block. _hidden is
  // still listed, since isPublic sets a flag and does not filter.
  EXPECT_EQ(item_names(out.items),
            (Names{"A{m,_hidden}", "after", "B{n}", "sibling_in_block", "C{last_member}", "outer", "last"}));
  ASSERT_EQ(out.items[0].members.size(), 2u);
  const OutlineMember& m = out.items[0].members[0];
  EXPECT_TRUE(m.entry.is_member);
  EXPECT_TRUE(m.is_public);
  EXPECT_FALSE(out.items[0].members[1].is_public);
  EXPECT_EQ(m.entry.symbol_type, SymbolKind::Method);
  EXPECT_EQ(m.entry.kind, "function_definition");
  // The node spans the whole method including inner, but the signature stops at the end of the
  // header.
  EXPECT_EQ(m.entry.signature, "def m(self):");
  EXPECT_EQ(out.items[0].entry.signature, "class A:");
  EXPECT_TRUE(out.events.empty());
}

// A nested rule also matches inside items the walk does not enter, which is how the call in the
// body of handler is found. Its items are appended after those of the walk, so later precedes both
// routes although one of them stands before it in the source.
TEST(OutlineWalk, NestedRuleItemsComeAfterEveryWalkItem) {
  const CombinedExtractor ex = compiled(kPythonRules);
  const char* src =
      "def handler():\n"
      "    route(\"/users\")\n"
      "route('/top')\n"
      "def later(): pass\n";
  auto out = outline_source(ex, SupportLang::Python, src);
  // $PATH captures the string node with its quotes, so each name keeps the quote style of the
  // source.
  EXPECT_EQ(item_names(out.items), (Names{"handler", "later", "ROUTE \"/users\"", "ROUTE '/top'"}));
  EXPECT_EQ(out.items[2].entry.symbol_type, SymbolKind::Route);
  EXPECT_TRUE(out.items[2].members.empty());
}

// Both rules accept xa and the earlier document takes it; ya fails the regex of the first rule and
// falls through to the second.
TEST(OutlineWalk, FirstMatchingRuleWins) {
  const std::string yaml = R"(
id: first
role: item
language: Python
symbolType: function
name: A-$NAME
rule: {kind: function_definition, has: {field: name, pattern: $NAME, regex: "^x"}}
---
id: second
role: item
language: Python
symbolType: variable
name: B-$NAME
rule: {kind: function_definition, has: {field: name, pattern: $NAME}}
)";
  const CombinedExtractor ex = compiled(yaml);
  auto out = outline_source(ex, SupportLang::Python, "def xa(): pass\ndef ya(): pass\n");
  EXPECT_EQ(item_names(out.items), (Names{"A-xa", "B-ya"}));
  EXPECT_EQ(out.items[0].entry.symbol_type, SymbolKind::Function);
  EXPECT_EQ(out.items[1].entry.symbol_type, SymbolKind::Variable);
}

TEST(OutlineWalk, TransparentItemLetsTheWalkIn) {
  std::string yaml = kPythonRules;
  // find stops at the first match, which is the py-class rule, and 18 is the length of the
  // replaced text with its newline.
  yaml.replace(yaml.find("symbolType: class\n"), 18, "symbolType: class\ntransparent: true\n");
  const CombinedExtractor ex = compiled(yaml);
  auto out = outline_source(ex, SupportLang::Python, "class A:\n    def m(self): pass\ndef f(): pass\n");
  // Because the walk enters A, m is met as an ordinary function and becomes an item of its own,
  // and A ends up with no members.
  EXPECT_EQ(item_names(out.items), (Names{"A", "m", "f"}));
}

// A class rule has members, so a class met while an item's members are
// collected is an item of its own with its own members, at any depth and
// emitted in the order met after the item. An item rule without members
// (variables) is not lifted, a member rule that matches the node wins, and a
// direct child of the item's node is part of the item's own declaration.
TEST(OutlineWalk, TypesInsideAnItemAreItemsOfTheirOwn) {
  std::string yaml = std::string(kPythonRules) + R"(
---
id: py-var
role: item
language: Python
symbolType: variable
name: $NAME
rule: {kind: assignment, has: {field: left, pattern: $NAME}}
---
id: py-decorated-class
role: item
language: Python
symbolType: class
name: $NAME
rule:
  kind: decorated_definition
  has: {field: definition, kind: class_definition, has: {field: name, pattern: $NAME}}
)";
  const std::string parents = "parentRuleIds: [py-class]";
  // py-method has to name the decorated rule as a parent as well, otherwise r would not be
  // collected for F, whose item is the decorated definition.
  yaml.replace(yaml.find(parents), parents.size(), "parentRuleIds: [py-class, py-decorated-class]");
  const char* src =
      "class A:\n"
      "    x = 1\n"
      "    def m(self): pass\n"
      "    class B:\n"
      "        def n(self): pass\n"
      "        class C:\n"
      "            def o(self): pass\n"
      "        def n2(self): pass\n"
      "    def p(self): pass\n"
      "y = 2\n"
      "class D:\n"
      "    if True:\n"
      "        class E:\n"
      "            def q(self): pass\n"
      "@frozen\n"
      "class F:\n"
      "    def r(self): pass\n";
  auto out = outline_source(compiled(yaml), SupportLang::Python, src);
  // x inside A is dropped while y at the top level is an item. n2 comes after C in the source and
  // still belongs to B, and p still belongs to A, so collection has to return to the enclosing
  // class after each inner one.
  ASSERT_EQ(item_names(out.items), (Names{"A{m,p}", "B{n,n2}", "C{o}", "y", "D", "E{q}", "F{r}"}));
  // Rows count from zero, so the sixth line of the source is row 5.
  EXPECT_EQ(out.items[2].entry.start_row, 5u);
  EXPECT_EQ(out.items[2].entry.signature, "class C:");

  yaml += R"(
---
id: py-nested-class
role: member
parentRuleIds: [py-class]
language: Python
symbolType: class
name: $NAME
rule: {kind: class_definition, has: {field: name, pattern: $NAME}}
)";
  // The member rule now claims B and E, so they are listed as members and not as items. Their
  // contents, n, C, n2 and q, disappear with them because a matched member is not searched
  // further.
  out = outline_source(compiled(yaml), SupportLang::Python, src);
  EXPECT_EQ(item_names(out.items), (Names{"A{m,B,p}", "y", "D{E}", "F{r}"}));
}

// $RAW captures the import path with its quotes and the transform strips them, so an import can
// have the same name as a type, which the adoption test relies on. The receiver search needs
// stopBy: end because the type identifier lies deeper than a direct child of the receiver list,
// and deeper still for a pointer such as *Widget.
constexpr const char* kGoRules = R"(
id: go-import
role: item
language: Go
symbolType: module
name: $PATH
isImport: true
isExported: false
transform:
  PATH: {replace: {source: $RAW, replace: '"', by: ''}}
rule: {kind: import_spec, has: {field: path, pattern: $RAW}}
---
id: go-function
role: item
language: Go
symbolType: function
name: $NAME
rule: {kind: function_declaration, has: {field: name, pattern: $NAME}}
---
id: go-method
role: item
language: Go
symbolType: method
name: $NAME
memberOf: $RECV
isExported: {has: {field: name, regex: "^[A-Z]"}}
rule:
  kind: method_declaration
  has: {field: name, pattern: $NAME}
  all:
    - has: {field: receiver, has: {kind: type_identifier, pattern: $RECV, stopBy: end}}
---
id: go-struct-type
role: item
language: Go
symbolType: struct
name: $NAME
rule:
  kind: type_declaration
  has: {kind: type_spec, has: {field: name, pattern: $NAME}, all: [{has: {kind: struct_type}}]}
---
id: go-struct-field
role: member
parentRuleIds: [go-struct-type]
language: Go
symbolType: field
name: $NAME
isPublic: {has: {field: name, regex: "^[A-Z]"}}
rule: {kind: field_declaration, has: {field: name, pattern: $NAME}}
)";

// Render stands before the struct in the source and must still join it, so adoption cannot depend
// on the owner having been met first. The import is earlier in the list under the same name and
// has to be passed over.
TEST(OutlineWalk, GoMethodJoinsItsReceiverTypeButNeverAnImport) {
  const CombinedExtractor ex = compiled(kGoRules);
  auto with_type = outline_source(ex, SupportLang::Go,
                                  "package p\n"
                                  "import \"Widget\"\n"
                                  "func (w *Widget) Render() {}\n"
                                  "type Widget struct {\n\tSize int\n}\n"
                                  "func helper() {}\n");
  EXPECT_EQ(item_names(with_type.items), (Names{"Widget", "Widget{Size,Render}", "helper"}));
  EXPECT_TRUE(with_type.items[0].is_import);
  EXPECT_FALSE(with_type.items[0].is_exported);
  const OutlineMember& render = with_type.items[1].members.back();
  EXPECT_TRUE(render.entry.is_member);
  // go-method has no isPublic key; its isExported rule matches the capital R, and the adopted
  // member comes out public.
  EXPECT_TRUE(render.is_public);
  EXPECT_EQ(render.entry.symbol_type, SymbolKind::Method);

  auto import_only = outline_source(ex, SupportLang::Go,
                                    "package p\nimport \"Widget\"\nfunc (w Widget) render() {}\n");
  // With no type of that name to join, the method stays a top-level item, and its lower-case r
  // fails the isExported regex.
  EXPECT_EQ(item_names(import_only.items), (Names{"Widget", "render"}));
  EXPECT_FALSE(import_only.items[1].entry.is_member);
  EXPECT_FALSE(import_only.items[1].is_exported);
}

TEST(OutlineWalk, ColumnsCountCharacters) {
  const CombinedExtractor ex = compiled(kGoRules);
  // 15 characters (18 bytes) before `func` on its line.
  auto out = outline_source(ex, SupportLang::Go, "package p\nvar s = \"\xc3\xa9\xc3\xa9\xc3\xa9\"; func f() {}\n");
  ASSERT_EQ(out.items.size(), 1u);
  const OutlineEntry& e = out.items[0].entry;
  EXPECT_EQ(e.start_row, 1u);
  EXPECT_EQ(e.start_column, 15u);
  // The first line takes 10 bytes with its newline. On the second, 9 bytes of ASCII, three
  // two-byte characters and 3 more ASCII bytes make 18, while the column counts the same stretch
  // as 9 + 3 + 3 = 15.
  EXPECT_EQ(e.start_byte, 10u + 18u);
  // The end column is exclusive: 15 + 11 = 26 is one past the closing brace.
  EXPECT_EQ(e.end_column, 15u + 11u);  // `func f() {}`

  // A long line: checkpointed counting agrees with a plain count.
  std::string line = "package p\nvar s = \"";
  // Every third character takes three bytes, so the 3000 characters fill 1000 * 3 + 2000 = 5000
  // bytes and a column counted in bytes would be off by 2000.
  for (int i = 0; i < 3000; ++i) line += (i % 3 == 0) ? "\xe2\x82\xac" : "a";
  line += "\"; func g() {}; func h() {}\n";
  auto long_line = outline_source(ex, SupportLang::Go, line);
  ASSERT_EQ(long_line.items.size(), 2u);
  const uint64_t prefix = 9 + 3000 + 3;  // `var s = "`, the string body, `"; `
  EXPECT_EQ(long_line.items[0].entry.start_column, prefix);
  // The prefix is 3012, so h starts at 3012 + 13 = 3025 and, being 11 characters long, ends at
  // 3036.
  EXPECT_EQ(long_line.items[1].entry.start_column, prefix + 13);  // after `func g() {}; `
  EXPECT_EQ(long_line.items[1].entry.end_column, prefix + 13 + 11);
}

// --- swallow recovery ---------------------------------------------------

constexpr const char* kWreckedC =
    "int before(void) { return 0; }\n"
    "\n"
    "void wrecked(int x) {\n"
    "  int local_in_wreck = 1;\n"
    "  LOCK_SCOPE(x)\n"
    "  do_something();\n"
    "\n"
    "int later_function(int y) {\n"
    "  int local_in_later = y;\n"
    "  return local_in_later;\n"
    "}\n"
    "\n"
    "int global_after = 3;\n"
    "\n"
    "static int another(void) { return 1; }\n";

// The separator makes the two constants one document stream with the function rule first, and rule
// order decides which rule takes a node.
std::string c_rules() { return std::string(testing::kCFunctionRule) + "---\n" + testing::kCVariableRules; }

// wrecked has no closing brace, so the three definitions after it are parsed inside its body. They
// must come out as top-level items in source order, while local_in_wreck and local_in_later stay
// out because they belong to function bodies.
TEST(OutlineSwallowRecovery, WreckedFunctionEndsBeforeTheSwallowedDefinitions) {
  const CombinedExtractor ex = compiled(c_rules());
  auto out = outline_source(ex, SupportLang::C, kWreckedC);
  EXPECT_EQ(item_names(out.items), (Names{"before", "wrecked", "later_function", "global_after", "another"}));
  const std::string src = kWreckedC;
  const OutlineEntry& wrecked = out.items[1].entry;
  const std::string own_end = "do_something();";
  // The item's end is cut back to its last own statement; end_byte is exclusive, hence the start
  // of that statement plus its 15 characters.
  EXPECT_EQ(wrecked.end_byte, src.find(own_end) + own_end.size());
  // The statement is on the sixth line, row 5, and its end column is 2 for the indent + 15 = 17.
  EXPECT_EQ(wrecked.end_row, 5u);
  EXPECT_EQ(wrecked.end_column, 2u + own_end.size());
  EXPECT_FALSE(out.items[4].is_exported);  // static
  for (const OutlineItem& item : out.items) EXPECT_TRUE(item.members.empty());
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].start_byte, src.find("void wrecked"));
  // One event covers the whole wreck and counts later_function, global_after and another.
  EXPECT_EQ(out.events[0].lifted_items, 3u);
}

// The same rules run here on a source that parses without errors, so recovery must stay idle and
// the local must not be lifted. The pointer field shows that a member name leaves out the star.
TEST(OutlineSwallowRecovery, ErrorFreeFileGivesNoEvent) {
  const CombinedExtractor ex = compiled(c_rules());
  auto out = outline_source(ex, SupportLang::C,
                            "int a(void) { int local = 1; return local; }\nint g = 2;\n"
                            "struct S { int x; char *y; };\n");
  EXPECT_EQ(item_names(out.items), (Names{"a", "g", "S{x,y}"}));
  EXPECT_TRUE(out.events.empty());
}

TEST(OutlineSwallowRecovery, CandidateNamedLikeAKeywordIsNotLifted) {
  // A swallow rule whose literal name is a keyword of the grammar: its match
  // in the wreck is passed over and the search goes on after it.
  std::string yaml = c_rules() + R"(
---
id: c-if
role: item
language: C
symbolType: object
name: if
swallowRecovery: true
rule: {kind: if_statement}
)";
  const CombinedExtractor ex = compiled(yaml);
  std::string src = kWreckedC;
  // The if statement is placed among the wreck's own statements, ahead of the real definitions.
  // Lifting it would add an item named if and raise the count below from 3 to 4.
  src.insert(src.find("  do_something"), "  if (x) { x = 2; }\n");
  auto out = outline_source(ex, SupportLang::C, src);
  EXPECT_EQ(item_names(out.items), (Names{"before", "wrecked", "later_function", "global_after", "another"}));
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].lifted_items, 3u);
}

TEST(OutlineSwallowRecovery, WithoutSwallowRulesTheWreckIsOneItem) {
  std::string yaml = c_rules();
  // 22 is the length of the key with its newline. If the rule text no longer held it, find would
  // return npos and replace would throw, so the test cannot pass on unchanged rules.
  yaml.replace(yaml.find("swallowRecovery: true\n"), 22, "");
  const CombinedExtractor ex = compiled(yaml);
  auto out = outline_source(ex, SupportLang::C, kWreckedC);
  // Without recovery the later definitions remain inside the function item, which the walk does
  // not enter.
  EXPECT_EQ(item_names(out.items), (Names{"before", "wrecked"}));
  EXPECT_TRUE(out.events.empty());
}

// After collecting the members of K the walk normally goes on to the next sibling. Started on K
// itself, it must stop there and not run on to z, nor look back at a.
TEST(OutlineWalk, SubtreeStartStaysInsideIt) {
  const CombinedExtractor ex = compiled(kPythonRules);
  auto parsed = parse_source("def a(): pass\nclass K:\n    def m(self): pass\ndef z(): pass\n",
                             QzLang::builtin(SupportLang::Python));
  ASSERT_TRUE(parsed.ok());
  // Named child 0 is the function a, so index 1 is the class.
  TSNode klass = ts_node_named_child(parsed->root_node(), 1);
  std::vector<RecoveryEvent> events;
  auto items = run_outline_extractor(ex, NodeRef{&*parsed, klass}, events);
  EXPECT_EQ(item_names(items), (Names{"K{m}"}));
}


TEST(OutlineWalk, InsideToTheEndTestsEachAncestorOnceAndSeesAboveTheStart) {
  // Every array of 1,000 nested ones is an item inside the object: climbing
  // from each array would test nodes times depth ancestors. A walk started
  // below the object still sees it above its start.
  Watchdog dog("outline walk with inside to the end on a deep tree");
  // The rule is transparent so that the walk enters each array and meets the next one; otherwise
  // the outermost array would be the only item.
  const CombinedExtractor ex = compiled(R"(
id: json-array
role: item
language: Json
symbolType: key
name: arr
transparent: true
rule: {kind: array, inside: {kind: object, stopBy: end}}
)");
  const size_t depth = 1000;
  const std::string text = "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto parsed = parse_source(text, QzLang::builtin(SupportLang::Json));
  ASSERT_TRUE(parsed.ok());
  const TSNode root = parsed->root_node();
  // document > object > pair > array: the outermost array.
  const TSNode outer = ts_node_named_child(ts_node_named_child(ts_node_named_child(root, 0), 0), 1);
  ASSERT_STREQ(ts_node_type(outer), "array");
  // Both starts expect all 1000 arrays: the start node counts as an item itself, and the object
  // that the rule asks for lies above it in the second case.
  const struct {
    const char* name;
    TSNode start;
    size_t items;
  } cases[] = {{"from the root", root, depth}, {"from the outermost array", outer, depth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps running across walks, so only the difference belongs to this one.
    const uint64_t before = ancestor_tests_count();
    std::vector<RecoveryEvent> events;
    auto items = run_outline_extractor(ex, NodeRef{&*parsed, c.start}, events);
    EXPECT_EQ(items.size(), c.items);
    // Climbing separately from each array would take about 1000 * 1000 / 2 = 500000 tests. The
    // limit of 4000 allows a small constant per level, which holds only if answers are shared
    // between nested arrays.
    EXPECT_LE(ancestor_tests_count() - before, 4 * depth);
  }
}

}  // namespace
}  // namespace tembic

// The reference walk: calls, text rules and imports, and the walk's frame.
#include <gtest/gtest.h>

#include "ingest/walk_fixtures.h"

namespace tembic {
namespace {

using namespace testing_walk;

std::string show_arg(const CallArgument& a) {
  return "(" + opt(a.keyword) + "," + opt(a.text) + "," + std::to_string(a.position) + "," +
         std::to_string(static_cast<int>(a.cls)) + ")";
}

// Pins how an argument's form decides what is kept: plain name x keeps its text with class 0,
// while the literal 3 (class 3) and the nested call g() (class 2) keep only position and class.
// The keyword argument y=z stores y as keyword and z as text, and still counts in the positions,
// so it gets 3.
TEST(ReferenceWalkCalls, PythonArgumentsAreClassified) {
  auto r = walk_text("f(x, 3, g(), y=z)\n", SupportLang::Python);
  auto calls = of_category(r.rows, kCategoryCall);
  ASSERT_EQ(names(calls), (std::vector<std::string>{"f", "g"}));
  std::vector<std::string> args;
  for (const auto& a : calls[0].arguments) args.push_back(show_arg(a));
  EXPECT_EQ(args, (std::vector<std::string>{"(<none>,x,0,0)", "(<none>,<none>,1,3)", "(<none>,<none>,2,2)",
                                            "(y,z,3,0)"}));
  EXPECT_EQ(calls[0].start, 0u);
  // The end is exclusive and stops after the closing parenthesis at byte 17, leaving out the
  // newline.
  EXPECT_EQ(calls[0].end, 17u);
}

// In these cases kind 0 is a bare name, 1 a `::` path, 2 a receiver that gives no qualifier, and 3
// a receiver whose name is used as the qualifier. Kind 1 can also lack a qualifier: super::y() has
// no named segment before y, while crate::x::y() keeps x.
TEST(ReferenceWalkCalls, QualifiersAndReceivers) {
  struct Case {
    SupportLang lang;
    std::string text, name;
    uint8_t kind;
    std::string qualifier, receiver;
  } cases[] = {
      {SupportLang::JavaScript, "obj.method(x);", "method", 3, "obj", "obj"},
      {SupportLang::JavaScript, "this.run();", "run", 2, "<none>", "<none>"},
      {SupportLang::JavaScript, "a.b.c();", "c", 2, "<none>", "<none>"},
      {SupportLang::JavaScript, "run();", "run", 0, "<none>", "<none>"},
      {SupportLang::Rust, "fn m() { Vec::new(); }", "new", 1, "Vec", "<none>"},
      {SupportLang::Rust, "fn m() { crate::x::y(); }", "y", 1, "x", "<none>"},
      {SupportLang::Rust, "fn m() { super::y(); }", "y", 1, "<none>", "<none>"},
      {SupportLang::Php, "<?php Foo::bar();", "bar", 1, "Foo", "<none>"},
      {SupportLang::Java, "class A { void m() { list.add(x); } }", "add", 3, "list", "list"},
      {SupportLang::Python, "self.save()\n", "save", 2, "<none>", "self"},  // self is an identifier here
      // A chain of plain names may be a module path; one led by self is not.
      {SupportLang::Python, "pkg.helpers.make(1)\n", "make", 3, "pkg.helpers", "<none>"},
      {SupportLang::Python, "self.app.run()\n", "run", 2, "<none>", "<none>"},
      {SupportLang::Python, "a[0].b.run()\n", "run", 2, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    auto calls = of_category(r.rows, kCategoryCall);
    // Stops the test here if the count is off, since the checks below index calls[0].
    ASSERT_EQ(calls.size(), 1u) << c.text;
    EXPECT_EQ(calls[0].name, c.name) << c.text;
    EXPECT_EQ(calls[0].qualifier_kind, c.kind) << c.text;
    EXPECT_EQ(opt(calls[0].qualifier), c.qualifier) << c.text;
    EXPECT_EQ(opt(calls[0].receiver_name), c.receiver) << c.text;
  }
}

TEST(ReferenceWalkCalls, SelfReceiversNameTheOwningType) {
  const std::string text = "impl Foo { fn make() -> Self { Self::new() } }";
  const uint64_t fn_at = text.find("fn make");
  // Each span is start, exclusive end and id. The call starts at byte 31, inside all three spans:
  // the whole file, the impl at 0 to 46 and the method at 11 to 44. The innermost one has id 2,
  // which is the scope expected below.
  std::vector<DefinitionSpan> spans = {{0, UINT64_MAX, 0}, {0, text.size(), 1}, {fn_at, text.size() - 2, 2}};
  // Listed in the order of the span ids, so make is record 2. Its last field names the owner Foo,
  // the type that Self is expected to turn into.
  std::vector<DefinitionRecord> records = {{}, {"Foo", "", std::nullopt}, {"make", "fn make() -> Self", "Foo"}};
  auto r = walk_text(text, SupportLang::Rust, spans, records);
  auto calls = of_category(r.rows, kCategoryCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].qualifier_kind, 1);
  EXPECT_EQ(opt(calls[0].qualifier), "Foo");
  EXPECT_EQ(calls[0].scope, 2u);
  // At top level a self receiver names nothing.
  auto top = walk_text("this.run();", SupportLang::JavaScript);
  EXPECT_EQ(opt(of_category(top.rows, kCategoryCall).at(0).qualifier), "<none>");
}

// A call whose callee is itself a call gives no second row for the same name, and a callee with no
// single name, such as (a || b), gives none. The checks use all rows, not just calls, so a stray
// row of another category would fail them too.
TEST(ReferenceWalkCalls, ChainsAndNamelessCallees) {
  EXPECT_EQ(names(walk_text("f()();", SupportLang::JavaScript).rows), (std::vector<std::string>{"f"}));
  EXPECT_EQ(names(walk_text("a.b()();", SupportLang::JavaScript).rows), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(walk_text("(a || b)();", SupportLang::JavaScript).rows.empty());
  // A call inside another call's arguments is its own row.
  EXPECT_EQ(names(walk_text("f(g());", SupportLang::JavaScript).rows), (std::vector<std::string>{"f", "g"}));
}

// C's file scope holds declarations: a call-shaped node there (a prototype,
// a macro declaring something, C++ misparsed in a header) is no call unless
// it lies in an initializer. C++ keeps calls at namespace scope.
TEST(ReferenceWalkCalls, CallsAtCFileScopeOnlyInInitializers) {
  // An enum value and an array size are not initializers, so BIT(1) and SIZE(3) give nothing. A
  // function body does count, even inside a C++ class read as C: g is kept there while the
  // prototype h is not.
  struct Case {
    SupportLang lang;
    const char* text;
    std::vector<std::string> calls;
  } cases[] = {
      {SupportLang::C, "Result<Hit> resolve_selector(const Sel&);\n", {}},
      {SupportLang::C, "namespace n {\nResult<Hit> find(const Sel& s);\n}\n", {}},
      {SupportLang::C, "class A {\n  Hit h(const Sel& s);\n  int f() { return g(); }\n};\n", {"g"}},
      {SupportLang::C, "static int *f(void) { return g(); }\n", {"g"}},
      {SupportLang::C, "DEFINE_TABLE(names);\n", {}},
      {SupportLang::C, "enum { A = BIT(1) };\n", {}},
      {SupportLang::C, "int a[SIZE(3)] = {0};\n", {}},
      {SupportLang::C, "int first = lookup(1);\n", {"lookup"}},
      {SupportLang::C, "struct s v = { .f = make(), g(2) };\n", {"make", "g"}},
      {SupportLang::C, "int f(void) { return g(h()); }\n", {"g", "h"}},
      {SupportLang::Cpp, "static Registrar r = register_it();\n", {"register_it"}},
      {SupportLang::Cpp, "namespace n { int x = f(); }\n", {"f"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names(of_category(walk_text(c.text, c.lang).rows, kCategoryCall)), c.calls) << c.text;
  }
  // A walk of each top-level item with the root as its ancestor, as walk
  // reuse does, keeps the same calls.
  const std::string text = "DEFINE_TABLE(names);\nint first = lookup(1);\nint f(void) { return g(); }\n";
  auto root = testing_trees::parse(text, QzLang::builtin(SupportLang::C));
  const CompiledRefSpec* ref_table = ref_spec_for_language(QzLang::builtin(SupportLang::C));
  const NodeRef top = testing_trees::root_of(*root);
  auto spans = file_span();
  std::vector<DefinitionRecord> records(1);
  // Declared outside the loop so that every item adds to the same buffers. The rows then stand in
  // source order, which the final check on lookup before g relies on.
  WalkRows rows;
  std::vector<DeclFact> facts;
  std::vector<RequestRow> requests;
  for (uint32_t i = 0; i < ts_node_named_child_count(top.node); ++i) {
    // Passing the root as ancestor tells the walk what lies above the item it starts from.
    // DEFINE_TABLE(names) must still count as standing at file scope although the root itself is
    // not walked here.
    extract_references(top.with(ts_node_named_child(top.node, i)), top, *ref_table, nullptr, spans, records, rows,
                       facts, requests, nullptr);
  }
  std::vector<ReferenceRow> merged;
  // Pending rows become reference rows only here, once, after the last item. Both buffers are
  // moved from, so rows must not be read afterwards.
  append_unique_rows(std::move(rows.pending), std::move(rows.locals), merged);
  EXPECT_EQ(names(merged), (std::vector<std::string>{"lookup", "g"}));
}

TEST(ReferenceWalkCalls, ArgumentsOnlyWithDeclarationKinds) {
  // JavaScript has no declaration kinds: no arguments; TypeScript has.
  EXPECT_TRUE(walk_text("f(x);", SupportLang::JavaScript).rows.at(0).arguments.empty());
  EXPECT_EQ(walk_text("f(x);", SupportLang::TypeScript).rows.at(0).arguments.size(), 1u);
}

// The list is cut at 65535 arguments, the largest count 16 bits can hold, so the last position
// kept is 65534. Without the cut, the final argument's position 65540 would become 4 in 16 bits
// and pass for an early argument.
TEST(ReferenceWalkCalls, LongArgumentListIsCutNotWrapped) {
  std::string text = "f(";
  // 65540 times `a,` plus the closing `a` makes 65541 arguments, six more than are kept.
  for (int i = 0; i < 65540; ++i) text += "a,";
  text += "a)\n";
  auto r = walk_text(text, SupportLang::Python);
  const auto& args = r.rows.at(0).arguments;
  ASSERT_EQ(args.size(), 65535u);
  EXPECT_EQ(args.back().position, 65534);
}

// Some imports and definitions are written as calls, and the callee's text decides what they
// become. A require gives an import row named by its string and no call row, even behind a
// receiver as in x.require('y'). In Elixir, def and the head foo(x) are both left out, so only bar
// from the body is a call.
TEST(ReferenceWalkTextRules, ImportsAndHiddenDefinitions) {
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> imports, calls;
  } cases[] = {
      {SupportLang::Ruby, "require 'json'\n", {"json"}, {}},
      {SupportLang::Ruby, "x.require('y')\n", {"y"}, {}},
      {SupportLang::JavaScript, "const fs = require('fs');", {"fs"}, {}},
      {SupportLang::Lua, "local m = require('mod')\n", {"mod"}, {}},
      {SupportLang::Elixir, "alias Foo.Bar\n", {"Foo.Bar"}, {}},
      {SupportLang::Elixir, "def foo(x) do\n  bar(x)\nend\n", {}, {"bar"}},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    EXPECT_EQ(names(of_category(r.rows, kCategoryImport)), c.imports) << c.text;
    EXPECT_EQ(names(of_category(r.rows, kCategoryCall)), c.calls) << c.text;
  }
}

// The name is the imported item, or the whole module or path string where no item is picked out.
// Kind is 1 exactly when a qualifier is expected, as with io for std::io::Read. Relative Python
// imports and crate:: paths give no qualifier, so their kind is 0.
TEST(ReferenceWalkImports, TargetsQualifiersAndAliases) {
  struct Case {
    SupportLang lang;
    std::string text, name, qualifier, alias;
    uint8_t kind;
  } cases[] = {
      {SupportLang::Python, "import numpy as np\n", "numpy", "<none>", "np", 0},
      {SupportLang::Python, "from pkg.mod import x\n", "x", "pkg", "<none>", 1},
      {SupportLang::Python, "from . import x\n", "x", "<none>", "<none>", 0},
      {SupportLang::Python, "from ..pkg import x\n", "x", "<none>", "<none>", 0},
      {SupportLang::Rust, "use std::io::Read;", "Read", "io", "<none>", 1},
      {SupportLang::Rust, "use crate::Thing;", "Thing", "<none>", "<none>", 0},
      {SupportLang::Rust, "use a::b as c;", "b", "a", "c", 1},
      {SupportLang::C, "#include <stdio.h>\n", "stdio.h", "<none>", "<none>", 0},
      {SupportLang::Go, "package p\nimport \"fmt\"\n", "fmt", "<none>", "<none>", 0},
      {SupportLang::JavaScript, "import x from \"./util\";", "./util", "<none>", "<none>", 0},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    auto imports = of_category(r.rows, kCategoryImport);
    ASSERT_EQ(imports.size(), 1u) << c.text;
    EXPECT_EQ(imports[0].name, c.name) << c.text;
    EXPECT_EQ(opt(imports[0].qualifier), c.qualifier) << c.text;
    EXPECT_EQ(opt(imports[0].alias), c.alias) << c.text;
    EXPECT_EQ(imports[0].qualifier_kind, c.kind) << c.text;
  }
  // Several targets of one statement, in order.
  auto r = walk_text("from m import a, b\n", SupportLang::Python);
  // Compares all rows, so the module m must not show up as a row of its own.
  EXPECT_EQ(names(r.rows), (std::vector<std::string>{"a", "b"}));
}

TEST(ReferenceWalkImports, ImportsTakeTheWidestSpan) {
  const std::string text = "def f():\n    import os\n";
  // The import starts at byte 13, inside both spans. They are 23 and 19 bytes long, so the longer
  // one, id 1, must win, whereas a call takes the innermost span.
  std::vector<DefinitionSpan> spans = {{0, text.size(), 1}, {4, text.size(), 2}};
  auto r = walk_text(text, SupportLang::Python, spans, {{}, {"f", "", std::nullopt}, {"g", "", std::nullopt}});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0].scope, 1u);
}

// A row needs an enclosing span to give it a scope, so with no spans nothing is recorded. The
// three texts cover plain imports and calls, an import found by its callee's text, and type
// references.
TEST(ReferenceWalkFrame, EmptySpansGiveNothing) {
  for (auto [lang, text] : {std::pair{SupportLang::Python, "import os\nf(x)\n"},
                            std::pair{SupportLang::Ruby, "require 'json'\n"},
                            std::pair{SupportLang::Java, "class A extends B { C c; }"}}) {
    auto r = walk_text(text, lang, {});
    EXPECT_TRUE(r.rows.empty()) << text;
  }
}

TEST(ReferenceWalkFrame, PositionsOutsideEverySpanGiveNothing) {
  const std::string text = "f();\ng();\n";
  // g starts at byte 5, exactly where the span begins, and f at 0 lies before it. No records are
  // passed, so the walk must carry id 7 into the scope without needing a record for it.
  auto r = walk_text(text, SupportLang::JavaScript, {{5, text.size(), 7}}, {});
  ASSERT_EQ(names(r.rows), (std::vector<std::string>{"g"}));
  EXPECT_EQ(r.rows[0].scope, 7u);
}

TEST(ReferenceWalkFrame, CallsInsideErrorNodes) {
  auto r = walk_text("@@@ f(x) ))) ;", SupportLang::JavaScript);
  // Proves the text really parses with an error; otherwise the check below would say nothing about
  // damaged code.
  EXPECT_TRUE(ts_node_has_error(r.root->root_node()));
  EXPECT_EQ(names(of_category(r.rows, kCategoryCall)), (std::vector<std::string>{"f"}));
}

TEST(ReferenceWalkFrame, SubtreeWalkSeesTheInitialAncestor) {
  // `f()()` walked from the inner call with the outer call as ancestor: the
  // chained-call check sees the outer call and gives no row.
  auto root = testing_trees::parse("f()();");
  const CompiledRefSpec* ref_table = ref_spec_for_language(QzLang::builtin(SupportLang::JavaScript));
  // The outer call comes first, so calls[0] is the whole `f()()` and calls[1] the inner `f()`.
  auto calls = testing_trees::nodes_of_kind(*root, "call_expression");
  ASSERT_EQ(calls.size(), 2u);
  auto spans = file_span();
  std::vector<DefinitionRecord> records(1);
  for (bool with_ancestor : {true, false}) {
    WalkRows rows;
    std::vector<DeclFact> facts;
    std::vector<RequestRow> requests;
    extract_references(calls[1], with_ancestor ? std::optional<NodeRef>(calls[0]) : std::nullopt, *ref_table, nullptr,
                       spans, records, rows, facts, requests, nullptr);
    // With the ancestor the inner call yields nothing, leaving the single f row of a full walk to
    // the outer call. Without it the inner call looks like a call of its own and gives one row.
    EXPECT_EQ(rows.pending.size(), with_ancestor ? 0u : 1u);
  }
}

TEST(ReferenceWalkFrame, DeepNestingIsWalkedWithoutRecursion) {
  std::string text;
  // Each call adds more than one level to the tree, so a recursive walk would need a stack frame
  // for each of well over 5000 levels.
  const int depth = 5000;
  for (int i = 0; i < depth; ++i) text += "f(";
  for (int i = 0; i < depth; ++i) text += ")";
  text += ";";
  auto r = walk_text(text, SupportLang::JavaScript);
  EXPECT_EQ(r.rows.size(), static_cast<std::size_t>(depth));
  // Rows come in pre-order: outermost first.
  EXPECT_EQ(r.rows.front().start, 0u);
  // Every `f(` takes two bytes, so the innermost call starts at 2 * 4999 = 9998.
  EXPECT_EQ(r.rows.back().start, 2u * (depth - 1));
}

// The first push must reserve room for at least four rows, and the fifth must bring that to at
// least eight. The checks use a lower bound because a vector may allocate more than requested. The
// rows are all equal, which also shows that pushing drops no duplicates; that is left to the
// merge.
TEST(ReferenceWalkFrame, PushReferenceRowGrowsByDoubling) {
  std::vector<PendingRef> pending;
  push_reference_row(pending, ReferenceRow{});
  EXPECT_GE(pending.capacity(), 4u);
  for (int i = 0; i < 4; ++i) push_reference_row(pending, ReferenceRow{});
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_GE(pending.capacity(), 8u);
}

}  // namespace
}  // namespace tembic

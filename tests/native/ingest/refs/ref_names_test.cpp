// Node names, selectors and receiver classifiers of the reference walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/refs/ref_names.h"
#include "core/tree_fixtures.h"

namespace tembic {
namespace {

using testing_trees::node_with_text;
using testing_trees::nodes_of_kind;
using testing_trees::parse;

// Checks the small helpers the reference walk uses to read names from syntax nodes, to pick child
// nodes and to classify receivers. Each test parses a snippet, finds a node by kind and text, and
// calls the helper on it. Selectors find the node, leaf_name or a text helper turns it into a
// name, and the receiver functions add an owner lookup for self-like words. The parsed root is
// kept in a local while its nodes are in use.
const QzLang kJs = QzLang::builtin(SupportLang::JavaScript);
const QzLang kRust = QzLang::builtin(SupportLang::Rust);
const QzLang kPy = QzLang::builtin(SupportLang::Python);
const QzLang kGo = QzLang::builtin(SupportLang::Go);
const QzLang kJava = QzLang::builtin(SupportLang::Java);

// The quotes keep an empty text, shown as '', apart from a missing one, shown as none.
std::string show(std::optional<std::string_view> t) { return t ? "'" + std::string(*t) + "'" : "none"; }

std::vector<std::string> texts(const std::vector<NodeRef>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.emplace_back(n.text());
  return out;
}

// A qualified name gives its last segment, so pkg::Type::new gives new, but an Elixir alias keeps
// its whole dotted text. Literals and calls have no leaf name.
TEST(RefNames, LeafName) {
  struct Case {
    std::string text;
    QzLang lang;
    std::string kind, node_text, expected;
  } cases[] = {
      {"a.b.c;", kJs, "member_expression", "a.b.c", "'c'"},
      {"fn f() { pkg::Type::new(); }", kRust, "scoped_identifier", "pkg::Type::new", "'new'"},
      {"import os.path", kPy, "dotted_name", "os.path", "'path'"},
      {"x = 'str'", kPy, "string", "'str'", "none"},
      {"x = 42", kPy, "integer", "42", "none"},
      {"f(x);", kJs, "call_expression", "f(x)", "none"},
      {"alias Foo.Bar", QzLang::builtin(SupportLang::Elixir), "alias", "Foo.Bar", "'Foo.Bar'"},
  };
  for (const Case& c : cases) {
    auto root = parse(c.text, c.lang);
    EXPECT_EQ(show(leaf_name(node_with_text(*root, c.kind, c.node_text))), c.expected) << c.text;
  }
  // An identifier's whole text, however long.
  const std::string long_name(300, 'q');
  auto root = parse(long_name + ";", kJs);
  EXPECT_EQ(show(leaf_name(nodes_of_kind(*root, "identifier").at(0))), "'" + long_name + "'");
  // The two helpers differ on length: leaf_name takes all 300 characters, while
  // identifier_leaf_text gives nothing. The next test shows that 64 characters still pass.
  EXPECT_EQ(show(identifier_leaf_text(nodes_of_kind(*root, "identifier").at(0))), "none");
}

TEST(RefNames, IdentifierAndLiteralTexts) {
  const std::string n64(64, 'v');
  auto root = parse("let " + n64 + " = a.b; import x from \"./util\"; f(\" \", '', `<q>`);", kJs);
  EXPECT_EQ(show(identifier_leaf_text(node_with_text(*root, "identifier", n64))), "'" + n64 + "'");
  EXPECT_EQ(show(identifier_leaf_text(node_with_text(*root, "member_expression", "a.b"))), "none");
  EXPECT_EQ(show(identifier_leaf_text(node_with_text(*root, "property_identifier", "b"))), "'b'");
  EXPECT_EQ(show(literal_text(node_with_text(*root, "string", "\"./util\""))), "'./util'");
  // A literal that is blank or empty once its quotes are gone counts as no text, so callers never
  // get an empty name from these two.
  EXPECT_EQ(show(literal_text(node_with_text(*root, "string", "\" \""))), "none");
  EXPECT_EQ(show(literal_text(node_with_text(*root, "string", "''"))), "none");
  // Both layers go, the backticks and the angle brackets inside them, leaving q.
  EXPECT_EQ(show(literal_text(node_with_text(*root, "template_string", "`<q>`"))), "'q'");

  auto c = parse("#include <stdio.h>\n", QzLang::builtin(SupportLang::C));
  EXPECT_EQ(show(literal_text(nodes_of_kind(*c, "system_lib_string").at(0))), "'stdio.h'");
  // The no-break space, two bytes in UTF-8, is trimmed like ordinary white space; the blank
  // between x and y stays.
  EXPECT_EQ(trim_to_owned("\u00A0 x y \n"), "x y");
}

TEST(RefNames, FieldSelectorsOnARepeatedField) {
  auto root = parse("package p\nvar a, b int\n", kGo);
  NodeRef var_decl = nodes_of_kind(*root, "var_spec").at(0);
  // In "a, b int" the grammar puts the name field on two children. select_nodes returns both,
  // select_node takes the first, and of_field_last picks the last one in either call.
  EXPECT_EQ(texts(select_nodes(var_decl, Sel::of_field("name"))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(select_node(var_decl, Sel::of_field("name"))->text(), "a");
  EXPECT_EQ(select_node(var_decl, Sel::of_field_last("name"))->text(), "b");
  EXPECT_EQ(texts(select_nodes(var_decl, Sel::of_field_last("name"))), std::vector<std::string>{"b"});
  EXPECT_EQ(select_node(var_decl, Sel::first_named_child())->text(), "a");
  EXPECT_TRUE(select_nodes(var_decl, Sel::of_field("no_such_field")).empty());
  // A field that is known but absent here and a field name that does not exist both give an empty
  // result, not an error.
  EXPECT_FALSE(select_node(var_decl, Sel::of_field("value")).has_value());
  EXPECT_FALSE(select_node(var_decl, Sel::of_field_last("no_such_field")).has_value());
}

TEST(RefNames, ChildOfKindIsBreadthFirstAndStopsAtMatches) {
  auto root = parse("import a.b.C;\n", kJava);
  NodeRef import = nodes_of_kind(*root, "import_declaration").at(0);
  // C sits one level above a and b.
  EXPECT_EQ(select_node(import, Sel::child_of_kind({"identifier"}))->text(), "C");
  // The search goes level by level: a.b.C first, then a.b and C below it, then a and b. That is
  // why C comes out before a and b, although it is last in the text.
  EXPECT_EQ(texts(descendants_of_kinds(import, std::vector<std::string>{"identifier"})),
            (std::vector<std::string>{"C", "a", "b"}));
  // A match is not searched inside.
  EXPECT_EQ(texts(select_nodes(import, Sel::child_of_kind({"scoped_identifier", "identifier"}))),
            std::vector<std::string>{"a.b.C"});
  // An empty kind list matches nothing, rather than everything.
  EXPECT_TRUE(select_nodes(import, Sel::child_of_kind({})).empty());
  // The node itself is not a candidate.
  NodeRef outer = nodes_of_kind(*root, "scoped_identifier").at(0);
  EXPECT_EQ(texts(descendants_of_kinds(outer, std::vector<std::string>{"scoped_identifier"})),
            std::vector<std::string>{"a.b"});
}

TEST(RefNames, SelectorChains) {
  auto root = parse("@app.get(\"/x\")\ndef handler():\n    pass\n", kPy);
  NodeRef deco = nodes_of_kind(*root, "decorator").at(0);
  // Each step starts from the node the previous one found: decorator to call, then the call's
  // function field, which is app.get.
  std::vector<Sel> name = {Sel::child_of_kind({"call"}), Sel::of_field("function")};
  auto n = select_chain(deco, name);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text(), "app.get");
  EXPECT_EQ(show(leaf_name(*n)), "'get'");
  // An empty chain returns the starting node itself.
  EXPECT_EQ(select_chain(deco, {})->text(), deco.text());
  // The second step would succeed on the decorator, so the missing result shows that a failed step
  // ends the chain.
  std::vector<Sel> broken = {Sel::of_field("nothing"), Sel::first_named_child()};
  EXPECT_FALSE(select_chain(deco, broken).has_value());
}

TEST(RefNames, ReceiverTypeName) {
  const std::vector<std::string> self = {"self"};
  // Just id 7 has an owner type, so the calls below can tell a known owner from an unknown one.
  OwnerTypeLookup owner = [](uint64_t id) -> std::optional<std::string> {
    if (id == 7) return std::string("Widget");
    return std::nullopt;
  };
  auto root = parse("fn f() { Vec::new(); Self::new(); crate::x::y(); super::y(); self.z(); }", kRust);
  auto path_of = [&](std::string_view callee) {
    NodeRef s = node_with_text(*root, "scoped_identifier", callee);
    // The 4 is the length of "path", which the tree-sitter call takes separately from the string.
    return s.with(ts_node_child_by_field_name(s.node, "path", 4));
  };
  EXPECT_EQ(receiver_type_name(path_of("Vec::new"), self, owner, 7), "Vec");
  // Self resolves through the owner lookup although the list holds just the lowercase self. With
  // id 3, or with an empty lookup, there is no owner and so no type name.
  EXPECT_EQ(receiver_type_name(path_of("Self::new"), self, owner, 7), "Widget");
  EXPECT_EQ(receiver_type_name(path_of("Self::new"), self, owner, 3), std::nullopt);
  EXPECT_EQ(receiver_type_name(path_of("Self::new"), self, OwnerTypeLookup{}, 7), std::nullopt);
  // The path here is crate::x, and its last segment is the answer. A bare crate or super names no
  // type.
  EXPECT_EQ(receiver_type_name(path_of("crate::x::y"), self, owner, 7), "x");
  NodeRef crate = node_with_text(*root, "crate", "crate");
  EXPECT_EQ(receiver_type_name(crate, self, owner, 7), std::nullopt);
  EXPECT_EQ(receiver_type_name(path_of("super::y"), self, owner, 7), std::nullopt);
  EXPECT_EQ(receiver_type_name(node_with_text(*root, "self", "self"), self, owner, 7), "Widget");
}

TEST(RefNames, ClassifyScopeText) {
  const std::vector<std::string> self = {"self", "this"};
  // This lookup answers for any id, so the 0 passed below does not matter; nobody stands for a
  // place without an owner.
  OwnerTypeLookup owner = [](uint64_t) -> std::optional<std::string> { return std::string("Box"); };
  OwnerTypeLookup nobody = [](uint64_t) -> std::optional<std::string> { return std::nullopt; };
  auto root = parse("this.x.run(); obj.m(); a.b.c(); this.q(); f()();", kJs);
  // The first number is 3 for a plain identifier, which also keeps its name, and 2 for the other
  // receivers here. this.x starts with a self word but is a member access, so it gets no owner
  // type.
  EXPECT_EQ(classify_scope_text(node_with_text(*root, "member_expression", "this.x"), self, owner, 0),
            (ScopeClass{2, std::nullopt}));
  EXPECT_EQ(classify_scope_text(node_with_text(*root, "identifier", "obj"), self, owner, 0),
            (ScopeClass{3, "obj"}));
  EXPECT_EQ(classify_scope_text(node_with_text(*root, "member_expression", "a.b"), self, owner, 0),
            (ScopeClass{2, std::nullopt}));
  // A bare this takes the owner's type; when the lookup finds none, the class stays 2 and just the
  // name is missing.
  EXPECT_EQ(classify_scope_text(nodes_of_kind(*root, "this").at(0), self, owner, 0), (ScopeClass{2, "Box"}));
  EXPECT_EQ(classify_scope_text(nodes_of_kind(*root, "this").at(0), self, nobody, 0), (ScopeClass{2, std::nullopt}));
}

}  // namespace
}  // namespace tembic

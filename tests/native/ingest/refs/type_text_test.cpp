// Type-text normalisation, identifier texts, constructed types and quote
// trimming.
#include <gtest/gtest.h>

#include <string>

#include "ingest/refs/type_text.h"
#include "core/tree_fixtures.h"

namespace tembic {
namespace {

using testing_trees::nodes_of_kind;
using testing_trees::parse;

// Each row pairs a raw type text with its normalised form, or with nullopt where no name is left.
// Marks and the words mut and const come off the front as whole words, so "mutable" stays intact,
// and a lifetime stops the stripping. Type arguments are cut when the closing bracket is there:
// "Vec<String>" gives "Vec", but the unclosed "List<int" is kept as it stands.
TEST(TypeText, NormalizeTable) {
  // These two lengths sit on either side of the limit: 64 characters come back unchanged, 65 give
  // nullopt.
  const std::string n64(64, 'T'), n65(65, 'T');
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {": String", "String"},
      {"&'a mut T", "'a mut T"},
      {"&mut self", "self"},
      {"*const u8", "u8"},
      {"& & mut  Foo", "Foo"},
      {"&&*mut mut const Foo", "Foo"},
      {"Vec<String>", "Vec"},
      {"Map <K, V>", "Map"},
      {"<T>", std::nullopt},
      {"List<int", "List<int"},
      {":::", std::nullopt},
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {n64, n64},
      {n65, std::nullopt},
      {"a::B", "a::B"},
      {"int[]", "int[]"},
      {"String?", "String?"},
      // Unicode white space: no-break space, ideographic space, line separator.
      {"\u00A0: Foo\u3000", "Foo"},
      {"&\u2028Bar", "Bar"},
      {"mutable", "mutable"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_type_text(c.in), c.out) << "'" << c.in << "'";
}

TEST(TypeText, IdentifierText) {
  for (const char* yes : {"foo_1", "$x", "_", "名前", "x\u0663", "\u216B", "Ünïcödé"})
    EXPECT_TRUE(is_identifier_text(yes)) << yes;
  // The last entry is a lone 0xFF byte, which is not valid UTF-8 and so must be turned down rather
  // than taken for a letter.
  for (const char* no : {"", "a.b", "a b", "a-b", "a\u00A0b", "x<T>", "\xff"}) EXPECT_FALSE(is_identifier_text(no)) << no;
}

std::optional<std::string> constructed_in(std::string_view text, QzLang lang, std::string_view kind, int index = 0) {
  auto root = parse(text, lang);
  auto nodes = nodes_of_kind(*root, kind);
  if (static_cast<int>(nodes.size()) <= index) {
    // The failure is recorded here because several cases expect nullopt; without it, a snippet
    // that lacks the wanted node kind would pass them.
    ADD_FAILURE() << "no " << kind << " in " << text;
    return std::nullopt;
  }
  // The result owns its string, so it stays valid after root and its nodes are gone.
  return constructed_type_of(nodes[index]);
}

TEST(TypeText, ConstructedTypes) {
  const QzLang rust = QzLang::builtin(SupportLang::Rust), go = QzLang::builtin(SupportLang::Go),
               js = QzLang::builtin(SupportLang::JavaScript), java = QzLang::builtin(SupportLang::Java),
               py = QzLang::builtin(SupportLang::Python);
  // The segment just before the constructor function names the type, so the leading Foo is
  // dropped.
  EXPECT_EQ(constructed_in("fn f() { let x = Foo::Bar::new(); }", rust, "call_expression"), "Bar");
  EXPECT_EQ(constructed_in("fn f() { let x = Foo::new(); }", rust, "call_expression"), "Foo");
  EXPECT_EQ(constructed_in("fn f() { let x = Foo { a: 1 }; }", rust, "struct_expression"), "Foo");
  EXPECT_EQ(constructed_in("x = Foo()", py, "call"), "Foo");
  EXPECT_EQ(constructed_in("x = foo.bar()", py, "call"), std::nullopt);
  EXPECT_EQ(constructed_in("let x = new Foo(1);", js, "new_expression"), "Foo");
  EXPECT_EQ(constructed_in("let x = foo.bar();", js, "call_expression"), std::nullopt);
  EXPECT_EQ(constructed_in("class A { void f() { var l = new ArrayList<String>(); } }", java,
                           "object_creation_expression"),
            "ArrayList");
  // List 0 is the left side holding x, so index 1 picks the right side with the value.
  EXPECT_EQ(constructed_in("package p\nfunc f() { x := Foo{} }", go, "expression_list", 1), "Foo");
  EXPECT_EQ(constructed_in("package p\nfunc f() { x := &Foo{} }", go, "unary_expression"), "Foo");
  // Wrappers at depths 0..2 still reach the constructor at depth 3; one more
  // wrapper puts it at depth 4, which gives none.
  EXPECT_EQ(constructed_in("package p\nfunc f() { x := - -Foo{} }", go, "expression_list", 1), "Foo");
  EXPECT_EQ(constructed_in("package p\nfunc f() { x := - - -Foo{} }", go, "expression_list", 1), std::nullopt);
  // The outermost minus is depth 0 here, which puts Foo at depth 4. Starting from the second
  // minus, as the next case does, brings it back to depth 3.
  EXPECT_EQ(constructed_in("package p\nfunc f() { x := - - - -Foo{} }", go, "unary_expression"), std::nullopt);
  EXPECT_EQ(constructed_in("package p\nfunc f() { x := - - - -Foo{} }", go, "unary_expression", 1), "Foo");
}

TEST(TypeText, QuoteTrimming) {
  EXPECT_EQ(trim_quotes("\"./util\""), "./util");
  // Different quote marks come off both ends together, while the one between a and b stays.
  EXPECT_EQ(trim_quotes("`'a'b'`"), "a'b");
  EXPECT_EQ(trim_quotes("<x>"), "<x>");
  EXPECT_EQ(trim_quotes_and_angles("<stdio.h>"), "stdio.h");
  EXPECT_EQ(trim_quotes_and_angles("\"<a>b<c>\""), "a>b<c");
  EXPECT_EQ(trim_quotes_and_angles("\"\""), "");
}

}  // namespace
}  // namespace tembic

/*
 * Checks how definitions that would share a key are told apart. Each test builds outline items by
 * hand over a small source text, with byte spans that must match that text, and passes both to
 * assign_distinct_keys. An empty key in the result means the definition keeps its default one.
 * Later repeats get longer keys, which may include the header that header_on_one_line extracts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canonical/distinct_keys.h"

namespace tembic {
namespace {

OutlineItem item(OutlineEntry e) {
  OutlineItem i;
  i.entry = std::move(e);
  return i;
}

// The header starts at the signature, so the annotation line is left out, and it ends before the
// body or the return type. Line breaks inside the parentheses are folded and comments dropped.
// Brackets within comments or strings must not count: in the second row neither the "(" after the
// # nor the quoted "{" affects where the header ends.
TEST(DistinctKeys, HeaderOnOneLine) {
  struct Case {
    std::string_view text;
    std::string_view signature;
    HeaderSyntax syntax;
    std::string_view header;
  } cases[] = {
      {"  @Override\n  public static Object newFactory(\n      Class<?> type,\n      Object adapter) {\n    return x;\n  }",
       "public static Object newFactory(", {}, "public static Object newFactory(Class<?> type, Object adapter)"},
      {"def g(a,  # don't (\n      b=\"{\"):\n    return a\n", "def g(a,  # don't ( b=\"{\"):", {true},
       "def g(a, b=\"{\")"},
      {"void f(int a, /* ) */ int b);", "void f(int a, /* ) */ int b);", {}, "void f(int a, int b)"},
      {"fun make(\n    x: Int = 1): Int = x", "fun make(", {}, "fun make(x: Int = 1)"},
      {"class Meta:\n    ordering = 1", "class Meta:", {true}, "class Meta"},
  };
  for (const Case& c : cases) {
    OutlineEntry e;
    e.signature = std::string(c.signature);
    e.end_byte = c.text.size();
    EXPECT_EQ(header_on_one_line(c.text, e, c.syntax), c.header) << c.text;
  }
}

// Two nested classes of one name, each with a method of one signature, and
// two overloads whose first lines are equal: the first of each keeps its
// default key, the later ones get enclosing names, then their headers.
TEST(DistinctKeys, LaterRepeatsGetEnclosingNamesThenHeaders) {
  const std::string text =
      "class Outer {\n"
      " class First { class Factory { void make() {} } }\n"
      " class Second { class Factory { void make() {} } }\n"
      " static Object newFactory(\n   int a) { return null; }\n"
      " static Object newFactory(\n   int a, int b) { return null; }\n"
      "}\n";
  // Gives the span from the first match of from, at or after the given offset, through the end of
  // the next match of to. Both strings must occur in the text, as a failed search is not checked.
  auto span_of = [&](std::string_view from, std::string_view to, size_t after = 0) {
    const size_t s = text.find(from, after);
    return std::pair<size_t, size_t>(s, text.find(to, s) + to.size());
  };
  auto make = [&](std::string name, SymbolKind kind, std::string sig, std::pair<size_t, size_t> span) {
    OutlineEntry e;
    e.name = std::move(name);
    e.symbol_type = kind;
    e.signature = std::move(sig);
    e.start_byte = span.first;
    e.end_byte = span.second;
    return e;
  };
  // Searches that start here find the second Factory and its make; from the top of the text they
  // would find the first pair again.
  const size_t second = text.find("class Second");
  std::vector<OutlineItem> items;
  items.push_back(item(make("Outer", SymbolKind::Class, "class Outer {", {0, text.size()})));
  items.push_back(item(make("First", SymbolKind::Class, "class First {", span_of("class First", "} } }"))));
  // The first "} }" after this point is the brace closing make and the one closing Factory, so the
  // span ends with Factory. First needs "} } }" to take in its own brace too.
  items.push_back(item(make("Factory", SymbolKind::Class, "class Factory {", span_of("class Factory", "} }"))));
  items.back().members.push_back({make("make", SymbolKind::Method, "void make() {}", span_of("void make", "{}")), true});
  items.push_back(item(make("Second", SymbolKind::Class, "class Second {", span_of("class Second", "} } }"))));
  items.push_back(
      item(make("Factory", SymbolKind::Class, "class Factory {", span_of("class Factory", "} }", second))));
  items.back().members.push_back(
      {make("make", SymbolKind::Method, "void make() {}", span_of("void make", "{}", second)), true});
  const size_t first_overload = text.find("static Object newFactory(");
  // The overloads belong to Outer, which is items[0]; by now items.back() is the second Factory.
  items[0].members.push_back({make("newFactory", SymbolKind::Method, "static Object newFactory(",
                                   span_of("static Object newFactory(", "return null; }")),
                              true});
  // Starting one byte past the first overload makes the search find the second one.
  items[0].members.push_back({make("newFactory", SymbolKind::Method, "static Object newFactory(",
                                   span_of("static Object newFactory(", "return null; }", first_overload + 1)),
                              true});
  assign_distinct_keys(items, text, {});
  EXPECT_EQ(items[2].entry.key, "");
  EXPECT_EQ(items[2].members[0].entry.key, "");
  // The items are a flat list and nothing above names a parent, so the enclosing names Outer and
  // Second depend on the byte spans containing one another.
  EXPECT_EQ(items[4].entry.key, "Outer.Second.Factory");
  EXPECT_EQ(items[4].members[0].entry.key, "Outer.Second.Factory.make\x1fvoid make() {}");
  EXPECT_EQ(items[0].members[0].entry.key, "");
  // Both overloads have the path Outer.newFactory and the same first line, so only the full
  // header, with its int b, separates them.
  EXPECT_EQ(items[0].members[1].entry.key, "Outer.newFactory\x1fstatic Object newFactory(int a, int b)");
  for (const OutlineItem& i : {items[0], items[1], items[3]}) EXPECT_EQ(i.entry.key, "");
}

// Alternative definitions with equal headers and no enclosing definition
// are told apart by their place; a key that a later place would take is
// skipped when it is some definition's own.
TEST(DistinctKeys, EqualHeadersTakeTheirPlace) {
  const std::string text = "def f(x):\n    return 1\ndef f(x):\n    return 2\ndef f(x):\n    return 3\n";
  std::vector<OutlineItem> items;
  // The first definition is at 0, and each step looks for the next "def f" one byte further on.
  // After the third the search finds nothing, but k ends the loop before that offset is used.
  for (size_t at = 0, k = 0; k < 3; ++k, at = text.find("def f", at + 1)) {
    OutlineEntry e;
    e.name = "f";
    e.symbol_type = SymbolKind::Function;
    e.signature = "def f(x):";
    e.start_byte = at;
    e.end_byte = text.find("\n", text.find("return", at));
    items.push_back(item(std::move(e)));
  }
  assign_distinct_keys(items, text, {true});
  EXPECT_EQ(items[0].entry.key, "");
  // The literal is split because a hex escape takes in every hex digit after it: "\x1fdef" would
  // swallow the d, e and f.
  EXPECT_EQ(items[1].entry.key, "f\x1f" "def f(x)");
  // Name and header alone would repeat the key of items[1], so a second separator and the number 2
  // follow.
  EXPECT_EQ(items[2].entry.key, "f\x1f" "def f(x)\x1f" "2");
  // Run again: keys are cleared and made anew from the same input.
  assign_distinct_keys(items, text, {true});
  EXPECT_EQ(items[2].entry.key, "f\x1f" "def f(x)\x1f" "2");
}

}  // namespace
}  // namespace tembic

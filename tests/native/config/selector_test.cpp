/*
 * Checks parse_selector from three sides: the rule it builds, the error it reports, and the nodes
 * the rule matches in a small parsed tree. Structure is compared through the text that describe()
 * renders, so expected strings depend on that format. Further tests cover the nesting limit and
 * the overload that works on a caller's tokenizer and leaves unread input in it.
 */
#include "config/selector.h"

#include <gtest/gtest.h>

#include "rule_fixtures.h"

namespace tembic {
namespace {

using namespace testing_rules;
using Texts = std::vector<std::string>;

// Reports a parse failure with the selector text and error message. EXPECT is used because a gtest
// ASSERT can't appear in a function that returns a value.
Rule selector(std::string_view text) {
  auto r = parse_selector(text, js());
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

// Renders a kind the way describe() does. The id is looked up by name so that the expected strings
// don't depend on the grammar's numbering.
std::string k(std::string_view name) { return "kind(" + std::to_string(kind_id(name)) + ")"; }

TEST(Selector, Structure) {
  const std::string a = k("array"), n = k("number"), id = k("identifier");
  // The rightmost part of a selector is the node that matches, and what stands to its left becomes
  // a relation on it: "array > number" is a number inside a neighboring array.
  const std::string child = "any[all[all[" + n + "],inside(all[" + a + "],neighbor)]]";
  // In the expected text, any[...] holds the comma-separated branches and all[...] the conditions
  // of one branch. The combinators ">" and "+" give neighbor relations, while a blank and "~" give
  // relations that run to the end. A trailing comma adds no branch.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"number", "any[all[" + n + "]]"},
      {"array > number", child},
      {"array>number", child},
      {"array  >  number", child},
      {"array number", "any[all[all[" + n + "],inside(all[" + a + "],end)]]"},
      {"array   number", "any[all[all[" + n + "],inside(all[" + a + "],end)]]"},
      {"array \t number", "any[all[all[" + n + "],inside(all[" + a + "],end)]]"},
      {"array + number", "any[all[all[" + n + "],follows(all[" + a + "],neighbor)]]"},
      {"array ~ number", "any[all[all[" + n + "],follows(all[" + a + "],end)]]"},
      {"array,number", "any[all[" + a + "],all[" + n + "]]"},
      {"array , number", "any[all[" + a + "],all[" + n + "]]"},
      {"array,", "any[all[" + a + "]]"},
      {"", "any[]"},
      {":is(array, number) > identifier",
       "any[all[all[" + id + "],inside(all[any[all[" + a + "],all[" + n + "]]],neighbor)]]"},
      {"array:has(> number)", "any[all[" + a + ",has(all[" + n + "],neighbor)]]"},
      {"array:has(number)", "any[all[" + a + ",has(all[" + n + "],end)]]"},
      {":not(:has(number))", "any[all[not(all[has(all[" + n + "],end)])]]"},
      {"number:nth-child(2n+1 of number)", "any[all[" + n + ",nth(2,1,of all[" + n + "])]]"},
      {"number:nth-last-child( 1 )", "any[all[" + n + ",nth(0,1,rev)]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(selector(c.text)), c.want) << c.text;
}

TEST(Selector, Errors) {
  struct Case {
    std::string text;
    // Index of the alternative in the error's variant, so reordering those alternatives changes
    // the expected numbers.
    size_t variant;
    std::string message;
  } cases[] = {
      {"array,,number", 2, "Missing Selector"},
      {"array >", 2, "Missing Selector"},
      {"> array", 2, "Missing Selector"},
      {"array:has()", 2, "Missing Selector"},
      {"array:has(~ number)", 2, "Missing Selector"},
      {"array.x", 4, "class-selector is not supported yet"},
      {".x", 4, "class-selector is not supported yet"},
      {"array:first(number)", 7, "Unknown pseudo-class 'first'"},
      {"array:has", 5, "Expected '(' after pseudo-class"},
      {"array:nope", 5, "Expected '(' after pseudo-class"},
      {"array:has(number", 6, "Expected ')' to close pseudo-class"},
      {"array:nth-child(2 x)", 6, "Expected ')' to close pseudo-class"},
      {"array\tnumber", 0, "Illegal character \t encountered"},
      {"1array", 0, "Illegal character 1 encountered"},
      {"array:(x)", 1, "Unexpected token"},
      {"array)", 1, "Unexpected token"},
      {"no_such_kind", 3, "Invalid Kind"},
      {"array:has(no_such_kind)", 3, "Invalid Kind"},
      {"array:nth-child(odd)", 8, "Invalid nth-child"},
      {"array:nth-child(n+)", 8, "Invalid nth-child"},
  };
  // The tab cases depend on position: "array\tnumber" is rejected, while "array \t number" in the
  // Structure test passes because a space comes before the tab.
  for (const Case& c : cases) {
    auto r = parse_selector(c.text, js());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().variant().index(), c.variant) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  auto unknown = parse_selector("no_such_kind", js());
  ASSERT_FALSE(unknown.ok());
  // The outer message is general; the kind's name appears in the cause, so the whole chain is
  // compared.
  EXPECT_EQ(error_chain_messages(unknown.error()),
            (std::vector<std::string>{"Invalid Kind", "Kind `no_such_kind` is invalid."}));
}

TEST(Selector, DeepNestingIsRefused) {
  std::string deep;
  // Nesting this deep would exhaust the stack of a parser that recursed without a limit, so it
  // must end in an ordinary error.
  for (int i = 0; i < 100000; ++i) deep += ":not(";
  auto r = parse_selector(deep + "array" + std::string(100000, ')'), js());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "selector nesting deeper than 128 levels is not supported yet");

  std::string chain = "array";
  // Combinators count toward a limit as well, not just parentheses.
  for (int i = 0; i < 100000; ++i) chain += " > array";
  EXPECT_FALSE(parse_selector(chain, js()).ok());

  std::string fine = "array";
  for (int i = 0; i < 60; ++i) fine += " > array";
  // Both kinds of nesting together: 60 combinators inside 60 :is() levels add up to 120, under the
  // limit of 128.
  for (int i = 0; i < 60; ++i) fine = ":is(" + fine + ")";
  EXPECT_TRUE(parse_selector(fine, js()).ok());

  // The longest accepted chain also matches within the matcher's nesting cap.
  std::string longest = "array";
  for (int i = 0; i < 127; ++i) longest += " > array";
  auto rule = parse_selector(longest, js());
  ASSERT_TRUE(rule.ok());
  auto tree = parse(std::string(130, '[') + "x" + std::string(130, ']'));
  // The chain names 128 arrays, so a match needs 127 array ancestors. Of 130 nested arrays, those
  // at depths 128, 129 and 130 qualify, which makes 3.
  EXPECT_EQ(matching_texts(*rule, *tree).size(), 130u - 127u);
  // A matcher that hit its nesting cap could also return too few results, so the test checks that
  // no match error is pending.
  EXPECT_FALSE(take_rule_match_error());
}

TEST(Selector, LeftoverStaysInTheTokenizer) {
  SelectorTokenizer st("array) rest", js());
  // Unlike the text overload, which reports "Unexpected token" for "array)", this one stops at the
  // unmatched parenthesis and succeeds. The token stays in lookahead, and remaining starts just
  // after it.
  auto r = parse_selector(st);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(st.lookahead);
  EXPECT_EQ(st.lookahead->kind, SelectorToken::Kind::RightParen);
  EXPECT_EQ(st.remaining, " rest");
}

TEST(Selector, Matching) {
  // Commas count as neighbors, so "identifier + number" finds nothing although 4 follows x. The
  // nth-child positions skip them: 4 is the fourth child of the outer array, and the second when
  // numbers alone are counted.
  auto r = parse("[1, [2, 3], x, 4]; f(5);");
  struct Case {
    std::string text;
    Texts want;
  } cases[] = {
      {"number", {"1", "2", "3", "4", "5"}},
      {"", {}},
      {"array > number", {"1", "2", "3", "4"}},
      {"expression_statement > array > number", {"1", "4"}},
      {"array array > number", {"2", "3"}},
      {"identifier + number", {}},
      {"array + number", {}},
      {"number ~ number", {"3", "4"}},
      {"array ~ identifier", {"x"}},
      {"array:has(> array)", {"[1, [2, 3], x, 4]"}},
      {"expression_statement:has(> number)", {}},
      {"expression_statement:has(number)", {"[1, [2, 3], x, 4];", "f(5);"}},
      {"array:not(:has(array))", {"[2, 3]"}},
      {"number:nth-child(1)", {"1", "2", "5"}},
      {"number:nth-last-child(1)", {"3", "4", "5"}},
      {":nth-child(2 of number)", {"4", "3"}},
      {"number:nth-child(-n+2)", {"1", "2", "3", "5"}},
  };
  for (const Case& c : cases) {
    Texts got = matching_texts(selector(c.text), *r);
    Texts want = c.want;
    // Both lists are sorted because the order of matches is not under test; one case lists "4"
    // before "3".
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
  }
}

}  // namespace
}  // namespace tembic

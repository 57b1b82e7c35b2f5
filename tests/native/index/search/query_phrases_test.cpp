// The query syntax: which texts are conjunctions of quoted phrases, and the
// phrases they give.
#include "index/search/query_phrases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tembic {
namespace {

// An empty result means free text. A conjunction needs at least two quoted phrases, none of them
// blank, joined by an upper-case AND with white space on both sides, and nothing else around them.
TEST(ParseQueryPhrases, ConjunctionsAndFreeTexts) {
  using Phrases = std::vector<std::string>;
  struct Case {
    std::string query;
    ParsedQuery parsed;
  };
  // Phrases lose their outer white space, so " a " gives a, while a tab inside one is kept. A
  // single fault, such as the trailing AND or the missing space in "a"AND, turns the whole text
  // into free text; no partial list of phrases is returned.
  const std::vector<Case> cases = {
      {R"("a b" AND "c")", Phrases{"a b", "c"}},
      {"\"a\"\tAND\t\"b\"", Phrases{"a", "b"}},
      {"\"a\" \t AND  \n \"b\"", Phrases{"a", "b"}},
      {"\"a\"\u3000AND\u00a0\"b\"", Phrases{"a", "b"}},  // Unicode white space
      {R"(  " a "  AND "b"  AND "c"  )", Phrases{"a", "b", "c"}},
      {"\"x\ty\" AND \"z\"", Phrases{"x\ty", "z"}},  // inner white space stays
      {R"("a" and "b")", std::nullopt},
      {R"("a" "b")", std::nullopt},
      {R"("a""b")", std::nullopt},
      {R"("a" AND "b" c)", std::nullopt},
      {R"("a" AND "b" AND)", std::nullopt},
      {R"("a" AND "b" AND )", std::nullopt},
      {R"("a")", std::nullopt},
      {R"("a" AND "")", std::nullopt},
      {R"("a" AND "   ")", std::nullopt},
      {R"("a"AND "b")", std::nullopt},
      {R"("a" AND"b")", std::nullopt},
      {R"("a" ANDX "b")", std::nullopt},
      {R"("a" AND "b)", std::nullopt},
      {R"(x "a" AND "b")", std::nullopt},
      {"parse config", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query_phrases(c.query), c.parsed);
  }
}

}  // namespace
}  // namespace tembic

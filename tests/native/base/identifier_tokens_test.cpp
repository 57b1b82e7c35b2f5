#include "base/identifier_tokens.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace tembic {
namespace {

using Tokens = std::vector<std::string>;

TEST(IdentifierTokens, Table) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      // case changes: a split only where an upper-case letter follows a
      // lower-case letter or a digit
      {"parseXMLNode", {"parse", "xmlnode"}},
      {"getX2Y", {"get", "x2", "y"}},
      {"v2Api", {"v2", "api"}},
      {"HTTPServer", {"httpserver"}},
      {"snake_case", {"snake", "case"}},
      {"fooFoo_foo", {"foo", "foo", "foo"}},
      {"ÄpfelBäume", {"äpfel", "bäume"}},
      {"getÄpfel", {"get", "äpfel"}},
      {"ｆｏｏＢａｒ", {"ｆｏｏ", "ｂａｒ"}},
      // a title-case letter is neither upper nor lower case: no split, and
      // the flag it leaves is clear
      {"x\u01C5Yz", {"x\u01C6yz"}},
      // full lower-case mappings of each character alone
      {"İstanbul", {"i\u0307stanbul"}},
      {"ΟΔΟΣ", {"οδοσ"}},
      {"ΑΣ ΑΣ", {"ασ", "ασ"}},
      {"Iı", {"iı"}},
      // digits of any script are numeric: they join the run and allow a split
      // after them, never before
      {"123", {"123"}},
      {"abc123def", {"abc123def"}},
      {"ABC123Def", {"abc123", "def"}},
      {"x\u0663Y", {"x\u0663", "y"}},
      {"a²B", {"a²", "b"}},
      {"\u216BChapter", {"\u217B", "chapter"}},  // a roman numeral is numeric
      // CJK letters are alphabetic but neither case: they join their
      // neighbours; a numeral ideograph is a letter, not a digit
      {"日本語テキスト", {"日本語テキスト"}},
      {"変数Name", {"変数name"}},
      {"fooBar漢字", {"foo", "bar漢字"}},
      {"名前_値", {"名前", "値"}},
      {"一A", {"一a"}},
      // combining marks: only the alphabetic ones (vowel signs) join a run;
      // an accent or a virama separates like punctuation
      {"café", {"café"}},
      {"cafe\u0301", {"cafe"}},
      {"e\u0301x", {"e", "x"}},
      {"कि", {"कि"}},
      {"नमस्ते", {"नमस", "ते"}},
      // separators only separate
      {"a.b-c d", {"a", "b", "c", "d"}},
      {"__init__", {"init"}},
      {"foo😀bar", {"foo", "bar"}},
      {"ab\xFF" "cd", {"ab", "cd"}},
      {"--::..()", {}},
      {" \t\n", {}},
      {"\u00A0\u2014«»", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(identifier_tokens(c.text), c.tokens) << c.text;
}

// The all-ASCII shortcut gives what the Unicode walk gives: over every text
// of up to two ASCII characters, and over many generated identifiers that
// mix letters of both cases, digits, separators and control characters.
TEST(IdentifierTokens, AsciiShortcutAgreesWithUnicodeWalk) {
  for (int a = 0; a < 128; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(identifier_tokens(one), detail::identifier_tokens_unicode(one)) << a;
    for (int b = 0; b < 128; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(identifier_tokens(two), detail::identifier_tokens_unicode(two)) << a << ' ' << b;
    }
  }
  const std::string common = "aAbBxXyYzZ09_-. ";
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<int> any_ascii(0, 127);
  std::uniform_int_distribution<std::size_t> pick_common(0, common.size() - 1);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::size_t len = length(rng); text.size() < len;)
      text.push_back(coin(rng) == 0 ? static_cast<char>(any_ascii(rng)) : common[pick_common(rng)]);
    ASSERT_EQ(identifier_tokens(text), detail::identifier_tokens_unicode(text)) << text;
  }
}

}  // namespace
}  // namespace tembic

#include <gtest/gtest.h>

#include <string>

#include "base/unicode_text.h"

namespace tembic {
namespace {

TEST(DecomposeCanonical, FullDecompositionHangulAndStableReordering) {
  struct Case {
    std::u32string in;
    std::u32string out;
  };
  const Case cases[] = {
      {U"", U""},
      {U"abc", U"abc"},
      {U"\u00E9", U"e\u0301"},
      {U"\u0130", U"I\u0307"},
      // full decomposition: U+01D5 is U+00DC plus macron, U+00DC is U plus
      // diaeresis
      {U"\u01D5", U"U\u0308\u0304"},
      // Hangul syllables arithmetically into their jamo
      {U"\uD55C", U"\u1112\u1161\u11AB"},
      {U"\uAC00", U"\u1100\u1161"},
      // marks ordered by combining class (dot below 220 before acute 230),
      // equal classes kept in their order, a starter ends the run
      {U"a\u0301\u0323", U"a\u0323\u0301"},
      {U"a\u0301\u0300\u0323", U"a\u0323\u0301\u0300"},
      {U"a\u0301b\u0323", U"a\u0301b\u0323"},
      // singletons and compatibility forms: only the canonical ones change
      {U"\u212B", U"A\u030A"},
      {U"\uFB01", U"\uFB01"},
      {U"\U0001F600\u200B", U"\U0001F600\u200B"},
  };
  for (const auto& c : cases) EXPECT_EQ(decompose_canonical(c.in), c.out);
}

TEST(GeneralCategories, MarksAndPunctuation) {
  for (char32_t c : {U'\u0301', U'\u0903', U'\u20DD', U'\u0307'}) EXPECT_TRUE(is_mark(c)) << static_cast<int>(c);
  for (char32_t c : {U'a', U'\u00B4', U'^', U'\u02C6', U'\u200B'}) EXPECT_FALSE(is_mark(c)) << static_cast<int>(c);
  for (char32_t c : {U'_', U'-', U'(', U')', U'\u00AB', U'\u00BB', U'!', U'\u3002', U'\u2014', U'\uFF0C'})
    EXPECT_TRUE(is_punctuation(c)) << static_cast<int>(c);
  for (char32_t c : {U'$', U'+', U'^', U'`', U'\u20AC', U'a', U' ', U'\u00A9'})
    EXPECT_FALSE(is_punctuation(c)) << static_cast<int>(c);
}

}  // namespace
}  // namespace tembic

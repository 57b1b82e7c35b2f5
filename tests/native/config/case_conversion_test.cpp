#include "config/case_conversion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tembic {
namespace {

using Seps = std::optional<std::vector<Separator>>;
constexpr auto kLower = StringCase::LowerCase;
constexpr auto kUpper = StringCase::UpperCase;
constexpr auto kCap = StringCase::Capitalize;
constexpr auto kCamel = StringCase::CamelCase;
constexpr auto kSnake = StringCase::SnakeCase;
constexpr auto kKebab = StringCase::KebabCase;
constexpr auto kPascal = StringCase::PascalCase;

TEST(ConvertCase, Table) {
  struct Case {
    std::string text;
    StringCase to;
    Seps seps;
    std::string want;
  } cases[] = {
      {"fooBar", kSnake, std::nullopt, "foo_bar"},
      {"fooBar", kKebab, std::nullopt, "foo-bar"},
      {"fooBar", kPascal, std::nullopt, "FooBar"},
      {"fooBar", kCamel, std::nullopt, "fooBar"},
      // The last capital of a capital run starts the next word.
      {"XMLParser", kSnake, std::nullopt, "xml_parser"},
      {"myXML", kSnake, std::nullopt, "my_xml"},
      // Later words are capitalized, not lower-cased.
      {"FOO_BAR", kCamel, std::nullopt, "fooBAR"},
      {"FOO_BAR", kPascal, std::nullopt, "FOOBAR"},
      // Empty words are skipped.
      {"foo__bar-", kSnake, std::nullopt, "foo_bar"},
      {"--", kSnake, std::nullopt, ""},
      {"--", kCamel, std::nullopt, ""},
      // A neutral character after a lower-case letter suppresses the next cut.
      {"a1B", kSnake, std::nullopt, "a1b"},
      {"version2Alpha", kSnake, std::nullopt, "version2_alpha"},
      {"foo.bar/baz qux", kKebab, std::nullopt, "foo-bar-baz-qux"},
      // An explicit list: only its delimiters, case cuts only with caseChange.
      {"fooBar-baz", kSnake, Seps{{Separator::Dash}}, "foobar_baz"},
      {"fooBar-baz", kSnake, Seps{{Separator::Dash, Separator::CaseChange}}, "foo_bar_baz"},
      {"foo_bar.baz", kKebab, Seps{{Separator::Dot, Separator::Dot}}, "foo_bar-baz"},
      {"foo-bar", kKebab, Seps{std::vector<Separator>{}}, "foo-bar"},
      {"Foo-Bar", kLower, Seps{std::vector<Separator>{}}, "foo-bar"},
      // Only U+0020 is the space delimiter.
      {"foo\tbar", kSnake, std::nullopt, "foo\tbar"},
      {"FOO\tBAR", kSnake, std::nullopt, "foo\tbar"},
      // Full Unicode mappings.
      {"straße", kUpper, std::nullopt, "STRASSE"},
      {"ß", kUpper, std::nullopt, "SS"},
      {"ßx", kCap, std::nullopt, "SSx"},
      {"éa", kCap, std::nullopt, "Éa"},
            {"ΣΑΣ ΟΔΟΣ", kSnake, std::nullopt, "\u03c3\u03b1\u03c2_\u03bf\u03b4\u03bf\u03c2"},
      // Non-ASCII capitals cut words too.
      {"árvíztűrőTükörfúró", kSnake, std::nullopt, "árvíztűrő_tükörfúró"},
      // Separators do not matter to the whole-text cases.
      {"fooBar", kUpper, std::nullopt, "FOOBAR"},
      {"foo_Bar", kCap, std::nullopt, "Foo_Bar"},
      {"Foo Bar", kLower, Seps{{Separator::Space}}, "foo bar"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(convert_case(c.text, c.to, c.seps), c.want) << c.text << " to " << static_cast<int>(c.to);
}

TEST(ConvertCase, EmptyTextStaysEmpty) {
  for (StringCase to : {kLower, kUpper, kCap, kCamel, kSnake, kKebab, kPascal})
    EXPECT_EQ(convert_case("", to, std::nullopt), "") << static_cast<int>(to);
}

TEST(ConvertCase, FinalSigmaOnlyAtWordEnd) {
  // Lower-casing ΟΔΟΣ ends in final sigma U+03C2 and keeps the medial one elsewhere.
  EXPECT_EQ(convert_case("ΟΔΟΣ", kLower, std::nullopt), "οδο\u03c2");
  EXPECT_EQ(convert_case("ΣΟΣ", kLower, std::nullopt), "\u03c3ο\u03c2");
}

TEST(SplitWords, SlicesOfTheInput) {
  const std::string text = "HTTPServer_v2Beta";
  std::vector<std::string_view> words = split_words(text, std::nullopt);
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "HTTP");
  EXPECT_EQ(words[1], "Server");
  EXPECT_EQ(words[2], "v2");
  EXPECT_EQ(words[3], "Beta");
  for (std::string_view w : words) {
    EXPECT_GE(w.data(), text.data());
    EXPECT_LE(w.data() + w.size(), text.data() + text.size());
  }
  // A held multi-byte capital moves into the next word whole.
  std::vector<std::string_view> greek = split_words("ΑΒΓδ", std::nullopt);
  ASSERT_EQ(greek.size(), 2u);
  EXPECT_EQ(greek[0], "ΑΒ");
  EXPECT_EQ(greek[1], "Γδ");
}

TEST(ConvertCase, IllFormedUtf8DoesNotCrash) {
  const std::string bad = "ab\xC3(cD\xFF";
  EXPECT_FALSE(convert_case(bad, kSnake, std::nullopt).empty());
  EXPECT_FALSE(convert_case(bad, kUpper, std::nullopt).empty());
}

}  // namespace
}  // namespace tembic

// The rule records: value semantics, name maps, name lookups and compiled
// `replace` expressions.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "config/records/rule_core.h"

namespace tembic {
namespace {

// Assigning to an existing key replaces its value in place. The second "b" therefore leaves the
// order b, a and only changes 1 to 3.
TEST(RecordsTest, NamedMapKeepsFirstPositionAndLastValue) {
  NamedMap<int> m;
  m.insert_or_assign("b", 1);
  m.insert_or_assign("a", 2);
  m.insert_or_assign("b", 3);
  // Copying into a vector makes the comparison depend on iteration order as well as content.
  std::vector<std::pair<std::string, int>> seen(m.begin(), m.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"b", 3}, {"a", 2}}));
  EXPECT_EQ(*m.find("b"), 3);
  EXPECT_EQ(m.find("c"), nullptr);
}

// Lookups are case-sensitive and give nullopt for unknown names. The indexes 11 and 3 are
// positions in fixed name lists, so inserting a name earlier in a list shifts them.
TEST(RecordsTest, NameLookups) {
  EXPECT_EQ(rule_field_index("not"), std::optional<std::size_t>(11));
  EXPECT_EQ(rule_field_index("Not"), std::nullopt);
  EXPECT_EQ(pattern_strictness_from_name("template"), PatternStrictness::Template);
  EXPECT_EQ(pattern_strictness_from_name("Smart"), std::nullopt);
  EXPECT_EQ(string_case_from_name("pascalCase"), StringCase::PascalCase);
  EXPECT_EQ(string_case_from_name("UpperCase"), std::nullopt);
  EXPECT_EQ(separator_from_name("underscore"), Separator::Underscore);
  EXPECT_EQ(transform_kind_from_name("rewrite"), std::optional<std::size_t>(3));
}

TEST(RecordsTest, TransformRegex) {
  auto ok = TransformRegex::compile("\\s*\\{[\\s\\S]*$");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->source(), "\\s*\\{[\\s\\S]*$");
  // The match runs from the blank before the brace to the end of the text. [\s\S] is what lets it
  // cross the newline.
  EXPECT_TRUE(RE2::PartialMatch("fn f() {\n}", ok->regex()));
  Replace r{"$DECL", *ok, ""};
  Replace copy = r;  // copies share the compiled expression
  EXPECT_EQ(&copy.replace.regex(), &r.replace.regex());

  auto bad = TransformRegex::compile("(a");
  ASSERT_FALSE(bad.ok());
  // Only a fragment is compared, since the wording comes from the regex library.
  EXPECT_NE(bad.error().find("missing )"), std::string::npos) << bad.error();
}

TEST(RecordsTest, CoreCopiesAreIndependent) {
  SerializableRuleCore core;
  core.rule.kind = "a";
  core.utils.emplace();
  SerializableRule util;
  util.not_ = Box<SerializableRule>(SerializableRule{});
  core.utils->insert_or_assign("u", util);
  SerializableRuleCore copy = core;
  (*copy.utils->find("u")->not_)->kind = "changed";
  // The copy's nested rule was changed through its Box, so a Box that shared its target would show
  // "changed" here too.
  EXPECT_FALSE((*core.utils->find("u")->not_)->kind.has_value());
  SerializableFixer fixer = std::vector<SerializableFixConfig>{SerializableFixConfig{"$A", std::nullopt, std::nullopt, "t"}};
  // Index 2 of the variant is the list of fix configurations.
  EXPECT_EQ(std::get<2>(fixer).front().title, "t");
}

}  // namespace
}  // namespace tembic

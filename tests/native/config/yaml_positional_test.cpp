// Positional rules (`nthChild`) and source ranges (`range`) read from
// buffered YAML rule objects.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "yaml_test_support.h"

namespace tembic {
namespace {

using testing::read_rule;
using testing::rule_error;

// Neither the simple nor the complex form could be read. An untagged enum gives this one text for
// all such input, so causes as different as a duplicate `position` and a misspelt key inside
// ofRule look alike.
const std::string kNthMismatch = "data did not match any variant of untagged enum SerializableNthChild";

NthChildSimple simple_of(const char* yaml) {
  auto r = read_rule(yaml);
  EXPECT_TRUE(r.ok()) << yaml << ": " << r.error().display();
  // ASSERT_ macros need a function returning void, so a failed read is recorded with EXPECT_, and
  // 999, which no case expects, makes the caller's comparison fail too.
  if (!r.ok()) return NthChildSimple(uint64_t(999));
  return std::get<NthChildSimple>(*r->nthChild);
}

// Reading does not interpret formulas: `0x10` becomes the number 16, but a quoted '3' and `2n+1`
// are kept as text, spaces included.
TEST(YamlPositionalTest, NthChildForms) {
  EXPECT_EQ(simple_of("nthChild: 3"), NthChildSimple(uint64_t(3)));
  EXPECT_EQ(simple_of("nthChild: 0x10"), NthChildSimple(uint64_t(16)));
  EXPECT_EQ(simple_of("nthChild: 0"), NthChildSimple(uint64_t(0)));
  EXPECT_EQ(simple_of("nthChild: '3'"), NthChildSimple(std::string("3")));
  EXPECT_EQ(simple_of("nthChild: 2n+1"), NthChildSimple(std::string("2n+1")));
  EXPECT_EQ(simple_of("nthChild: ' 2n + 1 '"), NthChildSimple(std::string(" 2n + 1 ")));

  auto full = read_rule("nthChild: {position: 2, reverse: true, ofRule: {kind: a}, foo: 1}");
  ASSERT_TRUE(full.ok()) << full.error().display();
  const auto& c = std::get<NthChildComplex>(*full->nthChild);
  EXPECT_EQ(c.position, NthChildSimple(uint64_t(2)));
  EXPECT_TRUE(c.reverse);
  ASSERT_TRUE(c.ofRule.has_value());
  EXPECT_EQ((*c.ofRule)->kind, "a");

  // Integer keys select fields by position, so `0` stands for `position`. An ofRule without a
  // value counts as absent, whereas the null `reverse` in the next test is a mismatch.
  auto bare = read_rule("nthChild: {0: 4, ofRule: }");
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  const auto& b = std::get<NthChildComplex>(*bare->nthChild);
  EXPECT_EQ(b.position, NthChildSimple(uint64_t(4)));
  EXPECT_FALSE(b.ofRule.has_value());
  EXPECT_FALSE(b.reverse);
}

// Only a null directly under nthChild has a message of its own. The last case reads without error:
// unknown integer and string keys are skipped, while a floating point key such as `1.5` makes the
// whole value unreadable.
TEST(YamlPositionalTest, NthChildMessages) {
  const std::pair<const char*, std::string> cases[] = {
      {"nthChild:", "Maybe field cannot be null."},
      {"nthChild: -1", kNthMismatch},
      {"nthChild: 1.5", kNthMismatch},
      {"nthChild: true", kNthMismatch},
      {"nthChild: [1]", kNthMismatch},
      {"nthChild: {reverse: true}", kNthMismatch},
      {"nthChild: {position: 1, reverse: }", kNthMismatch},
      {"nthChild: {position: 1, ofRule: {kindd: a}}", kNthMismatch},
      {"nthChild: {position: 1, position: 2}", kNthMismatch},
      {"nthChild: {position: 1, 1.5: x}", kNthMismatch},
      {"nthChild: {position: 1, 7: x, other: y}", ""},
  };
  for (const auto& [yaml, error] : cases) EXPECT_EQ(rule_error(yaml), error) << yaml;
}

TEST(YamlPositionalTest, RangeForms) {
  auto map = read_rule("range: {start: {line: 1, column: 0}, end: {line: 1, column: 5}}");
  auto seq = read_rule("range: [[1, 0], [1, 5]]");
  // Key 0 is start and 1 is end; inside a position 0 is line and 1 is column. The extra keys `9`
  // and `other` are ignored.
  auto keyed = read_rule("range: {0: [1, 0], 1: {0: 1, 1: 5, 9: x}, other: 1}");
  ASSERT_TRUE(map.ok() && seq.ok() && keyed.ok());
  const SerializableRange expected{{1, 0}, {1, 5}};
  EXPECT_EQ(*map->range, expected);
  EXPECT_EQ(*seq->range, expected);
  EXPECT_EQ(*keyed->range, expected);

  // The two ends lose their column in different ways: `~` is null, and `col` is an unknown key
  // that is skipped.
  auto no_columns = read_rule("range: [[1, ~], {line: 2, col: 3}]");
  ASSERT_TRUE(no_columns.ok()) << no_columns.error().display();
  EXPECT_EQ(*no_columns->range, (SerializableRange{{1, std::nullopt}, {2, std::nullopt}}));
  // An end before its start reads; the rule compiler refuses it.
  EXPECT_TRUE(read_rule("range: {start: {line: 3}, end: {line: 1}}").ok());
}

// A position written as a mapping may leave out column, but one written as a sequence needs
// exactly two elements, so `[1]` fails where `{line: 1}` reads. Too few elements name the expected
// struct, too many do not. A null still counts as given: `column: ~` followed by `column: 2` is a
// duplicate.
TEST(YamlPositionalTest, RangeMessages) {
  const std::pair<const char*, std::string> cases[] = {
      {"range:", "Maybe field cannot be null."},
      {"range: 5", "invalid type: integer `5`, expected struct SerializableRange"},
      {"range: {start: 5, end: 5}", "invalid type: integer `5`, expected struct SerializablePosition"},
      {"range: []", "invalid length 0, expected struct SerializableRange with 2 elements"},
      {"range: [[1, 0]]", "invalid length 1, expected struct SerializableRange with 2 elements"},
      {"range: [[1, 0], [1, 0], [1, 0]]", "invalid length 3, expected 2 elements in sequence"},
      {"range: [[1], [1]]", "invalid length 1, expected struct SerializablePosition with 2 elements"},
      {"range: [[], [1, 0]]", "invalid length 0, expected struct SerializablePosition with 2 elements"},
      {"range: [[1, 0, 0], [1, 0]]", "invalid length 3, expected 2 elements in sequence"},
      {"range: {start: {line: 1}}", "missing field `end`"},
      {"range: {end: {line: 1}}", "missing field `start`"},
      {"range: {}", "missing field `start`"},
      {"range: {start: {column: 1}, end: {line: 1}}", "missing field `line`"},
      {"range: {start: {line: 1}, start: {line: 2}, end: {line: 3}}", "duplicate field `start`"},
      {"range: {start: {line: 1, column: ~, column: 2}, end: {line: 1}}", "duplicate field `column`"},
      {"range: {start: {line: -1}, end: {line: 1}}", "invalid value: integer `-1`, expected usize"},
      {"range: {start: {line: '1'}, end: {line: 1}}", "invalid type: string \"1\", expected usize"},
      {"range: {start: {line: 1, column: 1.5}, end: {line: 1}}",
       "invalid type: floating point `1.5`, expected usize"},
      {"range: {start: {line: 1}, end: {line: 1}, true: 1}",
       "invalid type: boolean `true`, expected field identifier"},
  };
  for (const auto& [yaml, error] : cases) EXPECT_EQ(rule_error(yaml), error) << yaml;
}

}  // namespace
}  // namespace tembic

/*
 * Exercises three analyses made on rules and their text without running a search: parsing `An+B`
 * child positions, narrowing the node kinds a rule can match, and collecting the variables a rule
 * defines. Each is driven by a table or a short list of expectations. The kind analysis combines
 * results through nested rules and follows utility references by name into a shared registration,
 * which is why the fixtures register utilities before the cases are built.
 */
#include "config/rule_analysis.h"

#include <gtest/gtest.h>

#include "config/nth_child_position.h"
#include "config/utility_maps.h"
#include "rule_fixtures.h"

namespace tembic {
namespace {

using namespace testing_rules;

TEST(NthChildPosition, Table) {
  struct Case {
    std::string text;
    std::optional<std::pair<int32_t, int32_t>> want;
    // Index 0 is the illegal character error and index 1 the syntax error. `odd` gives 0 because
    // `o` cannot occur in a position, while `2n3` gives 1 because its characters are allowed but
    // their order is not.
    size_t error = 0;  // variant index when want is empty
    char32_t illegal = 0;
  } cases[] = {
      {"3", {{0, 3}}},          {"2n+1", {{2, 1}}},         {" 2 n + 1 ", {{2, 1}}}, {"-n+3", {{-1, 3}}},
      {"n", {{1, 0}}},          {"2n", {{2, 0}}},           {"-3", {{0, -3}}},       {"2n-1", {{2, -1}}},
      {"+n", {{1, 0}}},         {"N+2", {{1, 2}}},          {"\u30002n\u2003+1", {{2, 1}}},
      {"n+", {}, 1},            {"2n3", {}, 1},             {"1n+2n", {}, 1},        {"+-1", {}, 1},
      {"", {}, 1},              {"  ", {}, 1},              {"odd", {}, 0, U'o'},    {"2n+\u00e9", {}, 0, U'\u00e9'},
  };
  for (const Case& c : cases) {
    auto got = nth_child_position_from_str(c.text);
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.text;
      continue;
    }
    EXPECT_EQ(got.error().variant().index(), c.error) << c.text;
    if (c.illegal != 0) {
      EXPECT_EQ(std::get<NthChildError::IllegalCharacter>(got.error().variant()).character, c.illegal);
    }
  }
  EXPECT_EQ(parse_nth_child_position(uint64_t{7}), (NthChildPosition{0, 7}));
  // Only the low 32 bits survive here; they are all ones, which reads as -1 in a signed 32-bit
  // offset.
  EXPECT_EQ(parse_nth_child_position(uint64_t{0x1FFFFFFFF}), (NthChildPosition{0, -1}));
  // Numbers in the text above 2^31 - 1 are refused, as the integer form is.
  EXPECT_EQ(*nth_child_position_from_str("2147483647"), (NthChildPosition{0, 2147483647}));
  EXPECT_EQ(*nth_child_position_from_str("-2147483647n+2147483647"), (NthChildPosition{-2147483647, 2147483647}));
  // The limit applies to the digits before the sign is taken into account, so `-2147483648` is
  // refused although an `int32_t` could hold it. `4294967297` is 2^32 + 1 and would turn into 1 if
  // it were cut to 32 bits.
  for (const char* text : {"4294967297", "n+4294967297", "2147483648", "-2147483648", "99999999999n"}) {
    auto r = nth_child_position_from_str(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(std::holds_alternative<NthChildError::InvalidSyntax>(r.error().variant())) << text;
  }
}

// No value means the rule cannot be narrowed to a set of kinds. An empty list is the opposite: no
// kind can satisfy the rule. The table below depends on keeping the two apart.
std::optional<std::vector<uint16_t>> kinds_of(const Rule& r) {
  auto k = potential_kinds(r);
  if (!k) return std::nullopt;
  return k->kinds();
}

TEST(PotentialKinds, Table) {
  const uint16_t x = kind_id("identifier"), y = kind_id("number");
  using K = std::optional<std::vector<uint16_t>>;
  auto some = [](std::vector<uint16_t> v) { return K(std::move(v)); };
  RuleRegistration reg = RuleRegistration::create();
  reg.local->rules.emplace("util", kind("identifier"));
  // This utility refers to itself by name, so following references without tracking visited ones
  // would never end. The cycle case expects it to count as not narrowable.
  reg.local->rules.emplace("loop", make_nth_child_rule(1, 0, Rule(MatchesRule{make_utility_reference("loop", reg)}), false));
  Pattern templ = compile("f($A)");
  // The same pattern text appears below as `inner pattern` and yields `call_expression`; under
  // template strictness the node kind no longer bounds what may match.
  templ.strictness = Strictness::Template;
  struct Case {
    std::string name;
    Rule rule;
    K want;
  };
  std::vector<Case> cases;
  cases.push_back({"all of kind and not", make_all_rule(rules(kind("identifier"), make_not_rule(kind("number")))), some({x})});
  // `any` is a union, so one member without known kinds leaves the whole rule open. `all` is an
  // intersection, so the same regex is ignored there and the kind alone decides.
  cases.push_back({"any of kind and regex", make_any_rule(rules(kind("identifier"), regex("a"))), std::nullopt});
  cases.push_back({"all of kind and regex", make_all_rule(rules(kind("identifier"), regex("a"))), some({x})});
  cases.push_back({"all of two kinds", make_all_rule(rules(kind("identifier"), kind("number"))), some({})});
  cases.push_back({"any of two kinds", make_any_rule(rules(kind("identifier"), kind("number"))),
                   some({std::min(x, y), std::max(x, y)})});
  // With no members, a union is the empty set and an intersection restricts nothing.
  cases.push_back({"empty any", make_any_rule({}), some({})});
  cases.push_back({"empty all", make_all_rule({}), std::nullopt});
  cases.push_back({"template pattern", Rule(std::move(templ)), std::nullopt});
  cases.push_back({"inner pattern", pattern("f($A)"), some({kind_id("call_expression")})});
  cases.push_back({"variable pattern", pattern("$A"), std::nullopt});
  cases.push_back({"nthChild of kind", make_nth_child_rule(1, 0, kind("identifier"), false), some({x})});
  cases.push_back({"nthChild alone", make_nth_child_rule(1, 0, std::nullopt, false), std::nullopt});
  cases.push_back({"matches local utility", Rule(MatchesRule{make_utility_reference("util", reg)}), some({x})});
  cases.push_back({"matches nothing registered", Rule(MatchesRule{make_utility_reference("none", reg)}), std::nullopt});
  cases.push_back({"matches a cycle", Rule(MatchesRule{make_utility_reference("loop", reg)}), std::nullopt});
  // The inner kind describes a descendant, not the matched node, so it says nothing about the
  // node's own kind.
  cases.push_back({"has", make_relation_rule_has(kind("identifier"), CompiledStopBy::end()), std::nullopt});
  for (const Case& c : cases) EXPECT_EQ(kinds_of(c.rule), c.want) << c.name;

  // The class is only context for parsing; the selector picks the field inside it, and the kinds
  // follow that selected node.
  auto contextual = parse_pattern(js(), "class A { $F = 1 }", std::string_view("field_definition"));
  ASSERT_TRUE(contextual.ok());
  EXPECT_EQ(kinds_of(Rule(std::move(contextual).value())), (some({kind_id("field_definition")})));
}

TEST(DefinedVars, Table) {
  using Names = std::unordered_set<std::string_view>;
  // Variables are collected even under negation, and the next cases show the same for a relation's
  // stop rule and the inner rule of `nthChild`.
  EXPECT_EQ(defined_vars(make_not_rule(pattern("$A + 1"))), (Names{"A"}));
  EXPECT_EQ(defined_vars(make_relation_rule_inside(pattern("$A + 1"), CompiledStopBy::until(pattern("$B($$$C)")))),
            (Names{"A", "B", "C"}));
  EXPECT_EQ(defined_vars(kind("identifier")), Names{});
  EXPECT_EQ(defined_vars(make_any_rule(rules(pattern("$A"), make_nth_child_rule(1, 0, pattern("$D"), false)))),
            (Names{"A", "D"}));
}

}  // namespace
}  // namespace tembic

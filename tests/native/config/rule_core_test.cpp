/*
 * Checks the stages of rule_core_match in the order they run: the kind pre-filter, the rule
 * itself, the constraints on captured variables, then the transforms. Tests build a RuleCore
 * through core_of, set its kinds, constraints or transforms directly, and match it against a node
 * of a parsed snippet. The EnvSlot passed in carries the captures out, so it is inspected after
 * failures as well as successes to see which stage left something behind.
 */
#include "config/rule_core.h"

#include <gtest/gtest.h>

#include "config/rule_analysis.h"
#include "config/transform.h"
#include "rule_fixtures.h"

namespace tembic {
namespace {

using namespace testing_rules;

RuleCore core_of(Rule rule) {
  // The kinds are computed first because the rule is moved away in the return statement; reading
  // it afterwards would see a moved-from value.
  std::optional<KindSet> kinds = potential_kinds(rule);
  return RuleCore{std::move(rule), std::move(kinds), {}, nullptr, RuleRegistration::create()};
}

TEST(RuleCoreMatch, KindPreFilterRejectsBeforeTheRuleRuns) {
  RuleCore core = core_of(pattern("$A"));
  // `$A` accepts this identifier, so the rejection below can only come from the narrowed kind set.
  core.kinds = KindSet{kind_id("call_expression")};
  auto r = parse("f(x)");
  EnvSlot env;
  EXPECT_FALSE(rule_core_match(core, node_with_text(*r, "identifier", "x"), env));
  EXPECT_TRUE(env->singles().empty());
  EXPECT_TRUE(env.is_shared() || env->undo_log().empty());
  ASSERT_TRUE(rule_core_match(core, nodes_of_kind(*r, "call_expression").at(0), env));
  EXPECT_EQ(env->get_single("A")->text(), "f(x)");
  // A kind id beyond the set's size is outside it.
  core.kinds = KindSet{1};
  EXPECT_FALSE(rule_core_match(core, nodes_of_kind(*r, "call_expression").at(0), env));
}

TEST(RuleCoreMatch, Constraints) {
  auto r = parse("f(x, 1); g(y, 2);");
  NodeRef f_call = nodes_of_kind(*r, "call_expression").at(0);
  // The call tested is `f(x, 1)`, so A is `x`. In the last two rows the regex `never` occurs
  // nowhere in the call; a match there proves that the constraint was skipped.
  struct Case {
    std::string name;
    std::string rule_pattern;
    std::vector<std::pair<std::string, std::string>> constraints;  // name -> regex
    bool matches;
  } cases[] = {
      {"constraint holds", "$F($A, $B)", {{"A", "^x$"}}, true},
      {"constraint fails", "$F($A, $B)", {{"A", "^y$"}}, false},
      {"uncaptured variable is not checked", "$F($A, $B)", {{"Z", "never"}}, true},
      {"multi capture is not checked", "$F($$$ARGS)", {{"ARGS", "never"}}, true},
  };
  for (const Case& c : cases) {
    RuleCore core = core_of(pattern(c.rule_pattern));
    for (const auto& [var, re] : c.constraints) core.constraints.emplace(var, regex(re));
    EnvSlot env;
    EXPECT_EQ(rule_core_match(core, f_call, env).has_value(), c.matches) << c.name;
  }
}

TEST(RuleCoreMatch, FailedConstraintRemovesCapturesOfEarlierConstraints) {
  auto r = parse("f(x, 1);");
  NodeRef call = nodes_of_kind(*r, "call_expression").at(0);
  RuleCore core = core_of(pattern("f($A, $B)"));
  // $A is captured first, so its constraint runs first and captures $C.
  core.constraints.emplace("A", pattern("$C"));
  // B is `1`, so this fails after A's constraint has already captured C as `x`.
  core.constraints.emplace("B", regex("^2$"));
  EnvSlot env;
  EXPECT_FALSE(rule_core_match(core, call, env));
  EXPECT_FALSE(env->get_single("C"));
  // The rule's own captures remain.
  EXPECT_EQ(env->get_single("A")->text(), "x");
  EXPECT_EQ(env->nesting(), 0u);

  // The old entry goes first, since emplace on a standard map keeps the value of an existing key.
  core.constraints.erase("B");
  core.constraints.emplace("B", regex("^1$"));
  EnvSlot ok;
  ASSERT_TRUE(rule_core_match(core, call, ok));
  EXPECT_EQ(ok->get_single("C")->text(), "x");
}

TEST(RuleCoreMatch, ErrorKindLeafRootIsNotPreFilteredAway) {
  // A pattern whose root is an error-kind leaf accepts a candidate of any
  // kind, so its potential kinds must admit every kind.
  Pattern p;
  p.node = PatternNode::leaf(kErrorKindId, false, "");
  Rule rule(std::move(p));
  EXPECT_FALSE(potential_kinds(rule));
  RuleCore core = core_of(std::move(rule));
  auto r = parse("x;");
  EnvSlot env;
  EXPECT_TRUE(rule_core_match(core, node_with_text(*r, "identifier", "x"), env));

  // An inner error-kind node without children narrows the kinds no more than the leaf does.
  Pattern inner;
  inner.node = PatternNode::inner(kErrorKindId, {});
  EXPECT_FALSE(potential_kinds(Rule(std::move(inner))));
}

TEST(RuleCoreMatch, TransformsRunAfterConstraints) {
  auto r = parse("hello(1);");
  RuleCore core = core_of(pattern("$F($$$)"));
  core.constraints.emplace("F", regex("^hel"));
  auto list = std::make_shared<CompiledTransforms>();
  // Characters 0 to 3 of the captured `hello` give `hel`.
  list->emplace_back("HEAD", CompiledTransform{*parse_meta_var("$F", U'$'), CompiledSubstring{0, 3}});
  core.transforms = list;
  EnvSlot env;
  ASSERT_TRUE(rule_core_match(core, nodes_of_kind(*r, "call_expression").at(0), env));
  EXPECT_EQ(env->get_transformed("HEAD"), "hel");

  // The rule still matches and captures F; only the constraint fails, so a HEAD here would mean
  // that transforms ran too early.
  core.constraints.begin()->second = regex("^nope");
  EnvSlot failed;
  EXPECT_FALSE(rule_core_match(core, nodes_of_kind(*r, "call_expression").at(0), failed));
  EXPECT_FALSE(failed->get_transformed("HEAD"));
}

}  // namespace
}  // namespace tembic

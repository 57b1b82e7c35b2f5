/*
 * Checks how named local utility rules are vetted, ordered, registered and matched. Most tests put
 * a rule and its utilities into a SerializableRuleCore, hand it to resolve_rule_env and compare
 * the debug form of the outcome, or match the result against parsed source. Others call one step
 * alone: the id check, the dependency order, register_local_util or build_rule. Utilities stay in
 * the registration's map after resolving, so a reused environment meets them as duplicates. A
 * failure during matching is reported apart from the match result and is fetched with
 * take_rule_match_error, which some tests call first to drop a leftover.
 */
#include <gtest/gtest.h>

#include "config/build_rule.h"
#include "config/parameterized_util.h"
#include "config/rule_env.h"
#include "config/utility_maps.h"
#include "config/utility_order.h"
#include "rule_fixtures.h"
#include "rule_records.h"

namespace tembic {
namespace {

using namespace testing_rules;
using namespace testing_records;

// Every call creates a new registration, so utilities registered through one result are not found
// through another. A test that inspects or reuses them has to keep the returned environment in a
// variable.
RuleEnv js_env() { return RuleEnv{js(), RuleRegistration::create()}; }

SerializableRuleCore core_with_utils(R rule, NamedMap<SerializableRule> utils) {
  SerializableRuleCore core;
  core.rule = std::move(rule);
  core.utils = std::move(utils);
  return core;
}

// "ok", or the debug form of the error.
std::string resolve_outcome(const SerializableRuleCore& core, const RuleEnv& env) {
  // Resolving adds the core's utilities to the registration although `env` is const. A second call
  // with the same environment and the same ids therefore gives DuplicateRule instead of "ok".
  auto r = resolve_rule_env(core, env);
  return r.ok() ? "ok" : r.error().debug();
}

// No case ends in "ok": the self-referencing `loop` utility makes a good id such as `a.b` show up
// as CyclicRule, while a bad one such as `a(b` must stop earlier with InvalidUtilityId.
TEST(UtilityIds, ReservedCharactersAreRefusedBeforeAnythingIsBuilt) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"", false},      {"a(b", false},   {"a)", false},   {"a,b", false}, {"x=1", false},
      {"a b", true},    {"a.b", true},    {"a-b", true},   {"ünï", true},  {"_", true},
  };
  for (const Case& c : cases) {
    // A cycle in a later utility would be found later: the id check comes first.
    auto utils = rule_map({{c.id, R().kind("identifier")}, {"loop", R().matches("loop")}});
    std::string got = resolve_outcome(core_with_utils(R().kind("identifier"), std::move(utils)), js_env());
    if (c.ok)
      EXPECT_EQ(got, "Utils(MatchesReference(CyclicRule(\"loop\")))") << c.id;
    else
      EXPECT_EQ(got, "Utils(InvalidUtils(InvalidUtilityId(" + debug_quoted(c.id) + ")))") << c.id;
  }
  // The first bad id in written order is the one reported.
  auto two = rule_map({{"b=", R().kind("identifier")}, {"a(", R().kind("identifier")}});
  auto s = check_utility_ids(two);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Utility id `b=` contains reserved characters.");
}

// In the mutual cases the id reported is the one written first: starting at `a`, the references
// lead to `b` and back to `a`. In the ordering case `a` names `c` before `b`, so the result is `c
// b a` although `b` is written before `c`.
TEST(UtilityOrder, CyclesAndOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, R>> utils;
    std::string want;  // the order, or the cyclic id
  } cases[] = {
      {"self", {{"u", R().matches("u")}}, "cyclic u"},
      {"self under not/all/any", {{"u", R().all({R().kind("identifier"), R().any({R().not_(R().matches("u"))})})}},
       "cyclic u"},
      {"mutual", {{"a", R().matches("b")}, {"b", R().not_(R().matches("a"))}}, "cyclic a"},
      {"mutual, other order", {{"b", R().matches("a")}, {"a", R().matches("b")}}, "cyclic b"},
      {"through a call's callee", {{"a", R().call(named<UtilityArguments>({{"a", {}}}))}}, "cyclic a"},
      {"through a call's argument",
       {{"a", R().call(named<UtilityArguments>({{"x", rule_map({{"p", R().matches("a")}})}}))}},
       "cyclic a"},
      {"relations are not followed", {{"u", R().inside(R().matches("u")).has(R().matches("u"))}}, "u"},
      {"nthChild is not followed", {{"u", R().nth(uint64_t{1}, R().matches("u"))}}, "u"},
      {"named one first", {{"a", R().all({R().matches("c"), R().matches("b")})}, {"b", R().kind("x")}, {"c", R()}},
       "c b a"},
      {"unknown names are left alone", {{"a", R().matches("nowhere")}}, "a"},
  };
  for (const Case& c : cases) {
    auto utils = rule_map(c.utils);
    auto r = utility_dependency_order(utils);
    std::string got;
    if (r.ok()) {
      for (const std::string& id : *r) got += (got.empty() ? "" : " ") + id;
    } else {
      ASSERT_TRUE(r.error().is<ReferentRuleError::CyclicRule>()) << c.name;
      got = "cyclic " + std::get<ReferentRuleError::CyclicRule>(r.error().variant()).id;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A walk that recursed once per reference would need 50000 nested calls here. `u0` depends on
// everything else, so it must come last and the end of the chain first.
TEST(UtilityOrder, LongChainsNeedNoStack) {
  // u0 -> u1 -> ... -> uN, written in that order: registered from the end.
  constexpr int kN = 50000;
  NamedMap<SerializableRule> utils;
  for (int i = 0; i < kN; ++i) utils.insert_or_assign("u" + std::to_string(i), R().matches("u" + std::to_string(i + 1)));
  // Closes the chain. Without this entry `u50000` would be an unknown name, which the ordering
  // leaves alone, and the size would be 50000 rather than 50001.
  utils.insert_or_assign("u" + std::to_string(kN), R().kind("identifier"));
  auto order = utility_dependency_order(utils);
  ASSERT_TRUE(order.ok());
  ASSERT_EQ(order->size(), static_cast<size_t>(kN + 1));
  EXPECT_EQ(order->front(), "u" + std::to_string(kN));
  EXPECT_EQ(order->back(), "u0");
}

TEST(RegisterLocalUtil, DuplicateAndSelfReference) {
  RuleRegistration reg = RuleRegistration::create();
  ASSERT_TRUE(register_local_util(reg, "u", kind("identifier")).ok());
  auto dup = register_local_util(reg, "u", kind("number"));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "Duplicate rule id `u` is found.");
  // The refused duplicate must not replace the first rule: `u` still stands for the identifier
  // kind, not for number.
  EXPECT_EQ(describe(reg.local->rules.at("u")), "kind(" + std::to_string(kind_id("identifier")) + ")");

  // Building succeeds although `v` is not registered yet, so build_rule does not refuse an unknown
  // `matches` id. The self-reference, hidden under any and not, is found only when the rule is
  // registered under the name it refers to.
  auto self = build_rule(R().any({R().kind("number"), R().not_(R().matches("v"))}), RuleEnv{js(), reg});
  ASSERT_TRUE(self.ok());
  auto cyclic = register_local_util(reg, "v", std::move(self).value());
  ASSERT_FALSE(cyclic.ok());
  EXPECT_TRUE(cyclic.error().is<ReferentRuleError::CyclicRule>());
  EXPECT_TRUE(reg.local->rules.contains("v"));  // the entry stays

  // A reference under a relation or an ofRule is not a self-reference.
  auto inside = build_rule(R().inside(R().matches("w")).nth(uint64_t{1}, R().matches("w")), RuleEnv{js(), reg});
  ASSERT_TRUE(inside.ok());
  EXPECT_TRUE(register_local_util(reg, "w", std::move(inside).value()).ok());
}

// The expected texts have no `Rule(` or `Utils(` around them because build_rule is called
// directly, not through resolve_rule_env. Unlike a `matches` id, a callee is looked up while
// building, so `local` has to be registered first; otherwise its cases would end in UndefinedUtil
// like `nope`.
TEST(UtilityCall, IsRefusedWhenBuilt) {
  RuleEnv env = js_env();
  ASSERT_TRUE(register_local_util(env.registration, "local", kind("identifier")).ok());
  struct Case {
    std::string name;
    UtilityCall call;
    std::string want;
  } cases[] = {
      {"no callee", {}, "InvalidUtils(InvalidUtilityCall)"},
      {"a local utility without arguments", named<UtilityArguments>({{"local", {}}}),
       "InvalidUtils(UnexpectedUtilityArguments(\"local\"))"},
      {"a local utility with arguments",
       named<UtilityArguments>({{"local", rule_map({{"a", R().pattern("")}})}}),  // arguments are not built
       "InvalidUtils(UnexpectedUtilityArguments(\"local\"))"},
      {"an unknown callee, then a local one", named<UtilityArguments>({{"nope", {}}, {"local", {}}}),
       "MatchesReference(UndefinedUtil(\"nope\"))"},
  };
  for (const Case& c : cases) {
    auto r = build_rule(R().call(c.call), env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().debug(), c.want) << c.name;
  }
}

TEST(ReferenceCheck, UndefinedIdsAreReportedWhereverTheyHide) {
  struct Case {
    std::string name;
    R rule;
    std::string want;
  } cases[] = {
      {"plain", R().matches("u"), "ok"},
      {"undefined", R().matches("nope"), "Rule(MatchesReference(UndefinedUtil(\"nope\")))"},
      {"inside ofRule", R().kind("identifier").nth(uint64_t{1}, R().matches("gone")),
       "Rule(MatchesReference(UndefinedUtil(\"gone\")))"},
      {"in a stop rule", R().kind("identifier").inside(R().kind("program"), stop_at(R().matches("stop"))),
       "Rule(MatchesReference(UndefinedUtil(\"stop\")))"},
      {"first in pre-order", R().all({R().not_(R().matches("first")), R().has(R().matches("second"))}),
       "Rule(MatchesReference(UndefinedUtil(\"first\")))"},
      {"inner rule before stop rule", R().has(R().matches("inner"), stop_at(R().matches("stop"))),
       "Rule(MatchesReference(UndefinedUtil(\"inner\")))"},
  };
  for (const Case& c : cases) {
    // `u` is the one utility defined, so every other id in the cases is undefined. When a rule has
    // two of them, the error names the one that comes first.
    auto core = core_with_utils(c.rule, rule_map({{"u", R().kind("identifier")}}));
    EXPECT_EQ(resolve_outcome(core, js_env()), c.want) << c.name;
  }

  // A constraint's references are checked too, and reported as `rule`.
  SerializableRuleCore core;
  // The pattern defines `$A`, so the constraint's key is a known variable and the undefined
  // reference is all that is left to report.
  core.rule = R().pattern("$A");
  core.constraints = rule_map({{"A", R().matches("nope")}});
  EXPECT_EQ(resolve_outcome(core, js_env()), "Rule(MatchesReference(UndefinedUtil(\"nope\")))");
}

TEST(LocalUtilities, RegisteredInDependencyOrderAndMatchedInPlace) {
  // `a` names `b`, written after it; `b` is registered first and both build.
  auto core = core_with_utils(R().kind("call_expression").matches("a"),
                              rule_map({{"a", R().has(R().matches("b"), stop_end())}, {"b", R().pattern("$X + 1")}}));
  RuleEnv env = js_env();
  auto r = resolve_rule_env(core, env);
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(env.registration.local->rules.size(), 2u);  // they stay in the shared map
  // Both calls have the right kind, but only the first contains an addition that fits `$X + 1`; `y
  // + 2` does not.
  auto root = parse("f(y + 1); g(y + 2);");
  std::vector<std::string> hits;
  for (const NodeRef& n : nodes_of_kind(*root, "call_expression")) {
    EnvSlot slot;
    if (rule_core_match(*r, n, slot)) hits.emplace_back(n.text());
  }
  EXPECT_EQ(hits, std::vector<std::string>{"f(y + 1)"});

  // A utility that fails to build stops the configuration with its error.
  auto bad = core_with_utils(R().matches("a"), rule_map({{"a", R().regex("(")}}));
  auto e = resolve_rule_env(bad, js_env());
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(error_chain_messages(e.error()).at(0), "`utils` is not configured correctly.");
  EXPECT_EQ(error_chain_messages(e.error()).at(1), "Rule contains invalid regex matcher.");

  // Ids already in the shared map are duplicates.
  RuleEnv shared = js_env();
  ASSERT_TRUE(resolve_rule_env(core_with_utils(R().kind("number"), rule_map({{"x", R().kind("number")}})), shared).ok());
  EXPECT_EQ(resolve_outcome(core_with_utils(R().kind("number"), rule_map({{"x", R().kind("number")}})), shared),
            "Utils(MatchesReference(DuplicateRule(\"x\")))");
}

TEST(LocalUtilities, SelfReachingUtilityStopsWithAnError) {
  // `u` reaches itself through its own ofRule at the same node's siblings
  // without consuming anything: registration accepts it (ofRule is not
  // searched), matching must stop at the nesting cap.
  auto core = core_with_utils(R().kind("identifier").matches("u"),
                              rule_map({{"u", R().nth(uint64_t{1}, R().matches("u"))}}));
  // The environment is a temporary, yet the matches below must reach the nesting cap and not the
  // kept-alive error, so the resolved core has to hold on to the registration itself.
  auto r = resolve_rule_env(core, js_env());
  ASSERT_TRUE(r.ok()) << r.error().debug();
  auto root = parse("f(a, b);");
  (void)take_rule_match_error();
  for (const NodeRef& n : nodes_of_kind(*root, "identifier")) {
    EnvSlot slot;
    EXPECT_FALSE(rule_core_match(*r, n, slot)) << n.text();
    // A failed evaluation returns false just like an ordinary miss; only the fetched error tells
    // them apart. Fetching also clears it, so each node has to raise its own.
    auto err = take_rule_match_error();
    ASSERT_TRUE(err) << n.text();
    EXPECT_NE(err->message.find("nested deeper than"), std::string::npos) << err->message;
  }
  // The thread is usable again afterwards.
  auto plain = build_rule(R().kind("identifier"), js_env());
  EXPECT_EQ(matching_texts(*plain, *root), (std::vector<std::string>{"f", "a", "b"}));
  EXPECT_FALSE(take_rule_match_error());
}

TEST(LocalUtilities, RegistrationMustOutliveItsRules) {
  std::optional<Rule> orphan;
  {
    // `env` owns the registration and is destroyed at the end of this block, while `orphan` lives
    // on. A rule from build_rule does not keep the registration alive.
    RuleEnv env = js_env();
    ASSERT_TRUE(register_local_util(env.registration, "u", kind("identifier")).ok());
    orphan = build_rule(R().matches("u"), env).value();
    auto root = parse("x;");
    EXPECT_EQ(matching_texts(*orphan, *root), std::vector<std::string>{"x"});
  }
  auto root = parse("x;");
  (void)take_rule_match_error();
  EXPECT_TRUE(matching_texts(*orphan, *root).empty());
  auto err = take_rule_match_error();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message.starts_with("Rule Registration must be kept alive")) << err->message;
}

TEST(LocalUtilities, DefinedVariablesCountForConstraints) {
  // `$F` occurs only in the utility's pattern; the main rule reaches it through `matches`. A
  // constraint on `F` is therefore accepted, while one on `G`, which no pattern defines, is
  // refused.
  SerializableRuleCore core = core_with_utils(R().kind("call_expression").matches("callee"),
                                              rule_map({{"callee", R().pattern("$F($$$)")}}));
  core.constraints = rule_map({{"F", R().regex("^f$")}});
  EXPECT_EQ(resolve_outcome(core, js_env()), "ok");
  core.constraints = rule_map({{"G", R().regex("^f$")}});
  EXPECT_EQ(resolve_outcome(core, js_env()), "UndefinedMetaVar(\"G\", \"constraints\")");
}

}  // namespace
}  // namespace tembic

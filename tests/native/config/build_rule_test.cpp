/*
 * Builds rules from serializable records for JavaScript and checks either the compiled result or
 * the error. The table tests go through outcome(), which flattens both results to one string, so a
 * case needs only a record and its expected text. The other tests look into the compiled rule, by
 * its concrete type, by its potential kinds or by the texts it matches in a parsed snippet. Each
 * build takes its own environment from js_env(), so cases do not depend on the order in which they
 * run.
 */
#include "config/build_rule.h"

#include <gtest/gtest.h>

#include "config/rule_analysis.h"
#include "rule_fixtures.h"
#include "rule_records.h"

namespace tembic {
namespace {

using namespace testing_rules;
using namespace testing_records;

// A new registration is made on every call, so nothing registered for one build can be seen by the
// next.
RuleEnv js_env() { return RuleEnv{js(), RuleRegistration::create()}; }

// The debug form of the error, or "ok: <structure>".
std::string outcome(const SerializableRule& rule) {
  // The "ok: " prefix keeps a rule that builds unexpectedly from satisfying a case that wants an
  // error, and the failure output then shows the structure that was built.
  auto r = build_rule(rule, js_env());
  return r.ok() ? "ok: " + describe(r.value()) : r.error().debug();
}

// A case named "X before Y" plants a fault in both places, so the reported error tells which was
// visited first. The relations differ here: with a bad pattern and the unknown field "nope",
// inside reports InvalidField, while has reports InvalidPattern because it builds its rule before
// resolving the field. Changing the order in which build_rule visits keys changes these results
// even if each check stays the same.
TEST(BuildRule, KeyOrderDecidesWhichErrorIsReported) {
  const R bad_pattern = R().pattern("");
  const R bad_regex = R().regex("(");
  // A default-constructed call names no utility, which is enough to make the build fail with
  // InvalidUtilityCall.
  const UtilityCall no_callee;
  struct Case {
    std::string name;
    R rule;
    std::string want_prefix;  // of the error's debug form
  } cases[] = {
      {"empty record", R(), "MissPositiveMatcher"},
      {"pattern before regex", R().pattern("").regex("("), "InvalidPattern(NoContent"},
      {"kind before regex", R().kind("no_such_kind").regex("("), "InvalidKind(InvalidKind(InvalidKindName(\"no_such_kind\")))"},
      {"regex before nthChild", R().regex("(").nth(std::string("x")), "WrongRegex(Regex("},
      {"nthChild before range", R().nth(std::string("x")).range(pos(3), pos(2)), "NthChild(IllegalCharacter('x'))"},
      {"range before all", R().range(pos(3), pos(2)).all({bad_pattern}), "InvalidRange(InvalidRange)"},
      {"all member, not wrapped", R().all({R().kind("identifier"), bad_pattern}).any({bad_regex}),
       "InvalidPattern(NoContent"},
      {"any before not", R().any({bad_regex}).not_(bad_pattern), "WrongRegex("},
      {"not before matches", R().not_(bad_pattern).call(no_callee), "InvalidPattern("},
      {"matches call before relations", R().call(no_callee).inside(R()), "InvalidUtils(InvalidUtilityCall)"},
      {"inside before has", R().inside(R()).has(bad_pattern), "MissPositiveMatcher"},
      {"inside with only stopBy", R().inside(R(), stop_end()), "MissPositiveMatcher"},
      {"precedes field before its rule", R().precedes(bad_pattern, stop_end(), "body"), "FieldNotSupported"},
      {"follows field", R().follows(R().kind("identifier"), {}, "body"), "FieldNotSupported"},
      {"inside field before its rule", R().inside(bad_pattern, {}, "nope"), "InvalidField(\"nope\")"},
      {"has rule before its field", R().has(bad_pattern, {}, "nope"), "InvalidPattern("},
      {"has unknown field", R().has(R().kind("identifier"), {}, "nope"), "InvalidField(\"nope\")"},
      {"stop rule before inner rule", R().has(bad_pattern, stop_at(bad_regex)), "WrongRegex("},
      {"nthChild position before ofRule", R().nth(std::string("2n+"), R().pattern("")), "NthChild(InvalidSyntax)"},
      {"ofRule wrapped", R().nth(uint64_t{1}, R()), "NthChild(InvalidRule(MissPositiveMatcher))"},
      {"number beyond 32 bits", R().nth(uint64_t{1} << 32), "NthChild(InvalidSyntax)"},
      {"number just beyond int32", R().nth(uint64_t{2147483648u}), "NthChild(InvalidSyntax)"},
      {"leftover selector token", R().kind("identifier)"), "InvalidKind(UnexpectedToken)"},
  };
  // Only the start of the debug form is compared, so a case can stop before the details of a
  // nested error. The two number cases, 4294967296 and 2147483648, both lie above the signed
  // 32-bit maximum of 2147483647 and must be rejected instead of being narrowed to 0 or a negative
  // position.
  for (const Case& c : cases) {
    std::string got = outcome(c.rule);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << ": " << got;
  }
}

// A record with one matcher compiles to that matcher alone, and one with several is wrapped in
// all[...]. Members follow the builder's key order, not the order of the calls here: kind is set
// before pattern, yet the pattern comes first, and has precedes follows in the same way. In
// nth(a,b) a plain number has step 0, while "-n+3" gives step -1 and offset 3.
TEST(BuildRule, Structure) {
  // Kind ids belong to the grammar, so they are looked up at run time and not written into the
  // expected strings.
  const std::string ident = std::to_string(kind_id("identifier"));
  const std::string number = std::to_string(kind_id("number"));
  // A kind text is a selector list: an `any` of compound selectors (`all`).
  auto sel = [](const std::string& id) { return "all[kind(" + id + ")]"; };
  // If the id of identifier were 1, id_sel would read any[all[kind(1)]]. A single name therefore
  // keeps both wrappers.
  const std::string id_sel = "any[" + sel(ident) + "]", num_sel = "any[" + sel(number) + "]";
  struct Case {
    std::string name;
    R rule;
    std::string want;
  } cases[] = {
      {"pattern then kind", R().kind("identifier").pattern("$A"), "ok: all[pattern," + id_sel + "]"},
      {"not alone", R().not_(R().kind("identifier")), "ok: not(" + id_sel + ")"},
      {"relation alone", R().inside(R().kind("number"), stop_end()), "ok: inside(" + num_sel + ",end)"},
      {"kind with blanks", R().kind(" \t identifier\u3000 "), "ok: " + id_sel},
      {"blank kind", R().kind("  "), "ok: any[]"},
      {"selector list", R().kind("identifier, number"), "ok: any[" + sel(ident) + "," + sel(number) + "]"},
      {"empty all", R().all({}), "ok: all[]"},
      {"matches an undefined id", R().matches("nowhere"), "ok: matches(nowhere)"},
      {"largest number", R().nth(uint64_t{2147483647}), "ok: nth(0,2147483647)"},
      {"formula with ofRule", R().nth(std::string("-n+3"), R().kind("number"), true),
       "ok: nth(-1,3,rev,of " + num_sel + ")"},
      {"relations in key order",
       R().follows(R().kind("number")).has(R().kind("identifier"), stop_at(R().kind("number"))),
       "ok: all[has(" + id_sel + "," + num_sel + "),follows(" + num_sel + ",neighbor)]"},
  };
  // The whole string must match here, so an extra or missing wrapper fails the case.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.rule), c.want) << c.name;

  // The field is resolved in the language.
  auto has_field = build_rule(R().has(R().kind("identifier"), {}, "function"), js_env());
  ASSERT_TRUE(has_field.ok());
  const auto* h = has_field->get<HasRule>();
  // get<> gives null when the compiled rule has another type, so this must hold before the
  // relation is read.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->relation.field, field_id_for_name(js(), "function"));
}

TEST(BuildRule, PatternAndKindIntersectTheirKinds) {
  auto r = build_rule(R().pattern("$A").kind("identifier, number"), js_env());
  ASSERT_TRUE(r.ok());
  // $A admits any kind, so the set is the kind rule's.
  EXPECT_EQ(potential_kinds(*r), (KindSet{kind_id("identifier"), kind_id("number")}));

  // The call pattern admits only call_expression, so identifier drops out when the two sets are
  // intersected.
  auto both = build_rule(R().pattern("f(x)").kind("identifier, call_expression"), js_env());
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(potential_kinds(*both), KindSet{kind_id("call_expression")});
}

TEST(BuildRule, RangeComparison) {
  struct Case {
    SerializablePosition start, end;
    bool ok;
  } cases[] = {
      {pos(3, 5), pos(3, 5), true},
      {pos(3), pos(2), false},
      {pos(3, 5), pos(3), false},  // an absent column orders first
      {pos(3), pos(3, 0), true},
      {pos(3), pos(3), true},
      {pos(2, 9), pos(3, 0), true},
      {pos(3, 6), pos(3, 5), false},
  };
  for (const Case& c : cases) {
    auto r = build_rule(R().range(c.start, c.end), js_env());
    // The 99 appears only in the failure text, where it marks an absent start column.
    EXPECT_EQ(r.ok(), c.ok) << c.start.line << ":" << c.start.column.value_or(99) << " - " << c.end.line;
    if (r.ok()) {
      const RangeRule* range = r->get<RangeRule>();
      ASSERT_NE(range, nullptr);
      EXPECT_EQ(range->start_column, c.start.column);  // kept as given
      EXPECT_EQ(range->end_column, c.end.column);
    } else {
      EXPECT_EQ(r.error().message(), "Rule contains invalid range matcher.");
    }
  }
}

TEST(BuildRule, PatternsArePreProcessedAndContextual) {
  auto root = parse("let a = 1; class C { m = 2 }");
  // "$" is pre-processed into the language's expando character.
  auto plain = build_rule(R().pattern("let $X = $V"), js_env());
  ASSERT_TRUE(plain.ok());
  // The pattern has no semicolon, yet the matched node's text includes it. The class field m = 2
  // is not a let declaration and stays out.
  EXPECT_EQ(matching_texts(*plain, *root), std::vector<std::string>{"let a = 1;"});

  // The whole class is parsed as context and only the field_definition inside it becomes the
  // pattern. On its own, $F = $V would parse as an assignment and could not match a class field.
  auto ctx = build_rule(R().contextual("class A { $F = $V }", "field_definition", PatternStrictness::Relaxed),
                        js_env());
  ASSERT_TRUE(ctx.ok()) << ctx.error().debug();
  EXPECT_EQ(ctx->get<Pattern>()->strictness, Strictness::Relaxed);
  EXPECT_EQ(matching_texts(*ctx, *root), std::vector<std::string>{"m = 2"});

  // The context parses, but it holds no class_body node for the selector to pick.
  auto none = build_rule(R().contextual("let a = 1", "class_body"), js_env());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().debug().starts_with("InvalidPattern(NoSelectorInContext")) << none.error().debug();

  // Without a selector the contextual form is a plain pattern with its strictness replaced.
  auto no_sel = build_rule(R().contextual("f($A)", std::nullopt, PatternStrictness::Cst), js_env());
  ASSERT_TRUE(no_sel.ok());
  EXPECT_EQ(no_sel->get<Pattern>()->strictness, Strictness::Cst);
}

TEST(BuildRule, RegexIsTakenAsWritten) {
  auto root = parse("foo; bar;");
  // The space stands before the ^ anchor, so this expression can match no text. If the builder
  // trimmed it, foo would be found.
  auto spaced = build_rule(R().kind("identifier").regex(" ^foo$"), js_env());
  ASSERT_TRUE(spaced.ok());
  EXPECT_TRUE(matching_texts(*spaced, *root).empty());  // not trimmed
  // The kind limits the result to the identifier. The statement "bar;" also begins with b and
  // would match the expression alone.
  auto re = build_rule(R().kind("identifier").regex("^b"), js_env());
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(matching_texts(*re, *root), std::vector<std::string>{"bar"});
  auto bad = build_rule(R().regex("a{2,1}"), js_env());
  ASSERT_FALSE(bad.ok());
  // Entry 0 is the outer message and entry 1 the text matcher's. The repetition a{2,1} is invalid
  // because its minimum exceeds its maximum.
  EXPECT_EQ(error_chain_messages(bad.error()).at(1), "Parsing text matcher fails.");
}

TEST(BuildRule, NestingIsBounded) {
  // The innermost kind rule counts as level one, so the loop starts at 1 and adds levels - 1
  // negations. With 256 levels that is 255 negations around one kind.
  auto nested_not = [](uint32_t levels) {
    R r = R().kind("identifier");
    for (uint32_t i = 1; i < levels; ++i) r = R().not_(std::move(r));
    return r;
  };
  EXPECT_TRUE(build_rule(nested_not(kMaxRuleNesting), js_env()).ok());
  auto deep = build_rule(nested_not(kMaxRuleNesting + 1), js_env());
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(error_chain_messages(deep.error()).back(), "Rule nesting is deeper than 256 levels.");

  // Every kind of nesting counts: relations, stop rules, members, ofRule.
  R mixed = R().kind("identifier");
  // The loop adds kMaxRuleNesting levels around the starting rule, one more than allowed. With a
  // limit of 256, each of the four forms contributes 64, so leaving any form out of the count
  // would let the rule build.
  for (uint32_t i = 0; i < kMaxRuleNesting; ++i) {
    switch (i % 4) {
      case 0: mixed = R().inside(std::move(mixed)); break;
      case 1: mixed = R().any({std::move(mixed)}); break;
      case 2: mixed = R().nth(uint64_t{1}, std::move(mixed)); break;
      case 3: mixed = R().has(R().kind("number"), stop_at(std::move(mixed))); break;
    }
  }
  EXPECT_FALSE(build_rule(mixed, js_env()).ok());

  // Far deeper input still ends in the error, without exhausting the stack.
  EXPECT_FALSE(build_rule(nested_not(2000), js_env()).ok());
}

TEST(BuildExpandRelation, ConvertsStopAndRuleAndIgnoresField) {
  // An absent relation is a success holding an empty optional, so callers must check both layers.
  EXPECT_FALSE(build_expand_relation(std::nullopt, js_env())->has_value());
  Relation rel{R().regex("^,$"), StopByEnd{}, std::string("not_a_field")};
  auto r = build_expand_relation(rel, js_env());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->stop_by.kind, CompiledStopBy::Kind::End);
  // The unknown field name neither fails the build nor reaches the compiled relation, unlike a
  // field given to inside or has.
  EXPECT_FALSE((*r)->field);
  EXPECT_TRUE((*r)->rule->is<RegexRule>());

  // The empty inner rule is faulty too and would give MissPositiveMatcher if it were built first.
  Relation bad{R(), StopBy(stop_at(R().regex("("))), std::nullopt};
  auto e = build_expand_relation(bad, js_env());
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is<RuleSerializeError::WrongRegex>());  // the stop rule first
}

}  // namespace
}  // namespace tembic

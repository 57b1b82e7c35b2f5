/*
 * Exercises rule_match, which tests one rule at one node, returns the node found or nothing, and
 * writes captures and relational matches into an EnvSlot. Tests parse a short snippet, pick a node
 * by kind or text, and check both the result and what the slot holds, since a failed rule must
 * leave no captures. Utility rules are looked up by name through a RuleRegistration that has to
 * outlive the match; trouble found while matching is reported through take_rule_match_error and
 * the result is then empty. The final tests compare matching during a walk with matching from each
 * node alone.
 */
#include "config/rule_match.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/rule_core.h"
#include "config/utility_maps.h"
#include "core/node_position.h"
#include "rule_fixtures.h"
#include "watchdog.h"

namespace tembic {
namespace {

using namespace testing_rules;
using Texts = std::vector<std::string>;

// The kind test limits the results to identifiers. Without it position 1 would also report the
// array, which is the first child of its statement.
Rule identifiers_at(int32_t a, int32_t b, bool reverse = false, std::optional<Rule> of = std::nullopt) {
  return make_all_rule(rules(kind("identifier"), make_nth_child_rule(a, b, std::move(of), reverse)));
}

TEST(NthChild, PositionsAmongNamedChildren) {
  auto r = parse("[a, b, c, d, e]");
  // A child matches when its position, counted from 1, equals a*n+b for some n of 0 or more. So
  // 2n+1 gives 1, 3, 5 and -n+3 gives 3, 2, 1, while 0n+0 asks for position 0, which no child has.
  // With reverse the count starts at the last child, but the texts still come out in source order:
  // -n+2 gives `d`, `e`.
  struct Case {
    int32_t a, b;
    bool reverse;
    Texts want;
  } cases[] = {
      {0, 2, false, {"b"}},
      {2, 1, false, {"a", "c", "e"}},
      {-1, 3, false, {"a", "b", "c"}},
      {2, 0, false, {"b", "d"}},
      {0, 1, true, {"e"}},
      {-1, 2, true, {"d", "e"}},
      {0, 0, false, {}},
      {1, 0, false, {"a", "b", "c", "d", "e"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matching_texts(identifiers_at(c.a, c.b, c.reverse), *r), c.want) << c.a << "n+" << c.b;
  // Anonymous children never count and never match.
  EXPECT_EQ(matching_texts(make_nth_child_rule(0, 2, std::nullopt, false), *r), Texts{"b"});
}

TEST(NthChild, OfRuleCountsOnlyMatchingSiblingsAndKeepsCapturesOnlyOnSuccess) {
  auto r = parse("[a, 1, b, 2, c]");
  // Only `a`, `b` and `c` are counted, so `b` is second although it is the third element; counted
  // from the end, `a` is third.
  EXPECT_EQ(matching_texts(make_nth_child_rule(0, 2, kind("identifier"), false), *r), Texts{"b"});
  EXPECT_EQ(matching_texts(make_nth_child_rule(0, 3, kind("identifier"), true), *r), Texts{"a"});

  // `$X` accepts every element, so `a` is first and `1` second. At `a` the inner pattern matches
  // but the position does not, and the capture must be dropped; the same slot is then reused to
  // show that nothing was left in it.
  Rule second_capture = make_nth_child_rule(0, 2, pattern("$X"), false);
  NodeRef a = node_with_text(*r, "identifier", "a"), one = node_with_text(*r, "number", "1");
  EnvSlot env;
  EXPECT_FALSE(rule_match(second_capture, a, env));
  EXPECT_TRUE(env->singles().empty());
  ASSERT_TRUE(rule_match(second_capture, one, env));
  EXPECT_EQ(env->get_single("X")->text(), "1");
}

TEST(RuleMatch, RangeColumnsCountCharacters) {
  // The second line starts with a character of two bytes. Before `y` lie that character, a space,
  // the plus sign and another space: four characters but five bytes. Lines and columns count from
  // 0.
  auto r = parse("x;\n\xC3\xA9 + y;");
  NodeRef y = node_with_text(*r, "identifier", "y");
  ASSERT_EQ(y.start_byte(), 8u);
  auto at = [&](uint64_t l1, std::optional<uint64_t> c1, uint64_t l2, std::optional<uint64_t> c2) {
    EnvSlot env;
    return rule_match(Rule(RangeRule{l1, c1, l2, c2}), y, env).has_value();
  };
  EXPECT_TRUE(at(1, 4, 1, 5));
  EXPECT_FALSE(at(1, 5, 1, 6));  // the byte columns
  // A column without a value is not compared, so the lines alone decide.
  EXPECT_TRUE(at(1, std::nullopt, 1, std::nullopt));
  EXPECT_FALSE(at(0, std::nullopt, 1, std::nullopt));
  NodeRef x = node_with_text(*r, "identifier", "x");
  EnvSlot env;
  EXPECT_TRUE(rule_match(Rule(RangeRule{0, 0, 0, 1}), x, env));
}

TEST(RuleMatch, RegexSearchesUnanchored) {
  auto r = parse("foobar; bar; barfoo;");
  // The kind member keeps out the statements and the program, whose text contains `bar` as well.
  EXPECT_EQ(matching_texts(make_all_rule(rules(kind("identifier"), regex("bar"))), *r),
            (Texts{"foobar", "bar", "barfoo"}));
  EXPECT_EQ(matching_texts(make_all_rule(rules(kind("identifier"), regex("^bar$"))), *r), Texts{"bar"});
}

TEST(RuleMatch, CompositesAndCaptureDiscipline) {
  auto r = parse("x + 2;");
  NodeRef sum = nodes_of_kind(*r, "binary_expression").at(0);
  EnvSlot env;
  // With no members, `all` holds at every node and `any` at none; the initial empty composite does
  // not match either.
  EXPECT_TRUE(rule_match(make_all_rule({}), sum, env));
  EXPECT_FALSE(rule_match(make_any_rule({}), sum, env));
  EXPECT_FALSE(rule_match(init_empty_composite(), sum, env));

  // The inner pattern can bind A to `x` before it fails on the number. The negation then succeeds,
  // but that binding must not reach the caller.
  EXPECT_TRUE(rule_match(make_not_rule(pattern("$A + 1")), sum, env));
  EXPECT_TRUE(env->singles().empty());

  // The first alternative captures A before failing; only B survives.
  ASSERT_TRUE(rule_match(make_any_rule(rules(pattern("$A + 1"), pattern("$B + 2"))), sum, env));
  EXPECT_FALSE(env->get_single("A"));
  EXPECT_EQ(env->get_single("B")->text(), "x");

  // A failing later member of `all` removes the earlier members' captures.
  EnvSlot env2;
  EXPECT_FALSE(rule_match(make_all_rule(rules(pattern("$C + 2"), pattern("$D + 3"))), sum, env2));
  EXPECT_TRUE(env2->singles().empty());
  EXPECT_EQ(env2->nesting(), 0u);
}

TEST(RuleMatch, HasTraversals) {
  auto r = parse("f.g(h(x), 1)");
  NodeRef outer = nodes_of_kind(*r, "call_expression").at(0);
  NodeRef inner = nodes_of_kind(*r, "call_expression").at(1);
  QzLang l = js();
  const uint16_t fn = *field_id_for_name(l, "function");
  struct Case {
    std::string name;
    Rule rule;
    NodeRef at;
    std::optional<std::string> result;
  };
  std::vector<Case> cases;
  // The tree is a call whose function field is `f.g` and whose arguments contain the call `h(x)`.
  // The `.` is an anonymous child, which the neighbor search must see too.
  cases.push_back({"neighbor sees anonymous children", make_relation_rule_has(Rule(KindRule{token_id(".")}), CompiledStopBy::neighbor()),
                   nodes_of_kind(*r, "member_expression").at(0), "."});
  // The direct children of the outer call are `f.g` and the argument list; `x` lies deeper, so
  // only the search to the end, in the next case, reaches it.
  cases.push_back({"neighbor stays at children", make_relation_rule_has(pattern("x"), CompiledStopBy::neighbor()), outer, std::nullopt});
  cases.push_back({"end searches descendants", make_relation_rule_has(pattern("x"), CompiledStopBy::end()), outer, "x"});
  // `h(x)` contains no further call, so a match here would mean that the node had been tested
  // against itself.
  cases.push_back({"end excludes the node", make_relation_rule_has(kind("call_expression"), CompiledStopBy::end()), inner, std::nullopt});
  cases.push_back({"end finds the nested call", make_relation_rule_has(kind("call_expression"), CompiledStopBy::end()), outer, "h(x)"});
  // With a field, the search starts at the child in that field and tests it before going below it,
  // so `f.g` itself is the result.
  cases.push_back({"field child first", make_relation_rule_has(kind("member_expression"), CompiledStopBy::end(), fn), outer, "f.g"});
  cases.push_back({"field descendants", make_relation_rule_has(kind("property_identifier"), CompiledStopBy::end(), fn), outer, "g"});
  // The neighbor search tests the field's child alone; the identifier `f` is one level further
  // down.
  cases.push_back({"field neighbor", make_relation_rule_has(kind("identifier"), CompiledStopBy::neighbor(), fn), outer, std::nullopt});
  // The argument list satisfies the stop rule, so nothing below it is visited and `x` stays out of
  // reach.
  cases.push_back({"stop rule prunes", make_relation_rule_has(pattern("x"), CompiledStopBy::until(kind("arguments"))), outer, std::nullopt});
  // The node where the search stops is still offered to the inner rule, which is why the argument
  // list is found.
  cases.push_back({"stop rule tested after inner", make_relation_rule_has(kind("arguments"), CompiledStopBy::until(kind("arguments"))), outer, "(h(x), 1)"});
  for (Case& c : cases) {
    EnvSlot env;
    auto got = rule_match(c.rule, c.at, env);
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->text(), *c.result) << c.name;
    // One search records exactly one relational match, and it is the node that was returned.
    ASSERT_EQ(env->relational_matches().size(), 1u) << c.name;
    EXPECT_EQ(env->relational_matches()[0], *got);
  }
}

TEST(RuleMatch, InsideWithStopRuleAndField) {
  auto r = parse("function a() { function b() { x } }\ny = z;");
  NodeRef x = node_with_text(*r, "identifier", "x");
  EnvSlot env;
  EXPECT_TRUE(rule_match(make_relation_rule_inside(regex("^function a"), CompiledStopBy::end()), x, env));
  // The nearest function declaration is `b`, where the climb ends. It is tested but its text does
  // not start with `function a`, and the outer function is never reached.
  EXPECT_FALSE(rule_match(make_relation_rule_inside(regex("^function a"), CompiledStopBy::until(kind("function_declaration"))), x, env));
  // Here the ancestor that stops the climb also satisfies the inner rule and is the one returned.
  auto near = rule_match(make_relation_rule_inside(regex("^function b"), CompiledStopBy::until(kind("function_declaration"))), x, env);
  ASSERT_TRUE(near);
  EXPECT_EQ(node_kind_name(*near), "function_declaration");

  // The field names the place the tested node must occupy in its ancestor: `z` is on the right of
  // the assignment and passes, while `y` has the same parent but is on the left.
  const uint16_t right = *field_id_for_name(js(), "right");
  Rule in_right = make_relation_rule_inside(kind("assignment_expression"), CompiledStopBy::neighbor(), right);
  EXPECT_TRUE(rule_match(in_right, node_with_text(*r, "identifier", "z"), env));
  EXPECT_FALSE(rule_match(in_right, node_with_text(*r, "identifier", "y"), env));
  // With "end" an ancestor failing the field proviso is skipped, not stopped at.
  Rule in_right_end = make_relation_rule_inside(kind("program"), CompiledStopBy::end(), right);
  EXPECT_FALSE(rule_match(in_right_end, node_with_text(*r, "identifier", "z"), env));
}

TEST(RuleMatch, SiblingsAndTheRoot) {
  auto r = parse("a; b; c;");
  NodeRef root = root_of(*r);
  NodeRef b = nodes_of_kind(*r, "expression_statement").at(1);
  // The inner rule accepts any node, so these failures can only come from the root having no
  // sibling and no parent.
  for (CompiledStopBy::Kind k : {CompiledStopBy::Kind::Neighbor, CompiledStopBy::Kind::End}) {
    // Builds a new stop value for each of the three rules below, as each rule takes its own.
    auto stop = [&] { return k == CompiledStopBy::Kind::End ? CompiledStopBy::end() : CompiledStopBy::neighbor(); };
    EnvSlot env;
    EXPECT_FALSE(rule_match(make_relation_rule_precedes(make_all_rule({}), stop()), root, env));
    EXPECT_FALSE(rule_match(make_relation_rule_follows(make_all_rule({}), stop()), root, env));
    EXPECT_FALSE(rule_match(make_relation_rule_inside(make_all_rule({}), stop()), root, env));
  }
  EnvSlot env;
  EXPECT_EQ(rule_match(make_relation_rule_precedes(kind("expression_statement"), CompiledStopBy::neighbor()), b, env)->text(), "c;");
  EXPECT_EQ(rule_match(make_relation_rule_follows(kind("expression_statement"), CompiledStopBy::neighbor()), b, env)->text(), "a;");
  NodeRef c = nodes_of_kind(*r, "expression_statement").at(2);
  // The sibling next to `c;` is `b;`, so `a;` is found only when the search goes on to the end.
  EXPECT_FALSE(rule_match(make_relation_rule_follows(pattern("a;"), CompiledStopBy::neighbor()), c, env));
  EXPECT_TRUE(rule_match(make_relation_rule_follows(pattern("a;"), CompiledStopBy::end()), c, env));
  // The sibling at which the stop rule matches is still tested; earlier ones are not.
  EXPECT_FALSE(rule_match(make_relation_rule_follows(pattern("a;"), CompiledStopBy::until(pattern("b;"))), c, env));
  EXPECT_TRUE(rule_match(make_relation_rule_follows(pattern("b;"), CompiledStopBy::until(pattern("b;"))), c, env));
}

TEST(RuleMatch, SiblingsOfMissingNodes) {
  const QzLang c = QzLang::builtin(SupportLang::C);
  // The parser repairs this text with two nodes of zero width: a `]` after `3` and a `;` after `x
  // = 1`. Pre-order puts the bracket first.
  auto r = parse("int a[3 = 1;\nint x = 1 int y;", c);
  std::vector<NodeRef> missing;
  for (const NodeRef& n : all_nodes(*r))
    if (n.is_missing()) missing.push_back(n);
  ASSERT_EQ(missing.size(), 2u);
  NodeRef bracket = missing[0], semicolon = missing[1];
  ASSERT_EQ(bracket.start_byte(), bracket.end_byte());
  EnvSlot env;
  EXPECT_EQ(rule_match(make_relation_rule_follows(kind("number_literal", c), CompiledStopBy::neighbor()), bracket, env)->text(), "3");
  // The missing bracket is the last child of its parent, so even a search to the end with a rule
  // that accepts everything finds nothing after it.
  EXPECT_FALSE(rule_match(make_relation_rule_precedes(make_all_rule({}), CompiledStopBy::end()), bracket, env));
  EXPECT_EQ(rule_match(make_relation_rule_follows(kind("init_declarator", c), CompiledStopBy::neighbor()), semicolon, env)->text(),
            "x = 1");
  NodeRef three = node_with_text(*r, "number_literal", "3");
  // Seen from the other side, the missing bracket must be found as the next sibling of `3`.
  auto next = rule_match(make_relation_rule_precedes(Rule(KindRule{token_id("]", c)}), CompiledStopBy::neighbor()), three, env);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is_missing());

  // A missing first child at the start byte of its next sibling: a search by
  // byte alone would start from that sibling.
  auto first = parse(".if.{,1:.", c);
  NodeRef object = nodes_of_kind(*first, "field_expression").at(0);
  NodeChildren kids(object);
  ASSERT_TRUE(kids.current().is_missing());
  NodeRef lead = kids.current();
  // The next sibling of the missing node is the `.`, and the field name comes only after it.
  // Starting from the wrong sibling would skip the `.` and make the second check below succeed.
  EXPECT_TRUE(rule_match(make_relation_rule_precedes(Rule(KindRule{token_id(".", c)}), CompiledStopBy::neighbor()), lead, env));
  EXPECT_FALSE(rule_match(make_relation_rule_precedes(kind("field_identifier", c), CompiledStopBy::neighbor()), lead, env));
  // Nothing comes before a first child, even when the search runs to the end.
  EXPECT_FALSE(rule_match(make_relation_rule_follows(make_all_rule({}), CompiledStopBy::end()), lead, env));
}

TEST(RuleMatch, RelationalResultInsideAllIsTheTestedNode) {
  auto r = parse("f(x)");
  NodeRef call = nodes_of_kind(*r, "call_expression").at(0);
  EnvSlot env;
  // Alone, the has rule would return `x`. Within `all` the result is the tested call, while `x` is
  // still recorded as a relational match.
  auto got = rule_match(make_all_rule(rules(kind("call_expression"), make_relation_rule_has(pattern("x"), CompiledStopBy::end()))), call, env);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, call);
  EXPECT_EQ(env->relational_matches().size(), 1u);
}

TEST(RuleMatch, LocalUtilityCapturesBelongToTheCaller) {
  RuleRegistration reg = RuleRegistration::create();
  reg.local->rules.emplace("callee", pattern("$X($$$)"));
  Rule uses = Rule(MatchesRule{make_utility_reference("callee", reg)});
  // A name that was never registered simply does not match and raises no error, unlike a
  // registration that is gone.
  Rule unknown = Rule(MatchesRule{make_utility_reference("nowhere", reg)});
  auto r = parse("f(1)");
  NodeRef call = nodes_of_kind(*r, "call_expression").at(0);
  EnvSlot env;
  ASSERT_TRUE(rule_match(uses, call, env));
  EXPECT_EQ(env->get_single("X")->text(), "f");
  EXPECT_FALSE(rule_match(unknown, call, env));
  EXPECT_FALSE(take_rule_match_error());
}

TEST(RuleMatch, GlobalUtilityCapturesStayInside) {
  RuleRegistration reg = RuleRegistration::create();
  reg.global->cores.emplace("g", RuleCore{pattern("$X($$$)"), std::nullopt, {}, nullptr, reg});
  Rule uses = Rule(MatchesRule{make_utility_reference("g", reg)});
  auto r = parse("f(1)");
  EnvSlot env;
  ASSERT_TRUE(rule_match(uses, nodes_of_kind(*r, "call_expression").at(0), env));
  EXPECT_TRUE(env->singles().empty());
  // The core in this map was built with `reg` itself, so the registration and the core refer to
  // each other; emptying the map ends that loop.
  reg.global->cores.clear();
}

TEST(RuleMatch, DeadRegistrationIsAnObservableInvariantError) {
  // Declared outside the block so that the rule outlives its registration; the reference inside
  // the rule does not keep the registration alive.
  std::optional<Rule> orphan;
  {
    RuleRegistration reg = RuleRegistration::create();
    orphan = Rule(MatchesRule{make_utility_reference("u", reg)});
  }
  auto r = parse("x");
  EnvSlot env;
  EXPECT_FALSE(rule_match(*orphan, root_of(*r), env));
  auto err = take_rule_match_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Rule Registration must be kept alive (invariant)");
}

TEST(RuleMatch, CyclesAtMatchTimeGiveAnErrorNotAStackOverflow) {
  RuleRegistration reg = RuleRegistration::create();
  // `u` is nthChild whose ofRule is `u` again: every test re-enters it.
  reg.local->rules.emplace("u", make_nth_child_rule(1, 0, Rule(MatchesRule{make_utility_reference("u", reg)}), false));
  // `deep` recurses once per tree level through has.
  reg.local->rules.emplace(
      "deep", make_any_rule(rules(kind("identifier"),
                                  make_relation_rule_has(Rule(MatchesRule{make_utility_reference("deep", reg)}),
                                                         CompiledStopBy::neighbor()))));
  Rule cyclic = Rule(MatchesRule{make_utility_reference("u", reg)});
  Rule deep = Rule(MatchesRule{make_utility_reference("deep", reg)});
  // Builds 10,000 nested arrays around one `x`, far beyond the nesting limit of 512 that the
  // message below names.
  std::string nested(10000, '[');
  nested += "x" + std::string(10000, ']');
  auto shallow_tree = parse("[x]");
  auto deep_tree = parse(nested);

  // Each flag starts with the opposite of the value expected, so a match that never ran could not
  // pass.
  bool cyclic_matched = true, deep_matched = true, shallow_matched = false;
  std::optional<RuleMatchError> cyclic_error, deep_error, shallow_error;
  std::thread worker([&] {
    EnvSlot a, b, c;
    cyclic_matched = rule_match(cyclic, nodes_of_kind(*shallow_tree, "identifier").at(0), a).has_value();
    // The error is taken right after its match, so each result is paired with its own error and
    // none carries over to the next.
    cyclic_error = take_rule_match_error();
    deep_matched = rule_match(deep, nodes_of_kind(*deep_tree, "array").at(0), b).has_value();
    deep_error = take_rule_match_error();
    // The same recursive rule runs again on `[x]` after two failures. It must match without error,
    // which shows that the depth reached earlier was unwound.
    shallow_matched = rule_match(deep, nodes_of_kind(*shallow_tree, "array").at(0), c).has_value();
    shallow_error = take_rule_match_error();
  });
  worker.join();
  EXPECT_FALSE(cyclic_matched);
  ASSERT_TRUE(cyclic_error);
  EXPECT_NE(cyclic_error->message.find("nested deeper than 512"), std::string::npos);
  EXPECT_FALSE(deep_matched);
  EXPECT_TRUE(deep_error);
  EXPECT_TRUE(shallow_matched);
  EXPECT_FALSE(shallow_error);
}

// A rule's result at a node and the relational matches it recorded.
struct Outcome {
  std::optional<NodeRef> found;
  std::vector<NodeRef> related;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Runs the rule with a slot of its own, so two outcomes for one node differ only if the search
// itself behaved differently.
Outcome outcome_at(const Rule& rule, const NodeRef& node) {
  EnvSlot env;
  std::optional<NodeRef> found = rule_match(rule, node, env);
  return {found, env.take().relational_matches()};
}

TEST(RuleMatch, InsideToTheEndOnAWalkAgreesWithAClimbFromTheNode) {
  // On a walk the answers of an inner rule that looks at the ancestor alone
  // are kept on the walk's trail; every node must still get what a climb
  // from it gives: nearest ancestors that change between siblings, a field
  // proviso, composites, and inner rules that capture or relate (climbed).
  auto r = parse(
      "function a() { if (x) { f(1); } else { class B { m() { g(2); } } } h(3); }\n"
      "let y = () => { k(4); };\nfunction c(p = q) { return { v: w }; }\n");
  const uint16_t body = *field_id_for_name(js(), "body");
  auto end = [] { return CompiledStopBy::end(); };
  std::vector<std::pair<std::string, Rule>> cases;
  cases.emplace_back("kind", make_relation_rule_inside(kind("function_declaration"), end()));
  cases.emplace_back("any", make_relation_rule_inside(make_any_rule(rules(kind("class_body"), kind("arrow_function"))), end()));
  cases.emplace_back("not", make_relation_rule_inside(make_not_rule(kind("program")), end()));
  cases.emplace_back("regex", make_relation_rule_inside(regex("^if"), end()));
  cases.emplace_back("all", make_relation_rule_inside(make_all_rule(rules(kind("statement_block"), regex("g\\(2"))), end()));
  cases.emplace_back("field", make_relation_rule_inside(kind("function_declaration"), end(), body));
  cases.emplace_back("nth", make_relation_rule_inside(make_nth_child_rule(0, 2, std::nullopt, false), end()));
  cases.emplace_back("pattern", make_relation_rule_inside(pattern("function $F() { $$$B }"), end()));
  cases.emplace_back("relation", make_relation_rule_inside(make_relation_rule_inside(kind("class_declaration"), end()), end()));
  const std::vector<NodeRef> nodes = all_nodes(*r);
  for (const auto& [name, rule] : cases) {
    SCOPED_TRACE(name);
    std::vector<Outcome> climbed;
    // These outcomes are gathered outside a trail walk and serve as the reference.
    for (const NodeRef& n : nodes) climbed.push_back(outcome_at(rule, n));
    size_t i = 0, matched = 0;
    // Outcomes are compared by index, so the walk must visit the nodes in the order of all_nodes
    // and reach every one. Returning false keeps the walk going, and the final count confirms it.
    walk_pre_order_with_trail(root_of(*r), [&](const NodeRef& n) {
      const Outcome on_walk = outcome_at(rule, n);
      EXPECT_TRUE(on_walk == climbed[i]) << "at " << n.text();
      matched += on_walk.found.has_value();
      ++i;
      return false;
    });
    EXPECT_EQ(i, nodes.size());
    // Without at least one match the comparison could pass with both sides empty.
    EXPECT_GT(matched, 0u);
  }
}

TEST(RuleMatch, InsideToTheEndOnADeepWalkTestsEachAncestorOnce) {
  // A search for arrays inside an object over 10,000 nested arrays: climbing
  // from each array would test nodes times depth ancestors.
  Watchdog dog("inside to the end on a deep tree");
  const QzLang json = QzLang::builtin(SupportLang::Json);
  const size_t depth = 10000;
  // Without the object each search goes up to the root and fails; with it, each of the 10,000
  // arrays matches. Both outcomes have to stay cheap.
  for (const bool in_object : {false, true}) {
    SCOPED_TRACE(in_object);
    const std::string text = std::string(in_object ? "{\"a\": " : "") + std::string(depth, '[') +
                             std::string(depth, ']') + (in_object ? "}" : "");
    auto r = parse(text, json);
    const Rule rule = make_all_rule(
        rules(kind("array", json), make_relation_rule_inside(kind("object", json), CompiledStopBy::end())));
    // The counter keeps running between cases, so only the difference from this value belongs to
    // this walk.
    const uint64_t before = ancestor_tests_count();
    size_t nodes = 0, matched = 0;
    walk_pre_order_with_trail(root_of(*r), [&](const NodeRef& n) {
      ++nodes;
      EnvSlot env;
      if (auto m = rule_match(rule, n, env)) {
        ++matched;
        EXPECT_EQ(node_kind_name(env.take().relational_matches().at(0)), "object");
      }
      return false;
    });
    EXPECT_EQ(matched, in_object ? depth : 0);
    // A climb from the k-th array tests about k ancestors, some 50 million in all for 10,000
    // levels. The bound of two tests per node grows only in step with the tree, so repeated
    // climbing fails this check.
    EXPECT_LE(ancestor_tests_count() - before, 2 * nodes);
  }
}

}  // namespace
}  // namespace tembic

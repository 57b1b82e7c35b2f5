/*
 * Tests the path from a serialized rule configuration to a compiled outline rule, and what that
 * rule then yields on parsed JavaScript. `resolve_rule_env` is tested first for the core alone:
 * utilities, rule, constraints and transforms, with the order in which errors surface.
 * `compile_rule_config` is then tested for name templates, signatures, rewriters and error
 * messages, and `compile_predicate` for predicates that build on a compiled rule. End-to-end cases
 * match a node, which fills an environment, and read transformed values back from it.
 */
#include "config/rule_config.h"

#include <gtest/gtest.h>

#include "config/predicate.h"
#include "config/rule_env.h"
#include "config/transform.h"
#include "config/utility_maps.h"
#include "rule_fixtures.h"
#include "rule_records.h"

namespace tembic {
namespace {

using namespace testing_rules;
using namespace testing_records;

// The optional parts stay unset, which matters because an absent `transform` and an empty one
// compile to different results.
SerializableRuleCore core_of(R rule) {
  SerializableRuleCore c;
  c.rule = std::move(rule);
  return c;
}

// The default name is a single variable, the simplest form the compiler accepts, so tests about
// other parts need not supply one. The id and symbol type are arbitrary values that a later test
// expects to find unchanged in the compiled rule.
RuleConfig config_of(SerializableRuleCore core, std::string name = "$NAME") {
  RuleConfig c;
  c.core = std::move(core);
  c.name = std::move(name);
  c.language = js();
  c.id = "the-rule";
  c.symbol_type = 7;
  return c;
}

// Both shared utility maps are empty, so a utility that resolves in these tests must come from the
// configuration itself.
Result<CompiledOutlineRule, OutlineRuleError> compile(RuleConfig config, bool signatures = true) {
  return compile_rule_config(std::move(config), std::make_shared<GlobalUtilMap>(),
                             std::make_shared<ParameterizedUtilMap>(), signatures);
}

SerializableRewriter rewriter(std::string id, SerializableFixer fix, SerializableRuleCore core) {
  return SerializableRewriter{std::move(id), std::move(fix), std::move(core)};
}

SerializableFixConfig fix_config(std::string text, std::optional<std::string> title = std::nullopt) {
  SerializableFixConfig f;
  f.template_ = std::move(text);
  f.title = std::move(title);
  return f;
}

// Debug form of the error, or "ok".
std::string resolve_outcome(const SerializableRuleCore& core) {
  // Each call gets a fresh registration, so utilities registered by one case cannot satisfy or
  // clash with those of another.
  auto r = resolve_rule_env(core, RuleEnv{js(), RuleRegistration::create()});
  return r.ok() ? "ok" : r.error().debug();
}

// The first cases carry two faults each, and the reported one shows which step runs first:
// utilities, then the rule, then constraints, then transforms. A reference to an unknown utility
// is likewise reported before a constraint on an unknown variable.
TEST(ResolveRuleEnv, StepOrderAndWrapping) {
  // An empty pattern fails to parse, so this one rule can plant the same fault in any position;
  // the wrapper around the error then tells which step met it.
  const R bad = R().pattern("");
  auto with = [](R rule, std::optional<NamedMap<SerializableRule>> utils,
                 std::optional<NamedMap<SerializableRule>> constraints,
                 std::optional<NamedMap<Transformation>> transform) {
    SerializableRuleCore c = core_of(std::move(rule));
    c.utils = std::move(utils);
    c.constraints = std::move(constraints);
    c.transform = std::move(transform);
    return c;
  };
  struct Case {
    std::string name;
    SerializableRuleCore core;
    // Only the start is compared, which fixes the step and the kind of error while leaving the
    // parser's nested detail open.
    std::string want_prefix;
  } cases[] = {
      {"utils before rule", with(bad, rule_map({{"u", bad}}), std::nullopt, std::nullopt), "Utils(InvalidPattern("},
      {"rule before constraints", with(bad, std::nullopt, rule_map({{"A", bad}}), std::nullopt), "Rule(InvalidPattern("},
      {"constraints before transforms",
       with(R().pattern("$A"), std::nullopt, rule_map({{"A", R().regex("(")}}), transform_texts({{"T", "nope($A, x=1)"}})),
       "Constraints(WrongRegex("},
      {"transform parse", with(R().pattern("$A"), std::nullopt, std::nullopt, transform_texts({{"T", "nope($A, x=1)"}})),
       "Transform(Parse(InvalidTransform(\"nope\")))"},
      {"transform cycle",
       with(R().pattern("$A"), std::nullopt, std::nullopt,
            transform_texts({{"X", "substring($Y, startChar=1)"}, {"Y", "substring($X, startChar=1)"}})),
       "Transform(Cyclic(\"X\"))"},
      {"transform source malformed",
       with(R().pattern("$A"), std::nullopt, std::nullopt, transform_texts({{"T", "substring(A, startChar=1)"}})),
       "Transform(MalformedVar(\"A\"))"},
      {"references before variables",
       with(R().pattern("$A").matches("nope"), std::nullopt, rule_map({{"Z", R().kind("identifier")}}), std::nullopt),
       "Rule(MatchesReference(UndefinedUtil(\"nope\")))"},
      {"constraint on an undefined variable",
       with(R().pattern("$A"), std::nullopt, rule_map({{"Z", R().kind("identifier")}}), std::nullopt),
       "UndefinedMetaVar(\"Z\", \"constraints\")"},
      {"constraint variable defined by another constraint",
       with(R().pattern("$A"), std::nullopt, rule_map({{"A", R().pattern("$B")}, {"B", R().kind("identifier")}}),
            std::nullopt),
       "ok"},
      {"transform named like a capture",
       with(R().pattern("$A($B)"), std::nullopt, std::nullopt, transform_texts({{"B", "substring($A, startChar=1)"}})),
       "Transform(AlreadyDefined(\"B\"))"},
      {"transform source undefined",
       with(R().pattern("$A"), std::nullopt, std::nullopt, transform_texts({{"T", "substring($Q, startChar=1)"}})),
       "UndefinedMetaVar(\"Q\", \"transform\")"},
      {"transform reading a later transform",
       with(R().pattern("$A"), std::nullopt, std::nullopt,
            transform_texts({{"C", "substring($B, startChar=1)"}, {"B", "substring($A, startChar=1)"}})),
       "ok"},
  };
  for (const Case& c : cases) {
    std::string got = resolve_outcome(c.core);
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.name << ": " << got;
  }
}

TEST(ResolveRuleEnv, AssemblesTheCore) {
  SerializableRuleCore c = core_of(R().pattern("$F($A)"));
  auto none = resolve_rule_env(c, RuleEnv{js(), RuleRegistration::create()});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->transforms, nullptr);  // no `transform`
  // The kind set comes from the pattern alone: `$F($A)` parses as a call, so no explicit `kind` is
  // needed.
  EXPECT_EQ(none->kinds, KindSet{kind_id("call_expression")});

  // A `transform` key with no entries gives a non-null empty list, unlike the null pointer for an
  // absent key, so code that reads it must handle both.
  c.transform = NamedMap<Transformation>();
  auto empty = resolve_rule_env(c, RuleEnv{js(), RuleRegistration::create()});
  ASSERT_TRUE(empty.ok());
  ASSERT_NE(empty->transforms, nullptr);
  EXPECT_TRUE(empty->transforms->empty());

  // `C` is written first but reads `B`, so compiling must reorder them by dependency. Evaluated in
  // written order, `C` would read a value that does not exist yet.
  c.transform = transform_texts({{"C", "convert($B, toCase=upperCase)"}, {"B", "substring($A, startChar=1)"}});
  auto chain = resolve_rule_env(c, RuleEnv{js(), RuleRegistration::create()});
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->transforms->size(), 2u);
  EXPECT_EQ((*chain->transforms)[0].first, "B");
  auto root = parse("f(abc);");
  EnvSlot env;
  ASSERT_TRUE(rule_core_match(*chain, nodes_of_kind(*root, "call_expression").at(0), env));
  // `A` captures `abc`, `B` drops the first character to give `bc`, and `C` turns that into `BC`.
  EXPECT_EQ(env->get_transformed("C"), "BC");
}

// The bare form needs the whole text to be one `$` and an upper-case variable name, with no
// transform of that name. A lower-case name, a multi-node variable, a lone `$` or even a trailing
// space makes it a template. `NAME` and `A_1` are not captured by the pattern, yet compiling
// succeeds.
TEST(CompileRuleConfig, NameForms) {
  struct Case {
    std::string name;
    bool with_transform;
    std::optional<std::string> bare;  // none: a template
  } cases[] = {
      {"$NAME", false, "NAME"},
      {"$A_1", false, "A_1"},
      {"$NAME", true, std::nullopt},  // the transformed value is rendered
      {"$name", false, std::nullopt},
      {"$$$NAME", false, std::nullopt},
      {"$", false, std::nullopt},
      {"x$NAME", false, std::nullopt},
      {"$NAME ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SerializableRuleCore core = core_of(R().pattern("function $N() {}"));
    if (c.with_transform) core.transform = transform_texts({{"NAME", "substring($N, startChar=1)"}});
    auto r = compile(config_of(std::move(core), c.name));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    if (c.bare) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r->name)) << c.name;
      EXPECT_EQ(std::get<std::string>(r->name), *c.bare);
    } else {
      EXPECT_TRUE(std::holds_alternative<FixTemplate>(r->name)) << c.name;
    }
  }

  // A transform named like the name variable is rendered through the template.
  SerializableRuleCore core = core_of(R().pattern("function $N() {}"));
  core.transform = transform_texts({{"NAME", "convert($N, toCase=upperCase)"}});
  auto r = compile(config_of(std::move(core), "$NAME"));
  ASSERT_TRUE(r.ok());
  auto root = parse("function abc() {}");
  NodeRef fn = nodes_of_kind(*root, "function_declaration").at(0);
  EnvSlot env;
  ASSERT_TRUE(rule_core_match(r->core, fn, env));
  std::string out;
  // The pattern captures `abc` as `N`, and `NAME` exists only as a transform result. A bare name
  // would be looked up among captured nodes and miss it, so the template has to render it.
  render_fix_template(std::get<FixTemplate>(r->name), NodeMatch{env.take(), fn}, out);
  EXPECT_EQ(out, "ABC");
}

TEST(CompileRuleConfig, SignatureAndCarriedFields) {
  RuleConfig c = config_of(core_of(R().pattern("function $N() {}")));
  c.signature = "fn $N";
  // The same configuration is compiled twice by copy, so the flag is the only difference between
  // the two results.
  auto with = compile(c, true);
  ASSERT_TRUE(with.ok());
  EXPECT_TRUE(with->signature.has_value());
  EXPECT_TRUE(with->signatures_requested);
  EXPECT_EQ(with->id, "the-rule");
  EXPECT_EQ(with->symbol_type, 7);
  EXPECT_EQ(with->language, js());
  auto without = compile(c, false);
  ASSERT_TRUE(without.ok());
  // With the flag off the signature is left out although the configuration still has its text.
  EXPECT_FALSE(without->signature.has_value());
  EXPECT_FALSE(without->signatures_requested);
}

TEST(CompileRuleConfig, Failures) {
  // The first three cases compile as rules but cannot be narrowed to node kinds: a regex, a
  // negation and a lone variable could each match nodes of many kinds. An outline rule needs a
  // known kind set, so compiling refuses them.
  auto missing_kinds = "Rule must specify a set of AST kinds to match. Try adding `kind` rule.";
  struct Case {
    std::string name;
    RuleConfig config;
    std::string want;  // the message
  } cases[] = {
      {"regex only", config_of(core_of(R().regex("x"))), missing_kinds},
      {"not only", config_of(core_of(R().not_(R().kind("identifier")))), missing_kinds},
      {"pattern of any kind", config_of(core_of(R().pattern("$A"))), missing_kinds},
      {"core", config_of(core_of(R().kind("no_such_kind"))), "Fail to parse yaml as Rule."},
  };
  for (const Case& c : cases) {
    auto r = compile(c.config);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  auto core = compile(config_of(core_of(R().kind("no_such_kind"))));
  ASSERT_TRUE(core.error().is<OutlineRuleError::Core>());
  // The top-level message is the same generic text for a broken core, so the useful detail is in
  // the chain, listed from the outermost cause to the innermost.
  EXPECT_EQ(error_chain_messages(std::get<OutlineRuleError::Core>(core.error().variant()).error),
            (std::vector<std::string>{"`rule` is not configured correctly.", "Rule contains invalid kind matcher.",
                                      "Invalid Kind", "Kind `no_such_kind` is invalid."}));
}

// The RewriterError inside an OutlineRuleError::Rewriter, with its id.
const RewriterError* rewriter_cause(const OutlineRuleError& e, std::string* id) {
  const auto* rw = std::get_if<OutlineRuleError::Rewriter>(&e.variant());
  // Any other error gives null and leaves `id` untouched, which lets the caller go on to test for
  // the remaining alternatives.
  if (rw == nullptr) return nullptr;
  *id = rw->id;
  // The pointer refers to an object owned by the error passed in, so it must not be used after
  // that error is gone.
  return rw->error.get();
}

TEST(CompileRuleConfig, Rewriters) {
  const SerializableRuleCore number = core_of(R().kind("number").pattern("$N"));
  auto main_core = [] {
    SerializableRuleCore c = core_of(R().kind("call_expression").pattern("$F($$$ARGS)"));
    // Every case inherits this utility. It lets one rewriter refer to `shared` without defining
    // it, and makes another fail when it defines the same id again.
    c.utils = rule_map({{"shared", R().kind("number")}});
    return c;
  };
  auto with_rewriters = [&](std::vector<SerializableRewriter> rws, std::optional<std::string> transform) {
    SerializableRuleCore c = main_core();
    if (transform) c.transform = transform_texts({{"T", *transform}});
    RuleConfig cfg = config_of(std::move(c), "$F");
    cfg.rewriters = std::move(rws);
    return cfg;
  };
  struct Case {
    std::string name;
    RuleConfig config;
    std::string want;  // "ok", "undefined <id>", or "<id>: <cause>"
  } cases[] = {
      {"empty fix list", with_rewriters({rewriter("r", std::vector<SerializableFixConfig>{}, number)}, std::nullopt),
       "r: NoFix"},
      {"list entry without title",
       with_rewriters({rewriter("r", std::vector<SerializableFixConfig>{fix_config("x", "t"), fix_config("y")}, number)},
                      std::nullopt),
       "r: Fixer MissingTitle"},
      {"bad expansion rule",
       with_rewriters({rewriter("r",
                                [] {
                                  SerializableFixConfig f = fix_config("x");
                                  // An empty rule has nothing to match, so the expansion fails to
                                  // compile; the error is then reported as a fixer error rather
                                  // than a core error.
                                  f.expandEnd = Relation{R(), StopByNeighbor{}, std::nullopt};
                                  return f;
                                }(),
                                number)},
                      std::nullopt),
       "r: Fixer Rule"},
      {"bad core", with_rewriters({rewriter("r", "x", core_of(R()))}, std::nullopt), "r: Core Rule(MissPositiveMatcher)"},
      {"fix uses an undefined variable", with_rewriters({rewriter("r", "$Q", number)}, std::nullopt),
       "r: Core UndefinedMetaVar(\"Q\", \"fix\")"},
      {"fix uses a variable of the main rule", with_rewriters({rewriter("r", "$F:$N", number)}, std::nullopt), "ok"},
      {"utility id of the main configuration",
       with_rewriters({rewriter("r", "x",
                                [&] {
                                  SerializableRuleCore c = number;
                                  // Rewriters share the main configuration's utility namespace, so
                                  // a repeated id is refused even though the two definitions are
                                  // identical.
                                  c.utils = rule_map({{"shared", R().kind("number")}});
                                  return c;
                                }())},
                      std::nullopt),
       "r: Core Utils(MatchesReference(DuplicateRule(\"shared\")))"},
      {"rewriter using the main utilities", with_rewriters({rewriter("r", "x", core_of(R().matches("shared")))}, std::nullopt),
       "ok"},
      {"undefined rewriter", with_rewriters({rewriter("r", "x", number)}, "rewrite($$$ARGS, rewriters=[r, nope])"),
       "undefined nope"},
      {"rewriter naming a later rewriter",
       with_rewriters({rewriter("a", "x",
                                [&] {
                                  SerializableRuleCore c = core_of(R().kind("call_expression").pattern("$G($$$X)"));
                                  // `b` comes after `a` in the list. The case passes because
                                  // rewriter ids are checked against the full list and not just
                                  // the entries before this one.
                                  c.transform = transform_texts({{"U", "rewrite($$$X, rewriters=[b])"}});
                                  return c;
                                }()),
                       rewriter("b", "y", number)},
                      "rewrite($$$ARGS, rewriters=[a])"),
       "ok"},
      {"undefined rewriter inside a rewriter",
       with_rewriters({rewriter("a", "x",
                                [&] {
                                  SerializableRuleCore c = core_of(R().kind("call_expression").pattern("$G($$$X)"));
                                  // The main rule has no transform here, so the unknown id can be
                                  // found only by checking the rewriters' own transforms too.
                                  c.transform = transform_texts({{"U", "rewrite($$$X, rewriters=[zz])"}});
                                  return c;
                                }())},
                      std::nullopt),
       "undefined zz"},
  };
  for (Case& c : cases) {
    // The configuration is moved out of the case, which is why the loop takes a mutable reference;
    // only the name and the expected text are read afterwards.
    auto r = compile(std::move(c.config));
    std::string got = "ok";
    if (!r.ok()) {
      std::string id;
      // Both rewriter failures and undefined rewriters are reduced to short labels so the table
      // can compare strings. The full message is checked separately, since it names the rewriter
      // but not the cause.
      if (const RewriterError* cause = rewriter_cause(r.error(), &id)) {
        EXPECT_EQ(r.error().message(), "Rewriter `" + id + "` has invalid configuration.");
        got = id + ": ";
        if (const auto* core = std::get_if<RewriterError::Core>(&cause->v)) {
          got += "Core " + core->error.debug();
        } else if (std::holds_alternative<RewriterError::NoFix>(cause->v)) {
          got += "NoFix";
        } else {
          const auto& f = std::get<RewriterError::Fixer>(cause->v).error;
          got += std::holds_alternative<FixerError::MissingTitle>(f.v) ? "Fixer MissingTitle" : "Fixer Rule";
        }
      } else if (const auto* u = std::get_if<OutlineRuleError::UndefinedRewriter>(&r.error().variant())) {
        EXPECT_EQ(r.error().message(), "Undefined rewriter `" + u->id + "` used in transform.");
        got = "undefined " + u->id;
      } else {
        got = r.error().message();
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Without a `rewriters` key no rewriter id is checked.
  SerializableRuleCore c = main_core();
  // The same kind of unknown id was an error above, where a rewriter list was present. Here the
  // key is absent, so compiling succeeds.
  c.transform = transform_texts({{"T", "rewrite($$$ARGS, rewriters=[nope])"}});
  EXPECT_TRUE(compile(config_of(std::move(c), "$F")).ok());

  // Two rewriters with one id: the later one is registered.
  auto twice = compile(with_rewriters({rewriter("r", "first", number), rewriter("r", "second", number)}, std::nullopt));
  ASSERT_TRUE(twice.ok());
  const auto& map = twice->core.registration.rewriters->rewriters;
  ASSERT_EQ(map.size(), 1u);
  // The replacement has no variables, so it is stored as plain text and can be compared directly.
  EXPECT_EQ(std::get<FixTemplate::Plain>(map.at("r")->fix_template().form).text, "second");
}

// Matches the compiled configuration at the first node of `kind` and
// returns the value of transform variable T.
std::string transformed_t(const CompiledOutlineRule& rule, const ParsedRoot& root, std::string_view kind) {
  EnvSlot env;
  EXPECT_TRUE(rule_core_match(rule.core, nodes_of_kind(root, kind).at(0), env));
  auto v = env->get_transformed("T");
  // A transform that produced no value turns into visible text, so a failed comparison shows that
  // case apart from an empty result.
  return v ? std::string(*v) : "<unset>";
}

TEST(CompileRuleConfig, RewriteEndToEnd) {
  auto config = [](std::string transform, std::vector<SerializableRewriter> rws) {
    // The pattern fixes the callee to `foo`, so the rule matches the outer call and not the nested
    // `g(...)`, which is left for the rewriters to handle.
    SerializableRuleCore c = core_of(R().kind("call_expression").pattern("foo($$$ARGS)"));
    c.transform = transform_texts({{"T", std::move(transform)}});
    RuleConfig cfg = config_of(std::move(c), "$T");
    cfg.rewriters = std::move(rws);
    return cfg;
  };
  const SerializableRewriter num = rewriter("num", "n($N)", core_of(R().kind("number").pattern("$N")));
  auto call_core = [] {
    SerializableRuleCore c = core_of(R().kind("call_expression").pattern("$G($$$X)"));
    // The rewriter carries its own nested rewrite. With `g(2, y, 3)`, `X` holds the arguments and
    // `INNER` becomes `n(2)|n(3)`; `y` drops out because joining keeps only rewritten pieces.
    c.transform = transform_texts({{"INNER", "rewrite($$$X, rewriters=[num], joinBy='|')"}});
    return c;
  };
  // One source serves every case. Numbers occur both directly in `foo` and inside `g`, so a
  // rewrite must descend into nested nodes. With `joinBy` the replacements alone are strung
  // together; without it they are put back in place and the text between them, such as `x` and the
  // commas, stays.
  auto root = parse("foo(1, x, g(2, y, 3), 4);");
  struct Case {
    std::string name;
    RuleConfig config;
    std::string want;
  } cases[] = {
      {"joinBy", config("rewrite($$$ARGS, rewriters=[num], joinBy=' + ')", {num}), "n(1) + n(2) + n(3) + n(4)"},
      {"splice", config("rewrite($$$ARGS, rewriters=[num])", {num}), "n(1), x, g(n(2), y, n(3)), n(4)"},
      // The rewriter's own rewrite transform reaches the map through the configuration.
      {"nested", config("rewrite($$$ARGS, rewriters=[call, num])", {rewriter("call", "$G[$INNER]", call_core()), num}),
       "n(1), x, g[n(2)|n(3)], n(4)"},
      {"expand end to the next comma",
       config("rewrite($$$ARGS, rewriters=[id])",
              {rewriter("id",
                        [] {
                          SerializableFixConfig f = fix_config("X");
                          // The replaced range grows to a comma that directly follows the
                          // identifier. `x,` and `y,` are each replaced whole, which removes the
                          // comma, while `g` is followed by its argument list and so only the name
                          // changes.
                          f.expandEnd = Relation{R().regex("^,$"), StopByNeighbor{}, std::nullopt};
                          return SerializableFixer(f);
                        }(),
                        core_of(R().kind("identifier")))}),
       "1, X X(2, X 3), 4"},
      {"expand start stops at the stop rule",
       config("rewrite($$$ARGS, rewriters=[four])",
              {rewriter("four",
                        [] {
                          SerializableFixConfig f = fix_config("F");
                          // Going back from `4`, the search meets the call `g(...)` before any
                          // number. The stop rule ends it there, so the range does not grow and
                          // only `4` is replaced.
                          f.expandStart = Relation{R().kind("number"), stop_at(R().kind("call_expression")), std::nullopt};
                          return SerializableFixer(f);
                        }(),
                        core_of(R().kind("number").regex("^4$")))}),
       "1, x, g(2, y, 3), F"},
      {"expand start without stop rule",
       config("rewrite($$$ARGS, rewriters=[four])",
              {rewriter("four",
                        [] {
                          SerializableFixConfig f = fix_config("F");
                          // With no stop rule the search goes on past `g(...)` and `x` to the
                          // number `1`. The replaced range then runs from `1` to `4`, and the
                          // whole argument list collapses into one `F`.
                          f.expandStart = Relation{R().kind("number"), stop_end(), std::nullopt};
                          return SerializableFixer(f);
                        }(),
                        core_of(R().kind("number").regex("^4$")))}),
       "F"},
  };
  for (Case& c : cases) {
    auto r = compile(std::move(c.config));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(transformed_t(*r, *root, "call_expression"), c.want) << c.name;
  }
}

TEST(CompilePredicate, Forms) {
  SerializableRuleCore c = core_of(R().kind("function_declaration"));
  // This utility is local to the configuration. The predicate below can refer to it only because
  // it is compiled against the finished rule, which carries the registration.
  c.utils = rule_map({{"exported", R().inside(R().kind("export_statement"))}});
  auto compiled = compile(config_of(std::move(c), "$NAME"));
  ASSERT_TRUE(compiled.ok());

  auto absent = compile_predicate(std::nullopt, *compiled, true);
  ASSERT_TRUE(absent.ok());
  // With no predicate given, the result is the default passed as the last argument.
  EXPECT_EQ(std::get<bool>(*absent), true);
  auto constant = compile_predicate(SerializablePredicate(false), *compiled, true);
  ASSERT_TRUE(constant.ok());
  // A constant in the configuration wins over the default, which is true in this call.
  EXPECT_EQ(std::get<bool>(*constant), false);

  // A rule may use the configuration's local utilities.
  auto rule = compile_predicate(SerializablePredicate(SerializableRule(R().kind("function_declaration").matches("exported"))), *compiled, false);
  ASSERT_TRUE(rule.ok());
  auto root = parse("export function a() {} function b() {}");
  // Both functions satisfy the `kind` part; only `a` sits inside an export statement, so the
  // result shows that the utility was really applied.
  EXPECT_EQ(matching_texts(std::get<Rule>(*rule), *root), std::vector<std::string>{"function a() {}"});

  // An empty rule is refused here as well, under a message of its own that tells predicate errors
  // from errors in the main rule.
  auto bad = compile_predicate(SerializablePredicate(SerializableRule(R())), *compiled, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Predicate rule is not correctly configured");
}

}  // namespace
}  // namespace tembic

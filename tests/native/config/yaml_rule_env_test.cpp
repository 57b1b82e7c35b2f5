// Rule cores read from YAML documents and resolved against their
// environment: utilities and transforms in dependency order, cycles, and the
// nested errors with their exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/rule_env.h"
#include "config/transform.h"
#include "config/utility_maps.h"
#include "config/utility_order.h"
#include "config/yaml/rule_config_reader.h"
#include "yaml_test_support.h"

namespace tembic {
namespace {

const QzLang kPython = QzLang::builtin(SupportLang::Python);

Result<SerializableRuleCore, YamlReadError> read_core(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  if (!v.ok()) return fail(std::move(v).error());
  FlatEntries rest;
  for (const auto& entry : v->entries()) rest.keep(entry);
  return de_rule_core_content(rest);
}

// Resolves the core written in `yaml` in `registration`: "ok" with the
// transform order, or the messages of the error chain, outermost first.
std::string resolve(std::string_view yaml, const RuleRegistration& registration) {
  auto core = read_core(yaml);
  if (!core.ok()) return "read: " + core.error().display();
  auto r = resolve_rule_env(*core, RuleEnv{kPython, registration});
  if (!r.ok()) {
    std::string out;
    for (const std::string& m : error_chain_messages(r.error())) out += (out.empty() ? "" : " / ") + m;
    return out;
  }
  if (!r->transforms) return "ok";
  std::string out = "ok [";
  for (std::size_t i = 0; i < r->transforms->size(); ++i) out += (i ? "," : "") + (*r->transforms)[i].first;
  return out + "]";
}

std::string resolve(std::string_view yaml) { return resolve(yaml, RuleRegistration::create()); }

struct Case {
  std::string yaml;
  std::string want;
};

const std::string kUtils = "`utils` is not configured correctly.";
const std::string kRule = "`rule` is not configured correctly.";
const std::string kTransform = "`transform` is not configured correctly.";
const std::string kMatchesRef = "Rule contains invalid matches reference.";

TEST(YamlRuleEnvTest, Utilities) {
  const Case cases[] = {
      {"rule: {matches: c}\nutils: {c: {matches: b}, b: {matches: a}, a: {kind: identifier}}", "ok"},
      // Reserved characters, and an empty id, before any cycle is looked for.
      {"rule: {kind: identifier}\nutils: {u: {matches: u}, a=b: {kind: identifier}}",
       kUtils + " / Rule contains invalid utils. / Utility id `a=b` contains reserved characters."},
      {"rule: {kind: identifier}\nutils: {'a,b': {kind: identifier}, 'c(d': {kind: identifier}}",
       kUtils + " / Rule contains invalid utils. / Utility id `a,b` contains reserved characters."},
      {"rule: {kind: identifier}\nutils: {'x)': {kind: identifier}}",
       kUtils + " / Rule contains invalid utils. / Utility id `x)` contains reserved characters."},
      {"rule: {kind: identifier}\nutils: {'': {kind: identifier}}",
       kUtils + " / Rule contains invalid utils. / Utility id `` contains reserved characters."},
      // A cycle through `matches`, `all`, `any`, `not` or a call is an
      // ordering error; one through a relation is not.
      {"rule: {kind: identifier}\nutils: {u: {all: [{kind: identifier}, {matches: u}]}}",
       kUtils + " / " + kMatchesRef + " / Rule `u` has a cyclic dependency in its `matches` sub-rule."},
      {"rule: {kind: identifier}\nutils: {u: {matches: u}}",
       kUtils + " / " + kMatchesRef + " / Rule `u` has a cyclic dependency in its `matches` sub-rule."},
      {"rule: {kind: identifier}\nutils: {u: {not: {any: [{kind: call}, {matches: v}]}}, v: {matches: u}}",
       kUtils + " / " + kMatchesRef + " / Rule `u` has a cyclic dependency in its `matches` sub-rule."},
      {"rule: {matches: u}\nutils:\n  u: {kind: identifier, inside: {matches: v, stopBy: end}}\n"
       "  v: {kind: call, has: {matches: u, stopBy: end}}",
       "ok"},
      // A name that is no local utility is left to the reference check.
      {"rule: {kind: identifier}\nutils: {u: {all: [{kind: identifier}, {matches: elsewhere}]}}", "ok"},
      {"rule: {matches: elsewhere}",
       kRule + " / " + kMatchesRef + " / Rule `elsewhere` is not defined."},
      {"rule: {kind: identifier}\nconstraints: {A: {matches: elsewhere}}",
       kRule + " / " + kMatchesRef + " / Rule `elsewhere` is not defined."},
      // Compile failures of each section, wrapped by the section.
      {"rule: {kind: identifier}\nutils: {u: {}}", kUtils + " / Rule must have one positive matcher."},
      {"rule: {}", kRule + " / Rule must have one positive matcher."},
      {"rule: {pattern: $A}\nconstraints: {A: {}}",
       "`constraints` is not configured correctly. / Rule must have one positive matcher."},
      // Constraints must name captured variables (of the rule, a utility or
      // another constraint).
      {"rule: {pattern: $A}\nconstraints: {Z: {kind: identifier}}", "Undefined meta var `Z` used in `constraints`."},
      {"rule: {pattern: $A}\nconstraints: {Z: {kind: identifier}}\nutils: {u: {pattern: $Z}}", "ok"},
      {"rule: {pattern: $A}\nconstraints: {Z: {kind: identifier}, A: {pattern: $Z}}", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.yaml), c.want) << c.yaml;
}

TEST(YamlRuleEnvTest, UtilityOrder) {
  auto core = read_core("rule: {kind: a}\nutils:\n  c: {any: [{kind: a}, {matches: b}]}\n  b: {matches: {a: {}}}\n"
                        "  a: {kind: identifier}\n  d: {kind: identifier}");
  ASSERT_TRUE(core.ok()) << core.error().display();
  auto order = utility_dependency_order(*core->utils);
  ASSERT_TRUE(order.ok());
  EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(YamlRuleEnvTest, Transforms) {
  const Case cases[] = {
      {"rule: {pattern: $X}", "ok"},
      {"rule: {pattern: $X}\ntransform: {}", "ok []"},
      // Written C, B, A: resolved A, B, C.
      {"rule: {pattern: $X}\ntransform:\n  C: {substring: {source: $B}}\n  B: 'substring($A, startChar=1)'\n"
       "  A: {convert: {source: $X, toCase: upperCase}}",
       "ok [A,B,C]"},
      {"rule: {pattern: $X}\ntransform: {T: {substring: {source: $T}}}", kTransform + " / `T` has a cyclic dependency."},
      {"rule: {pattern: $X}\ntransform: {P: 'substring($Q, endChar=1)', Q: 'substring($P, endChar=1)'}",
       kTransform + " / `P` has a cyclic dependency."},
      {"rule: {pattern: $X}\ntransform: {T: 'nope($X, a=1)'}",
       kTransform + " / Cannot parse transform string. / `nope` is not a valid transformation."},
      {"rule: {pattern: $X}\ntransform: {T: {substring: {source: X}}}",
       kTransform + " / source `X` should be $-prefixed."},
      {"rule: {pattern: $X + $Y}\ntransform: {Y: {substring: {source: $X}}}",
       kTransform + " / Transform var `Y` has already defined."},
      {"rule: {pattern: $X}\ntransform: {T: {substring: {source: $Z}}}", "Undefined meta var `Z` used in `transform`."},
      {"rule: {pattern: $X}\ntransform: {T: {substring: {source: $_}}}", kTransform + " / transform var must be named"},
      {"rule: {pattern: $X}\ntransform: {T: 'substring($$$, startChar=1)'}",
       kTransform + " / transform var must be named"},
      // Step order: a transform fault comes before a constraint's variable.
      {"rule: {pattern: $X}\nconstraints: {Z: {kind: identifier}}\ntransform: {T: {substring: {source: $T}}}",
       kTransform + " / `T` has a cyclic dependency."},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.yaml), c.want) << c.yaml;
}

// A rewriter's core is resolved with the registration of its rule: its
// rule may use the rule's utilities, but may not define one again.
TEST(YamlRuleEnvTest, SharedRegistration) {
  RuleRegistration reg = RuleRegistration::create();
  EXPECT_EQ(resolve("rule: {kind: identifier}", reg), "ok");
  EXPECT_TRUE(reg.local->rules.empty());
  EXPECT_EQ(resolve("rule: {matches: u}\nutils: {u: {kind: identifier}}", reg), "ok");
  EXPECT_EQ(resolve("rule: {matches: u}", reg), "ok");
  EXPECT_EQ(resolve("rule: {kind: call}\nutils: {v: {kind: call}, u: {kind: call}}", reg),
            kUtils + " / " + kMatchesRef + " / Duplicate rule id `u` is found.");
  // Utilities registered before a failure stay.
  EXPECT_TRUE(reg.local->rules.contains("v"));
}

// Long dependency chains are ordered without deep recursion.
TEST(YamlRuleEnvTest, LongChains) {
  constexpr int n = 20000;
  std::string utils = "rule: {matches: u0}\nutils:\n";
  std::string transforms = "rule: {pattern: $X}\ntransform:\n";
  for (int i = 0; i < n; ++i) {
    utils += "  u" + std::to_string(i) + ": {matches: u" + std::to_string(i + 1) + "}\n";
    transforms += "  T" + std::to_string(i) + ": 'substring($T" + std::to_string(i + 1) + ", startChar=1)'\n";
  }
  utils += "  u" + std::to_string(n) + ": {kind: identifier}\n";
  transforms += "  T" + std::to_string(n) + ": 'substring($X, startChar=1)'\n";
  EXPECT_EQ(resolve(utils), "ok");
  std::string got = resolve(transforms);
  ASSERT_EQ(got.substr(0, 4), "ok [");
  EXPECT_EQ(got.substr(4, 12), "T20000,T1999");
}

}  // namespace
}  // namespace tembic

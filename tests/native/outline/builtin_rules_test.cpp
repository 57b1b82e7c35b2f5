// The built-in rules compiled: every language eagerly with zero errors and
// its rule counts, the process-wide lazy set, and compile_rules on both
// branches.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/xxh3.h"
#include "config/utility_maps.h"
#include "outline/builtin_rules.h"
#include "outline/compile_rules.h"
#include "outline/outline_rule.h"

namespace tembic {
namespace {

// Checks how outline rule text becomes per-language extractors, both from the bundled text and
// from caller-supplied sources. The expected item and member counts in one table drive three
// tests: an eager compile made by hand, lookups on the lazy process-wide set, and the full compile
// that compile_rules performs when an injection is given. Smaller fixtures then pin which form a
// text produces, when its errors surface and how they are worded. The digest is compared beside
// the rules, because it has to follow the same normalised source lists that the rules are compiled
// from.
struct Counts {
  size_t items;
  size_t members;
};

// Items and members per language, in enumeration order of the names.
const std::map<std::string, Counts> kCompiledCounts = {
    {"Rust", {21, 8}},      {"TypeScript", {35, 9}}, {"Tsx", {32, 9}},       {"JavaScript", {20, 3}},
    {"Python", {10, 2}},    {"Go", {13, 3}},         {"Kotlin", {8, 4}},     {"Java", {11, 7}},
    {"Swift", {13, 8}},     {"CSharp", {11, 12}},    {"Cpp", {12, 8}},       {"C", {14, 2}},
    {"Ruby", {5, 4}},       {"Php", {8, 5}},         {"Bash", {3, 0}},       {"Lua", {3, 0}},
    {"Scala", {9, 4}},      {"Elixir", {4, 3}},      {"Haskell", {6, 1}},    {"Dart", {9, 7}},
    {"Solidity", {10, 8}},  {"Hcl", {3, 1}},         {"Markdown", {1, 1}},   {"Nix", {1, 1}},
    {"Json", {1, 1}},       {"Toml", {2, 1}},        {"Dockerfile", {4, 0}}, {"Make", {3, 0}},
    {"CMake", {2, 0}},      {"Ini", {2, 1}},         {"Xml", {1, 1}},        {"Proto", {3, 2}},
    {"GraphQL", {7, 3}},    {"Sql", {4, 1}},         {"ObjectiveC", {9, 4}}, {"Perl", {3, 0}},
    {"Zig", {10, 3}},       {"Erlang", {6, 0}},      {"OCaml", {10, 4}},     {"R", {1, 0}},
    {"Julia", {6, 0}},      {"PowerShell", {3, 3}},  {"Yaml", {1, 1}},       {"Css", {2, 1}},
    {"Html", {1, 3}},       {"Vue", {1, 1}},         {"Svelte", {1, 1}},     {"Astro", {1, 1}},
    {"JsDoc", {1, 0}}};

// Returns a value, so it cannot use ASSERT_TRUE, which returns void. An unknown name is recorded
// as a failure and mapped to none(), letting the calling loop go on to its own checks.
QzLang lang_named(const std::string& name) {
  auto lang = lang_from_name(name);
  EXPECT_TRUE(lang.ok()) << name;
  return lang.ok() ? lang.value() : QzLang::none();
}

// A grammar update that breaks a rule fails here, not silently at run time.
TEST(BuiltinRules, EveryLanguageCompilesEagerlyWithItsRuleCounts) {
  // Parsing gives one flat list in document order, while compile_outline_rules is called here with
  // the rules of a single language, hence the grouping below.
  auto rules = parse_outline_rule_documents(builtin_outline_text());
  ASSERT_TRUE(rules.ok()) << rules.error().display();
  // This equals the sum of all items and members in kCompiledCounts, for example 21 + 8 for Rust.
  // A rule added to the text changes this number and its table row together.
  EXPECT_EQ(rules.value().size(), 489u);

  std::map<std::string, std::vector<SerializableOutlineRule>> by_language;
  for (SerializableOutlineRule& rule : rules.value()) {
    // The language is read for the map key before push_back moves the rule out. Appending keeps
    // the document order within each language.
    by_language[display_language(outline_rule_common(rule).language)].push_back(std::move(rule));
  }
  // Equal sizes here, together with the lookup of each table name below, rule out a language that
  // has rules but no table row.
  ASSERT_EQ(by_language.size(), kCompiledCounts.size());
  for (const auto& [name, expected] : kCompiledCounts) {
    SCOPED_TRACE(name);
    const QzLang lang = lang_named(name);
    // The groups are keyed by display_language, so the table name is first turned into a QzLang
    // and then into that same spelling. Looking up the raw table name would rely on both spellings
    // being equal.
    auto found = by_language.find(display_language(lang));
    ASSERT_NE(found, by_language.end());
    // The group is moved out, which is fine because each table name is visited once. Fresh utility
    // maps per language keep one compile from seeing anything registered by another.
    auto ex = compile_outline_rules(std::move(found->second), keep_everything_filter(),
                                    std::make_shared<GlobalUtilMap>(), std::make_shared<ParameterizedUtilMap>());
    ASSERT_TRUE(ex.ok()) << fmt_rule_doc_error(ex.error());
    EXPECT_EQ(ex.value().items.size(), expected.items);
    EXPECT_EQ(ex.value().members.size(), expected.members);
  }
}

// Covers identity at two levels: two calls return the same rule set, and concurrent lookups of one
// language return the same extractor pointer.
TEST(BuiltinRules, LazySetServesEveryLanguageOnce) {
  auto first = builtin_outline_rules();
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = builtin_outline_rules();
  ASSERT_TRUE(second.ok());
  // A reference into the set owned through first, so first has to outlive the uses below.
  const OutlineRuleSet& set = *first.value().outline_rules;
  EXPECT_EQ(first.value().outline_rules.get(), second.value().outline_rules.get()) << "one set per process";
  EXPECT_TRUE(set.is_lazy());
  EXPECT_TRUE(first.value().ref_specs.empty());
  EXPECT_EQ(first.value().digest, builtin_rules_digest());
  // One more than the 48 blocks of the text, because the TypeScript block also carries the Tsx
  // rules.
  EXPECT_EQ(set.languages_with_rules().size(), 49u);

  // Many threads ask for each language at once; all get the same extractor.
  for (const auto& [name, expected] : kCompiledCounts) {
    SCOPED_TRACE(name);
    const QzLang lang = lang_named(name);
    // One slot per thread, sized before any thread starts. Each thread writes its own element and
    // the vector never grows, so the writes need no lock.
    std::vector<const CombinedExtractor*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
      // The index t is captured by value because the loop goes on changing it. The other captures
      // are references, valid since the threads are joined within this iteration.
      threads.emplace_back([&, t] { seen[t] = set.extractor_for_language(lang); });
    }
    // The joins must come before seen is read: they order the threads' writes before the checks
    // and let the thread objects be destroyed.
    for (auto& th : threads) th.join();
    // Without this check, six null results would pass the equality test, and the counts below
    // would dereference null.
    ASSERT_NE(seen[0], nullptr);
    for (const CombinedExtractor* ex : seen) EXPECT_EQ(ex, seen[0]);
    // Tsx shares its block with TypeScript but has rules of its own.
    EXPECT_EQ(seen[0]->items.size(), expected.items);
    EXPECT_EQ(seen[0]->members.size(), expected.members);
  }
  EXPECT_EQ(set.extractor_for_language(QzLang::none()), nullptr);
}

// The form is chosen from the text alone. The lazy form needs a line that starts with "language:"
// and names a known language in each block; otherwise the text is parsed and compiled during the
// build call.
TEST(BuiltinRuleSet, FormFollowsTheLanguageLines) {
  // The lines end in CR LF while the joints added below are "---" with a bare LF, which is what
  // separates blocks.
  const std::string one = "id: a\r\nlanguage: Rust\r\nrole: item\r\nsymbolType: function\r\nname: $N\r\n"
                          "rule: { kind: function_item, has: { field: name, pattern: $N } }\r\n";
  // Every block names a built-in language: lazy.
  auto lazy = build_builtin_rule_set(one);
  ASSERT_TRUE(lazy.ok()) << lazy.error();
  EXPECT_TRUE(lazy.value()->is_lazy());
  ASSERT_NE(lazy.value()->extractor_for_language(QzLang::builtin(SupportLang::Rust)), nullptr);
  // A known language without rules in the text gives null, not an empty extractor.
  EXPECT_EQ(lazy.value()->extractor_for_language(QzLang::builtin(SupportLang::Go)), nullptr);

  // A block whose first language line names no known language: the whole
  // text is read and compiled at once.
  static const std::string unknown = one + "---\n# language: Klingon\r\nlanguage: Klingon\r\n";
  // The error comes from the build call itself, since this form parses immediately. The "#
  // language:" line does not count as a language line because it starts with "#".
  auto compiled = build_builtin_rule_set(unknown);
  ASSERT_FALSE(compiled.ok());
  EXPECT_TRUE(compiled.error().starts_with("parse rules: ")) << compiled.error();

  static const std::string no_line = one + "---\nid: b\r\n";
  // A block with no language line also forces the immediate parse, which then fails on the
  // incomplete second rule.
  auto compiled2 = build_builtin_rule_set(no_line);
  ASSERT_FALSE(compiled2.ok());
  EXPECT_TRUE(compiled2.error().starts_with("parse rules: ")) << compiled2.error();

  // No line starts with "language:" in the second block (a flow mapping):
  // the compiled form, every language at once.
  static const std::string flow =
      one + "---\n{ id: b, language: Go, role: item, symbolType: function, name: $N, rule: { kind: "
            "function_declaration, has: { field: name, pattern: $N } } }\r\n";
  // Unlike the two texts above, this one is valid, so the eager form succeeds. Its two languages
  // come from the block rule and the flow-mapping rule.
  auto whole = build_builtin_rule_set(flow);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_FALSE(whole.value()->is_lazy());
  EXPECT_NE(whole.value()->extractor_for_language(QzLang::builtin(SupportLang::Rust)), nullptr);
  EXPECT_NE(whole.value()->extractor_for_language(QzLang::builtin(SupportLang::Go)), nullptr);
  EXPECT_EQ(whole.value()->languages_with_rules().size(), 2u);
}

// In the lazy form a broken rule does not fail the build. It shows up at the first lookup, as a
// null extractor and a line on stderr.
TEST(BuiltinRuleSet, LanguageWhoseRulesFailIsDisabledWithAWarning) {
  // The rule parses, but its parent id matches no rule, so the failure belongs to the compile step
  // and the message says "compile".
  static const std::string bad = "id: a\r\nlanguage: Go\r\nrole: member\r\nparentRuleIds: [nope]\r\n"
                                 "symbolType: field\r\nname: $N\r\nrule: { kind: field_declaration }\r\n";
  auto set = build_builtin_rule_set(bad);
  ASSERT_TRUE(set.ok());
  ::testing::internal::CaptureStderr();
  // Two lookups fall within one capture. The exact comparison below would fail if the second one
  // printed the warning again, so the failed result must be remembered.
  EXPECT_EQ(set.value()->extractor_for_language(QzLang::builtin(SupportLang::Go)), nullptr);
  EXPECT_EQ(set.value()->extractor_for_language(QzLang::builtin(SupportLang::Go)), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tembic: bundled outline rules for Go failed to compile: Member rule `a` references unknown parent rule "
            "`nope` (outline extraction for this language is disabled this run)\n")
      << "reported once";

  // Here required keys are absent, so the failure comes one step earlier and the message says
  // "parse".
  static const std::string unreadable = "id: a\r\nlanguage: Go\r\nrole: item\r\n";
  auto set2 = build_builtin_rule_set(unreadable);
  ASSERT_TRUE(set2.ok());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set2.value()->extractor_for_language(QzLang::builtin(SupportLang::Go)), nullptr);
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err2.starts_with("tembic: bundled outline rules for Go failed to parse: missing field `id`") ||
              err2.starts_with("tembic: bundled outline rules for Go failed to parse: "))
      << err2;
  // The fixed frame around the parser's own wording is checked: the language and step in front,
  // the consequence and line end behind.
  EXPECT_TRUE(err2.ends_with(" (outline extraction for this language is disabled this run)\n")) << err2;
}

// Adds exactly one Rust item rule, which the tests below rely on for their counts.
const RuleSource kUserRust{"user-rust.yaml",
                           "id: user-fn\nlanguage: Rust\nrole: item\nsymbolType: function\nname: $N\n"
                           "rule: { kind: function_item, has: { field: name, pattern: $N } }\n"};
// Its name sorts before "user-rust.yaml", so listing it second makes the given order differ from
// the normalised one.
const RuleSource kUserGo{"user-go.yaml",
                         "id: user-go\nlanguage: Go\nrole: item\nsymbolType: function\nname: $N\n"
                         "rule: { kind: function_declaration, has: { field: name, pattern: $N } }\n"};

// With no outline sources, reference tables or injection, compile_rules hands out the shared set
// itself, and the digest is the plain hash of the built-in text.
TEST(CompileRules, BuiltinBranchSharesTheProcessSet) {
  auto rules = compile_rules({}, {}, std::nullopt);
  ASSERT_TRUE(rules.ok()) << rules.error();
  auto builtin = builtin_outline_rules();
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(rules.value().outline_rules.get(), builtin.value().outline_rules.get());
  EXPECT_TRUE(rules.value().ref_specs.empty());
  EXPECT_EQ(rules.value().digest, xxh3_64(builtin_outline_text()));
}

TEST(CompileRules, InjectionAloneTakesTheFullBranch) {
  // This text is not a rule document, yet the call succeeds: here the injection selects the eager
  // form and enters the digest without adding outline rules.
  const RuleSource injection{"inject", ": not [ yaml"};
  auto rules = compile_rules({}, {}, injection);
  ASSERT_TRUE(rules.ok()) << rules.error();
  const OutlineRuleSet& set = *rules.value().outline_rules;
  EXPECT_FALSE(set.is_lazy());
  EXPECT_EQ(set.languages_with_rules().size(), 49u);
  EXPECT_TRUE(rules.value().ref_specs.empty());
  EXPECT_NE(rules.value().digest, builtin_rules_digest());
  EXPECT_EQ(rules.value().digest, rule_set_digest(builtin_outline_text(), {}, {}, injection));
  for (const auto& [name, expected] : kCompiledCounts) {
    const CombinedExtractor* ex = set.extractor_for_language(lang_named(name));
    ASSERT_NE(ex, nullptr) << name;
    EXPECT_EQ(ex->items.size(), expected.items) << name;
  }
}

TEST(CompileRules, UserRulesFollowTheBuiltinOnes) {
  auto rules = compile_rules({kUserRust}, {}, std::nullopt);
  ASSERT_TRUE(rules.ok()) << rules.error();
  const CombinedExtractor* rust = rules.value().outline_rules->extractor_for_language(QzLang::builtin(SupportLang::Rust));
  ASSERT_NE(rust, nullptr);
  // The 21 built-in Rust items plus the one from kUserRust. The size is asserted first so that
  // back() and front() have elements to read.
  ASSERT_EQ(rust->items.size(), 22u);
  EXPECT_EQ(rust->items.back().rule.id, "user-fn");
  EXPECT_EQ(rust->items.front().rule.id, "rust-use-public");
  EXPECT_EQ(rules.value().digest, rule_set_digest(builtin_outline_text(), {kUserRust}, {}, std::nullopt));
}

TEST(CompileRules, SourceOrderAndRepeatsDoNotChangeTheResult) {
  auto once = compile_rules({kUserRust, kUserGo}, {}, std::nullopt);
  // Sorting by name and dropping the identical repeat turns this list into Go, Rust, the same as
  // the list above once sorted.
  auto reordered = compile_rules({kUserGo, kUserRust, kUserGo}, {}, std::nullopt);
  ASSERT_TRUE(once.ok()) << once.error();
  ASSERT_TRUE(reordered.ok()) << reordered.error();
  EXPECT_EQ(once.value().digest, reordered.value().digest);
  for (SupportLang lang : {SupportLang::Rust, SupportLang::Go}) {
    const CombinedExtractor* a = once.value().outline_rules->extractor_for_language(QzLang::builtin(lang));
    const CombinedExtractor* b = reordered.value().outline_rules->extractor_for_language(QzLang::builtin(lang));
    ASSERT_TRUE(a && b);
    // Must be an assertion, because the loop below indexes both vectors with the size of the
    // first.
    ASSERT_EQ(a->items.size(), b->items.size());
    for (size_t i = 0; i < a->items.size(); ++i) EXPECT_EQ(a->items[i].rule.id, b->items[i].rule.id);
  }
}

TEST(CompileRules, ErrorsInStepOrder) {
  struct Case {
    std::vector<RuleSource> outline;
    std::vector<RuleSource> ref_specs;
    std::string message;
  };
  const RuleSource unreadable{"broken.yaml", "id: x\nrole: item\n"};
  const RuleSource bad_parent{"bad.yaml",
                              "id: m\nlanguage: Go\nrole: member\nparentRuleIds: [nope]\nsymbolType: field\n"
                              "name: $N\nrule: { kind: field_declaration }\n"};
  // The cases with two faults fix the order of steps. With "b" conflicting in the outline list and
  // "a" in the reference list, "b" is reported although "a" sorts first.
  const std::vector<Case> cases = {
      {{RuleSource{"a", "x"}, RuleSource{"a", "y"}}, {}, "rule source 'a' provided twice with different contents"},
      {{}, {RuleSource{"r", "1"}, RuleSource{"r", "2"}}, "rule source 'r' provided twice with different contents"},
      // The outline list is normalised first.
      {{RuleSource{"b", "1"}, RuleSource{"b", "2"}}, {RuleSource{"a", "1"}, RuleSource{"a", "2"}},
       "rule source 'b' provided twice with different contents"},
      {{unreadable}, {}, "parse outline rules from broken.yaml: missing field `id`"},
      {{bad_parent}, {}, "compile Go rules: Member rule `m` references unknown parent rule `nope`"},
      // A failing outline source wins over a reference-table source.
      {{unreadable}, {RuleSource{"spec", "language: Rust"}}, "parse outline rules from broken.yaml: missing field `id`"},
  };
  for (const Case& c : cases) {
    auto rules = compile_rules(c.outline, c.ref_specs, std::nullopt);
    ASSERT_FALSE(rules.ok()) << c.message;
    // For parse failures the step and source name are compared, not the parser's detail after
    // them. The other messages must match in full.
    if (c.message.starts_with("parse outline rules from")) {
      EXPECT_TRUE(rules.error().starts_with("parse outline rules from broken.yaml: ")) << rules.error();
    } else {
      EXPECT_EQ(rules.error(), c.message);
    }
  }
}

TEST(CompileRules, ReferenceTableSourcesAreAdmittedNormalised) {
  const RuleSource b{"b", "language: go\n"};
  const RuleSource a{"a", "language: rust\n"};
  // One name may stand in both lists.
  const RuleSource same_name_outline{"a", kUserGo.text};
  // The reference list b, a, b is reduced to a, b. Conflicts are looked for within each list, so
  // the outline source named "a" does not clash with the reference source "a".
  auto rules = compile_rules({same_name_outline}, {b, a, b}, std::nullopt);
  ASSERT_TRUE(rules.ok()) << rules.error();
  EXPECT_EQ(rules.value().ref_specs.size(), 2u);
  EXPECT_TRUE(rules.value().ref_specs.contains(QzLang::builtin(SupportLang::Rust)));
  // The expected digest is built from the sorted, deduplicated list, so hashing the sources as
  // given would fail here.
  EXPECT_EQ(rules.value().digest, rule_set_digest(builtin_outline_text(), {same_name_outline}, {a, b}, std::nullopt));

  // Two reference tables of one language: the admission error fails the call unchanged.
  auto refused = compile_rules({}, {a, RuleSource{"c", "language: rust\n"}}, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("rust"), std::string::npos) << refused.error();
}

TEST(CompileLanguagesParallel, FirstFailureInRuleOrderWins) {
  // Two languages fail; the one whose first rule stands earlier is reported,
  // on every run.
  std::string text;
  // Six languages that compile cleanly stand before the failing ones, giving the parallel step
  // other work to interleave with the failures.
  for (const char* lang : {"Rust", "Go", "C", "Java", "Python", "Ruby"}) {
    text += std::string("id: ok-") + lang + "\nlanguage: " + lang +
            "\nrole: item\nsymbolType: function\nname: x\nrule: { regex: '^x$', kind: identifier }\n---\n";
  }
  // Lua stands before Bash in the text although Bash sorts first by name, so picking the
  // alphabetically first failure would not pass.
  text += "id: m1\nlanguage: Lua\nrole: member\nparentRuleIds: [gone]\nsymbolType: field\nname: x\n"
          "rule: { kind: identifier }\n---\n"
          "id: m2\nlanguage: Bash\nrole: member\nparentRuleIds: [gone]\nsymbolType: field\nname: x\n"
          "rule: { kind: word }\n";
  // Repeated because thread timing differs between runs. The text is parsed anew each time since
  // the rules are moved into the compile call.
  for (int run = 0; run < 20; ++run) {
    auto rules = parse_outline_rule_documents(text);
    ASSERT_TRUE(rules.ok()) << rules.error().display();
    auto map = compile_languages_parallel(std::move(rules).value());
    ASSERT_FALSE(map.ok());
    EXPECT_EQ(map.error(), "compile Lua rules: Member rule `m1` references unknown parent rule `gone`");
  }
}

}  // namespace
}  // namespace tembic

// The extraction self-check: the canary table, the failure texts, the
// environment skip, the caches and the dynamic-language check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "ingest/pipeline/self_check.h"
#include "outline/builtin_rules.h"

#include "builtin_test_rules.h"

namespace tembic {
namespace {

// The built-in outline rules alone, under another digest: no language has a
// reference table replaced, every language loses its outline.
CompiledRules without_outline(uint64_t digest) {
  CompiledRules r;
  r.outline_rules = OutlineRuleSet::compiled({});
  // The cached checks tell rule sets apart by this number, so tests pass different ones to avoid
  // meeting an outcome that another test left in the same process.
  r.digest = digest;
  return r;
}

TEST(SelfCheck, TableCoversEveryLanguageOnce) {
  std::set<uint8_t> seen;
  // insert reports false for a language already seen, so a duplicate fails with its path, and the
  // final size shows that 49 different languages are present.
  for (const Canary& c : builtin_canaries()) EXPECT_TRUE(seen.insert(c.language).second) << c.path;
  EXPECT_EQ(seen.size(), 49u);
  EXPECT_EQ(builtin_canaries().front().path, "tembic-selfcheck/canary.rs");
  EXPECT_EQ(builtin_canaries()[28].path, "tembic-selfcheck/Dockerfile");
}

TEST(SelfCheck, AllCanariesPassWithThePinnedGrammars) {
  // Failures are gathered before the assertion, so one run names every broken language and not
  // just the first.
  std::vector<std::string> lines;
  for (const Canary& c : builtin_canaries())
    if (auto line = check_canary(builtin_test_rules(), c)) lines.push_back(*line);
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

TEST(SelfCheck, FailureLineAndJoinedMessage) {
  Canary rust = builtin_canaries()[0];
  // Raising the minimum on a copy makes a healthy extraction fall short, without touching the
  // shared table.
  rust.min_items = 99;
  auto line = check_canary(builtin_test_rules(), rust);
  ASSERT_TRUE(line.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(line->rfind("Rust (items ", 0), 0u) << *line;
  EXPECT_NE(line->find(", expected \u226599; refs "), std::string::npos) << *line;

  // No failing lines means no message at all, so callers can treat a present value as failure.
  EXPECT_EQ(selfcheck_failure_message({}), std::nullopt);
  EXPECT_EQ(*selfcheck_failure_message({"Rust (items 1, expected \u22652; refs 2, expected \u22652)"}),
            "extraction self-check failed for 1 language: Rust (items 1, expected \u22652; refs 2, expected \u22652). "
            "This binary's compiled-in grammars, outline rules, and reference specs are inconsistent (a stale or "
            "mid-refactor build?) \u2014 indexing with it would silently produce an incomplete knowledge graph. "
            "Rebuild from a clean tree. TEMBIC_NO_SELFCHECK=1 bypasses this check (unsafe; the damage it prevents "
            "is silent).");
  auto two = *selfcheck_failure_message({"A", "B"});
  EXPECT_EQ(two.rfind("extraction self-check failed for 2 languages: A; B. This binary", 0), 0u) << two;
}

TEST(SelfCheck, ForcedFailureNamesTheBrokenLanguages) {
  auto msg = run_selfcheck_canaries(without_outline(1));
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("Rust (items 0, expected \u22652; refs "), std::string::npos) << *msg;
}

TEST(SelfCheck, CachesAreKeyedByExtractionKey) {
  std::set<SupportLang> md = {SupportLang::Markdown, SupportLang::Yaml};
  EXPECT_EQ(language_selfcheck(builtin_test_rules(), md), std::nullopt);
  // Another rule set for the same languages is checked afresh.
  auto broken = language_selfcheck(without_outline(2), md);
  ASSERT_TRUE(broken.has_value());
  // Only the two requested languages are counted, although these rules break the others as well.
  // The passing rules checked next must not pick up this failure.
  EXPECT_NE(broken->find("for 2 languages: Markdown (items 0"), std::string::npos) << *broken;
  EXPECT_EQ(language_selfcheck(builtin_test_rules(), md), std::nullopt);
  EXPECT_EQ(language_selfcheck(builtin_test_rules(), {}), std::nullopt);

}

TEST(SelfCheck, FullCheckCachedPerRuleSet) {
  EXPECT_EQ(full_selfcheck(builtin_test_rules()), std::nullopt);
  EXPECT_TRUE(full_selfcheck(without_outline(3)).has_value());
  EXPECT_EQ(full_selfcheck(builtin_test_rules()), std::nullopt);
}

// The two checks share one cache of outcomes by language and extraction key:
// what either computed the other takes, so rules that differ from checked
// ones under the same digest are answered from the cache both ways.
TEST(SelfCheck, FullAndLanguageChecksShareOneCache) {
  ASSERT_EQ(full_selfcheck(builtin_test_rules()), std::nullopt);
  // These rules have no outline for Markdown and would fail if run. They pass because the line
  // above stored a passing outcome under the same digest.
  EXPECT_EQ(language_selfcheck(without_outline(builtin_test_rules().digest), {SupportLang::Markdown}), std::nullopt);

  ASSERT_TRUE(language_selfcheck(without_outline(6), {SupportLang::Markdown, SupportLang::Yaml}).has_value());
  CompiledRules passing = builtin_test_rules();
  // Sound rules now carry the digest under which Markdown and Yaml were just stored as failing.
  // The full check takes those two outcomes from the cache and computes the other 47 of the 49
  // languages, so exactly two are reported. Digest 6 must therefore not be used by another test.
  passing.digest = 6;
  auto full = full_selfcheck(passing);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->rfind("extraction self-check failed for 2 languages: Markdown (items 0", 0), 0u) << *full;
  EXPECT_NE(full->find("; Yaml (items 0"), std::string::npos) << *full;
}

TEST(SelfCheck, LanguagesOfPaths) {
  std::vector<std::string> paths = {"README.md", "a/b.yml", "c.yaml", "no-language.zzz"};
  // Both .yml and .yaml lead to Yaml and collapse into one set element; a path with an unknown
  // extension adds nothing and is no error.
  EXPECT_EQ(builtin_languages_of(paths), (std::set<SupportLang>{SupportLang::Markdown, SupportLang::Yaml}));
  EXPECT_TRUE(builtin_languages_of(std::vector<std::string>{"x.zzz"}).empty());
}

TEST(SelfCheck, EnvironmentSkipWarns) {
  // The variable applies to the whole process. While it is 1, rules without outlines and a canary
  // with no known language are all reported as fine, with a warning on stderr.
  setenv("TEMBIC_NO_SELFCHECK", "1", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(full_selfcheck(without_outline(4)), std::nullopt);
  EXPECT_EQ(language_selfcheck(without_outline(4), {SupportLang::Rust}), std::nullopt);
  std::vector<DynamicCanary> dyn = {{"nolang", "x.zzz", "", 1, 0}};
  EXPECT_TRUE(selfcheck_dynamic_language(builtin_test_rules(), dyn).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: TEMBIC_NO_SELFCHECK=1 \u2014 skipping the extraction self-check; a broken binary will "
                     "index silently\n"),
            std::string::npos);
  EXPECT_NE(err.find("warning: TEMBIC_NO_SELFCHECK=1 \u2014 skipping the dynamic-language extraction self-check; a "
                     "broken grammar or spec will index silently\n"),
            std::string::npos);
  // Only the exact text 1 skips the check: a trailing space, another word or an empty value leaves
  // it running, and the broken rules are reported.
  for (const char* other : {"0", "true", "1 ", ""}) {
    setenv("TEMBIC_NO_SELFCHECK", other, 1);
    EXPECT_TRUE(full_selfcheck(without_outline(5)).has_value()) << other;
  }
  // Later tests in this process expect real failures, which a variable left at 1 would hide.
  unsetenv("TEMBIC_NO_SELFCHECK");
}

TEST(SelfCheck, DynamicLanguageMessages) {
  EXPECT_TRUE(selfcheck_dynamic_language(builtin_test_rules(), {}).ok());
  // The last two numbers are the minimum outline items and references. Nothing handles .zzz, so
  // the check ends before either count is compared.
  std::vector<DynamicCanary> none = {{"mylang", "x.zzz", "a", 1, 1}};
  auto st = selfcheck_dynamic_language(builtin_test_rules(), none);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "extraction self-check failed for dynamic language 'mylang': canary 'x.zzz' produced no product \u2014 "
            "the language is not extractable in this environment (missing rules/spec, or the extension is not "
            "registered)");
  // A built-in language stands in for a registered one: the messages are the same.
  std::vector<DynamicCanary> items = {{"mylang", "a.md", "text\n", 5, 5}};
  st = selfcheck_dynamic_language(builtin_test_rules(), items);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "extraction self-check failed for dynamic language 'mylang': canary 'a.md' yielded 0 outline item(s), "
            "expected at least 5 \u2014 grammar/rules mismatch");
  // The heading supplies the one outline item required, so the check goes on to the references and
  // fails there with 0 of 3.
  std::vector<DynamicCanary> refs = {{"mylang", "a.md", "# T\n", 1, 3}};
  st = selfcheck_dynamic_language(builtin_test_rules(), refs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "extraction self-check failed for dynamic language 'mylang': canary 'a.md' yielded 0 reference(s), "
            "expected at least 3 \u2014 ref spec mismatch");
}

}  // namespace
}  // namespace tembic

/*
 * Checks how languages are found by name and path, how their grammars are fingerprinted, and how
 * languages published at run time change those answers. A digest builds on fingerprints: it is the
 * grammar's own one, mixed with those of the languages it embeds. The fingerprint test starts this
 * same binary again and compares its printed output. The registry checks run in a child process,
 * because publishing would turn .rs paths into another language for the tests that follow.
 */
#include "language/qz_lang.h"

#include <gtest/gtest.h>

#include "in_child_process.h"
#include <tree_sitter/api.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

#include "base/xxh3.h"
#include "language/grammar_digest.h"

namespace tembic {
namespace {

QzLang B(SupportLang l) { return QzLang::builtin(l); }

TEST(QzLang, NameLookupAndEquality) {
  for (const char* n : {"Rust", "rs", "RS"}) {
    auto r = lang_from_name(n);
    ASSERT_TRUE(r.ok()) << n;
    EXPECT_EQ(*r, B(SupportLang::Rust));
  }
  auto missing = lang_from_name("");
  ASSERT_FALSE(missing.ok());
  // The error carries the name that was asked for, even when it is empty.
  EXPECT_EQ(missing.error().name, "");
  // Both values have 36 in the low byte and differ only in the bits above it, which equality of
  // built-in languages must ignore.
  QzLang plain{kBuiltinMarker, 36}, high_bytes{kBuiltinMarker, 0x7700 | 36};
  EXPECT_EQ(plain, high_bytes);
  EXPECT_FALSE(B(SupportLang::Rust) == QzLang::none());
  EXPECT_EQ(display_language(B(SupportLang::TypeScript)), "TypeScript");
  EXPECT_FALSE(lang_of_path("README").has_value());
  // Extensions are matched by exact case, unlike names: "RS" is found as a name, but "x.RS" has no
  // language.
  EXPECT_FALSE(lang_of_path("x.RS").has_value());
  EXPECT_EQ(*lang_of_path("Dockerfile"), B(SupportLang::Dockerfile));
  // An empty list and no list are different answers: Python is known to embed nothing, while a
  // dynamic language in registry_checks gives no list at all.
  ASSERT_TRUE(injectable_languages(B(SupportLang::Python)).has_value());
  EXPECT_TRUE(injectable_languages(B(SupportLang::Python))->empty());
  EXPECT_FALSE(try_kind_id(B(SupportLang::Rust), "nope").ok());
  EXPECT_EQ(try_kind_id(B(SupportLang::Rust), "nope").error().kind, "nope");
}

TEST(QzLang, FingerprintIsStableAcrossProcesses) {
  std::string here;
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    uint64_t f = grammar_fingerprint(B(static_cast<SupportLang>(i)));
    EXPECT_EQ(f, grammar_fingerprint(B(static_cast<SupportLang>(i))));
    char line[32];
    // Must match the format main.cpp prints for --print-fingerprints, since the two outputs are
    // compared as whole texts.
    std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(f));
    here += line;
  }
  std::set<uint64_t> distinct;
  for (int i = 0; i < kBuiltinLanguageCount; ++i)
    distinct.insert(grammar_fingerprint(B(static_cast<SupportLang>(i))));
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kBuiltinLanguageCount));

  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  // The shell runs this command, so the quotes keep a path with spaces in one piece.
  FILE* child = popen((std::string("'") + self + "' --print-fingerprints").c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string there;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), child) != nullptr) there += buf.data();
  EXPECT_EQ(pclose(child), 0);
  EXPECT_EQ(here, there);
}

TEST(QzLang, GrammarDigestOfEmbeddingLanguages) {
  // Rust embeds nothing, so its digest is the bare fingerprint and not a hash of it.
  EXPECT_EQ(grammar_digest(B(SupportLang::Rust)), grammar_fingerprint(B(SupportLang::Rust)));
  EXPECT_NE(grammar_digest(B(SupportLang::Html)), grammar_fingerprint(B(SupportLang::Html)));
  // Html embeds Css, JavaScript, Tsx and TypeScript (sorted by display name).
  Xxh3Stream h;
  // Rebuilds the expected digest by hand. The hash is a stream, so the order of languages is part
  // of the result, and the zero byte marks where a name ends and its fingerprint begins.
  h.u64(grammar_fingerprint(B(SupportLang::Html)));
  for (SupportLang l : {SupportLang::Css, SupportLang::JavaScript, SupportLang::Tsx, SupportLang::TypeScript}) {
    h.text(display_name(l));
    h.byte(0);
    h.u64(grammar_fingerprint(B(l)));
  }
  EXPECT_EQ(grammar_digest(B(SupportLang::Html)), h.digest());

  std::vector<QzLang> langs = {B(SupportLang::Rust), B(SupportLang::Vue), B(SupportLang::Python)};
  auto it = langs.begin();
  // The call moves `it` past what it returns. The second call therefore sees only Python; had `it`
  // stayed in place, Vue would come back again.
  auto changed = changed_grammar_next(it, langs.end());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->first, "Vue");
  EXPECT_FALSE(changed_grammar_next(it, langs.end()).has_value());

  // The path counts only through its language: two .rs files agree for the same number, and
  // another number changes the result.
  EXPECT_EQ(grammar_digest_for_path("a/x.rs", 7), grammar_digest_for_path("b/y.rs", 7));
  EXPECT_NE(grammar_digest_for_path("a/x.rs", 7), grammar_digest_for_path("a/x.rs", 8));
  EXPECT_FALSE(grammar_digest_for_path("README", 7).has_value());
}

TEST(QzLang, NextPythonFile) {
  struct Entry {
    std::string path;
    int tag;
  };
  std::vector<Entry> files = {{"a.py", 1}, {"b.rs", 2}, {"c.pyi", 3}, {"d.py", 4}};
  std::set<std::string, std::less<>> skip = {"a.py"};
  auto it = files.begin();
  // The return type is spelled out because a deduced one would be a std::string copy, and a view
  // taken of that copy would dangle.
  auto path_of = [](const Entry& e) -> std::string_view { return e.path; };
  auto first = next_python_file(it, files.end(), skip, path_of);
  ASSERT_TRUE(first.has_value());
  // a.py is skipped by the set and b.rs is not Python, so the .pyi file comes first.
  EXPECT_EQ(first->tag, 3);
  EXPECT_EQ(next_python_file(it, files.end(), skip, path_of)->tag, 4);
  EXPECT_FALSE(next_python_file(it, files.end(), skip, path_of).has_value());
}

// The registry is set once per process, so its tests run in a forked child.
void registry_checks() {
  EXPECT_TRUE(dynamic_languages_snapshot().empty());
  EXPECT_FALSE(dynamic_registry_is_set());
  const TSLanguage* rust = builtin_grammar(SupportLang::Rust);
  std::vector<DynamicLangEntry> entries(2);
  entries[0].name = "mylang";
  entries[0].grammar = rust;
  entries[0].meta_var_char = U'$';
  entries[0].expando_char = U'\u00B5';
  entries[1].name = "other";
  entries[1].grammar = builtin_grammar(SupportLang::Python);
  entries[1].meta_var_char = U'$';
  entries[1].expando_char = U'_';
  // The numbers in the extension map are positions in `entries`: "rs" leads to mylang and "txt" to
  // other.
  EXPECT_TRUE(publish_dynamic_registry(std::move(entries), {{"rs", 0}, {"txt", 1}}));
  EXPECT_TRUE(dynamic_registry_is_set());

  auto snap = dynamic_languages_snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].index, 1u);
  EXPECT_EQ(snap[1].expando, U'_');

  auto my = lang_from_name("mylang");
  ASSERT_TRUE(my.ok());
  EXPECT_TRUE(my->is_dynamic());
  EXPECT_EQ(display_language(*my), "mylang");
  // Dynamic names are matched by exact case, whereas built-in ones are not.
  EXPECT_FALSE(lang_from_name("MyLang").ok());
  EXPECT_EQ(*lang_of_path("src/main.rs"), *my);
  // Dynamic extensions win even over special names; files without one do not.
  EXPECT_EQ(display_language(*lang_of_path("CMakeLists.txt")), "other");
  EXPECT_EQ(*lang_of_path("Dockerfile"), B(SupportLang::Dockerfile));
  EXPECT_FALSE(injectable_languages(*my).has_value());
  EXPECT_NE(kind_id_for_name(*my, "function_item"), 0);
  EXPECT_EQ(grammar_fingerprint(*my), grammar_fingerprint(B(SupportLang::Rust)));

  std::string storage;
  // Every "$" is replaced for a dynamic language, even before a lower-case letter or a digit,
  // where the built-in rule leaves it. The literals are split because a hex escape would otherwise
  // take the following A, B, a or 1 as more digits.
  EXPECT_EQ(pre_process_pattern(*my, "$A + $B", storage), "\xC2\xB5" "A + \xC2\xB5" "B");
  EXPECT_EQ(pre_process_pattern(*my, "$a$1$", storage), "\xC2\xB5" "a\xC2\xB5" "1\xC2\xB5");
  auto other = *lang_from_name("other");
  EXPECT_EQ(pre_process_pattern(other, "$A + $B", storage), "_A + _B");

  // A second publication changes nothing.
  std::vector<DynamicLangEntry> late(1);
  late[0].name = "late";
  late[0].grammar = rust;
  EXPECT_FALSE(publish_dynamic_registry(std::move(late), {}));
  EXPECT_EQ(dynamic_languages_snapshot().size(), 2u);
  EXPECT_FALSE(lang_from_name("late").ok());
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the fork comes before
// the other tests have run in this process.
TEST(QzLangDeathTest, DynamicRegistry) {
  expect_checks_pass_in_child(registry_checks);
}

}  // namespace
}  // namespace tembic

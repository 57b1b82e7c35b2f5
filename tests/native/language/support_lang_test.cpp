/*
 * Checks the fixed tables and text rules of the built-in languages: lookup by alias and file name,
 * the character that stands in for "$" in patterns, embedded languages, and node kind and field
 * ids. Most tests walk a table of inputs and expected results, and a failure prints the input.
 * Name and path lookups give a language number, with 255 for no match.
 */
#include "language/support_lang.h"

#include <gtest/gtest.h>

#include <string>

namespace tembic {
namespace {

// Case is ignored but the rest must match exactly: "PY" is found, while "python3" and "javascript
// " with its trailing space are not.
TEST(SupportLang, AliasLookup) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"Python", 33}, {"PY", 33},         {"py", 33},          {"C++", 4},          {"Objective-C", 26},
      {"golang", 10}, {"python3", 255},   {"javascript ", 255}, {"", 255},          {"typescript", 44},
      {"tsx", 43},    {"bash", 0},        {"yml", 48},         {"RS", 36},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_from_alias(c.name), c.want) << c.name;
}

// Whole names such as "MAKEFILE" match in any case, but extensions do not: "x.PY" gives 255, and
// "x.R" and "x.r" both match. Only the last extension counts, so "x.d.ts" is found by "ts" and
// "archive.tar.gz" is not found. A trailing slash is dropped before the last path component is
// taken.
TEST(SupportLang, FileNameDetection) {
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"src/CMakeLists.txt", 2}, {"cmakelists.TXT", 2},  {"Makefile", 23},      {"makefile", 23},
      {"MAKEFILE", 23},          {"GNUmakefile", 23},    {"Makefile.am", 255},  {".editorconfig", 15},
      {"Containerfile", 8},      {"build.dockerfile", 8}, {"build.Dockerfile", 255}, {"x.R", 34},
      {"x.r", 34},               {"x.PY", 255},          {"x.d.ts", 44},        {"x.h", 1},
      {"x.m", 26},               {"x.t", 31},            {"x.svg", 45},         {"x.scss", 6},
      {"x.env", 0},              {".bashrc", 255},       {"foo.", 255},         {"archive.tar.gz", 255},
      {"a/b/..", 255},           {"", 255},              {"/", 255},            {"dir/main.rs", 36},
      {"dir/main.rs/", 36},      {"a/Dockerfile", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(lang_from_file_name(c.path), c.want) << c.path;
}

// A run of "$" is replaced when an upper-case letter or underscore follows, or when it is exactly
// three long. So "$$" and "$$$$" stay as they are, while "$$$$A" has all four replaced.
TEST(SupportLang, PatternPreProcessing) {
  const std::string mu = "\xC2\xB5";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"$A", mu + "A"},
      {"$$$ARGS", mu + mu + mu + "ARGS"},
      {"f($$$)", "f(" + mu + mu + mu + ")"},
      {"$$$", mu + mu + mu},
      {"$a", "$a"},
      {"$1", "$1"},
      {"a$", "a$"},
      {"$$", "$$"},
      {"$$$$", "$$$$"},
      {"$$$$A", mu + mu + mu + mu + "A"},
      {"$_", mu + "_"},
      {"x = \xE4\xB8\xAD$B", "x = \xE4\xB8\xAD" + mu + "B"},
  };
  for (const auto& c : cases) {
    std::string storage;
    EXPECT_EQ(pre_process_pattern(SupportLang::Python, c.in, storage), c.want) << c.in;
  }
  // Languages using "$" get the very same text back, not a copy.
  std::string pattern = "$A + $$$B", storage;
  // The result is a view of `pattern` itself here and of `storage` when something was replaced, so
  // both must outlive it.
  std::string_view out = pre_process_pattern(SupportLang::JavaScript, pattern, storage);
  EXPECT_EQ(out.data(), pattern.data());
  EXPECT_TRUE(storage.empty());
  // Four-byte expando (C).
  EXPECT_EQ(replace_meta_char("$X", U'\U00010000'), "\xF0\x90\x80\x80X");
}

TEST(SupportLang, ExpandoAndDisplay) {
  EXPECT_EQ(expando_char(SupportLang::Bash), U'$');
  EXPECT_EQ(expando_char(SupportLang::Cpp), U'\U00010000');
  EXPECT_EQ(expando_char(SupportLang::Html), U'z');
  EXPECT_EQ(expando_char(SupportLang::Rust), U'\u00B5');
  EXPECT_EQ(expando_char(SupportLang::Zig), U'_');
  EXPECT_EQ(display_name(SupportLang::CSharp), "CSharp");
  EXPECT_EQ(display_name(SupportLang::ObjectiveC), "ObjectiveC");
  EXPECT_EQ(grammar_entry_name(SupportLang::Php), "tree_sitter_php_only");
}

TEST(SupportLang, InjectableLanguages) {
  EXPECT_TRUE(injectable_languages(SupportLang::Python).empty());
  auto html = injectable_languages(SupportLang::Html);
  std::vector<std::string> got(html.begin(), html.end());
  // Order matters in this comparison. These eight names do not each add a grammar: the digest of
  // Html in qz_lang_test.cpp mixes in just four languages.
  EXPECT_EQ(got, (std::vector<std::string>{"css", "js", "ts", "tsx", "scss", "less", "stylus", "coffee"}));
  EXPECT_EQ(injectable_languages(SupportLang::Svelte).size(), 4u);
}

TEST(SupportLang, KindAndFieldLookups) {
  EXPECT_NE(builtin_kind_id(SupportLang::Python, "function_definition"), 0);
  EXPECT_EQ(builtin_kind_id(SupportLang::Python, "("), 0);  // anonymous only
  EXPECT_EQ(builtin_kind_id(SupportLang::Python, "no_such_kind"), 0);
  // 65535 is the id tree-sitter reserves for ERROR nodes, so it is a real answer, whereas 0 means
  // not found.
  EXPECT_EQ(builtin_kind_id(SupportLang::Python, "ERROR"), 65535);
  EXPECT_TRUE(builtin_field_id(SupportLang::Python, "name").has_value());
  // Field ids start at 1 in tree-sitter, where 0 stands for no field.
  EXPECT_GE(*builtin_field_id(SupportLang::Python, "name"), 1);
  EXPECT_FALSE(builtin_field_id(SupportLang::Python, "no_such_field").has_value());
}

}  // namespace
}  // namespace tembic

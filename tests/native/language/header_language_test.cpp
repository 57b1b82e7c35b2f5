// Which language a ".h" header is read as: C++ when its own text uses syntax
// only C++ has, C otherwise; every other path keeps its language.
#include "language/header_language.h"

#include <gtest/gtest.h>

#include <string>

#include "language/support_lang.h"

namespace tembic {
namespace {

// One header text and its expected verdict. `name` becomes part of the test's name, so it must be
// unique in the table and made of letters, digits and underscores.
struct HeaderCase {
  const char* name;
  const char* text;
  bool cpp;
};

class HeaderText : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderText, ReadsAsCppOnlyForCppSyntax) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(header_text_is_cpp(c.text), c.cpp) << c.text;
}

// A keyword alone does not decide: `int class = 1;` is valid C, and words in comments, strings or
// directives do not count. Code that only a C++ compiler would see does not count either,
// whichever way the guard is written. In cpp_after_a_guarded_group, class A stands in the #else of
// `#ifndef __cplusplus` and is passed over, while class B after the #endif makes the header C++.
// An empty text reads as C, and an unclosed comment hides everything up to the end.
const HeaderCase kHeaderCases[] = {
    // C++ syntax.
    {"class_head", "class Widget {\n int a;\n};\n", true},
    {"class_forward_declaration", "class Widget;\n", true},
    {"namespace_block", "namespace a { int f(); }\n", true},
    {"anonymous_namespace", "namespace {\nint x;\n}\n", true},
    {"template_function", "template <typename T> T id(T x) { return x; }\n", true},
    {"enum_class", "enum class Color { red };\n", true},
    {"enum_struct", "enum struct Color { red };\n", true},
    {"access_label", "struct S {\npublic:\n int a;\n};\n", true},
    {"qualified_definition", "int Widget::size() const { return 1; }\n", true},
    {"qualified_call", "int f() { return std::max(1, 2); }\n", true},
    {"using_namespace", "using namespace std;\n", true},
    {"raw_string", "const char* s = R\"(x)\";\n", true},
    {"cpp_after_an_extern_c_guard",
     "#ifdef __cplusplus\nextern \"C\" {\n#endif\nint f(void);\n#ifdef __cplusplus\n}\n#endif\nclass A {};\n", true},
    // Plain C, and C++ that only a C++ compiler sees.
    {"plain_c", "struct s { int a; };\nint f(struct s *p);\n#define M(x) ((x) + 1)\n", false},
    {"extern_c_guard",
     "#ifdef __cplusplus\nextern \"C\" {\n#endif\nint f(void);\n#ifdef __cplusplus\n}\n#endif\n", false},
    {"guarded_cpp_code", "#if defined(__cplusplus)\nnamespace a { class B {}; }\n#endif\nint f(void);\n", false},
    {"guarded_by_version", "#if __cplusplus >= 201103L\ntemplate <class T> struct X {};\n#endif\n", false},
    {"cpp_in_the_else_of_a_c_only_branch", "#ifndef __cplusplus\nint f(void);\n#else\nclass A {};\n#endif\n", false},
    {"cpp_after_a_guarded_group", "#ifndef __cplusplus\nint f(void);\n#else\nclass A {};\n#endif\nclass B {};\n", true},
    {"c_branch_of_a_negated_guard", "#if !defined(__cplusplus)\nint f(void);\n#endif\n", false},
    {"class_as_a_c_identifier", "struct s { int class; };\nint class = 1;\n", false},
    {"goto_label_after_an_expression", "void f(void) { x = c ? public : 2; }\n", false},
    {"bit_field_named_public", "struct s { int public : 3; };\n", false},
    {"words_in_comments", "/* class Widget { namespace a; template <T> */\n// enum class E\nint f(void);\n", false},
    {"words_in_strings", "const char *s = \"class A { a::b }\";\nchar c = ':';\n", false},
    {"words_in_directives", "#define CLASS class A {\n#define NS(x) a::x\nint f(void);\n", false},
    {"c23_attribute", "[[gnu::always_inline]] inline int f(void) { return 0; }\n", false},
    {"empty", "", false},
    {"unclosed_comment", "int f(void); /* class A {", false},
};

// The generator puts the case name into the test name, as in
// Cases/HeaderText.ReadsAsCppOnlyForCppSyntax/class_head, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderText, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderLanguage, OnlyHeadersOfCFollowTheirText) {
  const char* cpp_text = "class Widget {};\n";
  struct Case {
    const char* path;
    const char* text;
    SupportLang want;
  } cases[] = {
      {"include/widget.h", cpp_text, SupportLang::Cpp},
      {"include/widget.h", "int f(void);\n", SupportLang::C},
      {"src/widget.c", cpp_text, SupportLang::C},
      {"include/widget.hpp", "int f(void);\n", SupportLang::Cpp},
      {"main.rs", cpp_text, SupportLang::Rust},
  };
  for (const auto& c : cases) {
    auto lang = lang_of_source(c.path, c.text);
    ASSERT_TRUE(lang.has_value()) << c.path;
    EXPECT_EQ(*lang, QzLang::builtin(c.want)) << c.path << ": " << c.text;
  }
  // Text that reads as C++ does not give a language to a path that has none.
  EXPECT_FALSE(lang_of_source("notes.txt", cpp_text).has_value());
  // The path alone keeps its answer.
  EXPECT_EQ(lang_from_file_name("include/widget.h"), 1);
  // This answer needs only the path, so a caller can learn whether the content matters before
  // reading it.
  EXPECT_TRUE(language_follows_text("a/b.h"));
  EXPECT_FALSE(language_follows_text("a/b.c"));
  EXPECT_FALSE(language_follows_text("a/b.hpp"));
}

// Hidden sits 201 groups deep, below the __cplusplus guard. The 200 inner #endif lines must all be
// matched to their own groups: if the untracked ones were dropped on the way in but counted on the
// way out, the guard would seem to close too early.
TEST(HeaderLanguage, DeepConditionalNestingStaysLinearAndBalanced) {
  // More nested groups than the scan tracks: the guard of the outermost one
  // still closes where its #endif stands.
  std::string text = "#ifdef __cplusplus\n";
  for (int i = 0; i < 200; ++i) text += "#if X\n";
  text += "class Hidden {};\n";
  for (int i = 0; i < 200; ++i) text += "#endif\n";
  text += "#endif\nint f(void);\n";
  EXPECT_FALSE(header_text_is_cpp(text));
  // This half shows that the guard did close. A scan that stayed inside it for good would pass the
  // check above but would miss Seen.
  text += "class Seen {};\n";
  EXPECT_TRUE(header_text_is_cpp(text));
}

}  // namespace
}  // namespace tembic

// Which words of a C++ class head the parser input blanks: macro words
// between the class key and the name, nothing else.
#include "core/class_head_macros.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tembic {
namespace {

// Runs class heads through the masking function and compares the whole returned text, or checks
// that nothing is returned when no word is to be blanked. The table holds heads with macros beside
// look-alikes that must stay untouched, such as variables, parameters and enums. A separate test
// feeds in a very long text and a very long head.
struct HeadCase {
  const char* name;
  const char* text;
  std::optional<std::string> masked;  // nothing: the text is parsed as it is
};

class ClassHeadMacros : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ClassHeadMacros, BlanksOnlyMacroWordsOfAHead) {
  const HeadCase& c = GetParam();
  // Compares optionals, so an unchanged copy of the text would fail where nothing is expected.
  EXPECT_EQ(mask_class_head_macros(c.text), c.masked) << c.text;
}

// Blanking keeps the length: `API` becomes three spaces, which with the two around it leaves five
// before `Widget`. A line break inside macro arguments stays, so later text keeps its line and
// column. A head needs a body to be masked; `class API Widget;` is left alone.
const HeadCase kCases[] = {
    {"export_macro", "class API Widget {};", "class     Widget {};"},
    {"export_macro_and_base", "class API Widget : public Base {};", "class     Widget : public Base {};"},
    {"macro_with_arguments", "struct ALIGNED(8) S { int a; };", "struct            S { int a; };"},
    {"two_macros", "class A_API DEPRECATED(\"x\") W final {};", "class                       W final {};"},
    {"union_head", "union PACKED U { int a; };", "union        U { int a; };"},
    {"specialisation", "template <> class API W<int> : B {};", "template <> class     W<int> : B {};"},
    {"arguments_over_lines", "struct ALIGN(\n 8) S {};", "struct       \n    S {};"},
    {"attribute_kept", "class [[nodiscard]] API W {};", "class [[nodiscard]]     W {};"},
    {"declspec_kept", "class __declspec(dllexport) W {};", std::nullopt},
    {"plain_head", "class Widget : public Base {};", std::nullopt},
    {"forward_declaration", "class API Widget;", std::nullopt},
    {"braced_variable", "struct Point p{1, 2};", std::nullopt},
    {"elaborated_parameter", "void f(struct S s);", std::nullopt},
    {"template_parameter", "template <class T, class U> struct P {};", std::nullopt},
    {"enum_class", "enum class API E { a };", std::nullopt},
    {"name_with_arguments", "class API W(1) {};", std::nullopt},
    {"in_a_comment", "// class API W {\nint x;", std::nullopt},
    {"in_a_directive", "#define D class API W {\nint x;", std::nullopt},
    {"unterminated", "class API W", std::nullopt},
    {"unbalanced_arguments", "struct A(8 S {", std::nullopt},
};

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, ClassHeadMacros, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassHeadMacrosLimits, ManyHeadsStayBounded) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "class API W" + std::to_string(i) + " {};\n";
  auto masked = mask_class_head_macros(text);
  ASSERT_TRUE(masked.has_value());
  // Equal length shows that words were overwritten in place and not removed.
  EXPECT_EQ(masked->size(), text.size());
  EXPECT_EQ(masked->find("API"), std::string::npos);
  // A head longer than any the scan takes apart is left alone.
  std::string long_head = "class";
  // A hundred macro words before the name go past the scan's limit, so nothing is returned
  // although the head has a body.
  for (int i = 0; i < 100; ++i) long_head += " M";
  long_head += " W {};";
  EXPECT_EQ(mask_class_head_macros(long_head), std::nullopt);
}

}  // namespace
}  // namespace tembic

// Golden outlines of Java, Kotlin, Scala and C# fixtures with the built-in
// rules.
#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

class GoldenJvmAndCSharp : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenJvmAndCSharp, MatchesTheExpectedItems) { check_golden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Languages, GoldenJvmAndCSharp,
                         ::testing::Values(GoldenCase{SupportLang::Java, "Sample.java"},
                                           GoldenCase{SupportLang::Kotlin, "sample.kt"},
                                           GoldenCase{SupportLang::Scala, "sample.scala"},
                                           // A file-scoped namespace keeps the file's types visible.
                                           GoldenCase{SupportLang::CSharp, "Sample.cs"},
                                           GoldenCase{SupportLang::CSharp, "Namespaced.cs"}),
                         golden_case_name);

}  // namespace
}  // namespace tembic::testing

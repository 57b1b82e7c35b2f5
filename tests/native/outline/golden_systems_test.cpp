// Golden outlines of Rust, Go, C and C++ fixtures with the built-in rules.
#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

class GoldenSystems : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenSystems, MatchesTheExpectedItems) { check_golden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Languages, GoldenSystems,
                         ::testing::Values(GoldenCase{SupportLang::Rust, "sample.rs"},
                                           GoldenCase{SupportLang::Go, "sample.go"},
                                           GoldenCase{SupportLang::C, "sample.c"},
                                           // A body that lost its closing brace swallowed the rest.
                                           GoldenCase{SupportLang::C, "swallowed.c", false},
                                           GoldenCase{SupportLang::Cpp, "sample.cc"}),
                         golden_case_name);

}  // namespace
}  // namespace tembic::testing

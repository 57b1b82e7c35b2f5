// Golden outlines of TypeScript, Tsx and JavaScript fixtures with the
// built-in rules.
#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

class GoldenWeb : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenWeb, MatchesTheExpectedItems) { check_golden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Languages, GoldenWeb,
                         ::testing::Values(GoldenCase{SupportLang::TypeScript, "sample.ts"},
                                           GoldenCase{SupportLang::Tsx, "sample.tsx"},
                                           GoldenCase{SupportLang::JavaScript, "sample.js"}),
                         golden_case_name);

}  // namespace
}  // namespace tembic::testing

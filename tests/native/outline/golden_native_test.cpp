// Golden outlines of Swift, Dart, Objective-C, Solidity and Zig fixtures with
// the built-in rules.
#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

class GoldenNative : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenNative, MatchesTheExpectedItems) { check_golden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Languages, GoldenNative,
                         ::testing::Values(GoldenCase{SupportLang::Swift, "sample.swift"},
                                           GoldenCase{SupportLang::Dart, "sample.dart"},
                                           GoldenCase{SupportLang::ObjectiveC, "sample.m"},
                                           GoldenCase{SupportLang::Solidity, "sample.sol"},
                                           GoldenCase{SupportLang::Zig, "sample.zig"}),
                         golden_case_name);

}  // namespace
}  // namespace tembic::testing

// Golden outlines of the scripting languages' fixtures with the built-in
// rules.
#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

// Runs one golden comparison per fixture, with the language and file name as the test parameter.
// All cases expect a parse without syntax errors as well as a matching outline.
class GoldenScripting : public ::testing::TestWithParam<GoldenCase> {};

// The whole check sits in the shared helper, so a change there affects this suite and the other
// golden suites alike.
TEST_P(GoldenScripting, MatchesTheExpectedItems) { check_golden(GetParam()); }

// The suffix of a test's name is its fixture name with the dot replaced, so `sample.ps1` is run as
// `sample_ps1`. GoogleTest needs these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Languages, GoldenScripting,
                         ::testing::Values(GoldenCase{SupportLang::Python, "sample.py"},
                                           GoldenCase{SupportLang::Ruby, "sample.rb"},
                                           GoldenCase{SupportLang::Php, "sample.php"},
                                           GoldenCase{SupportLang::Perl, "sample.pl"},
                                           GoldenCase{SupportLang::Lua, "sample.lua"},
                                           GoldenCase{SupportLang::Bash, "sample.sh"},
                                           GoldenCase{SupportLang::PowerShell, "sample.ps1"},
                                           GoldenCase{SupportLang::Elixir, "sample.ex"},
                                           GoldenCase{SupportLang::Erlang, "sample.erl"},
                                           GoldenCase{SupportLang::Julia, "sample.jl"},
                                           GoldenCase{SupportLang::R, "sample.R"}),
                         golden_case_name);

}  // namespace
}  // namespace tembic::testing

// Golden outlines of Haskell, OCaml and the data, markup and build
// languages' fixtures with the built-in rules.
#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

// Each parameter names a language and a fixture; the fixture is outlined with the built-in rules
// and the rendered text is compared with the golden file beside it. The cases here leave `clean`
// at its default of true, so a fixture with syntax errors fails even when its outline matches.
class GoldenDataAndMarkup : public ::testing::TestWithParam<GoldenCase> {};

// An ASSERT inside check_golden returns from that helper only, so a statement added after the call
// would still run when the fixture is missing.
TEST_P(GoldenDataAndMarkup, MatchesTheExpectedItems) { check_golden(GetParam()); }

// A new language needs a case here, a fixture that is not empty, and its golden file: a missing
// golden file reads as empty text and fails the comparison. Test names come from the fixture name
// with other characters turned into underscores, as in `CMakeLists_txt_sample`, so two fixtures
// must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Languages, GoldenDataAndMarkup,
                         ::testing::Values(GoldenCase{SupportLang::Haskell, "sample.hs"},
                                           GoldenCase{SupportLang::OCaml, "sample.ml"},
                                           GoldenCase{SupportLang::Hcl, "sample.tf"},
                                           GoldenCase{SupportLang::Markdown, "sample.md"},
                                           GoldenCase{SupportLang::Nix, "sample.nix"},
                                           GoldenCase{SupportLang::Json, "sample.json"},
                                           GoldenCase{SupportLang::Toml, "sample.toml"},
                                           GoldenCase{SupportLang::Dockerfile, "Dockerfile"},
                                           GoldenCase{SupportLang::Make, "Makefile"},
                                           GoldenCase{SupportLang::CMake, "CMakeLists.txt.sample"},
                                           GoldenCase{SupportLang::Ini, "sample.ini"},
                                           GoldenCase{SupportLang::Xml, "sample.xml"},
                                           GoldenCase{SupportLang::Proto, "sample.proto"},
                                           GoldenCase{SupportLang::GraphQL, "sample.graphql"},
                                           GoldenCase{SupportLang::Sql, "sample.sql"},
                                           GoldenCase{SupportLang::Yaml, "sample.yaml"},
                                           GoldenCase{SupportLang::Css, "sample.css"},
                                           GoldenCase{SupportLang::Html, "sample.html"},
                                           GoldenCase{SupportLang::Vue, "sample.vue"},
                                           GoldenCase{SupportLang::Svelte, "sample.svelte"},
                                           GoldenCase{SupportLang::Astro, "sample.astro"},
                                           GoldenCase{SupportLang::JsDoc, "sample.jsdoc"}),
                         golden_case_name);

}  // namespace
}  // namespace tembic::testing

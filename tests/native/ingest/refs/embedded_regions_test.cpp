// Script, style and front-matter regions of markup files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/refs/embedded_regions.h"
#include "core/tree_fixtures.h"

namespace tembic {
namespace {

using testing_trees::parse;
using testing_trees::root_of;

// Parses markup in several languages and checks which pieces embedded_regions reports, in what
// order and under which language name. regions_of does the shared work: it parses the text, cuts
// each reported byte range out of it and returns language and text pairs for comparison. Scripts
// come before styles, and Astro front matter comes before both. One test skips the helper to check
// rows and columns as well.
struct Named {
  std::string language;
  std::string text;
  bool operator==(const Named&) const = default;
};

std::vector<Named> regions_of(std::string_view text, SupportLang lang) {
  auto root = parse(text, QzLang::builtin(lang));
  std::vector<Named> out;
  for (const EmbeddedRegion& r : embedded_regions(root_of(*root), lang)) {
    // EXPECT is used because ASSERT needs a function returning void. The code below reads just the
    // first range.
    EXPECT_EQ(r.ranges.size(), 1u);
    const Range48& g = r.ranges.front();
    out.push_back({r.language, std::string(text.substr(g.start_byte, g.end_byte - g.start_byte))});
  }
  return out;
}

// The style is written first in the text yet comes last in the result; the two scripts keep their
// own order.
TEST(EmbeddedRegions, HtmlScriptsThenStylesInDocumentOrder) {
  std::string html =
      "<html><style>a{}</style>\n<script>var a = 1;</script>\n"
      "<script lang=\"ts\">let b: number = 2;</script></html>";
  EXPECT_EQ(regions_of(html, SupportLang::Html),
            (std::vector<Named>{{"js", "var a = 1;"}, {"ts", "let b: number = 2;"}, {"css", "a{}"}}));
}

// The lang value is passed on as written, even "coffee". The attribute name is case-sensitive, so
// LANG is ignored and the default js applies; type has no effect either.
TEST(EmbeddedRegions, LangAttributeAndDefaults) {
  struct Case {
    const char* text;
    std::vector<Named> want;
  } cases[] = {
      {"<style lang=\"scss\">a{}</style>", {{"scss", "a{}"}}},
      {"<script type=\"module\">x()</script>", {{"js", "x()"}}},
      {"<script LANG=\"ts\">x()</script>", {{"js", "x()"}}},
      {"<script lang=\"coffee\">x()</script>", {{"coffee", "x()"}}},
      // Only an external file: the pinned grammar still gives a zero-width
      // raw_text child, so the region is empty.
      {"<script src=\"a.js\"></script>", {{"js", ""}}},
      {"<div lang=\"ts\"></div>", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(regions_of(c.text, SupportLang::Html), c.want) << c.text;
}

// Vue's template block gives no region. The newlines inside the Svelte script stay part of its
// text.
TEST(EmbeddedRegions, VueAndSvelteScripts) {
  EXPECT_EQ(regions_of("<template><div/></template>\n<script lang=\"ts\">let a = 1</script>\n", SupportLang::Vue),
            (std::vector<Named>{{"ts", "let a = 1"}}));
  EXPECT_EQ(regions_of("<script>\nlet a = 1\n</script>\n<style>p{}</style>\n<div/>\n", SupportLang::Svelte),
            (std::vector<Named>{{"js", "\nlet a = 1\n"}, {"css", "p{}"}}));
}

TEST(EmbeddedRegions, AstroFrontMatterFirst) {
  std::string astro = "---\nconst a = 1;\n---\n<style>p{}</style>\n<script>b()</script>\n<div/>\n";
  auto got = regions_of(astro, SupportLang::Astro);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].language, "ts");
  // A search, not an equality check, so the line breaks around the front matter are left open.
  EXPECT_NE(got[0].text.find("const a = 1;"), std::string::npos);
  EXPECT_EQ(got[1], (Named{"js", "b()"}));
  EXPECT_EQ(got[2], (Named{"css", "p{}"}));
}

TEST(EmbeddedRegions, RangesArePositionsInTheFile) {
  std::string html = "<p>\n</p>\n<script>ab</script>";
  auto root = parse(html, QzLang::builtin(SupportLang::Html));
  auto regions = embedded_regions(root_of(*root), SupportLang::Html);
  ASSERT_EQ(regions.size(), 1u);
  // The order is start row and column, end row and column, then start and end byte. "ab" sits on
  // row 2 after the 8 characters of <script>, and 9 + 8 = 17 is its first byte.
  EXPECT_EQ(regions[0].ranges[0], (Range48{2, 8, 2, 10, 17, 19}));
}

// Both texts contain a script tag, but these languages report no regions for it.
TEST(EmbeddedRegions, OtherLanguagesHaveNone) {
  EXPECT_TRUE(regions_of("# <script>x</script>\n", SupportLang::Markdown).empty());
  EXPECT_TRUE(regions_of("<?php echo 1; ?><script>x()</script>", SupportLang::Php).empty());
}

}  // namespace
}  // namespace tembic

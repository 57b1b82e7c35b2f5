/*
 * Checks on which groups of fields, called families, two products of one Python source differ, and
 * which family each of three comparison orders names first. Each row of a case table gives a prior
 * text and a change to it. Both products are built, encoded and decoded, and the comparisons run
 * on the decoded views, so a difference counts only if it survives encoding. Every family is then
 * checked against the row's exact set before the respan, defs-stable and defs-changed orders are
 * asked for their first difference. A second test covers changes that must go unnoticed.
 */
#include "index/incremental/frame/product_families.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/pipeline/extract_file.h"
#include "ingest/products/product_writer.h"
#include "outline/builtin_rules.h"

#include "builtin_test_rules.h"

namespace tembic {
namespace {

// The path is the same for every text, so two products cannot differ because of it. A failed
// extraction records a test failure that prints the text and yields an empty product; the fatal
// ASSERT macros cannot be used in a function that returns a value.
FileProduct extracted(std::string_view text) {
  auto p = extract_file(builtin_test_rules(), "pkg/mod.py", text);
  EXPECT_TRUE(p.has_value()) << text;
  return p ? std::move(*p) : FileProduct{};
}

std::vector<uint8_t> encoded(const FileProduct& p) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_product(p, out));
  return out;
}

// The order here carries no meaning, since each family is checked on its own; priority comes from
// the three family lists passed to reported(). A family left out of this array would lose its
// agreement check in every case.
constexpr ProductFamily kAll[] = {
    ProductFamily::GrammarDigest,     ProductFamily::ErrorAccounting, ProductFamily::ErrorSpanCount,
    ProductFamily::SwallowRecoveries, ProductFamily::EntityParams,    ProductFamily::Returns,
    ProductFamily::NearCloneSketches, ProductFamily::RequestSites,    ProductFamily::OutlineItems,
    ProductFamily::DefinitionSet,     ProductFamily::ReferenceCount,  ProductFamily::ReferenceFields};

using Mutation = std::function<void(FileProduct&)>;

// A prior text and either an edited text or a change to the prior product;
// the families on which the two products differ, and what each path reports.
struct Case {
  const char* name;
  std::string prior;
  std::string fresh;  // empty: the prior text, changed by `mutate`
  // Left empty in the rows that give an edited text.
  Mutation mutate;
  // The exact set: a family that is not listed must agree, so an unexpected extra difference fails
  // the case too.
  std::set<ProductFamily> differ;
  // The first differing family in each path's order, or nullopt where that path tests none of the
  // families that differ. A renamed function, for example, gives "outline items", "definition set"
  // and nullopt.
  std::optional<std::string> respan, defs_stable, defs_changed;
};

// Long enough to get a near-clone sketch. The case that uses it turns the first x + y into x - y,
// which leaves the signature and the references alone, so the sketch is the only family to move.
constexpr const char* kBody =
    "def f(x, y):\n    a = x + y * 2 - x / 3 + y % 4\n    b = a * a + x * y - a / 2\n"
    "    c = b + a - x + y * 5 - 6\n    return a + b + c\n";
// The mutations index into this shape: items[0] is Store, its members[0] is put, and items[1] is
// g. Reordering or removing a definition would make them change the wrong entry or read past the
// end.
constexpr const char* kClass = "class Store:\n    def put(self, v):\n        return v\n\n\ndef g():\n    pass\n";

std::vector<Case> cases() {
  using F = ProductFamily;
  const std::string gd = "grammar digest", ea = "error accounting", esc = "error span count",
                    sr = "swallow recoveries", oi = "outline items";
  // Rows with a mutation change a field directly, to move a family that a text edit would not
  // easily move alone. Rows where several families differ also pin the order. In "member
  // signature", respan names entity params ahead of outline items, while defs-stable names the
  // definition set ahead of entity params.
  return {
      {"grammar digest", kClass, "", [](FileProduct& p) { p.extraction_key ^= 1; }, {F::GrammarDigest}, gd, gd, gd},
      {"error count", kClass, "", [](FileProduct& p) { p.error_count += 1; }, {F::ErrorAccounting}, ea, ea, ea},
      {"error bytes", kClass, "", [](FileProduct& p) { p.error_bytes += 1; }, {F::ErrorAccounting}, ea, ea, ea},
      {"grammar digest and error accounting", kClass, "",
       [](FileProduct& p) {
         // Two families move at once, and all three paths must name the digest, which fixes its
         // place ahead of error accounting.
         p.extraction_key ^= 1;
         p.error_count += 1;
       },
       {F::GrammarDigest, F::ErrorAccounting}, gd, gd, gd},
      {"error span count", kClass, "", [](FileProduct& p) { p.error_spans.push_back({0, 1}); },
       {F::ErrorSpanCount}, esc, esc, esc},
      {"swallow lifted items", kClass, "", [](FileProduct& p) { p.swallow_recoveries = {{4, 2}}; },
       {F::SwallowRecoveries}, sr, sr, sr},
      // A header continued by a backslash: the edit lies past the signature's line.
      {"entity params", "def f \\\n        (a: int):\n    return a\n", "def f \\\n        (a: str):\n    return a\n", {},
       {F::EntityParams}, "entity params", "entity params", std::nullopt},
      {"returns", "def f(a) \\\n        -> int:\n    return a\n", "def f(a) \\\n        -> str:\n    return a\n", {},
       {F::Returns}, "returns", "returns", std::nullopt},
      {"near-clone sketches", kBody,
       "def f(x, y):\n    a = x - y * 2 - x / 3 + y % 4\n    b = a * a + x * y - a / 2\n"
       "    c = b + a - x + y * 5 - 6\n    return a + b + c\n",
       {}, {F::NearCloneSketches}, "near-clone sketches", std::nullopt, std::nullopt},
      {"request sites", "import requests\n\ndef f():\n    requests.get(\"/a\")\n",
       "import requests\n\ndef f():\n    requests.get(\"/b\")\n", {}, {F::RequestSites}, "request sites",
       std::nullopt, std::nullopt},
      {"item kind text", kClass, "", [](FileProduct& p) { p.items[1].entry.kind = "decorated_definition"; },
       {F::OutlineItems}, oi, std::nullopt, std::nullopt},
      {"member kind text", kClass, "",
       [](FileProduct& p) { p.items[0].members[0].entry.kind = "decorated_definition"; }, {F::OutlineItems}, oi,
       std::nullopt, std::nullopt},
      {"item role tag", kClass, "", [](FileProduct& p) { p.items[1].entry.is_member = true; }, {F::OutlineItems}, oi,
       std::nullopt, std::nullopt},
      {"function renamed", kClass, "class Store:\n    def put(self, v):\n        return v\n\n\ndef h():\n    pass\n",
       {}, {F::OutlineItems, F::DefinitionSet}, oi, "definition set", std::nullopt},
      {"member signature", kClass,
       "class Store:\n    def put(self, w):\n        return w\n\n\ndef g():\n    pass\n", {},
       {F::OutlineItems, F::DefinitionSet, F::EntityParams}, "entity params", "definition set", std::nullopt},
      {"member visibility", kClass, "",
       [](FileProduct& p) { p.items[0].members[0].is_public = !p.items[0].members[0].is_public; },
       {F::OutlineItems, F::DefinitionSet}, oi, "definition set", std::nullopt},
      {"item export flag", kClass, "", [](FileProduct& p) { p.items[1].is_exported = !p.items[1].is_exported; },
       {F::OutlineItems, F::DefinitionSet}, oi, "definition set", std::nullopt},
      {"call added", "def f():\n    foo()\n", "def f():\n    foo()\n    foo()\n", {},
       {F::ReferenceCount, F::ReferenceFields}, "reference count", std::nullopt, std::nullopt},
      {"call renamed", "def f():\n    foo()\n", "def f():\n    bar()\n", {}, {F::ReferenceFields},
       "reference fields", std::nullopt, std::nullopt},
      {"call argument", "def f(x, y):\n    foo(x)\n", "def f(x, y):\n    foo(y)\n", {}, {F::ReferenceFields},
       "reference fields", std::nullopt, std::nullopt},
      // What agrees on every path.
      {"definitions moved", kClass, "\n\n\nclass Store:\n    def put(self, v):\n        return v\n\n\ndef g():\n    pass\n",
       {}, {}, std::nullopt, std::nullopt, std::nullopt},
      {"call moved", "def f():\n    foo()\n", "def f():\n\n    foo()\n", {}, {}, std::nullopt, std::nullopt,
       std::nullopt},
  };
}

// Copies the reported name into an optional string so that it compares directly with the
// expectations in Case; no difference stays nullopt.
std::optional<std::string> reported(std::span<const ProductFamily> order, const ProductView& a,
                                    const ProductView& b) {
  auto f = first_moved_family(order, a, b);
  return f ? std::optional<std::string>(*f) : std::nullopt;
}

TEST(ProductFamilies, EachFamilyDiffersAloneAndIsReportedOnThePathsThatTestIt) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FileProduct prior = extracted(c.prior);
    // Without an edited text the fresh product starts as a copy of the prior one, so the mutation
    // is the only source of difference.
    FileProduct fresh = c.fresh.empty() ? prior : extracted(c.fresh);
    // Calling an empty std::function throws, hence the test before the call.
    if (c.mutate) c.mutate(fresh);
    // The encoded bytes stay in named vectors that outlive the views decoded from them below.
    const std::vector<uint8_t> pb = encoded(prior), fb = encoded(fresh);
    auto pv = decode_product(pb);
    auto fv = decode_product(fb);
    // A failure here returns from the whole test, so the remaining cases do not run.
    ASSERT_TRUE(pv && fv);
    for (ProductFamily f : kAll)
      EXPECT_EQ(family_agrees(f, *pv, *fv), !c.differ.contains(f)) << product_family_name(f);
    EXPECT_EQ(reported(kRespanFamilies, *pv, *fv), c.respan);
    EXPECT_EQ(reported(kDefsStableFamilies, *pv, *fv), c.defs_stable);
    EXPECT_EQ(reported(kDefsChangedFamilies, *pv, *fv), c.defs_changed);
    // The call without an explicit order must give the same answer as the respan order.
    auto moved = moved_product_family(*pv, *fv);
    EXPECT_EQ(moved ? std::optional<std::string>(*moved) : std::nullopt, c.respan);
  }
}

// Swallow recoveries compare the lifted item counts only, and error spans
// their number: entries whose start bytes alone differ, and spans that moved,
// agree on every path.
TEST(ProductFamilies, SwallowStartsAndErrorSpanPlacesAreNotCompared) {
  FileProduct prior = extracted(kClass), fresh = prior;
  prior.swallow_recoveries = {{4, 2}, {90, 0}};
  // Both starts change, 4 to 40 and 90 to 12, while the counts stay 2 and then 0 position by
  // position.
  fresh.swallow_recoveries = {{40, 2}, {12, 0}};
  prior.error_spans = {{1, 3}};
  // The span changes in place and in length, from 2 bytes to 11, but there is still one span.
  fresh.error_spans = {{20, 31}};
  const std::vector<uint8_t> pb = encoded(prior), fb = encoded(fresh);
  auto pv = decode_product(pb);
  auto fv = decode_product(fb);
  ASSERT_TRUE(pv && fv);
  EXPECT_TRUE(family_agrees(ProductFamily::SwallowRecoveries, *pv, *fv));
  EXPECT_FALSE(moved_product_family(*pv, *fv));
  EXPECT_FALSE(first_moved_family(kDefsStableFamilies, *pv, *fv));
  EXPECT_FALSE(first_moved_family(kDefsChangedFamilies, *pv, *fv));
  // The last count goes from 0 to 1 while the number of entries stays at two, which shows that the
  // counts themselves are compared and not just how many entries there are.
  fresh.swallow_recoveries.back().second = 1;
  // The earlier view was decoded from bytes written before this change, so the product has to be
  // encoded and decoded again.
  const std::vector<uint8_t> fb2 = encoded(fresh);
  auto fv2 = decode_product(fb2);
  ASSERT_TRUE(fv2);
  EXPECT_EQ(moved_product_family(*pv, *fv2), "swallow recoveries");
}

}  // namespace
}  // namespace tembic

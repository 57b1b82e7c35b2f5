// The learned embedder on models whose term rows are one-hot, so the vector
// shows which words were found and how each was weighted: word splitting,
// one-letter words, the word weights, outputs longer or shorter than D,
// hashed models without grams; the bisection over sorted texts, damaged
// tables included; the two model identities.
#include "ann/learned_embed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ann/learned_model_writer.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

std::vector<float> one_hot(uint32_t dim, uint32_t at) {
  std::vector<float> row(dim, 0.0f);
  row[at] = 1.0f;
  return row;
}

// The terms each get one-hot row i; mean zero, no components; Hashed with
// no grams unless the caller adds some.
LearnedModelSpec one_hot_spec(const std::vector<std::string>& terms, uint32_t dim) {
  LearnedModelSpec s;
  s.dim = dim;
  s.mode = GramMode::Hashed;
  s.a = 0.5;
  for (uint32_t i = 0; i < terms.size(); ++i) s.terms.push_back({terms[i], one_hot(dim, i)});
  s.mean.assign(dim, 0.0f);
  return s;
}

LearnedModel load_spec(const LearnedModelSpec& spec) {
  TempTree tree;
  const std::vector<uint8_t> bytes = learned_model_bytes(spec);
  tree.write("ann.model.bin", std::string(bytes.begin(), bytes.end()));
  auto model = load_learned_model(tree / "ann.model.bin");
  EXPECT_TRUE(model) << model.error().message;
  // The mapping outlives the file's removal with the tree.
  return std::move(*model);
}

std::vector<float> embed(const LearnedModel& m, std::string_view text, size_t width) {
  std::vector<float> out(width, 9.0f);
  learned_embed(m, text, out);
  return out;
}

// The unit vector with `weights` at the given components.
std::vector<float> expected(size_t width, const std::vector<std::pair<uint32_t, double>>& weights) {
  double s = 0;
  for (const auto& [i, w] : weights) s += w * w;
  std::vector<float> out(width, 0.0f);
  for (const auto& [i, w] : weights) out[i] = static_cast<float>(w / std::sqrt(s));
  return out;
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << what << " [" << i << "]";
}

const std::vector<std::string> kTerms = {"parse", "jsonvalue", "json",  "value", "utf8", "decoder",
                                         "snake", "case",      "name",  "alpha", "beta", "gamma"};
enum : uint32_t { kParse, kJsonvalue, kJson, kValue, kUtf8, kDecoder, kSnake, kCase, kName, kAlpha, kBeta, kGamma };
constexpr uint32_t kDim = 14;

TEST(LearnedEmbed, TextsEmbedAsTheirWords) {
  LearnedModelSpec spec = one_hot_spec(kTerms, kDim);
  // A row with a NaN is not all zero, then fails the norm test.
  spec.terms.push_back({"nanword", std::vector<float>(kDim, std::numeric_limits<float>::quiet_NaN())});
  const LearnedModel m = load_spec(spec);
  const std::vector<float> zeros(kDim, 0.0f);
  const struct {
    const char* text;
    std::vector<float> want;
  } cases[] = {
      {"", zeros},
      {"  ,;:!  ", zeros},
      {"(){}[] -- //", zeros},
      {"parseJSONValue", expected(kDim, {{kParse, 1}, {kJsonvalue, 1}})},
      {"UTF8Decoder", expected(kDim, {{kUtf8, 1}, {kDecoder, 1}})},
      {"snake_case_name", expected(kDim, {{kSnake, 1}, {kCase, 1}, {kName, 1}})},
      {"json value", expected(kDim, {{kJson, 1}, {kValue, 1}})},
      {"parse parse json", expected(kDim, {{kParse, 2}, {kJson, 1}})},
      // Unknown words of a hashed model without grams add nothing.
      {"unknownword", zeros},
      {"unknownword parse", expected(kDim, {{kParse, 1}})},
      {"nanword", zeros},
      {"nanword beta", expected(kDim, {{kBeta, 1}})},
  };
  for (const auto& c : cases) expect_near(embed(m, c.text, kDim), c.want, c.text);
}

TEST(LearnedEmbed, OneLetterWordsMissingFromTheTermsContributeNothing) {
  // The gram "<x>" is the whole wrapped word of x: never one of its n-grams.
  LearnedModelSpec spec = one_hot_spec(kTerms, kDim);
  spec.mode = GramMode::Vocabulary;
  spec.grams = {{"<x>", one_hot(kDim, 13)}, {"<y>", one_hot(kDim, 12)}, {"<ab", one_hot(kDim, 13)}};
  const LearnedModel m = load_spec(spec);
  const std::vector<float> zeros(kDim, 0.0f);
  expect_near(embed(m, "x", kDim), zeros, "x");
  expect_near(embed(m, "x y Z", kDim), zeros, "x y Z");
  expect_near(embed(m, "x parse", kDim), expected(kDim, {{kParse, 1}}), "x parse");
  // A two-letter word has n-grams: <ab and ab>, of which only <ab is known.
  expect_near(embed(m, "ab", kDim), expected(kDim, {{13, 1}}), "ab");
}

TEST(LearnedEmbed, WordsAreWeightedByTheirFrequency) {
  LearnedModelSpec spec = one_hot_spec(kTerms, kDim);
  const double a = spec.a;
  spec.words = {{"beta", a / 2}, {"gamma", 1.5 * a}, {"parse", 0.0}};
  const LearnedModel m = load_spec(spec);
  // alpha is missing from the word table (weight 2), beta has p = a/2
  // (weight 1), gamma p = 3a/2 (weight 1/2), parse p = 0 (weight 2).
  expect_near(embed(m, "alpha beta", kDim), expected(kDim, {{kAlpha, 2}, {kBeta, 1}}), "alpha beta");
  expect_near(embed(m, "beta gamma", kDim), expected(kDim, {{kBeta, 1}, {kGamma, 0.5}}), "beta gamma");
  expect_near(embed(m, "parse gamma", kDim), expected(kDim, {{kParse, 2}, {kGamma, 0.5}}), "parse gamma");
}

TEST(LearnedEmbed, OutputsLongerOrShorterThanTheModel) {
  const LearnedModel m = load_spec(one_hot_spec(kTerms, kDim));
  const std::vector<float> longer = embed(m, "alpha beta", kDim + 5);
  expect_near(longer, expected(kDim + 5, {{kAlpha, 1}, {kBeta, 1}}), "longer");
  double s = 0;
  for (const float x : longer) s += double{x} * x;
  EXPECT_NEAR(s, 1.0, 1e-6);
  // A shorter row takes the first components, normalised.
  expect_near(embed(m, "parse jsonvalue utf8", 2), expected(2, {{0, 1}, {1, 1}}), "shorter");
  expect_near(embed(m, "utf8", 2), std::vector<float>(2, 0.0f), "shorter, nothing inside");
  std::vector<float> empty;
  learned_embed(m, "parse", empty);
}

TEST(LearnedEmbed, MeanAndComponentsAreRemoved) {
  // D = 2, one term (3, 4): minus the mean (1, 0) gives (2, 4); removing the
  // token direction (1, 0) leaves (0, 4), normalised (0, 1), weighted 2:
  // (0, 2). The text direction (0.6, 0.8) with weight 0.5 removes
  // 0.5 × 1.6 × (0.6, 0.8): (−0.48, 1.36), normalised.
  LearnedModelSpec s;
  s.dim = 2;
  s.mode = GramMode::Hashed;
  s.terms = {{"w", {3, 4}}};
  s.mean = {1, 0};
  s.token_components = {{1, 0}};
  s.text_weights = {0.5f};
  s.text_components = {{0.6f, 0.8f}};
  const LearnedModel m = load_spec(s);
  const double n = std::hypot(-0.24, 0.68);
  expect_near(embed(m, "w", 2), {static_cast<float>(-0.24 / n), static_cast<float>(0.68 / n)}, "w");
  // A word left at zero by the cleaning does not contribute.
  s.terms.push_back({"v", {1, 0}});
  const LearnedModel m2 = load_spec(s);
  expect_near(embed(m2, "v", 2), {0.0f, 0.0f}, "v");
}

// A table over "b", "", "ab", "a" stored in that order, sorted by `order`.
struct Table {
  std::vector<uint64_t> offsets = {0, 1, 1, 3, 4};
  std::vector<uint32_t> order = {1, 3, 2, 0};  // "", "a", "ab", "b"
  std::string text = "bab" "a";
  SortedTextTable view() const {
    return {4, offsets, order, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
  }
};

TEST(LearnedEmbed, LookupSortedTextBisectsByBytes) {
  const Table t;
  const struct {
    std::string_view text;
    std::optional<uint64_t> entry;
  } cases[] = {{"b", 0}, {"", 1}, {"ab", 2}, {"a", 3}, {"aa", {}}, {"abc", {}}, {"c", {}}, {"B", {}},
               {std::string_view("a\0", 2), {}}};
  for (const auto& c : cases) EXPECT_EQ(lookup_sorted_text(t.view(), c.text), c.entry) << c.text;

  // Bytes above 0x7F sort after ASCII.
  Table high;
  high.text = "z\xC3\xA9";
  high.offsets = {0, 1, 3};
  high.order = {0, 1};
  SortedTextTable v = high.view();
  v.entries = 2;
  EXPECT_EQ(lookup_sorted_text(v, "\xC3\xA9"), 1u);
  EXPECT_EQ(lookup_sorted_text(v, "z"), 0u);

  // A table without order: positions are entries.
  Table plain;
  plain.offsets = {0, 1, 2, 3, 4};
  plain.order = {};
  plain.text = "abcd";
  EXPECT_EQ(lookup_sorted_text(plain.view(), "c"), 2u);
  EXPECT_EQ(lookup_sorted_text(plain.view(), "e"), std::nullopt);
}

TEST(LearnedEmbed, DamagedTablesEndTheSearchAsNotFound) {
  const struct {
    const char* what;
    std::function<void(Table&)> damage;
    std::string_view sought;
  } cases[] = {
      {"an order entry past the table", [](Table& t) { t.order[1] = 4; }, "a"},
      {"an order entry far past it", [](Table& t) { t.order[1] = UINT32_MAX; }, "a"},
      {"an offset past the text", [](Table& t) { t.offsets[4] = 99; }, "a"},
      {"offsets going back", [](Table& t) { t.offsets[3] = 0; }, "ab"},
      {"an offset table too short", [](Table& t) { t.offsets.resize(3); }, "a"},
      {"an order shorter than the table", [](Table& t) { t.order.resize(1); }, "b"},
  };
  for (const auto& c : cases) {
    Table t;
    c.damage(t);
    EXPECT_EQ(lookup_sorted_text(t.view(), c.sought), std::nullopt) << c.what;
  }
}

TEST(LearnedEmbed, ModelIdentities) {
  const ModelIdentity learned = learned_static_identity(64);
  const ModelIdentity lexical = lexical_hash_identity(256);
  EXPECT_EQ(learned.model_id, "learned-static");
  EXPECT_EQ(learned.normalization, "l2");
  EXPECT_EQ(learned.dim, 64u);
  EXPECT_EQ(learned.version, 1u);
  EXPECT_TRUE(learned.learned);
  EXPECT_EQ(lexical.model_id, "lexical-hash");
  EXPECT_EQ(lexical.normalization, "l2");
  EXPECT_EQ(lexical.dim, 256u);
  EXPECT_EQ(lexical.version, 2u);
  EXPECT_FALSE(lexical.learned);
}

}  // namespace
}  // namespace tembic

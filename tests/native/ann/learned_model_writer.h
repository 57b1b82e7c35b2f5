// "ann.model.bin" images for tests and benches (the module only reads the
// file): a model given as its terms, grams, words and post-processing
// vectors, written in either gram mode with its orders, offsets, padding and
// checksum trailer; `seal_learned_model` re-seals an image changed in place.
// `random_learned_model` makes a model of any size from a seed. No test
// framework here, so bench programs can include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ann/learned_model.h"
#include "base/byte_io.h"
#include "base/xxh3.h"

namespace tembic {

// Byte offsets of the header fields, for tests that change a file in place.
namespace model_field {
inline constexpr uint64_t kVersion = 4, kDim = 8, kTermCount = 12, kGramMode = 16, kTokenComponents = 20,
                          kTextComponents = 24, kReserved = 28, kGramCount = 32, kWordCount = 40, kA = 48;
}

// A model as its parts. Term and gram rows are written in the order given,
// each `dim` floats; the writer sorts the orders and the word table.
struct LearnedModelSpec {
  struct Entry {
    std::string text;
    std::vector<float> row;
  };
  uint32_t dim = 0;
  GramMode mode = GramMode::Vocabulary;
  double a = 1e-3;
  std::vector<Entry> terms;
  // Vocabulary: each gram's text and row. Hashed: the bucket rows, texts
  // ignored.
  std::vector<Entry> grams;
  std::vector<std::pair<std::string, double>> words;  // text, frequency
  std::vector<float> mean;                             // dim values
  std::vector<std::vector<float>> token_components;    // dim values each
  std::vector<float> text_weights;                     // one per text component
  std::vector<std::vector<float>> text_components;     // dim values each
};

// Sets the trailer to the XXH3-128 of every byte before it.
inline void seal_learned_model(std::vector<uint8_t>& bytes) {
  const uint64_t body = bytes.size() - kLearnedModelTrailerSize;
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), body);
  std::memcpy(bytes.data() + body, &h.low64, 8);
  std::memcpy(bytes.data() + body + 8, &h.high64, 8);
}

namespace detail {
inline std::vector<uint32_t> text_order(const std::vector<LearnedModelSpec::Entry>& entries) {
  std::vector<uint32_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return entries[x].text < entries[y].text; });
  return order;
}

template <class Texts>
void put_offsets(ByteWriter& w, const Texts& texts) {
  uint64_t at = 0;
  w.u64(0);
  for (const std::string& t : texts) w.u64(at += t.size());
}
}  // namespace detail

inline std::vector<uint8_t> learned_model_bytes(const LearnedModelSpec& spec) {
  const bool vocabulary = spec.mode == GramMode::Vocabulary;
  std::vector<std::pair<std::string, double>> words = spec.words;
  std::sort(words.begin(), words.end());
  std::vector<std::string> term_texts, gram_texts, word_texts;
  for (const auto& t : spec.terms) term_texts.push_back(t.text);
  for (const auto& g : spec.grams) gram_texts.push_back(g.text);
  for (const auto& [text, freq] : words) word_texts.push_back(text);

  ByteWriter w;
  w.bytes(std::string_view(kLearnedModelMagic, 4));
  w.u32(kLearnedModelVersion);
  w.u32(spec.dim);
  w.u32(static_cast<uint32_t>(spec.terms.size()));
  w.u32(static_cast<uint32_t>(spec.mode));
  w.u32(static_cast<uint32_t>(spec.token_components.size()));
  w.u32(static_cast<uint32_t>(spec.text_components.size()));
  w.u32(0);
  w.u64(spec.grams.size());
  w.u64(words.size());
  w.put(spec.a);

  for (const auto& [text, freq] : words) w.put(freq);
  uint64_t f32_values = 0;
  auto floats = [&](const std::vector<float>& values) {
    for (const float x : values) w.put(x);
    f32_values += values.size();
  };
  for (const auto& t : spec.terms) floats(t.row);
  for (const auto& g : spec.grams) floats(g.row);
  floats(spec.mean);
  for (const auto& c : spec.token_components) floats(c);
  floats(spec.text_weights);
  for (const auto& c : spec.text_components) floats(c);
  if (f32_values % 2) w.u32(0);

  detail::put_offsets(w, term_texts);
  if (vocabulary) detail::put_offsets(w, gram_texts);
  detail::put_offsets(w, word_texts);
  for (const uint32_t r : detail::text_order(spec.terms)) w.u32(r);
  if (vocabulary)
    for (const uint32_t r : detail::text_order(spec.grams)) w.u32(r);
  for (const auto& t : term_texts) w.bytes(t);
  if (vocabulary)
    for (const auto& g : gram_texts) w.bytes(g);
  for (const auto& t : word_texts) w.bytes(t);
  w.zeros(kLearnedModelTrailerSize);
  std::vector<uint8_t> bytes = w.take();
  seal_learned_model(bytes);
  return bytes;
}

inline std::vector<float> random_row(std::mt19937_64& rng, uint32_t dim, float spread) {
  std::normal_distribution<float> value(0.0f, spread);
  std::vector<float> row(dim);
  for (float& x : row) x = value(rng);
  return row;
}

inline std::vector<float> unit_row(std::mt19937_64& rng, uint32_t dim) {
  std::vector<float> row = random_row(rng, dim, 1.0f);
  double s = 0;
  for (const float x : row) s += double{x} * x;
  for (float& x : row) x = static_cast<float>(x / std::sqrt(s));
  return row;
}

// A model of the given term, gram and word texts (in Hashed mode only the
// number of grams counts) drawn from `seed`: rows of spread 1, a mean of
// spread 0.1, unit token and text components, text weights in [0, 1) and
// word frequencies in (0, 2a].
inline LearnedModelSpec random_learned_model(uint32_t dim, GramMode mode, const std::vector<std::string>& terms,
                                             const std::vector<std::string>& grams,
                                             const std::vector<std::string>& words, uint64_t token_components,
                                             uint64_t text_components, uint64_t seed) {
  std::mt19937_64 rng(seed);
  LearnedModelSpec spec;
  spec.dim = dim;
  spec.mode = mode;
  for (const std::string& t : terms) spec.terms.push_back({t, random_row(rng, dim, 1.0f)});
  for (const std::string& g : grams) spec.grams.push_back({mode == GramMode::Vocabulary ? g : "", random_row(rng, dim, 1.0f)});
  std::uniform_real_distribution<double> freq(0.0, 2 * spec.a);
  for (const std::string& t : words) spec.words.push_back({t, std::max(freq(rng), 1e-9)});
  spec.mean = random_row(rng, dim, 0.1f);
  for (uint64_t i = 0; i < token_components; ++i) spec.token_components.push_back(unit_row(rng, dim));
  std::uniform_real_distribution<float> weight(0.0f, 1.0f);
  for (uint64_t i = 0; i < text_components; ++i) {
    spec.text_components.push_back(unit_row(rng, dim));
    spec.text_weights.push_back(weight(rng));
  }
  return spec;
}

}  // namespace tembic

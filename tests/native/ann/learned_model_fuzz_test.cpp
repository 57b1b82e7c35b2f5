// Damaged "ann.model.bin" files of both gram modes: header fields at edge
// values, offset and order entries overwritten, random bytes, truncations,
// most of them re-sealed so that they pass the checksum. Each file either
// fails with one of the loader's texts or loads and embeds texts to a unit
// vector or zeros; under the sanitizers no read leaves the mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ann/encoder/wordpiece_tokenizer.h"
#include "ann/learned_embed.h"
#include "ann/learned_model_writer.h"
#include "fs_fixture.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Builds one valid model per gram mode, damages copies of it by header field, by length and at
// random, and passes each copy to a single Checker. A copy goes from image through an edit and
// usually seal_learned_model to Checker::check, which writes it to disk, loads it and embeds from
// it. Sealing has to follow the edit, or the checksum would refuse the file before the damaged
// field is looked at. The Checker's two counters run across both modes and are judged at the end.
// The generator's seed is fixed, so a failing round number names the same bytes on the next run.
const std::vector<std::string> kWords = {"parse", "json", "value", "decoder", "utf8", "name",
                                         "snake", "x",    "ab",    "café",    "node", "id"};

// The terms are words 0 to 5 and the word table words 3 to 11, so three words are in both, three
// are terms only and six have a table entry but no term row.
std::vector<uint8_t> image(GramMode mode) {
  std::vector<std::string> grams;
  if (mode == GramMode::Vocabulary) {
    std::set<std::string> distinct;
    // The set drops grams that two words share and hands them over in byte order.
    for (const char* w : {"parse", "value", "node", "café"})
      for (const std::string& g : word_char_ngrams(w)) distinct.insert(g);
    grams.assign(distinct.begin(), distinct.end());
  } else {
    // A Hashed model stores bucket rows without gram texts, so only the count of 11 matters here.
    grams.resize(11);
  }
  const std::vector<std::string> terms(kWords.begin(), kWords.begin() + 6);
  const std::vector<std::string> words(kWords.begin() + 3, kWords.end());
  return learned_model_bytes(random_learned_model(5, mode, terms, grams, words, 2, 1, 31));
}

class Checker {
 public:
  explicit Checker(const TempTree& tree) : path_(tree / "ann.model.bin") {}

  void check(const std::vector<uint8_t>& bytes, const std::string& what) {
    {
      // The inner scope closes and so flushes the stream before the loader opens the file; trunc
      // drops the rest of a longer earlier image.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto model = load_learned_model(path_);
    if (!model) {
      const std::string& m = model.error().message;
      // The whole message has to match, so a reworded or new refusal in the loader fails here
      // until it is added to one of the two tables.
      EXPECT_TRUE(kTexts.count(m) || std::regex_match(m, kFormed)) << what << ": " << m;
      ++refused_;
      return;
    }
    ++loaded_;
    for (const char* text : {"parseJSONValue", "x ab café", "decoder node_id snake", "unknownWordHere", ""})
      for (const size_t width : {size_t{1}, size_t{model->dim}, size_t{model->dim} + 3}) {
        // The 7s make an output that was not written visible: at width 1 the sum would be 49,
        // neither 0 nor 1.
        std::vector<float> out(width, 7.0f);
        learned_embed(*model, text, out);
        double s = 0;
        for (const float x : out) s += double{x} * x;
        // A NaN in the output makes both comparisons false and so fails too. The assertion leaves
        // only check, not the calling test.
        ASSERT_TRUE(s == 0 || std::abs(s - 1) < 1e-4) << what << ": " << text << " gives a norm² of " << s;
      }
  }

  uint64_t loaded() const { return loaded_; }
  uint64_t refused() const { return refused_; }

 private:
  inline static const std::set<std::string> kTexts = {
      "model file too short",           "model checksum mismatch (torn or foreign ann.model.bin)",
      "bad model magic",                "model section size overflow",
      "model sections exceed the file", "nonzero section padding",
      "offset table must start at 0",   "term offsets not monotone",
      "model sections do not tile the file"};
  // Refusals that carry numbers; the open pattern after "a" also admits inf and nan.
  inline static const std::regex kFormed{
      "model version [0-9]+ ≠ supported 3|degenerate model header \\(dim [0-9]+, a .*\\)|unknown gram mode "
      "[0-9]+|model section: column section (out of bounds|not element-sized|misaligned)"};
  std::string path_;
  uint64_t loaded_ = 0, refused_ = 0;
};

// Where the term offsets of the model image `bytes` begin.
uint64_t term_offsets_at(const TempTree& tree, const std::vector<uint8_t>& bytes) {
  tree.write("probe.bin", std::string(bytes.begin(), bytes.end()));
  const auto model = load_learned_model(tree / "probe.bin");
  EXPECT_TRUE(model);
  // term_offsets is a view into the mapping, so the pointer difference is the offset in the file.
  // The fallback, 56, is the header's length.
  return model ? static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(model->term_offsets.span().data()) -
                                       model->mapping->data())
               : 56;
}

template <class T>
void put_at(std::vector<uint8_t>& bytes, uint64_t at, T v) {
  // A write that would cross the end is dropped, and memcpy allows any alignment.
  if (at + sizeof(T) <= bytes.size()) std::memcpy(bytes.data() + at, &v, sizeof(T));
}

TEST(LearnedModelFuzz, DamagedFilesFailWithTheirTextsOrEmbedSafely) {
  Watchdog watchdog("learned model mutation fuzz", std::chrono::seconds(600));
  TempTree tree;
  Checker checker(tree);
  std::mt19937_64 rng(32);
  // The large powers make size products wrap: 1ull << 62 values of 4 bytes are 2^64, which is 0 in
  // 64 bits, and 1ull << 61 does the same for 8-byte entries.
  const uint64_t edges[] = {0,          1,          2,          3,          4,          5,         7,
                            8,          0x7FFFFFFF, 0xFFFFFFFF, 1ull << 32, 1ull << 61, 1ull << 62, 1ull << 63,
                            UINT64_MAX, UINT64_MAX - 1};
  for (const GramMode mode : {GramMode::Vocabulary, GramMode::Hashed}) {
    const std::vector<uint8_t> base = image(mode);
    const std::string name = mode == GramMode::Vocabulary ? "vocabulary" : "hashed";
    const uint64_t loaded_before = checker.loaded();
    checker.check(base, name);
    ASSERT_EQ(checker.loaded(), loaded_before + 1) << "the undamaged model loads";

    // Every header field at every edge value, re-sealed; u32 fields take the
    // low half.
    const std::pair<uint64_t, int> fields[] = {
        {model_field::kVersion, 4},         {model_field::kDim, 4},           {model_field::kTermCount, 4},
        {model_field::kGramMode, 4},        {model_field::kTokenComponents, 4}, {model_field::kTextComponents, 4},
        {model_field::kGramCount, 8},       {model_field::kWordCount, 8},     {model_field::kA, 8}};
    for (const auto& [at, width] : fields)
      for (const uint64_t value : edges) {
        std::vector<uint8_t> bytes = base;
        // In little-endian order the first four bytes are the low half: 1ull << 32 writes 0 and
        // UINT64_MAX writes 0xFFFFFFFF.
        std::memcpy(bytes.data() + at, &value, width);
        seal_learned_model(bytes);
        checker.check(bytes, name + " field " + std::to_string(at) + " = " + std::to_string(value));
      }

    // Every length, as cut and re-sealed at that length.
    for (uint64_t len = 0; len <= base.size(); ++len) {
      std::vector<uint8_t> bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(len));
      checker.check(bytes, name + " cut to " + std::to_string(len));
      // 72 is the 56-byte header plus the 16-byte trailer; anything shorter is refused for its
      // length, sealed or not.
      if (len >= 72) {
        seal_learned_model(bytes);
        checker.check(bytes, name + " cut to " + std::to_string(len) + ", sealed");
      }
    }

    // The tables after the f32 sections (offsets, orders, texts) and any
    // byte overwritten a few at a time, re-sealed but now and then.
    const uint64_t tables_at = term_offsets_at(tree, base);
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> bytes = base;
      const int writes = 1 + static_cast<int>(rng() % 3);
      for (int w = 0; w < writes; ++w) {
        const uint64_t value = rng() % 2 ? edges[rng() % std::size(edges)] : rng();
        // The last 16 bytes are the trailer, which sealing rewrites, so the writes stay in front
        // of it. A slot index below tail / 8 ends at the trailer at the latest.
        const uint64_t tail = bytes.size() - 16 - tables_at;
        switch (rng() % 3) {
          case 0: put_at<uint64_t>(bytes, tables_at + 8 * (rng() % (tail / 8)), value); break;
          case 1: put_at<uint32_t>(bytes, tables_at + 4 * (rng() % (tail / 4)), static_cast<uint32_t>(value)); break;
          default: put_at<uint8_t>(bytes, rng() % (bytes.size() - 16), static_cast<uint8_t>(value)); break;
        }
      }
      if (rng() % 16 != 0) seal_learned_model(bytes);
      checker.check(bytes, name + " round " + std::to_string(round));
      // Stops at the first bad round instead of reporting thousands.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Both outcomes were reached: the fuzz is not all refusals.
  EXPECT_GT(checker.loaded(), 1000u);
  EXPECT_GT(checker.refused(), 1000u);
}

}  // namespace
}  // namespace tembic

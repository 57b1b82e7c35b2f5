// "ann.model.bin": the loader's refusals in the order it checks, each on a
// file that passes every earlier check, and the models it accepts (both
// gram modes, no terms, no gram sections) with what it keeps of them.
#include "ann/learned_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ann/learned_model_writer.h"
#include "fs_fixture.h"
#include "sparse_file.h"

namespace tembic {
namespace {

// Most tests take the image of small_spec, change it through edited, and let load_bytes write and
// load the result. The k...At constants locate tables inside that image and hold for its
// Vocabulary layout only: a change to the counts, the dimension or the texts in small_spec moves
// them and also changes the expected offsets, orders and texts further down. Refusals are compared
// by their full message, so the wording and the order of the loader's checks are both pinned.
// Accepted models are checked against values worked out by hand from the same spec.
std::string bytes_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Every call uses the same path, so callers let an earlier model go out of scope before the next
// one is written; a live mapping could otherwise change under it.
Result<LearnedModel> load_bytes(const TempTree& tree, const std::vector<uint8_t>& bytes) {
  tree.write("ann.model.bin", bytes_text(bytes));
  return load_learned_model(tree / "ann.model.bin");
}

template <class T>
void put(std::vector<uint8_t>& bytes, uint64_t at, T v) {
  // There is no bounds check: the caller keeps at + sizeof(T) inside the vector. T decides how
  // many bytes are written, so callers name it for integer literals; a plain 1 would be an int and
  // change only half of a 64-bit offset.
  std::memcpy(bytes.data() + at, &v, sizeof(T));
}

// A small Vocabulary model: three terms, two grams, two words, one token
// and one text component, D = 3, so the f32 sections hold
// 9 + 6 + 3 + 3 + 1 + 3 = 25 values and the padding is present.
LearnedModelSpec small_spec(GramMode mode = GramMode::Vocabulary) {
  LearnedModelSpec s;
  s.dim = 3;
  s.mode = mode;
  s.a = 0.25;
  // The terms are not in text order, so their order table, {1, 2, 0}, differs from the row
  // numbers; the grams are already sorted and get {0, 1}.
  s.terms = {{"parse", {1, 0, 0}}, {"alpha", {0, 1, 0}}, {"beta", {0, 0, 1}}};
  s.grams = {{"<ab", {1, 1, 0}}, {"ab>", {0, 1, 1}}};
  s.words = {{"parse", 0.5}, {"beta", 0.125}};
  s.mean = {0.1f, 0.2f, 0.3f};
  s.token_components = {{0.6f, 0.8f, 0.0f}};
  s.text_weights = {0.5f};
  s.text_components = {{0.0f, 0.6f, 0.8f}};
  return s;
}

// Where the padding and the term offsets of small_spec's Vocabulary image
// lie: after the header, 2 f64 and 25 f32.
constexpr uint64_t kPaddingAt = 56 + 2 * 8 + 25 * 4;
// kPaddingAt is 56 + 16 + 100 = 172, which is not a multiple of 8; four bytes of padding bring the
// u64 offsets to 176.
constexpr uint64_t kTermOffsetsAt = kPaddingAt + 4;
// A table of n texts has n + 1 offsets: four for the three terms, so the gram offsets begin at 176
// + 32 = 208.
constexpr uint64_t kGramOffsetsAt = kTermOffsetsAt + 4 * 8;
// Three gram offsets further on, at 232. The word offsets are 0, 4 and 9, for "beta" and "parse",
// with the last one at + 16.
constexpr uint64_t kWordOffsetsAt = kGramOffsetsAt + 3 * 8;

using Edit = std::function<void(std::vector<uint8_t>&)>;

// Edits small_spec's image, then re-seals it unless told not to.
std::vector<uint8_t> edited(const Edit& edit, bool reseal = true) {
  std::vector<uint8_t> bytes = learned_model_bytes(small_spec());
  edit(bytes);
  // Sealing comes after the edit and uses the new end of the vector, so inserted or erased bytes
  // are covered too. Without it the loader stops at the checksum and does not reach the edited
  // field.
  if (reseal) seal_learned_model(bytes);
  return bytes;
}

// The length check a reader of untrusted files makes before the checksum
// pass: only the length a model's header and offset tables give fits.
TEST(LearnedModel, OnlyTheLengthItsTablesGiveFits) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool fits;
  };
  std::vector<uint8_t> not_a_model = learned_model_bytes(small_spec());
  // Left unsealed, as the checksum plays no part in this check: the torn model below fits although
  // its trailer is wrong.
  std::memcpy(not_a_model.data(), "XMD1", 4);
  const Case cases[] = {
      {"a Vocabulary model", learned_model_bytes(small_spec()), true},
      {"a Hashed model", learned_model_bytes(small_spec(GramMode::Hashed)), true},
      {"a torn one of the same length", edited([](auto& b) { b[100] ^= 1; }, false), true},
      {"one byte too many before the trailer", edited([](auto& b) { b.insert(b.end() - 16, 'x'); }), false},
      {"one byte too few before the trailer", edited([](auto& b) { b.erase(b.end() - 17); }), false},
      {"a last word offset short of the text", edited([](auto& b) { put<uint64_t>(b, kWordOffsetsAt + 16, 8); }),
       false},
      {"another magic", not_a_model, false},
      {"version 2", edited([](auto& b) { put<uint32_t>(b, model_field::kVersion, 2); }), false},
      {"terms past the file", edited([](auto& b) { put<uint32_t>(b, model_field::kTermCount, 1000); }), false},
      {"71 bytes", std::vector<uint8_t>(71, 0), false},
  };
  TempTree tree;
  for (const Case& c : cases) {
    tree.write("ann.model.bin", bytes_text(c.bytes));
    EXPECT_EQ(learned_model_length_fits(tree / "ann.model.bin"), c.fits) << c.what;
  }
  // A file that is not there gives false, not an error the caller would have to tell apart.
  EXPECT_FALSE(learned_model_length_fits(tree / "absent.bin"));
  // A model followed by 2 GiB that cost nothing on disk is told apart
  // without its bytes being read.
  tree.write("ann.model.bin", bytes_text(learned_model_bytes(small_spec())));
  // The header and the offset tables stay as they were; only the file's length disagrees with
  // them.
  append_sparse_zeros(tree / "ann.model.bin", uint64_t{2} << 30);
  // Created after the writes, so that their page faults are not counted.
  const ThreadPageFaults faults;
  EXPECT_FALSE(learned_model_length_fits(tree / "ann.model.bin"));
  // Reading the zeros would touch 524288 pages of 4 KiB.
  EXPECT_LT(faults.taken(), kFewPages);
}

TEST(LearnedModel, RefusalsComeInTheLoadersOrder) {
  TempTree tree;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The inner lambda copies a, since the edit runs after header_a has returned. T is deduced as
  // double, so all 8 bytes of the field are written.
  auto header_a = [](double a) { return [a](std::vector<uint8_t>& b) { put(b, model_field::kA, a); }; };
  std::vector<uint8_t> foreign(200);
  // The bytes begin 1, 8, 15, 22, which is not the magic, and the seal makes the trailer valid, so
  // the magic check is the one that has to refuse.
  for (size_t i = 0; i < foreign.size(); ++i) foreign[i] = static_cast<uint8_t>(i * 7 + 1);
  seal_learned_model(foreign);

  // Some cases by number: 1ull << 62 gram rows of 3 values of 4 bytes are 3 × 2^64 bytes, an
  // overflow, while 1000 terms need 12000 bytes, which can be computed but run past the file. With
  // word offsets 0, 4, 9, a last offset of 3 goes back, 8 leaves one byte of text unclaimed, and
  // 2^64 - 1 still rises but overflows once the end of the section is computed. The gram and word
  // tables share the messages of the term table, so the text alone does not tell which table was
  // damaged.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"71 bytes", std::vector<uint8_t>(71, 0), "model file too short"},
      {"empty", {}, "model file too short"},
      {"72 bytes with a wrong trailer", std::vector<uint8_t>(72, 0),
       "model checksum mismatch (torn or foreign ann.model.bin)"},
      {"a torn model", edited([](auto& b) { b[100] ^= 1; }, false),
       "model checksum mismatch (torn or foreign ann.model.bin)"},
      {"the trailer's high half changed", edited([](auto& b) { b[b.size() - 1] ^= 0x80; }, false),
       "model checksum mismatch (torn or foreign ann.model.bin)"},
      {"another kind of file with a valid checksum", foreign, "bad model magic"},
      {"version 2", edited([](auto& b) { put<uint32_t>(b, model_field::kVersion, 2); }),
       "model version 2 ≠ supported 3"},
      {"a of 0", edited(header_a(0.0)), "degenerate model header (dim 3, a 0)"},
      {"a negative", edited(header_a(-1.5)), "degenerate model header (dim 3, a -1.5)"},
      {"a infinite", edited(header_a(inf)), "degenerate model header (dim 3, a inf)"},
      {"a NaN", edited(header_a(nan)), "degenerate model header (dim 3, a nan)"},
      {"dim 0", edited([](auto& b) { put<uint32_t>(b, model_field::kDim, 0); }),
       "degenerate model header (dim 0, a 0.25)"},
      {"gram mode 2", edited([](auto& b) { put<uint32_t>(b, model_field::kGramMode, 2); }), "unknown gram mode 2"},
      {"gram mode 2^32 - 1", edited([](auto& b) { put<uint32_t>(b, model_field::kGramMode, UINT32_MAX); }),
       "unknown gram mode 4294967295"},
      {"gram rows beyond 64 bits", edited([](auto& b) { put<uint64_t>(b, model_field::kGramCount, 1ull << 62); }),
       "model section size overflow"},
      {"word table beyond 64 bits", edited([](auto& b) { put<uint64_t>(b, model_field::kWordCount, UINT64_MAX); }),
       "model section size overflow"},
      {"terms past the file", edited([](auto& b) { put<uint32_t>(b, model_field::kTermCount, 1000); }),
       "model sections exceed the file"},
      {"one text component too many", edited([](auto& b) { put<uint32_t>(b, model_field::kTextComponents, 40); }),
       "model sections exceed the file"},
      {"nonzero padding", edited([](auto& b) { b[kPaddingAt + 3] = 1; }), "nonzero section padding"},
      {"a first term offset of 1", edited([](auto& b) { put<uint64_t>(b, kTermOffsetsAt, 1); }),
       "offset table must start at 0"},
      {"a first gram offset of 1", edited([](auto& b) { put<uint64_t>(b, kGramOffsetsAt, 1); }),
       "offset table must start at 0"},
      {"a first word offset of 1", edited([](auto& b) { put<uint64_t>(b, kWordOffsetsAt, 1); }),
       "offset table must start at 0"},
      {"term offsets going back", edited([](auto& b) { put<uint64_t>(b, kTermOffsetsAt + 16, 2); }),
       "term offsets not monotone"},
      {"word offsets going back", edited([](auto& b) { put<uint64_t>(b, kWordOffsetsAt + 16, 3); }),
       "term offsets not monotone"},
      {"a last word offset short of the text", edited([](auto& b) { put<uint64_t>(b, kWordOffsetsAt + 16, 8); }),
       "model sections do not tile the file"},
      {"a last word offset at 2^64 - 1", edited([](auto& b) { put<uint64_t>(b, kWordOffsetsAt + 16, UINT64_MAX); }),
       "model section size overflow"},
      {"one byte too many before the trailer", edited([](auto& b) { b.insert(b.end() - 16, 'x'); }),
       "model sections do not tile the file"},
      {"one byte too few before the trailer", edited([](auto& b) { b.erase(b.end() - 17); }),
       "model sections do not tile the file"},
  };
  for (const auto& c : cases) {
    const auto model = load_bytes(tree, c.bytes);
    // Has to stop the test here, because the next line reads the error, which a loaded model does
    // not have.
    ASSERT_FALSE(model) << c.what;
    EXPECT_EQ(model.error().message, c.message) << c.what;
  }
}

TEST(LearnedModel, MappingFailureNamesThePath) {
  TempTree tree;
  const std::string missing = tree / "none.bin";
  const auto model = load_learned_model(missing);
  ASSERT_FALSE(model);
  // Only the start is compared; the reason after the path is left open.
  EXPECT_TRUE(model.error().message.starts_with("mapping " + missing + ": ")) << model.error().message;
  // A directory does exist, yet it has to be refused with the same prefix as a missing path.
  tree.mkdir("dir.bin");
  const auto dir = load_learned_model(tree / "dir.bin");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("mapping " + (tree / "dir.bin") + ": ")) << dir.error().message;
}

TEST(LearnedModel, KeepsViewsCopiesAndTheTrailer) {
  TempTree tree;
  const std::vector<uint8_t> bytes = learned_model_bytes(small_spec());
  const auto model = load_bytes(tree, bytes);
  ASSERT_TRUE(model) << model.error().message;
  const LearnedModel& m = *model;
  EXPECT_EQ(m.dim, 3u);
  EXPECT_EQ(m.gram_mode, GramMode::Vocabulary);
  EXPECT_EQ(m.term_count, 3u);
  EXPECT_EQ(m.gram_count, 2u);
  EXPECT_EQ(m.word_count, 2u);
  EXPECT_EQ(m.a, 0.25);
  // The word table is stored in text order: beta before parse.
  EXPECT_EQ(std::vector<double>(m.word_freqs.span().begin(), m.word_freqs.span().end()),
            (std::vector<double>{0.125, 0.5}));
  // Rows lie one after another, so index 4 is row 1, column 1: the 1 in alpha's {0, 1, 0}.
  EXPECT_EQ(f32_at(m.term_rows, 4), 1.0f);
  EXPECT_EQ(m.term_rows.size(), 9u);
  EXPECT_EQ(m.gram_rows.size(), 6u);
  // These sections are views into the mapping, which the model has to keep alive; the mean and the
  // components below are held as vectors of their own.
  EXPECT_TRUE(m.term_rows.is_mapped() && m.term_offsets.is_mapped() && m.word_freqs.is_mapped());
  // parse, alpha, beta in rows; alpha (1), beta (2), parse (0) in order.
  EXPECT_EQ(std::vector<uint32_t>(m.term_order.span().begin(), m.term_order.span().end()),
            (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(std::vector<uint32_t>(m.gram_order.span().begin(), m.gram_order.span().end()),
            (std::vector<uint32_t>{0, 1}));
  // Text i runs from offset i to offset i + 1: lengths 5, 5 and 4 give 0, 5, 10, 14, and the last
  // offset is the length of the whole text.
  EXPECT_EQ(std::vector<uint64_t>(m.term_offsets.span().begin(), m.term_offsets.span().end()),
            (std::vector<uint64_t>{0, 5, 10, 14}));
  auto text = [&](const TextExtent& b) {
    const auto t = m.text_bytes(b);
    return std::string(t.begin(), t.end());
  };
  // The term text keeps row order and needs term_order for searching; the word text is itself
  // sorted and has no order table.
  EXPECT_EQ(text(m.term_text), "parsealphabeta");
  EXPECT_EQ(text(m.gram_text), "<abab>");
  EXPECT_EQ(text(m.word_text), "betaparse");
  // The word text is the last section and ends exactly where the 16-byte trailer begins.
  EXPECT_EQ(m.word_text.start + m.word_text.length, bytes.size() - 16);
  EXPECT_EQ(m.mean, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(m.token_components, (std::vector<std::vector<float>>{{0.6f, 0.8f, 0.0f}}));
  EXPECT_EQ(m.text_weights, (std::vector<float>{0.5f}));
  EXPECT_EQ(m.text_components, (std::vector<std::vector<float>>{{0.0f, 0.6f, 0.8f}}));
  uint64_t low, high;
  // The trailer holds the low half of the 128-bit checksum first, then the high half.
  std::memcpy(&low, bytes.data() + bytes.size() - 16, 8);
  std::memcpy(&high, bytes.data() + bytes.size() - 8, 8);
  EXPECT_EQ(m.checksum_low, low);
  EXPECT_EQ(m.checksum_high, high);
  EXPECT_EQ(m.checksum(), (static_cast<unsigned __int128>(high) << 64) | low);
}

TEST(LearnedModel, HashedModelsHaveNoGramTablesAndNoTermsLoad) {
  TempTree tree;
  {
    // The grams are bucket rows only: no offsets, order or text for them,
    // and 25 f32 values still ask for the padding.
    const std::vector<uint8_t> bytes = learned_model_bytes(small_spec(GramMode::Hashed));
    // Three offsets, two order entries and the six bytes of "<abab>": 38 bytes that only the
    // Vocabulary image has.
    const uint64_t gram_tables = 3 * 8 + 2 * 4 + 6;
    EXPECT_EQ(bytes.size(), learned_model_bytes(small_spec()).size() - gram_tables);
    const auto model = load_bytes(tree, bytes);
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(model->gram_mode, GramMode::Hashed);
    // The two gram rows remain as buckets, 2 × 3 = 6 values, although nothing names them.
    EXPECT_EQ(model->gram_count, 2u);
    EXPECT_EQ(model->gram_rows.size(), 6u);
    EXPECT_TRUE(model->gram_offsets.empty() && model->gram_order.empty());
    EXPECT_EQ(model->gram_text.length, 0u);
  }
  {
    // No gram rows at all, and an odd f32 count without grams.
    LearnedModelSpec s = small_spec(GramMode::Hashed);
    // Leaves 9 + 3 + 3 + 1 + 3 = 19 values, so the padding is needed here as well.
    s.grams.clear();
    const auto model = load_bytes(tree, learned_model_bytes(s));
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(model->gram_count, 0u);
    EXPECT_TRUE(model->gram_rows.empty());
  }
  for (const GramMode mode : {GramMode::Vocabulary, GramMode::Hashed}) {
    // T = 0: one term offset, 0, and an empty term text; nothing else either.
    LearnedModelSpec s;
    s.dim = 3;
    s.mode = mode;
    s.mean = {0, 0, 0};
    // The lengths come to 112 bytes for Vocabulary and 104 for Hashed, which has no gram offsets.
    const std::vector<uint8_t> bytes = learned_model_bytes(s);
    // header, mean, padding, three (or two) offset tables of one entry, trailer
    EXPECT_EQ(bytes.size(), 56 + 12 + 4 + (mode == GramMode::Vocabulary ? 24 : 16) + 16u);
    const auto model = load_bytes(tree, bytes);
    ASSERT_TRUE(model) << model.error().message;
    EXPECT_EQ(model->term_count, 0u);
    // Even an empty table keeps its one offset, which is both the required 0 at the start and the
    // text length.
    EXPECT_EQ(std::vector<uint64_t>(model->term_offsets.span().begin(), model->term_offsets.span().end()),
              (std::vector<uint64_t>{0}));
    EXPECT_EQ(model->term_text.length, 0u);
  }
}

TEST(LearnedModel, ReservedFieldIsIgnored) {
  TempTree tree;
  // edited seals the image again, so a refusal could not be blamed on a stale checksum.
  const auto model = load_bytes(tree, edited([](auto& b) { put<uint32_t>(b, model_field::kReserved, 0xDEADBEEF); }));
  EXPECT_TRUE(model) << model.error().message;
}

}  // namespace
}  // namespace tembic

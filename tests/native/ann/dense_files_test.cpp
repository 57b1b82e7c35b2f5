// The dense fill record, the dense-row file and the calibration record: what
// each reader accepts, the defaults it fills in, and what it refuses,
// including files a cloned tree could ship (special files, sizes that
// overflow, truncated sections).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ann/dense_files.h"
#include "dense_files_writer.h"
#include "fs_fixture.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Sixteen different hex digits leave no two bytes of the stamp equal, so a reader that took the
// bytes in another order would get a different value.
constexpr uint64_t kStamp = 0x1122334455667788ULL;
// The shift binds tighter than the or: the high half is 0xABCDEF0123456789 and the low half 0x42.
// As 32 hex digits the low half is 0000000000000042, which is what the upper-case and plus-sign
// cases spell out.
constexpr unsigned __int128 kIdentity = static_cast<unsigned __int128>(0xABCDEF0123456789ULL) << 64 | 0x42;

// Coverage and population are both 7 here. Keys such as referenced, eligible and complete are
// absent, so a case sees the reader's default for them unless it adds them through `extra`.
std::string record(const std::string& extra = "") { return dense_fill_record_json(kStamp, 7, kIdentity, extra); }

// A record with `key` (and its value) removed from the accepted one.
std::string without(const std::string& key) {
  // The key must occur in the accepted record, since erasing at npos would throw. The opening
  // quote in the search keeps "surface" from matching inside "rerank_surface".
  std::string text = record();
  const size_t at = text.find("\"" + key + "\":");
  // A member is taken to end at the next comma followed by a quote, which holds because no value
  // in the record contains that pair. The last member has no such comma and ends at the closing
  // brace.
  size_t end = text.find(",\"", at + 1);
  if (end == std::string::npos) end = text.size() - 1;
  // The comma after the member goes with it, but the closing brace stays.
  text.erase(at, end - at + (text[end] == ',' ? 1 : 0));
  // Removing the last member leaves the comma before it: without fill_secs the text ends in "10,}"
  // and this makes it "10}".
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

// A record with `key`'s value replaced by `value`.
std::string replaced(const std::string& key, const std::string& value) {
  // The old member is removed first, so the key occurs once in the result, now as the last member.
  // `value` is raw JSON: a text value has to bring its own quotes.
  std::string text = without(key);
  text.insert(text.size() - 1, ",\"" + key + "\":" + value);
  return text;
}

// One record text and its expected outcome. An empty `check` stands for a refusal, so an accepted
// case with nothing to look at still needs a lambda, as the white-space case has.
struct FillCase {
  const char* name;
  std::string text;
  // Checks the record read; none when it must be refused.
  std::function<void(const DenseFillRecord&)> check;
};

TEST(DenseFillRecord, KeysDefaultsAndRefusals) {
  const std::vector<FillCase> cases = {
      {"accepted with defaults", record(),
       [](const DenseFillRecord& r) {
         // Only coverage is in the text; referenced and eligible are absent and take the
         // population, which is 7 as well.
         EXPECT_EQ(r.coverage, 7u);
         EXPECT_EQ(r.referenced, 7u);
         EXPECT_EQ(r.eligible, 7u);
         EXPECT_EQ(r.stamp, kStamp);
         EXPECT_TRUE(r.model_identity == kIdentity);
         EXPECT_EQ(r.exported_only, 0u);
         EXPECT_EQ(r.coverage_rule, "referenced");
         EXPECT_TRUE(r.complete);
         // The cap is optional: with neither cap_secs nor budget_secs given it stays empty instead
         // of becoming 0.
         EXPECT_FALSE(r.cap_secs);
         EXPECT_EQ(r.surface_fallbacks, 0u);
         EXPECT_EQ(r.surface_truncations, 0u);
         EXPECT_EQ(r.checkpoints, 0u);
         EXPECT_EQ(r.fill_secs, 1.5);
       }},
      {"rerank_surface defaults to surface", without("rerank_surface"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.rerank_surface, "name signature basename doc body"); }},
      {"referenced of another type falls back to population", replaced("population", "9").insert(1, "\"referenced\":\"3\","),
       [](const DenseFillRecord& r) {
         // The text "3" is not used as a number, nor is the record refused: referenced takes the
         // population of 9, eligible follows it, and a coverage of 7 against 9 gives an incomplete
         // record.
         EXPECT_EQ(r.population, 9u);
         EXPECT_EQ(r.referenced, 9u);
         EXPECT_EQ(r.eligible, 9u);
         EXPECT_FALSE(r.complete);
       }},
      {"eligible follows referenced", record("\"referenced\":4"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.eligible, 4u); }},
      {"exported_only non-zero names the wider rule", record("\"exported_only\":2"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.coverage_rule, "referenced-or-exported"); }},
      {"exported_only zero keeps the plain rule", record("\"exported_only\":0"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.coverage_rule, "referenced"); }},
      {"a given coverage_rule is kept", record("\"exported_only\":2,\"coverage_rule\":\"all\""),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.coverage_rule, "all"); }},
      {"complete given", record("\"complete\":false"), [](const DenseFillRecord& r) { EXPECT_FALSE(r.complete); }},
      {"cap_secs from budget_secs", record("\"budget_secs\":30"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.cap_secs, 30.0); }},
      {"cap_secs wins over budget_secs", record("\"budget_secs\":30,\"cap_secs\":2.5"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.cap_secs, 2.5); }},
      {"build_secs stands in for fill_secs", replaced("fill_secs", "null").replace(0, 1, "{\"build_secs\":4,"),
       [](const DenseFillRecord& r) { EXPECT_EQ(r.fill_secs, 4.0); }},
      {"model_identity upper case", replaced("model_identity", "\"" + std::string("ABCDEF0123456789") +
                                                                   "0000000000000042\""),
       [](const DenseFillRecord& r) { EXPECT_TRUE(r.model_identity == kIdentity); }},
      {"model_identity with a plus", replaced("model_identity", "\"+abcdef01234567890000000000000042\""),
       [](const DenseFillRecord& r) { EXPECT_TRUE(r.model_identity == kIdentity); }},
      {"white space after the object", record() + " \n\t", [](const DenseFillRecord&) {}},
      {"coverage 10.0", replaced("coverage", "10.0"), nullptr},
      {"coverage negative", replaced("coverage", "-1"), nullptr},
      {"coverage past 64 bits", replaced("coverage", "18446744073709551616"), nullptr},
      {"model_identity 0x", replaced("model_identity", "\"0xabcdef\""), nullptr},
      {"model_identity lone plus", replaced("model_identity", "\"+\""), nullptr},
      {"model_identity empty", replaced("model_identity", "\"\""), nullptr},
      {"model_identity minus", replaced("model_identity", "\"-1\""), nullptr},
      {"model_identity 33 digits", replaced("model_identity", "\"1" + std::string(32, '0') + "\""), nullptr},
      {"no fill_secs nor build_secs", without("fill_secs"), nullptr},
      {"fill_secs as text", replaced("fill_secs", "\"1\""), nullptr},
      {"text after the object", record() + " x", nullptr},
      {"an array", "[" + record() + "]", nullptr},
      {"not UTF-8", replaced("gemm_path", "\"\xff\""), nullptr},
  };
  // Each of these keys is removed on its own and has no default. The optional rerank_surface and
  // the fill_secs that build_secs can replace have their own cases instead.
  for (const char* required : {"coverage", "population", "surface", "stamp", "model_identity", "weights_digest",
                               "gemm_path", "measured_s_per_token", "covered_tokens"}) {
    const std::optional<DenseFillRecord> r = parse_dense_fill_record(without(required));
    EXPECT_FALSE(r) << "without " << required;
  }
  for (const FillCase& c : cases) {
    const std::optional<DenseFillRecord> r = parse_dense_fill_record(c.text);
    // Comparing a std::function with nullptr tells whether it is empty, so this line alone settles
    // acceptance for both kinds of case.
    EXPECT_EQ(r.has_value(), c.check != nullptr) << c.name << ": " << c.text;
    // Both halves are needed after a mismatch, because the expectation above does not stop the
    // loop: an empty record must not be dereferenced, and calling an empty function would throw.
    if (r && c.check) {
      SCOPED_TRACE(c.name);
      c.check(*r);
    }
  }
}

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before a reader opens it. Opening truncates, so a longer image from an earlier case
// leaves no tail behind.
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The smallest image in which padding follows the scales, the codes and the values: 4 bytes of
// scale, 3 of codes and 6 of f16 values all miss a multiple of 8.
DenseRowsImage one_row_of_three() {
  DenseRowsImage img;
  img.stamp = kStamp;
  img.width = 3;
  img.node_ids = {5};
  img.scales = {0.5f};
  img.codes = {1, -2, 3};
  img.halves = {0x3C00, 0x4000, 0x4200};
  return img;
}

// The bytes come from a function, so an image is built when its case runs; `mapped` is the
// expected acceptance.
struct RowsCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  bool mapped;
};

TEST(DenseMatrix, HeadSectionsAndSizes) {
  TempTree tree;
  const std::string path = tree / "ann.dense";
  // Edits a fresh sound image. The inner lambda copies `edit`, because the parameter is gone by
  // the time the case runs. Setting the magic, version or row count makes dense_rows_bytes write
  // field by field, so the head can claim rows the body lacks.
  auto with_head = [](std::function<void(DenseRowsImage&)> edit) {
    return [edit] {
      DenseRowsImage img = one_row_of_three();
      edit(img);
      return dense_rows_bytes(img);
    };
  };
  // Shortens the sound image, whose full length is 64 bytes. The data ends at byte 62, yet 62 and
  // 63 bytes are both refused: the length rounded up to a multiple of 8 is required.
  auto cut = [](uint64_t size) {
    return [size] {
      std::vector<uint8_t> b = dense_rows_bytes(one_row_of_three());
      b.resize(size);
      return b;
    };
  };
  // The two row limits come from the end of the node ids, 32 + 8N. With N = 2^61 - 4 that is
  // exactly 2^64 and wraps to 0; with N = 2^61 - 5 it is 2^64 - 8, which still fits but lies far
  // beyond a 64-byte file.
  const std::vector<RowsCase> cases = {
      {"N = 0 needs only the head", [] {
         DenseRowsImage img;
         img.stamp = kStamp;
         img.width = 384;
         return dense_rows_bytes(img);
       }, true},
      {"N = 1, W = 3 in 64 bytes", cut(64), true},
      {"N = 1, W = 3 in 63 bytes", cut(63), false},
      {"N = 1, W = 3 ending at E = 62", cut(62), false},
      {"shorter than the head", cut(31), false},
      {"wrong magic", with_head([](DenseRowsImage& i) { i.magic = "TDNT"; }), false},
      {"version 2", with_head([](DenseRowsImage& i) { i.version = 2; }), false},
      {"another stamp", with_head([](DenseRowsImage& i) { i.stamp = kStamp + 1; }), false},
      {"N past 2^61 - 5", with_head([](DenseRowsImage& i) { i.rows = (uint64_t{1} << 61) - 4; }), false},
      {"N at 2^61 - 5", with_head([](DenseRowsImage& i) { i.rows = (uint64_t{1} << 61) - 5; }), false},
      {"N W past signed 64 bits", with_head([](DenseRowsImage& i) {
         // 2^40 rows of 2^24 codes make 2^64, which is 0 in unsigned 64-bit arithmetic: a wrapped
         // product would pass for an empty section.
         i.rows = uint64_t{1} << 40;
         i.width = 1u << 24;
       }), false},
      {"N W wrapping", with_head([](DenseRowsImage& i) {
         // The product is 2^65 - 2^33, which wraps to 2^64 - 2^33 instead of 0, so a test for a
         // zero product would not catch it.
         i.rows = uint64_t{1} << 33;
         i.width = 0xFFFFFFFFu;
       }), false},
  };
  // The cases share one path. `m` ends with its iteration, so no result is held while the next
  // case truncates and rewrites the file.
  for (const RowsCase& c : cases) {
    write_bytes(path, c.bytes());
    const std::optional<DenseMatrix> m = map_dense_matrix(path, kStamp);
    EXPECT_EQ(m.has_value(), c.mapped) << c.name;
  }

  write_bytes(path, cut(64)());
  const std::optional<DenseMatrix> m = map_dense_matrix(path, kStamp);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rows, 1u);
  EXPECT_EQ(m->width, 3u);
  // Where the offsets come from: the head takes 32 bytes, one id of 8 leads to 40, one scale of 4
  // ends at 44 and is padded to 48, three codes end at 51 and are padded to 56, and three values
  // of 2 bytes end at 62. `end` is the end of the data, before the final padding.
  EXPECT_EQ(std::vector<uint64_t>({m->section1, m->section2, m->section3, m->section4, m->end}),
            std::vector<uint64_t>({32, 40, 48, 56, 62}));
  // The head reader gives the row count and the width, and applies the same stamp test: flipping
  // the lowest bit is enough for a refusal.
  EXPECT_EQ(read_file_head32(path, kStamp), (std::pair<uint64_t, uint32_t>{1, 3}));
  EXPECT_FALSE(read_file_head32(path, kStamp ^ 1));
  EXPECT_FALSE(read_file_head32(tree / "missing", kStamp));
}

TEST(DenseMatrix, SpecialFilesAreNeverOpened) {
  TempTree tree;
  const std::string fifo = tree / "ann.dense";
  // This has to be fatal: were the FIFO not created, the readers would refuse a missing path and
  // the test would pass without testing anything.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The watchdog
  // therefore has to exist before the first reader is called.
  Watchdog dog("a FIFO as the dense-row file");
  EXPECT_FALSE(read_file_head32(fifo, kStamp));
  EXPECT_FALSE(map_dense_matrix(fifo, kStamp));
  // A directory is the other kind of path that exists without being a regular file.
  EXPECT_FALSE(map_dense_matrix(tree.root(), kStamp));
}

TEST(AnnCalib, CheckValueAndCrossover) {
  // `crossover` is the value expected back, with nullopt for a refusal.
  struct CalibCase {
    const char* name;
    std::string bytes;
    uint64_t node_count;
    std::optional<uint64_t> crossover;
  };
  // The stored value is limited to the node count first and raised to at least 1 last, so 500 over
  // an empty graph gives 1, not 0. The check value covers bytes 0 to 23; one taken over all 32,
  // with its own field still zero, does not match.
  const std::vector<CalibCase> cases = {
      {"a value within the node count", ann_calib_bytes(kStamp, 40), 100, 40},
      {"0 gives 1", ann_calib_bytes(kStamp, 0), 100, 1},
      {"above the node count gives the node count", ann_calib_bytes(kStamp, 500), 100, 100},
      {"an empty graph gives 1", ann_calib_bytes(kStamp, 500), 0, 1},
      {"33 bytes", ann_calib_bytes(kStamp, 40) + "x", 100, std::nullopt},
      {"checked over 32 bytes", ann_calib_bytes(kStamp, 40, 32), 100, std::nullopt},
      {"another stamp", ann_calib_bytes(kStamp + 1, 40), 100, std::nullopt},
      {"wrong magic", "TCAM" + ann_calib_bytes(kStamp, 40).substr(4), 100, std::nullopt},
      {"empty", "", 100, std::nullopt},
  };
  for (const CalibCase& c : cases) EXPECT_EQ(read_ann_calib(c.bytes, kStamp, c.node_count), c.crossover) << c.name;
  std::string version2 = ann_calib_bytes(kStamp, 40);
  // The version follows the four magic bytes, so byte 4 is its first byte and the record now
  // claims version 2.
  version2[4] = 2;
  EXPECT_FALSE(read_ann_calib(version2, kStamp, 100));
}

}  // namespace
}  // namespace tembic

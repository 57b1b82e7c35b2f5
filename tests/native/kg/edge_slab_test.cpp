/*
 * Pins down the byte layout of an edge slab, the checks made when one is read back, and the
 * helpers that turn graph edges into slab rows. Expected files are put together from header and
 * add_row instead of the encoder, so a layout change on the writing side shows up as a byte
 * difference. The remaining tests cover the log phase of a relation, the translation of node ids
 * through a bucket map, and pair set comparison.
 */
#include "kg/edge_slab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "graph/edge_kind.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

// The fields add up to 20 bytes: three of four bytes and a row count of eight.
std::vector<uint8_t> header(uint32_t magic, uint32_t version, uint32_t bucket, uint64_t rows) {
  ByteWriter w;
  w.u32(magic);
  w.u32(version);
  w.u32(bucket);
  w.u64(rows);
  return w.take();
}

// A row is 18 bytes with the source first, whereas EdgeSlabRow lists the target key before the
// source offset. The arguments follow the file's order, so take care when copying values between
// the two.
void add_row(std::vector<uint8_t>& bytes, uint32_t source, uint64_t key, uint32_t offset, uint16_t kind) {
  ByteWriter w;
  w.u32(source);
  w.u64(key);
  w.u32(offset);
  w.u16(kind);
  const std::vector<uint8_t> r = w.take();
  bytes.insert(bytes.end(), r.begin(), r.end());
}

TEST(EdgeSlab, EncodesAndReadsBack) {
  TempTree dir;
  const std::string path = dir.path("0003.bin");
  const EncodedEdgeSlab empty = encode_edge_slab(3, {});
  // A bucket without edges still has a file, made of the header alone.
  EXPECT_EQ(empty.bytes, header(0x47444554, 1, 3, 0));
  ASSERT_TRUE(replace_file(path, empty.bytes));
  auto back = read_edge_slab(path, 3);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->empty());

  // The key in the first row has eight different bytes, so a truncated or reordered key would
  // show. The other two rows differ only in target offset and kind.
  const std::vector<EdgeSlabRow> rows = {{0x1122334455667788, 0, 5, 0x6401}, {7, 4, 0, 0x000C}, {7, 4, 1, 0x460C}};
  const EncodedEdgeSlab s = encode_edge_slab(3, rows);
  EXPECT_EQ(s.bytes.size(), 20u + 18 * rows.size());
  std::vector<uint8_t> want = header(0x47444554, 1, 3, 3);
  for (const EdgeSlabRow& r : rows) add_row(want, r.source_offset, r.target_key, r.target_offset, r.kind);
  EXPECT_EQ(s.bytes, want);
  ASSERT_TRUE(replace_file(path, s.bytes));
  back = read_edge_slab(path, 3);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, rows);
}

TEST(EdgeSlab, ReadChecksHeaderAndLength) {
  TempTree dir;
  std::vector<uint8_t> one_row = header(0x47444554, 1, 2, 1);
  add_row(one_row, 4, 9, 1, 0x6401);
  std::vector<uint8_t> version_two = one_row;
  // Byte 4 is the first byte of the version, right after the magic. Both versions are expected to
  // read alike.
  version_two[4] = 2;
  std::vector<uint8_t> short_body = header(0x47444554, 1, 2, 2);
  add_row(short_body, 4, 9, 1, 0x6401);
  std::vector<uint8_t> trailing = one_row;
  trailing.push_back(0);
  // In 64 bits, 18 times this count plus 20 wraps around to 2, so the length check has to cope
  // with the overflow before rows are read.
  std::vector<uint8_t> huge_count = header(0x47444554, 1, 2, UINT64_MAX);
  std::vector<uint8_t> cut_header = header(0x47444554, 1, 2, 0);
  // One byte less than a header, which must be reported as a header mismatch and not as a length
  // mismatch.
  cut_header.resize(19);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;  // empty: one row read
  };
  const std::vector<Case> cases = {
      {"version 1", one_row, ""},
      {"version 2", version_two, ""},
      {"shorter than the header", cut_header, "defs-stable: prior edge slab header mismatch"},
      {"another magic", header(0x54444554, 1, 2, 0), "defs-stable: prior edge slab header mismatch"},
      {"another bucket", header(0x47444554, 1, 3, 0), "defs-stable: prior edge slab header mismatch"},
      {"a row missing", short_body, "defs-stable: prior edge slab length mismatch"},
      {"a byte too many", trailing, "defs-stable: prior edge slab length mismatch"},
      {"a count that overflows", huge_count, "defs-stable: prior edge slab length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("0002.bin");
    ASSERT_TRUE(replace_file(path, c.bytes));
    auto r = read_edge_slab(path, 2);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, (std::vector<EdgeSlabRow>{{9, 4, 1, 0x6401}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto missing = read_edge_slab(dir.path("0009.bin"), 9);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("0009.bin"), std::string::npos) << missing.error().message;
}

TEST(EdgeSlab, LogPhaseOfEveryRelation) {
  // The table is indexed by relation number. The high byte of a kind holds the grade and must not
  // matter: relation 12 gives phase 3, and so does 0x5A0C.
  const uint8_t want[16] = {0, 2, 2, 2, 2, 2, 2, 0, 0, 2, 2, 1, 3, 4, 4, 2};
  for (uint16_t rel = 0; rel < 16; ++rel) {
    EXPECT_EQ(edge_log_phase(rel), want[rel]) << rel;
    EXPECT_EQ(edge_log_phase(static_cast<uint16_t>(0x5A00 | rel)), want[rel]) << "graded " << rel;
  }
  // A relation number beyond the table falls back to phase 2.
  EXPECT_EQ(edge_log_phase(0x00FF), 2);
}

TEST(EdgeSlab, RowThroughTheBucketMap) {
  // Two files with a gap between them: key 11 rows 2..5, key 22 rows 8..9,
  // of 12 rows; bucket bases 0, 6, 12.
  auto map = build_bucket_map({0, 6, 12}, {{11, 2, 4}, {22, 8, 2}}, 2);
  const uint16_t calls = make_edge_kind(EdgeRelation::Calls, 90);
  // Source 9 lies 3 past the bucket's first row 6, and target 3 lies 1 past row 2, where key 11
  // begins.
  auto ok = edge_row(*map, 6, 9, 3, calls);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (EdgeSlabRow{11, 3, 1, calls}));
  auto other = edge_row(*map, 0, 2, 9, calls);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (EdgeSlabRow{22, 2, 1, calls}));
  struct Case {
    uint64_t first, source, target;
    std::string error;
  };
  // Rows 0 and 6 lie in the universe but in no file, so they have no key to store. A source offset
  // must fit 32 bits: 6 + 2^32 would be cut to 0, and source 5 below first row 6 would wrap.
  const std::vector<Case> cases = {
      {0, 2, 12, "defs-stable: edge endpoint outside the universe"},
      {0, 2, 1ull << 40, "defs-stable: edge endpoint outside the universe"},
      {0, 2, 6, "defs-stable: edge endpoint outside the universe"},  // between the files
      {0, 2, 0, "defs-stable: edge endpoint outside the universe"},
      {6, 6 + (1ull << 32), 3, "defs-stable: source beyond its bucket"},
      {6, 5, 3, "defs-stable: source beyond its bucket"},
      // The target is checked first.
      {6, 6 + (1ull << 32), 7, "defs-stable: edge endpoint outside the universe"},
  };
  for (const Case& c : cases) {
    auto r = edge_row(*map, c.first, c.source, c.target, calls);
    ASSERT_FALSE(r) << c.source << " " << c.target;
    EXPECT_EQ(r.error().message, c.error);
  }
  // This is the largest offset that fits. The source is far beyond the map's 12 rows and still
  // accepted, as it is only measured against the bucket's first row.
  auto last = edge_row(*map, 6, 6 + uint64_t{UINT32_MAX}, 3, calls);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->source_offset, UINT32_MAX);
}

TEST(EdgeSlab, PairSetEquality) {
  const PairSet a = {{0, 5}, {1, 7}, {2, 7}};
  EXPECT_TRUE(pair_set_eq(a, a));
  EXPECT_TRUE(pair_set_eq({}, {}));
  // The shorter set is tried on both sides, so a comparison that stops at the end of one side
  // fails in one of the two.
  EXPECT_FALSE(pair_set_eq(a, {{0, 5}, {1, 7}}));
  EXPECT_FALSE(pair_set_eq({{0, 5}, {1, 7}}, a));
  // The same two numbers swapped make a different pair.
  EXPECT_FALSE(pair_set_eq(a, {{0, 5}, {1, 7}, {7, 2}}));
  EXPECT_FALSE(pair_set_eq(a, {}));
}

}  // namespace
}  // namespace tembic

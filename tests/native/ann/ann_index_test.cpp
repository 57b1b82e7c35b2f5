// The "ann.bin" reader: header checks in their order, section views and
// their bounds, copies of the exact rows, zero-copy graph sections, and the
// header probe that maps nothing.
#include "ann/index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ann/ann_index_writer.h"
#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// Serialises the 48 header bytes alone. Nothing is validated here, so a test can ask for any
// magic, tier or count; fields it leaves out keep the AnnHeaderFields defaults, which makes
// header_bytes({}) a tier 0 header of no rows with the right magic.
std::vector<uint8_t> header_bytes(const AnnHeaderFields& h) {
  ByteWriter w;
  put_ann_header(w, h);
  return w.take();
}

// Works on its own copy, so the caller's image stays whole for the next case. n must not exceed
// the image's size: resize would then pad with zeros instead of cutting.
std::vector<uint8_t> prefix(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// The type T sets how many bytes are overwritten, so it has to match the width of the header
// field. There is no bounds check: offset + sizeof(T) must lie within the image.
template <class T>
void poke(std::vector<uint8_t>& bytes, uint64_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Two rows of dim 3: (1, -2, 3) and (0, 0.5, -0.25).
AnnVectors two_rows() { return {3, {1.0f, -2.0f, 3.0f, 0.0f, 0.5f, -0.25f}}; }

class AnnFile : public ::testing::Test {
 protected:
  // Writing again under the same name replaces the earlier file, which lets the loops below reuse
  // "ann.bin". The write is checked with EXPECT because ASSERT macros return void and cannot be
  // used in a function that returns a value.
  std::string put(const std::vector<uint8_t>& bytes, const std::string& name = "ann.bin") {
    const std::string path = tree_ / name;
    EXPECT_TRUE(write_file_atomic(path, bytes));
    return path;
  }
  TempTree tree_;
};

// One damaged image and the full error text expected for it; the texts are compared for equality,
// so they show which check fired.
struct RefusedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string error;
};

TEST_F(AnnFile, RefusesDamagedFilesWithTheFirstFailingCheck) {
  const std::vector<uint8_t> magic = header_bytes({});
  // 104 bytes: 48 of header, 16 of ids, 24 of floats (2 rows × 3 × 4) and 16 of sketches (2 rows ×
  // 1 word × 8). The cuts and overwritten fields below are chosen against this layout.
  const std::vector<uint8_t> exact = exact_ann_bytes(two_rows(), AnnTier::Exact, 1);
  std::vector<uint8_t> more_rows = exact;
  // 1000 ids need 8000 bytes, so the id section is the first that does not fit.
  poke<uint64_t>(more_rows, ann_field::kCount, 1000);
  std::vector<uint8_t> huge_count = exact;
  // 8 × 2^61 is 2^64, which wraps to 0 in 64 bits: an unchecked product would pass as an empty id
  // section.
  poke<uint64_t>(huge_count, ann_field::kCount, uint64_t{1} << 61);  // 8n overflows
  // The ids fit, the rows do not.
  std::vector<uint8_t> rows_short = prefix(exact, 48 + 16 + 4 * 4);
  // Ids and rows are complete; only the last byte of the last sketch is gone.
  std::vector<uint8_t> sketches_short = prefix(exact, exact.size() - 1);
  std::vector<uint8_t> wide_rows = exact;
  poke<uint32_t>(wide_rows, ann_field::kDim, 0xFFFFFFFF);
  std::vector<uint8_t> many_sketch_words = exact;
  // Two rows would need 2 × 4294967295 × 8 bytes of sketches, while ids and rows still fit, so the
  // sketch size is what must be caught.
  poke<uint32_t>(many_sketch_words, ann_field::kSketchWords, 0xFFFFFFFF);

  const ProximityGraph chain{{{1}, {0}}, 0};
  const std::vector<uint8_t> vamana = vamana_ann_bytes(two_rows(), chain);
  std::vector<uint8_t> vamana_edges = vamana;
  // The offsets end at 2, so this count disagrees with them too. The expected error is the bounds
  // one, which pins that sections are bounded before offsets are compared with the edge count.
  poke<uint64_t>(vamana_edges, ann_field::kEdgeCount, 3);
  std::vector<uint8_t> vamana_edges_overflow = vamana;
  // 4 bytes × 2^62 edges wraps to 0, the same trap as the row count above.
  poke<uint64_t>(vamana_edges_overflow, ann_field::kEdgeCount, uint64_t{1} << 62);
  std::vector<uint8_t> vamana_codes_short = prefix(vamana, vamana.size() - 1);
  std::vector<uint8_t> vamana_rows = vamana;
  poke<uint64_t>(vamana_rows, ann_field::kCount, 3);

  // The tier occupies bytes 16 to 19, so 20 bytes is the shortest prefix that holds it. An unknown
  // tier is reported at that length, before the header is found to be short; the known tier 2
  // below gets as far as the length check.
  std::vector<uint8_t> tier3 = prefix(magic, 20);
  poke<uint32_t>(tier3, ann_field::kTier, 3);
  std::vector<uint8_t> tier2_short = prefix(magic, 20);
  poke<uint32_t>(tier2_short, ann_field::kTier, 2);
  std::vector<uint8_t> tier_max = magic;
  poke<uint32_t>(tier_max, ann_field::kTier, 0xFFFFFFFF);

  const RefusedCase cases[] = {
      {"empty", {}, "truncated ann index"},
      {"three bytes", prefix(magic, 3), "truncated ann index"},
      {"four bytes of another magic", {'A', 'N', 'N', '5'}, "bad ann index magic"},
      {"another magic in a whole header", header_bytes({.magic = 0x354E4E41}), "bad ann index magic"},
      {"19 bytes with the magic", prefix(magic, 19), "truncated ann index"},
      {"20 bytes, tier 3", tier3, "bad ann config tag 3"},
      {"20 bytes, tier 2", tier2_short, "truncated ann index"},
      {"a whole header, the largest tier", tier_max, "bad ann config tag 4294967295"},
      {"47 bytes", prefix(magic, 47), "truncated ann index"},
      {"more rows than the file holds", more_rows, "column section out of bounds"},
      {"a row count whose ids overflow", huge_count, "column section out of bounds"},
      {"exact rows past the end", rows_short, "truncated ann index"},
      {"exact rows of an overflowing size", wide_rows, "truncated ann index"},
      {"sketches past the end", sketches_short, "truncated ann index"},
      {"sketches of an overflowing size", many_sketch_words, "truncated ann index"},
      {"neighbours past the end", vamana_edges, "column section out of bounds"},
      {"neighbours of an overflowing size", vamana_edges_overflow, "column section out of bounds"},
      {"codes past the end", vamana_codes_short, "column section out of bounds"},
      {"graph sections of more rows", vamana_rows, "column section out of bounds"},
  };
  // Each image replaces the last one on disk. The ASSERT ends the test before error() is asked of
  // an index that opened.
  for (const RefusedCase& c : cases) {
    auto opened = open_ann_index(put(c.bytes));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, c.error) << c.name;
  }
}

// Header fields of a Vamana index that the sections still fit but that would
// make the walk rank nothing (an entry point past the rows) or read the
// codes from the wrong place (an edge count the offsets do not end at).
TEST_F(AnnFile, GraphFieldsThatDisagreeWithTheSectionsAreRefused) {
  const ProximityGraph chain{{{1}, {0}}, 0};
  const std::vector<uint8_t> vamana = vamana_ann_bytes(two_rows(), chain);
  // The width written follows the type of the argument, which is why callers spell out uint32_t{2}
  // or uint64_t{1}; a plain literal would be an int and change only 4 bytes of an 8-byte field.
  auto with = [&](uint64_t field, auto value) {
    std::vector<uint8_t> b = vamana;
    poke(b, field, value);
    return b;
  };
  // The offsets start at byte 64, after the header and two ids. Their three u64 entries at 64, 72
  // and 80 hold 0, 1 and 2, so offsets_at + 16 is the last one, which must equal the edge count.
  const uint64_t offsets_at = 48 + 8 * 2;
  const RefusedCase cases[] = {
      {"an entry point at the row count", with(ann_field::kEntryPoint, uint32_t{2}), kAnnEntryOutsideRows},
      {"the largest entry point", with(ann_field::kEntryPoint, uint32_t{0xFFFFFFFF}), kAnnEntryOutsideRows},
      {"one edge fewer", with(ann_field::kEdgeCount, uint64_t{1}), kAnnEdgeCountDisagrees},
      {"no edges", with(ann_field::kEdgeCount, uint64_t{0}), kAnnEdgeCountDisagrees},
      {"offsets not starting at 0", with(offsets_at, uint64_t{1}), kAnnEdgeCountDisagrees},
      {"offsets ending before the edges", with(offsets_at + 16, uint64_t{1}), kAnnEdgeCountDisagrees},
  };
  for (const RefusedCase& c : cases) {
    auto opened = open_ann_index(put(c.bytes));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, c.error) << c.name;
  }
  // The undamaged image opens, and so does entry point 1, the last of two rows, so the refusals
  // above come from the changed field alone.
  ASSERT_TRUE(open_ann_index(put(vamana)));
  ASSERT_TRUE(open_ann_index(put(with(ann_field::kEntryPoint, uint32_t{1}))));
  // An empty graph has no row to start at: any entry point is as good.
  std::vector<uint8_t> empty = header_bytes({.dim = 8, .tier = 2, .entry_point = 7});
  // With no rows the offsets still have n + 1 = 1 entry; the zero matches the edge count of 0.
  empty.resize(empty.size() + 8, 0);
  EXPECT_TRUE(open_ann_index(put(empty)));
}

// An index of a generation holds a row per node at most: a header counting
// more is refused before the rows are copied.
TEST_F(AnnFile, RowsBeyondTheGenerationsNodesAreRefusedFirst) {
  const std::vector<uint8_t> exact = exact_ann_bytes(two_rows(), AnnTier::Exact, 1);
  const std::vector<uint8_t> vamana = vamana_ann_bytes(two_rows(), ProximityGraph{{{1}, {0}}, 0});
  for (const auto& bytes : {exact, vamana}) {
    const std::string path = put(bytes);
    // The limit is inclusive: two rows pass a limit of 2 and fail a limit of 1, in both tiers.
    EXPECT_TRUE(open_ann_index(path, 2));
    auto refused = open_ann_index(path, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kAnnRowsPastNodes);
  }
  // Even when the count would run the sections past the file.
  std::vector<uint8_t> more_rows = exact;
  // Without a limit this same count gives "column section out of bounds". With a limit of 999, one
  // below the count, the row limit must answer first.
  poke<uint64_t>(more_rows, ann_field::kCount, 1000);
  EXPECT_EQ(open_ann_index(put(more_rows), 999).error().message, kAnnRowsPastNodes);
}

TEST_F(AnnFile, MappingFailuresCarryTheSystemsReason) {
  auto missing = open_ann_index(tree_ / "absent.bin");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;
  // The target is a valid index, so only the link itself can cause the refusal.
  const std::string target = put(exact_ann_bytes(two_rows(), AnnTier::Exact, 0));
  tree_.symlink(target, "link.bin");
  auto linked = open_ann_index(tree_ / "link.bin");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("symbolic link"), std::string::npos) << linked.error().message;
}

TEST_F(AnnFile, ExactTierCopiesRowsAndSketches) {
  const AnnVectors v = two_rows();
  // Two sketch words cover 128 components but the rows have 3, so each row's second word is 0. Row
  // 1 starts with 0.0, which counts as not negative and sets bit 0.
  std::vector<uint8_t> bytes = exact_ann_bytes(v, AnnTier::Sketch, 2, {70, 71}, 0xABCDEF);
  bytes.insert(bytes.end(), {9, 9, 9});  // trailing bytes are ignored
  auto index = open_ann_index(put(bytes));
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->tier, AnnTier::Sketch);
  EXPECT_EQ(index->dim, 3u);
  EXPECT_EQ(index->stamp, 0xABCDEFu);
  EXPECT_EQ(index->sketch_words, 2u);
  ASSERT_EQ(index->count(), 2u);
  EXPECT_EQ(index->ids[0], 70u);
  EXPECT_EQ(index->ids[1], 71u);
  EXPECT_EQ(index->rows, v.values);
  // Row 0 (1, -2, 3): bits 0 and 2; row 1 (0, 0.5, -0.25): bits 0 and 1.
  EXPECT_EQ(index->sketches, (std::vector<uint64_t>{0b101, 0, 0b011, 0}));
  EXPECT_FALSE(index->graph);
  // The ids stay a view of the mapped file, while rows and sketches are vectors owned by the
  // index.
  EXPECT_TRUE(index->ids.is_mapped());
}

TEST_F(AnnFile, EmptyIndexOpensWithNoRows) {
  for (const AnnTier tier : {AnnTier::Exact, AnnTier::Sketch, AnnTier::Vamana}) {
    std::vector<uint8_t> bytes = header_bytes({.dim = 8, .tier = static_cast<uint32_t>(tier), .stamp = 5});
    // The graph's offsets always hold n + 1 entries.
    if (tier == AnnTier::Vamana) bytes.resize(bytes.size() + 8, 0);
    auto index = open_ann_index(put(bytes));
    ASSERT_TRUE(index) << index.error().message;
    EXPECT_EQ(index->count(), 0u);
    EXPECT_EQ(index->stamp, 5u);
    EXPECT_TRUE(index->rows.empty());
    // The graph's presence follows the tier, not the row count: an empty Vamana index still has
    // its sections.
    EXPECT_EQ(index->graph.has_value(), tier == AnnTier::Vamana);
  }
}

TEST_F(AnnFile, VamanaSectionsAreViewsThatOutliveTheIndex) {
  const AnnVectors v = two_rows();
  // Entry point 1 differs from the default of 0, so a reader that ignored the field would be
  // noticed.
  const ProximityGraph g{{{1}, {0}}, 1};
  auto index = open_ann_index(put(vamana_ann_bytes(v, g, {40, 41}, 9)));
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->entry_point, 1u);
  EXPECT_EQ(index->sketch_words, 0u);
  ASSERT_TRUE(index->graph);
  VamanaSections sections = std::move(*index->graph);
  ColumnBacking<uint64_t> ids = std::move(index->ids);
  // Assigning an error destroys the held index. The moved sections and ids must keep the mapping
  // alive themselves, or the reads below would touch unmapped memory.
  index = fail_msg("dropped");  // the index's own references are gone
  EXPECT_TRUE(sections.codes.is_mapped());
  // Rows of 3 components are padded to 16 codes, so two rows take the 32 bytes checked below.
  EXPECT_EQ(sections.stride, 16u);
  EXPECT_EQ(ids[1], 41u);
  EXPECT_EQ(std::vector<uint64_t>(sections.offsets.span().begin(), sections.offsets.span().end()),
            (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(sections.neighbours[0], 1u);
  EXPECT_EQ(sections.neighbours[1], 0u);
  // Quantising row 0 as vamana_ann_bytes did gives the same scale, norm and codes, so exact
  // equality holds.
  const QuantizedQuery row0 = quantize_query_int8(3, 16, v.row(0));
  EXPECT_EQ(f32_at(sections.scales, 0), row0.scale);
  EXPECT_EQ(f32_at(sections.norms, 0), row0.sq_norm);
  // The size is asserted first so that memcmp stays inside the section.
  ASSERT_EQ(sections.codes.size(), 32u);
  EXPECT_EQ(std::memcmp(sections.codes.span().data(), row0.codes.data(), 16), 0);
}

TEST_F(AnnFile, SectionConstructorsCheckBoundsThenSizeThenAlignment) {
  // Only offsets and lengths matter here, so the content is arbitrary; 80 divides by both 4 and 8,
  // letting the whole file be a view of either type.
  auto file = MappedFile::open(put(std::vector<uint8_t>(80, 7)));
  ASSERT_TRUE(file);
  const SharedMapping m = std::make_shared<const MappedFile>(std::move(*file));
  struct Case {
    const char* name;
    uint64_t offset, length;
    const char* u32;  // expected error, or null for a view
    const char* u64;
  };
  // The rows separate the three checks. At offset 8, adding UINT64_MAX wraps to 7, which a plain
  // end comparison would accept. Offset 2 with length 6 breaks both size and alignment, and size
  // is reported. Offset 4 with length 8 suits u32 but not u64.
  const Case cases[] = {
      {"whole file", 0, 80, nullptr, nullptr},
      {"empty at the end", 80, 0, nullptr, nullptr},
      {"past the end", 8, 80, "column section out of bounds", "column section out of bounds"},
      {"offset past the end", 81, 0, "column section out of bounds", "column section out of bounds"},
      {"overflowing end", 8, UINT64_MAX, "column section out of bounds", "column section out of bounds"},
      {"ragged and misaligned", 2, 6, "column section not element-sized", "column section not element-sized"},
      {"misaligned", 4, 8, nullptr, "column section misaligned"},
      {"misaligned by two", 2, 8, "column section misaligned", "column section misaligned"},
  };
  for (const Case& c : cases) {
    auto u32 = u32_column_section(m, c.offset, c.length);
    auto u64 = u64_column_section(m, c.offset, c.length);
    auto bytes = byte_column_section(m, c.offset, c.length);
    // Success gives an empty string and a null expectation does too, so one comparison covers both
    // outcomes.
    EXPECT_EQ(u32 ? std::string() : u32.error().message, c.u32 ? c.u32 : "") << c.name;
    EXPECT_EQ(u64 ? std::string() : u64.error().message, c.u64 ? c.u64 : "") << c.name;
    // Subtracting after the offset test cannot wrap, unlike offset + length. Byte sections have no
    // size or alignment rule, so bounds alone decide.
    const bool in_bounds = c.offset <= 80 && c.length <= 80 - c.offset;
    EXPECT_EQ(bytes.ok(), in_bounds) << c.name;
    if (u32) {
      EXPECT_EQ(u32->size(), c.length / 4) << c.name;
    }
    if (u64) {
      EXPECT_EQ(u64->size(), c.length / 8) << c.name;
    }
  }
  // The argument is a length in bytes: 24 gives 3 doubles and 12 is not a multiple of 8. A length
  // of 32 is refused although the file has 80 bytes, so the section does not start at byte 0.
  auto f64 = f64_column_section(m, 24);
  ASSERT_TRUE(f64);
  EXPECT_EQ(f64->size(), 3u);
  EXPECT_EQ(f64_column_section(m, 32).error().message, "column section out of bounds");
  EXPECT_EQ(f64_column_section(m, 12).error().message, "column section not element-sized");
}

TEST_F(AnnFile, PeekReadsOnlyTheHeader) {
  // Neither this row count nor tier 9 would open as an index, yet the probe must still return the
  // dimension and stamp.
  std::vector<uint8_t> damaged = header_bytes({.dim = 768, .count = UINT64_MAX, .tier = 9, .stamp = 0x1122334455667788});
  const std::vector<uint8_t> whole = exact_ann_bytes(two_rows(), AnnTier::Exact, 0, {}, 42);
  const std::string good = put(whole, "good.bin");
  tree_.symlink(good, "link.bin");
  tree_.mkdir("dir.bin");
  struct Case {
    const char* name;
    std::string path;
    // The dimension and stamp expected, or nullopt where the probe must give no header.
    std::optional<std::pair<uint64_t, uint64_t>> header;
  };
  // All files exist before the loop reads any, so each needs its own name. The 47 and 48 byte
  // files pin the shortest length accepted.
  const Case cases[] = {
      {"missing", tree_ / "absent.bin", std::nullopt},
      {"47 bytes", put(prefix(whole, 47), "short.bin"), std::nullopt},
      {"another magic", put(header_bytes({.magic = 0x414E4E36, .dim = 4}), "magic.bin"), std::nullopt},
      {"a link", tree_ / "link.bin", std::nullopt},
      {"a directory", tree_ / "dir.bin", std::nullopt},
      {"a damaged body", put(damaged, "damaged.bin"), std::pair<uint64_t, uint64_t>{768, 0x1122334455667788}},
      {"exactly the header", put(prefix(whole, 48), "header.bin"), std::pair<uint64_t, uint64_t>{3, 42}},
      {"a whole index", good, std::pair<uint64_t, uint64_t>{3, 42}},
  };
  for (const Case& c : cases) EXPECT_EQ(peek_ann_header(c.path), c.header) << c.name;
}

}  // namespace
}  // namespace tembic

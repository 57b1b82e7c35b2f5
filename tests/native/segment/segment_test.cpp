/*
 * Checks the segment format down to single bytes: what the builder writes, what the reader refuses
 * and what replacing rows yields. Tests build an image with SegmentBuilder, open it with
 * read_segment_directory and look up columns by name or index. Opening checks sizes, offsets and
 * lengths but not hashes; verify_segment does that, so a test can damage an image and see which
 * stage reports it. The header fills the first 4096 bytes, 64-byte directory entries follow, then
 * column data on 64-byte boundaries, then a 4096-byte footer.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "segment/segment.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// Copies the value out because the 8-byte header fields at 36 and 52 are not 8-byte aligned, so a
// cast pointer would be misaligned. The range is not checked: off plus the size of T must stay
// inside the image.
template <class T>
T at(const std::vector<uint8_t>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Minimum 1 and maximum 9 both lie away from row 0, so a range taken from the first value alone
// would show. The build result is dereferenced untested, so the column must be one the builder
// accepts.
std::vector<uint8_t> one_u8_column() {
  static const uint8_t values[] = {7, 1, 9};
  SegmentBuilder b;
  EXPECT_TRUE(segment_add_u8_column(b, "kind", values));
  return *build_segment(b);
}

// The size adds up as 4096 of header, one 64-byte entry up to 4160, three data bytes padded to
// 4224, and 4096 of footer: 8320.
TEST(Segment, OneU8ColumnLayout) {
  auto img = one_u8_column();
  ASSERT_EQ(img.size(), 8320u);
  EXPECT_EQ(std::string(img.begin(), img.begin() + 8), "TSEG0001");
  EXPECT_EQ(at<uint64_t>(img, 16), 3u);       // rows
  EXPECT_EQ(at<uint64_t>(img, 36), 4096u);    // directory offset
  EXPECT_EQ(at<uint64_t>(img, 52), 4224u);    // data end
  EXPECT_EQ(at<uint64_t>(img, 4096 + 16), 4160u);  // data offset
  EXPECT_EQ(at<uint64_t>(img, 4096 + 40), 1u);     // min
  EXPECT_EQ(at<uint64_t>(img, 4096 + 48), 9u);     // max
  EXPECT_EQ(at<uint64_t>(img, 4096), xxh3_64("kind"));
  EXPECT_EQ(std::string(img.begin() + 4224, img.begin() + 4232), "TSEGEND1");
  EXPECT_EQ(img[4160], 7);
  EXPECT_EQ(img[4162], 9);

  auto s = read_segment_directory(img);
  ASSERT_TRUE(s);
  EXPECT_TRUE(verify_segment(*s));
  auto v = segment_column(*s, *find_segment_column(*s, "kind"));
  ASSERT_TRUE(v);
  // With three rows, row 2 is the last one readable and row 3 gives no value.
  EXPECT_EQ(*segment_read_u8(*v, 2), 9);
  EXPECT_FALSE(segment_read_u8(*v, 3));
  EXPECT_FALSE(segment_read_u32(*v, 0));  // wrong width for the column
  EXPECT_FALSE(segment_column(*s, 1));
}

TEST(Segment, TwoEmptyColumnsAndTypedReads) {
  // Two entries end the directory at 4096 + 2 * 64 = 4224. Columns without rows take no space, so
  // both data offsets and the data end fall on that one address, and the range is stored as 0 and
  // 0.
  SegmentBuilder b;
  ASSERT_TRUE(segment_add_u32_column(b, "a", std::span<const uint32_t>()));
  ASSERT_TRUE(segment_add_u64_column(b, "b", std::span<const uint64_t>()));
  auto img = *build_segment(b);
  EXPECT_EQ(at<uint64_t>(img, 4096 + 16), 4224u);
  EXPECT_EQ(at<uint64_t>(img, 4096 + 64 + 16), 4224u);
  EXPECT_EQ(at<uint64_t>(img, 52), 4224u);
  EXPECT_EQ(at<uint64_t>(img, 4096 + 40), 0u);
  EXPECT_EQ(at<uint64_t>(img, 4096 + 48), 0u);

  // 4000000000 exceeds a signed 32-bit integer and 1 << 40 exceeds 32 bits, so a sign or width
  // slip in reading or in the range would show.
  std::vector<uint32_t> u32 = {5, 4000000000u, 3};
  std::vector<uint64_t> u64 = {1ull << 40, 2, 0};
  SegmentBuilder c;
  ASSERT_TRUE(segment_add_u32_column(c, "x", u32));
  ASSERT_TRUE(segment_add_u64_column(c, "y", u64));
  const std::vector<uint32_t> again = {9, 9, 9};
  ASSERT_TRUE(segment_add_u32_column(c, "x", again));  // same name: first wins
  auto s = read_segment_directory(*build_segment(c));
  ASSERT_TRUE(s);
  // Indexes follow the order of adding. The range 3 to 4000000000 checked below belongs to the
  // first "x", not to the later column of nines.
  EXPECT_EQ(*find_segment_column(*s, "x"), 0u);
  auto x = *segment_column(*s, 0);
  auto y = *segment_column(*s, 1);
  EXPECT_EQ(*segment_read_u32(x, 1), 4000000000u);
  EXPECT_EQ(*segment_read_u64(y, 0), 1ull << 40);
  EXPECT_EQ(x.entry.min, 3u);
  EXPECT_EQ(x.entry.max, 4000000000u);
  auto slice = column_as_u32_slice(x);
  ASSERT_TRUE(slice);
  EXPECT_EQ(std::vector<uint32_t>(slice->begin(), slice->end()), u32);
  EXPECT_FALSE(column_as_u32_slice(y));
}

TEST(Segment, BuilderErrors) {
  SegmentBuilder b;
  auto empty = build_segment(b);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot build an empty segment (no columns)");
  // The first column fixes the row count at 4. The 5-row column that follows is refused and not
  // kept, so the builder still holds one column.
  ASSERT_TRUE(segment_add_u8_column(b, "a", std::vector<uint8_t>{1, 2, 3, 4}));
  auto r = segment_add_u32_column(b, "b", std::vector<uint32_t>{1, 2, 3, 4, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "column row count mismatch: got 5, expected 4");
  EXPECT_EQ(r.error().debug(), "RowMismatch { expected: 4, got: 5 }");
  EXPECT_EQ(b.columns.size(), 1u);
}

TEST(Segment, ValidationTable) {
  const auto good = one_u8_column();
  // Header fields damaged here are the version at 8, directory offset at 36, directory length at
  // 44 and data end at 52; in an entry, the stride is at 12, data offset at 16 and data length at
  // 24. A data end of 4224 needs 8320 bytes, so 8300 fails; data at 4223 ends at 4226, past 4224;
  // stride 4 over 3 rows gives 12, not 3. Values near UINT64_MAX make sums wrap, which must not
  // pass as small offsets.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
  } cases[] = {
      {"short", [](auto& b) { b.resize(8191); }, "segment too small: 8191 bytes"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "bad segment magic"},
      {"version", [](auto& b) { b[8] = 2; }, "unsupported segment format version 2"},
      {"footer overflow", [](auto& b) { uint64_t d = UINT64_MAX - 100; std::memcpy(&b[52], &d, 8); },
       "corrupt segment: footer offset overflow"},
      {"footer past end", [](auto& b) { b.resize(8300); }, "corrupt segment: footer past end"},
      {"dir overflow", [](auto& b) { uint64_t d = UINT64_MAX; std::memcpy(&b[44], &d, 8); },
       "corrupt segment: dir offset overflow"},
      {"dir below page", [](auto& b) { uint64_t d = 100; std::memcpy(&b[36], &d, 8); },
       "corrupt segment: directory out of bounds"},
      {"dir length", [](auto& b) { uint64_t d = 65; std::memcpy(&b[44], &d, 8); },
       "corrupt segment: directory length mismatch"},
      {"column extent", [](auto& b) { uint64_t d = UINT64_MAX; std::memcpy(&b[4096 + 24], &d, 8); },
       "corrupt segment: column extent overflow"},
      {"column past D", [](auto& b) { uint64_t d = 4223; std::memcpy(&b[4096 + 16], &d, 8); },
       "corrupt segment: column data out of bounds"},
      {"stride", [](auto& b) { uint32_t s = 4; std::memcpy(&b[4096 + 12], &s, 4); },
       "corrupt segment: column data_len != stride*rows"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    auto s = read_segment_directory(bytes);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.message) << c.what;
  }
  // A stride of 0 skips the length test; damaged hashes and footer still open.
  auto bytes = good;
  std::memset(&bytes[4096 + 12], 0, 4);
  EXPECT_TRUE(read_segment_directory(bytes));
  bytes = good;
  // Two faults at once, the footer's first byte and a bit in the header page. The error names the
  // footer, so that is reported ahead of the header damage.
  bytes[4224] = 'X';
  bytes[4070] ^= 1;
  auto s = read_segment_directory(bytes);
  ASSERT_TRUE(s);
  EXPECT_EQ(verify_segment(*s).error().message(), "bad footer magic");
  bytes = good;
  // 7 becomes 8, still between the minimum 1 and maximum 9, so a range check could not notice it.
  bytes[4160] = 8;  // column data changed: segment hash first
  EXPECT_EQ(verify_segment(*read_segment_directory(bytes)).error().kind, SegmentError::Kind::SegmentHash);
}

TEST(Segment, MappedFileAndIoErrors) {
  std::string dir = make_temp_dir();
  std::string path = path_join(dir, "a.tseg");
  auto img = one_u8_column();
  ASSERT_TRUE(write_file_atomic(path, img));
  auto s = map_segment_file(path);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->backing.is_mapped());
  EXPECT_EQ(s->row_count(), 3u);
  auto missing = map_segment_file(path_join(dir, "none.tseg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SegmentError::Kind::Io);
  // The mapping in s is still live. On POSIX, removing the file drops only its name, and the
  // mapped pages stay valid.
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

// Three columns of every width, 100 rows (so columns end off a 64-byte
// boundary), with values that set each column's minimum and maximum.
struct ThreeColumns {
  std::vector<uint8_t> a;
  std::vector<uint32_t> b;
  std::vector<uint64_t> c;
  ThreeColumns() {
    // The columns take 100, 400 and 800 bytes, none a multiple of 64. Their ranges are 10 to 16,
    // 1000 to 1297, and 2^40 to 2^40 + 99, as the shift binds tighter than the "|".
    for (uint32_t i = 0; i < 100; ++i) {
      a.push_back(static_cast<uint8_t>(10 + i % 7));
      b.push_back(1000 + i * 3);
      c.push_back(uint64_t{1} << 40 | i);
    }
  }
  std::vector<uint8_t> image() const {
    SegmentBuilder s;
    EXPECT_TRUE(segment_add_u8_column(s, "a", a));
    EXPECT_TRUE(segment_add_u32_column(s, "b", b));
    EXPECT_TRUE(segment_add_u64_column(s, "c", c));
    return *build_segment(s);
  }
};

// Views the elements as bytes in the host's order without copying, so the vector must outlive the
// span and keep its size.
template <class T>
std::span<const uint8_t> raw(const std::vector<T>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// Rows replaced in place give the image the builder makes of the changed
// columns, new minimum, maximum, checksum and footer hash included.
TEST(Segment, PatchedColumnsAreTheBuildersImage) {
  const ThreeColumns prior;
  const std::vector<uint8_t> prior_image = prior.image();
  auto seg = read_segment_directory(prior_image);
  ASSERT_TRUE(seg);
  EXPECT_TRUE(segment_has_builder_layout(*seg));
  const std::vector<uint8_t> low = {0, 1}, high = {250};
  const std::vector<uint32_t> wide = {7, 999999, 8};
  const std::vector<uint64_t> first = {3}, all(100, 42);
  struct Patch {
    size_t column;
    uint64_t row;
    std::span<const uint8_t> values;
  };
  // The patches in "every column" come in descending column order, so input need not be sorted.
  // "no rows" starts at row 100, one past the last, which is accepted because it writes nothing.
  struct Case {
    const char* what;
    std::vector<Patch> patches;
  } cases[] = {
      {"nothing", {}},
      {"a new minimum at the first rows", {{0, 0, raw(low)}}},
      {"a new maximum at the last row", {{0, 99, raw(high)}}},
      {"both ends of one column", {{0, 0, raw(low)}, {0, 99, raw(high)}}},
      {"the middle of the u32 column", {{1, 50, raw(wide)}}},
      {"every column", {{2, 0, raw(first)}, {1, 97, raw(wide)}, {0, 98, raw(low)}}},
      {"a whole column", {{2, 0, raw(all)}}},
      {"no rows", {{1, 100, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreeColumns want = prior;
    std::vector<SegmentColumnPatch> patches;
    for (const Patch& p : c.patches) {
      patches.push_back({p.column, p.row, p.values});
      // The row is added to the typed pointer before the cast, so it counts elements: row 50 of
      // the u32 column is byte 200.
      uint8_t* to = p.column == 0   ? want.a.data() + p.row
                    : p.column == 1 ? reinterpret_cast<uint8_t*>(want.b.data() + p.row)
                                    : reinterpret_cast<uint8_t*>(want.c.data() + p.row);
      // An empty patch may carry a null pointer, which memcpy must not be given even for zero
      // bytes.
      if (!p.values.empty()) std::memcpy(to, p.values.data(), p.values.size());
    }
    auto patched = patch_segment_columns(*seg, patches);
    ASSERT_TRUE(patched) << patched.error().message();
    const std::vector<uint8_t> got = patched->bytes();
    EXPECT_EQ(got, want.image());
    auto reread = read_segment_directory(got);
    ASSERT_TRUE(reread);
    EXPECT_TRUE(verify_segment(*reread));
  }
  EXPECT_EQ(prior.image(), prior_image);
}

TEST(Segment, PatchRefusals) {
  const ThreeColumns prior;
  const std::vector<uint8_t> image = prior.image();
  auto seg = read_segment_directory(image);
  ASSERT_TRUE(seg);
  const std::vector<uint32_t> two = {1, 2};
  const std::vector<uint8_t> odd = {1, 2, 3};
  // Index 3 is one past the three columns; two values at row 99 would reach row 100; patches of
  // two rows at 10 and 11 share row 11.
  struct Case {
    const char* what;
    std::vector<SegmentColumnPatch> patches;
    std::string message;
  } cases[] = {
      {"a column past the directory", {{3, 0, raw(two)}}, "corrupt segment: patched column out of range"},
      {"rows past the end", {{1, 99, raw(two)}}, "corrupt segment: patched rows out of range"},
      {"no whole rows", {{1, 0, raw(odd)}}, "raw column length 3 is not a multiple of stride 4"},
      {"overlapping patches", {{1, 10, raw(two)}, {1, 11, raw(two)}}, "corrupt segment: overlapping column patches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto patched = patch_segment_columns(*seg, c.patches);
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message(), c.message);
  }
  // Layouts the builder does not write: a column's data one boundary later
  // (the file grown to match), and a reserved byte set in a directory entry.
  std::vector<uint8_t> moved = image;
  // Inserting before the data of column 2 leaves the first two columns in place and shifts the
  // rest, footer included, by 64. The entry's data offset and the header's data end must rise by
  // the same 64, or opening would not see a consistent file.
  moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(at<uint64_t>(image, 4096 + 64 * 2 + 16)), 64, 0);
  const uint64_t c_at = at<uint64_t>(image, 4096 + 64 * 2 + 16) + 64, end = at<uint64_t>(image, 52) + 64;
  std::memcpy(moved.data() + 4096 + 64 * 2 + 16, &c_at, 8);
  std::memcpy(moved.data() + 52, &end, 8);
  std::vector<uint8_t> reserved = image;
  reserved[4096 + 64 + 9] = 1;
  for (const std::vector<uint8_t>* other : {&moved, &reserved}) {
    auto s = read_segment_directory(*other);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(segment_has_builder_layout(*s));
    // Even an empty patch list is refused, so the layout test does not depend on there being work
    // to do.
    auto patched = patch_segment_columns(*s, {});
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message(), "corrupt segment: not in the builder's layout");
  }
}

TEST(ColumnSection, ChecksBoundsSizeAndAlignment) {
  std::vector<uint8_t> raw(64, 0);
  SharedBytes b = SharedBytes::owned(raw);
  EXPECT_EQ(column_section_u64(b, 8, 6).error().message, "column section not element-sized");
  EXPECT_EQ(column_section_u16(b, 1, 2).error().message, "column section misaligned");
  // 60 + 8 = 68 passes the 64 bytes. Offset 60 is not a multiple of 8 either, so bounds are tested
  // before alignment.
  EXPECT_EQ(column_section_u64(b, 60, 8).error().message, "column section out of bounds");
  // 8 + (2^64 - 5) wraps to 3, which a plain sum would take as in range. The length is not a
  // multiple of 8 either, so bounds also come before the size test.
  EXPECT_EQ(column_section_u64(b, 8, UINT64_MAX - 4).error().message, "column section out of bounds");
  auto v = column_section_u64(b, 8, 16);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 2u);
}

}  // namespace
}  // namespace tembic

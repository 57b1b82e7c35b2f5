#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "kg/dataflow_file.h"

namespace tembic {
namespace {

DataflowRow row(uint32_t caller, uint32_t site, std::optional<std::string> expr, uint16_t arg = 0) {
  DataflowRow r;
  r.caller = caller;
  r.callee = 7;
  r.site_start = site;
  r.site_end = site + 4;
  r.arg_index = arg;
  r.expression = std::move(expr);
  return r;
}

// What save_dataflow writes for `rows`.
std::vector<uint8_t> saved_image(std::vector<DataflowRow> rows) {
  std::sort(rows.begin(), rows.end(), dataflow_row_less);
  return *encode_dataflow(rows);
}

std::optional<std::vector<uint8_t>> patched(const std::vector<uint8_t>& bytes,
                                            const std::vector<DataflowSitePatch>& patches) {
  std::optional<DataflowImage> image = DataflowImage::check(bytes);
  EXPECT_TRUE(image);
  if (!image) return std::nullopt;
  return patch_dataflow_sites(*image, patches);
}

// Rows in row order, with shared, absent and empty expressions.
std::vector<DataflowRow> sorted_rows() {
  std::vector<DataflowRow> rows = {row(1, 10, "a"),       row(1, 20, "bc"), row(1, 20, "bc", 1),
                                   row(2, 5, std::nullopt), row(2, 9, ""),    row(2, 30, "a"),
                                   row(3, 3, "bc"),        row(3, 8, ""),    row(4, 1, "d")};
  std::sort(rows.begin(), rows.end(), dataflow_row_less);
  return rows;
}

TEST(DataflowPatch, InPlaceOnlyWhenTheSavedFileWouldBeTheSame) {
  const std::vector<DataflowRow> rows = sorted_rows();
  const std::vector<uint8_t> prior = saved_image(rows);
  struct Case {
    const char* what;
    std::vector<DataflowSitePatch> patches;
    bool in_place;
  } cases[] = {
      {"no patch", {}, true},
      {"caller 2 moved down a line", {{3, 6, 10}, {4, 10, 14}, {5, 31, 35}}, true},
      {"one row moved within its neighbours", {{1, 15, 19}}, true},
      {"a row moved past the next one of its caller", {{0, 25, 29}}, false},
      {"a row moved before the previous one of its caller", {{5, 1, 2}}, false},
      {"two rows of one site parted by their end", {{2, 20, 23}}, false},
      {"a row past the last", {{9, 1, 2}}, false},
      {"rows not ascending", {{4, 10, 14}, {3, 6, 10}}, false},
      {"one row twice", {{3, 6, 10}, {3, 6, 10}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<uint8_t>> out = patched(prior, c.patches);
    EXPECT_EQ(out.has_value(), c.in_place);
    if (!out) continue;
    std::vector<DataflowRow> moved = rows;
    for (const DataflowSitePatch& p : c.patches) {
      moved[p.row].site_start = p.site_start;
      moved[p.row].site_end = p.site_end;
    }
    EXPECT_EQ(*out, saved_image(moved));
  }
}

// A hand-made image: the rows' fields as given, pool offsets and lengths
// included, then the pool.
struct RawRow {
  uint32_t caller, site;
  uint32_t offset;
  uint16_t length;
  uint8_t pad = 0;
};

std::vector<uint8_t> raw_image(const std::vector<RawRow>& rows, std::string_view pool) {
  std::vector<uint8_t> out(16 + 28 * rows.size() + pool.size());
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  put32(0, 0x4C464454);
  put32(4, 1);
  put32(8, static_cast<uint32_t>(rows.size()));
  put32(12, static_cast<uint32_t>(pool.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t at = 16 + 28 * i;
    put32(at, rows[i].caller);
    put32(at + 4, 7);
    put32(at + 8, rows[i].site);
    put32(at + 12, rows[i].site + 4);
    put16(at + 18, 0xFFFF);
    out[at + 21] = rows[i].pad;
    put32(at + 22, rows[i].offset);
    put16(at + 26, rows[i].length);
  }
  std::memcpy(out.data() + 16 + 28 * rows.size(), pool.data(), pool.size());
  return out;
}

// Files that decode but are not what save_dataflow writes for their rows:
// patching them in place would keep what a save drops, so they are
// decoded and saved instead.
TEST(DataflowPatch, FilesNotAsSaveWritesThemAreNotPatchedInPlace) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  struct Case {
    const char* what;
    std::vector<RawRow> rows;
    std::string pool;
    bool as_saved;
  } cases[] = {
      {"as saved", {{1, 0, 0, 1}, {1, 5, 1, 2}, {2, 0, 0, 1}, {2, 5, kNone, 0}, {3, 0, 3, 0}}, "abc", true},
      {"padding set", {{1, 0, 0, 1, 9}}, "a", false},
      {"a length without an expression", {{1, 0, kNone, 3}}, "", false},
      {"one text pooled twice", {{1, 0, 0, 1}, {2, 0, 1, 1}}, "aa", false},
      {"a text named inside another", {{1, 0, 0, 2}, {2, 0, 1, 1}}, "ab", false},
      {"a text not where the pool ended", {{1, 0, 1, 1}, {2, 0, 0, 1}}, "ba", false},
      {"the empty text not where the pool ended", {{1, 0, 0, 1}, {2, 0, 0, 0}}, "a", false},
      {"pool bytes no row names", {{1, 0, 0, 1}}, "ab", false},
      {"rows out of order", {{2, 0, 0, 1}, {1, 0, 0, 1}}, "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = raw_image(c.rows, c.pool);
    std::optional<std::vector<DataflowRow>> rows = decode_dataflow(bytes);
    ASSERT_TRUE(rows);
    EXPECT_EQ(saved_image(*rows) == bytes, c.as_saved);
    std::optional<std::vector<uint8_t>> out = patched(bytes, {});
    EXPECT_EQ(out.has_value(), c.as_saved);
    if (out) EXPECT_EQ(*out, bytes);
  }
}

// Seeded random rows and site moves: an in-place patch is always the saved
// file, and is made whenever the moved rows are still in row order.
TEST(DataflowPatch, RandomMovesMatchTheSavedFile) {
  std::mt19937 rng(20261216);
  const char* texts[] = {"a", "b", "ab", "", "x(y)"};
  int in_place = 0, resaved = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<DataflowRow> rows;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 6;
      rows.push_back(row(rng() % 3, rng() % 40, pick == 5 ? std::nullopt : std::optional<std::string>(texts[pick]),
                         static_cast<uint16_t>(rng() % 2)));
    }
    std::sort(rows.begin(), rows.end(), dataflow_row_less);
    const std::vector<uint8_t> prior = saved_image(rows);
    std::vector<DataflowSitePatch> patches;
    std::vector<DataflowRow> moved = rows;
    const int32_t shift = static_cast<int32_t>(rng() % 5) - 1;  // -1 to 3
    for (uint32_t i = 0; i < rows.size(); ++i) {
      if (rng() % 3 != 0 || static_cast<int64_t>(rows[i].site_start) + shift < 0) continue;
      const uint32_t start = rows[i].site_start + shift, end = rows[i].site_end + (rng() % 4 == 0 ? 1 : shift);
      patches.push_back({i, start, end});
      moved[i].site_start = start;
      moved[i].site_end = end;
    }
    const bool still_sorted = std::is_sorted(moved.begin(), moved.end(), dataflow_row_less);
    std::optional<std::vector<uint8_t>> out = patched(prior, patches);
    ASSERT_EQ(out.has_value(), still_sorted) << "round " << round;
    if (out) {
      ASSERT_EQ(*out, saved_image(moved)) << "round " << round;
      ++in_place;
    } else {
      ++resaved;
    }
  }
  // Both ways were taken.
  EXPECT_GT(in_place, 0);
  EXPECT_GT(resaved, 0);
}

}  // namespace
}  // namespace tembic

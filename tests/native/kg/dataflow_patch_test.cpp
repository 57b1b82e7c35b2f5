/*
 * Checks two ways of rewriting an encoded dataflow file, patching site positions in place and
 * splicing rows out and in, against sorting the full row list and encoding it afresh. A test
 * builds a prior image, sends it through patched or spliced, makes the same change on plain row
 * structs, and expects the bytes of saved_image. An empty result means the shortcut declined, and
 * the tables pin down exactly when that happens. Hand-written images cover files that decode yet
 * differ from what a save writes, and seeded random rounds cover combinations the tables miss.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "kg/dataflow_file.h"

namespace tembic {
namespace {

// Callee is fixed at 7 and a site is four wide unless a test changes it, so rows differ only by
// caller, site, argument and expression. Two calls that differ only in the expression give rows
// for the tie cases.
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
  // The rows are taken by value, so sorting here leaves the caller's order alone. The encoder's
  // result is used unchecked, so the rows passed in must be ones it can encode.
  std::sort(rows.begin(), rows.end(), dataflow_row_less);
  return *encode_dataflow(rows);
}

std::optional<std::vector<uint8_t>> patched(const std::vector<uint8_t>& bytes,
                                            const std::vector<DataflowSitePatch>& patches) {
  std::optional<DataflowImage> image = DataflowImage::check(bytes);
  // A failed check is recorded as a test failure here; otherwise the empty return below would look
  // the same as a declined patch. EXPECT is used because ASSERT cannot return from a function with
  // a value.
  EXPECT_TRUE(image);
  if (!image) return std::nullopt;
  std::optional<PatchedBytes> out = patch_dataflow_sites(*image, patches);
  if (!out) return std::nullopt;
  return out->bytes();
}

// Rows in row order, with shared, absent and empty expressions.
std::vector<DataflowRow> sorted_rows() {
  // Patches name rows by index after the sort, which here is the order as listed: 0 to 2 belong to
  // caller 1, 3 to 5 to caller 2, 6 and 7 to caller 3, 8 to caller 4. Adding a row shifts the
  // indices used in the patch table.
  std::vector<DataflowRow> rows = {row(1, 10, "a"),       row(1, 20, "bc"), row(1, 20, "bc", 1),
                                   row(2, 5, std::nullopt), row(2, 9, ""),    row(2, 30, "a"),
                                   row(3, 3, "bc"),        row(3, 8, ""),    row(4, 1, "d")};
  std::sort(rows.begin(), rows.end(), dataflow_row_less);
  return rows;
}

TEST(DataflowPatch, InPlaceOnlyWhenTheSavedFileWouldBeTheSame) {
  const std::vector<DataflowRow> rows = sorted_rows();
  const std::vector<uint8_t> prior = saved_image(rows);
  // A patch is a row index, a new start and a new end. {0, 25, 29} takes row 0 from 10 to 25, past
  // row 1 at 20, so a save would reorder. {2, 20, 23} keeps the start, but rows 1 and 2 shared the
  // end 24 and were ordered by argument, so the shorter end now puts row 2 first.
  struct Case {
    const char* what;
    std::vector<DataflowSitePatch> patches;
    // False covers both moves that change the row order and patch lists that are malformed: an
    // index past the last row, descending indices or a repeated one.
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
    // The expected file comes from the structs, not from the patched bytes, so an error in the
    // patch code cannot hide itself.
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
  // The offset and length go into the image unchecked, which lets a case describe pool references
  // the encoder would not produce.
  uint32_t caller, site;
  uint32_t offset;
  uint16_t length;
  uint8_t pad = 0;
};

std::vector<uint8_t> raw_image(const std::vector<RawRow>& rows, std::string_view pool) {
  // The header takes 16 bytes and a row 28. The vector starts zeroed, so the row bytes not written
  // below, 16, 17 and 20, stay 0.
  std::vector<uint8_t> out(16 + 28 * rows.size() + pool.size());
  // Copying with memcpy allows fields at unaligned places, such as the offset at byte 22 of a row.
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
  // This offset marks an absent expression. An empty one instead has length 0 and a real offset:
  // in the first case the pool "abc" has ended at 3 when the empty text is first met, so it is
  // stored as offset 3, length 0, while the second "a" reuses offset 0.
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
    // Encoding the decoded rows again proves the table's own claim without involving the patch
    // code.
    EXPECT_EQ(saved_image(*rows) == bytes, c.as_saved);
    // With no patches given, the image itself is the only possible reason to decline.
    std::optional<std::vector<uint8_t>> out = patched(bytes, {});
    EXPECT_EQ(out.has_value(), c.as_saved);
    if (out) {
      EXPECT_EQ(*out, bytes);
    }
  }
}

// Seeded random rows and site moves: an in-place patch is always the saved
// file, and is made whenever the moved rows are still in row order.
TEST(DataflowPatch, RandomMovesMatchTheSavedFile) {
  // The fixed seed keeps the generator's number sequence the same from run to run.
  std::mt19937 rng(20261216);
  const char* texts[] = {"a", "b", "ab", "", "x(y)"};
  // These counters guard the test itself: if a change to the generator made every patch decline,
  // the byte comparison would never run and the rounds would still pass.
  int in_place = 0, resaved = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<DataflowRow> rows;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // Picks 0 to 4 index the texts, the empty one included, and 5 gives an absent expression.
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
      // About a third of the rows move. A row at site 0 with a shift of -1 is skipped, since its
      // unsigned start would wrap to 4294967295.
      if (rng() % 3 != 0 || static_cast<int64_t>(rows[i].site_start) + shift < 0) continue;
      // One end in four moves by 1 whatever the shift, so widths change too: with a shift of 3, a
      // row at 10 to 14 becomes 13 to 15.
      const uint32_t start = rows[i].site_start + shift, end = rows[i].site_end + (rng() % 4 == 0 ? 1 : shift);
      // Walking the rows by index yields ascending patches, so a declined patch can only come from
      // the row order.
      patches.push_back({i, start, end});
      moved[i].site_start = start;
      moved[i].site_end = end;
    }
    // Equal neighbours count as sorted, so a move that ends in a tie is still expected to be
    // patched.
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


// The rows of `rows` whose caller is not in `dropped`, followed by `added`.
std::vector<DataflowRow> kept_and_added(const std::vector<DataflowRow>& rows, const std::set<uint32_t>& dropped,
                                        const std::vector<DataflowRow>& added) {
  std::vector<DataflowRow> out;
  for (const DataflowRow& r : rows)
    if (!dropped.contains(r.caller)) out.push_back(r);
  // The result is not in row order. It has to be sorted before encoding, which saved_image does
  // itself.
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

std::optional<std::vector<uint8_t>> spliced(const std::vector<uint8_t>& bytes, const std::set<uint32_t>& dropped,
                                            const std::vector<DataflowRow>& added) {
  std::optional<DataflowImage> image = DataflowImage::check(bytes);
  EXPECT_TRUE(image);
  if (!image) return std::nullopt;
  // The set only filters rows of the prior image. Added rows may carry a dropped caller, which is
  // how a caller's rows are replaced.
  return splice_dataflow_rows(*image, [&](uint32_t caller) { return dropped.contains(caller); }, added);
}

TEST(DataflowSplice, KeptRowsWithTheAddedOnesAreTheSavedFile) {
  const std::vector<DataflowRow> rows = sorted_rows();
  const std::vector<uint8_t> prior = saved_image(rows);
  // Dropping caller 1 removes the rows that first name "a" and "bc", so the pool must be rebuilt:
  // the empty text of row 4 moves from offset 3 to 0. The refused cases put an absent and an empty
  // expression on otherwise equal rows. The row order does not separate them, yet they encode
  // differently, so the sorted file would have no single right form.
  struct Case {
    const char* what;
    std::set<uint32_t> dropped;
    std::vector<DataflowRow> added;
    bool spliced;
  } cases[] = {
      {"nothing dropped or added", {}, {}, true},
      {"the caller whose rows pool the first texts dropped", {1}, {}, true},
      {"every row dropped", {1, 2, 3, 4}, {}, true},
      {"a caller's rows replaced, out of order among themselves",
       {2},
       {row(2, 40, "new"), row(2, 1, "a"), row(2, 7, std::nullopt), row(2, 2, "")},
       true},
      {"rows added before, between and after the kept ones",
       {},
       {row(0, 1, "z"), row(2, 9, "zz"), row(3, 5, "bc"), row(9, 0, "a")},
       true},
      {"a row added that is a kept one, byte for byte", {}, {row(2, 30, "a")}, true},
      {"an absent expression beside an empty one of the same fields", {}, {row(2, 9, std::nullopt)}, false},
      {"an empty expression beside an absent one of the same fields", {}, {row(2, 5, "")}, false},
      {"the tie gone with its caller", {2}, {row(2, 9, std::nullopt)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::vector<uint8_t>> out = spliced(prior, c.dropped, c.added);
    EXPECT_EQ(out.has_value(), c.spliced);
    if (out) {
      EXPECT_EQ(*out, saved_image(kept_and_added(rows, c.dropped, c.added)));
    }
  }
}

// A file that decodes but is not as save_dataflow writes it is written
// anew as the save would; one whose rows are out of order is not spliced.
TEST(DataflowSplice, FilesNotAsSaveWritesThemComeOutAsSaved) {
  constexpr uint32_t kNone = 0xFFFFFFFF;
  // Images that the patch test declines are accepted here, because a splice writes the rows and
  // pool anew. Only the order of the rows that stay matters: callers 1, 5, 2 become 1, 2 once 5 is
  // dropped.
  struct Case {
    const char* what;
    std::vector<RawRow> rows;
    std::string pool;
    bool spliced;
  } cases[] = {
      {"padding set", {{1, 0, 0, 1, 9}}, "a", true},
      {"a length without an expression", {{1, 0, kNone, 3}}, "", true},
      {"one text pooled twice", {{1, 0, 0, 1}, {2, 0, 1, 1}}, "aa", true},
      {"a text named inside another", {{1, 0, 0, 2}, {2, 0, 1, 1}}, "ab", true},
      {"a text not where the pool ended", {{1, 0, 1, 1}, {2, 0, 0, 1}}, "ba", true},
      {"pool bytes no row names", {{1, 0, 0, 1}}, "ab", true},
      {"rows out of order", {{2, 0, 0, 1}, {1, 0, 0, 1}}, "a", false},
      {"a row out of order dropped", {{1, 0, 0, 1}, {5, 0, 0, 1}, {2, 0, 0, 1}}, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = raw_image(c.rows, c.pool);
    std::optional<std::vector<DataflowRow>> rows = decode_dataflow(bytes);
    ASSERT_TRUE(rows);
    // Caller 5 occurs only in the last case, so for the others this drops nothing.
    std::optional<std::vector<uint8_t>> out = spliced(bytes, {5}, {});
    EXPECT_EQ(out.has_value(), c.spliced);
    if (out) {
      EXPECT_EQ(*out, saved_image(kept_and_added(*rows, {5}, {})));
    }
  }
}

// Seeded random priors, dropped callers and added rows: a splice is always
// the saved file, and is refused only for a tie of an absent and an empty
// expression.
TEST(DataflowSplice, RandomSplicesMatchTheSavedFile) {
  std::mt19937 rng(20261217);
  const char* texts[] = {"a", "b", "ab", "", "x(y)"};
  // Only eight sites are used, so rows that tie are frequent.
  auto random_row = [&](uint32_t caller) {
    const uint32_t pick = rng() % 6;
    return row(caller, rng() % 8, pick == 5 ? std::nullopt : std::optional<std::string>(texts[pick]),
               static_cast<uint16_t>(rng() % 2));
  };
  int made = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<DataflowRow> rows, added;
    // The bound n is drawn once in the loop's initialiser; drawing it in the condition would
    // change it on each pass.
    for (int i = 0, n = static_cast<int>(rng() % 14); i < n; ++i) rows.push_back(random_row(rng() % 4));
    std::sort(rows.begin(), rows.end(), dataflow_row_less);
    std::set<uint32_t> dropped;
    for (uint32_t c = 0; c < 4; ++c)
      if (rng() % 3 == 0) dropped.insert(c);
    // Added callers run from 0 to 4 while prior ones stop at 3, so some added rows belong to a
    // caller the prior never had.
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) added.push_back(random_row(rng() % 5));
    std::vector<DataflowRow> expected = kept_and_added(rows, dropped, added);
    std::sort(expected.begin(), expected.end(), dataflow_row_less);
    bool mixed_tie = false;
    // Ties stand next to each other after the sort, so comparing neighbours is enough: a group
    // holding both absent and empty expressions has a pair that differs somewhere.
    for (size_t i = 1; i < expected.size(); ++i)
      if (!dataflow_row_less(expected[i - 1], expected[i]) &&
          expected[i - 1].expression.has_value() != expected[i].expression.has_value())
        mixed_tie = true;
    std::optional<std::vector<uint8_t>> out = spliced(saved_image(rows), dropped, added);
    ASSERT_EQ(out.has_value(), !mixed_tie) << "round " << round;
    if (out) {
      // The expected rows are already sorted, so they are encoded directly.
      ASSERT_EQ(*out, *encode_dataflow(expected)) << "round " << round;
      ++made;
    } else {
      ++refused;
    }
  }
  // Both ways were taken.
  EXPECT_GT(made, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tembic

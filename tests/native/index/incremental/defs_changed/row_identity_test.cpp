// The successor universe: the shift law, rows inside edited blocks, the
// successor bucket map, and prior sig rows and pairs carried into it; and
// the identity's agreement with the defs-changed overlay on random blocks.
#include "index/incremental/defs_changed/row_identity.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "index/incremental/scoped_link/overlay.h"

namespace tembic {
namespace {

// The input borrows its mask: the masks of the tables live to the end.
IdentityBlockInput block(uint64_t first, uint32_t rows, uint32_t fresh, std::vector<uint8_t> mask,
                         uint64_t key = 0) {
  static std::deque<std::vector<uint8_t>> masks;
  return IdentityBlockInput{masks.emplace_back(std::move(mask)), first, rows, fresh, key};
}

std::vector<std::optional<uint64_t>> translate_all(const RowIdentity& id, uint64_t rows) {
  std::vector<std::optional<uint64_t>> out;
  for (uint64_t r = 0; r < rows; ++r) out.push_back(translate_row(id, r));
  return out;
}

constexpr std::nullopt_t gone = std::nullopt;
using Rows = std::vector<std::optional<uint64_t>>;

TEST(RowIdentity, ShiftLawAndRowsInsideBlocks) {
  const std::vector<uint8_t> all3 = {1, 1, 1}, all2 = {1, 1}, all7(7, 1);
  struct Case {
    const char* name;
    std::vector<IdentityBlockInput> blocks;
    uint64_t rows;
    Rows want;
  } cases[] = {
      {"no block", {}, 5, {0, 1, 2, 3, 4}},
      // [1, 3) grows by 3: later rows move by +3.
      {"grown by 3", {block(1, 2, 5, all2)}, 5, {0, 1, 2, 6, 7}},
      // [1, 3) +3, then [4, 11) -5: rows after both move by -2.
      {"grown then shrunk", {block(4, 7, 2, all7), block(1, 2, 5, all2)}, 13,
       {0, 1, 2, 6, 7, 8, gone, gone, gone, gone, gone, 9, 10}},
      // A deleted definition (mask 0) and offsets at or past the fresh count.
      {"mask and fresh count", {block(1, 3, 2, {1, 0, 1})}, 5, {0, 1, gone, gone, 3}},
      // A mask shorter than the block keeps nothing past its end.
      {"short mask", {block(0, 3, 3, {1})}, 4, {0, gone, gone, 3}},
      {"emptied file", {block(2, 3, 0, all3)}, 6, {0, 1, gone, gone, gone, 2}},
      {"new rows in an empty block", {block(2, 0, 4, {})}, 4, {0, 1, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowIdentity id = build_row_identity(c.blocks);
    ASSERT_EQ(id.shifts.size(), c.blocks.size() + 1);
    EXPECT_EQ(id.shifts[0], 0u);
    EXPECT_EQ(translate_all(id, c.rows), c.want);
  }
}

TEST(RowIdentity, NetShrinkIsAWrappedShift) {
  RowIdentity id = build_row_identity(std::vector{block(10, 7, 2, std::vector<uint8_t>(7, 1)),
                                                  block(2, 2, 5, std::vector<uint8_t>(2, 1))});
  ASSERT_EQ(id.blocks.size(), 2u);
  EXPECT_EQ(id.blocks[0].prior_first, 2u);
  EXPECT_EQ(id.blocks[1].successor_first, 13u);
  EXPECT_EQ(id.shifts, (std::vector<uint64_t>{0, 3, ~uint64_t{0} - 1}));  // 0, +3, -2
  EXPECT_EQ(translate_row(id, 20), 18u);
  EXPECT_EQ(blocks_ending_by(id.blocks, 0), 0u);
  EXPECT_EQ(blocks_ending_by(id.blocks, 4), 1u);  // a block's end counts
  EXPECT_EQ(blocks_ending_by(id.blocks, 16), 1u);
  EXPECT_EQ(blocks_ending_by(id.blocks, 17), 2u);
  EXPECT_EQ(blocks_ending_by({}, 5), 0u);
}

// Buckets {0, 4, 10, 10, 15}; files 10 [0, 4), 11 [4, 6), 12 [6, 10),
// 13 [10, 15). File 11 shrinks to 1 row, file 12 grows to 6.
struct SmallStore {
  std::shared_ptr<const BucketMap> prior =
      build_bucket_map({0, 4, 10, 10, 15}, {{10, 0, 4}, {11, 4, 2}, {12, 6, 4}, {13, 10, 5}}, 4);
  RowIdentity id = build_row_identity(std::vector{block(4, 2, 1, {1, 1}, 11), block(6, 4, 6, {1, 0, 0, 1}, 12)});
};

TEST(RowIdentity, SuccessorBucketMap) {
  SmallStore s;
  auto map = successor_bucket_map(s.id, *s.prior);
  ASSERT_TRUE(map) << map.error().message;
  // Base 4 is block 11's first row: it becomes its successor first row; base
  // 10 is block 12's end: it moves by both blocks' change (+1); the empty
  // bucket keeps sharing its base.
  EXPECT_EQ((*map)->bases(), (std::vector<uint64_t>{0, 4, 11, 11, 16}));
  EXPECT_EQ((*map)->files(), (std::vector<FileTableEntry>{{10, 0, 4}, {11, 4, 1}, {12, 5, 6}, {13, 11, 5}}));
  EXPECT_EQ((*map)->bucket_count(), 4u);
  EXPECT_EQ(bucket_map_lookup(**map, 15), (std::pair<uint64_t, uint32_t>{13, 4}));

  // An unedited file whose first row lies on a deleted row of an edited block.
  auto damaged = build_bucket_map({0, 15}, {{10, 0, 4}, {11, 4, 2}, {12, 6, 4}, {14, 7, 1}}, 1);
  auto refused = successor_bucket_map(s.id, *damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "defs-changed: file block without a successor row");
}

TEST(RowIdentity, SigRowsAndPairs) {
  SmallStore s;
  auto sig = [](uint32_t node, uint32_t shingles) {
    StoredSigRow r;
    r.signature[0] = static_cast<uint8_t>(node);
    r.node = node;
    r.shingles = shingles;
    return r;
  };
  auto translated = [](uint32_t node, uint64_t successor, uint32_t shingles) {
    TranslatedSigRow r;
    r.signature[0] = static_cast<uint8_t>(node);
    r.node = successor;
    r.shingles = shingles;
    return r;
  };
  // Row 5 is past block 11's fresh count, row 7 deleted; row 6 is unmoved at
  // offset 0 of block 12 and row 9 at offset 3.
  const std::vector<StoredSigRow> rows = {sig(0, 3), sig(5, 4), sig(6, 5), sig(7, 6), sig(9, 7), sig(12, 8)};
  EXPECT_EQ(translate_sig_rows(s.id, rows), (std::vector<TranslatedSigRow>{translated(0, 0, 3), translated(6, 5, 5),
                                                                           translated(9, 8, 7),
                                                                           translated(12, 13, 8)}));

  const std::vector<SimilarPair> pairs = {
      {12, 1, 70},  // kept, ends ordered
      {0, 7, 80},   // 7 deleted: 0 is an orphan
      {7, 8, 90},   // both deleted: gone
      {8, 3, 71},   // 8 deleted: 3 is an orphan
      {6, 12, 75},  // kept
      {6, 12, 72},  // kept, ordered by grade
  };
  TranslatedPairs got = translate_prior_pairs(s.id, pairs);
  EXPECT_EQ(got.kept, (std::vector<SimilarPair>{{1, 13, 70}, {5, 13, 72}, {5, 13, 75}}));
  EXPECT_EQ(got.orphans, (std::vector<uint32_t>{0, 3}));
}

// For random block sets the identity and the overlay of the scoped link
// agree: the same blocks in the same order, the same shift list, and every
// row outside the blocks in the same place.
TEST(RowIdentity, AgreesWithTheDefsChangedOverlay) {
  std::mt19937_64 rng(0x5eed1d);
  const KnowledgeGraph prior;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const size_t file_count = 1 + rng() % 24;
    std::vector<FileTableEntry> universe;
    uint64_t row = 0;
    for (size_t f = 0; f < file_count; ++f) {
      const uint32_t rows = 1 + static_cast<uint32_t>(rng() % 6);
      universe.push_back({0x1000 + f, row, rows});
      row += rows;
    }
    std::vector<std::unique_ptr<KnowledgeGraph>> seals;
    std::vector<EditedFileRecord> edited;
    std::vector<std::vector<uint8_t>> masks;
    std::vector<IdentityBlockInput> inputs;
    masks.reserve(file_count);
    for (const FileTableEntry& e : universe) {
      if (rng() % 3 != 0) continue;
      const uint32_t fresh = static_cast<uint32_t>(rng() % 10);
      auto& mask = masks.emplace_back();
      for (uint32_t i = 0; i < e.rows; ++i) mask.push_back(i < fresh && rng() % 2 ? 1 : 0);
      seals.push_back(std::make_unique<KnowledgeGraph>());
      seals.back()->node_count = fresh;
      edited.push_back(EditedFileRecord{"f" + std::to_string(e.key), nullptr, {}, e.key, seals.back().get()});
      inputs.push_back(block(e.first_row, e.rows, fresh, mask, e.key));
    }
    if (edited.empty()) continue;
    std::shuffle(inputs.begin(), inputs.end(), rng);
    auto overlay = DefsChangedOverlay::build(prior, universe, edited);
    ASSERT_TRUE(overlay) << overlay.error();
    RowIdentity id = build_row_identity(inputs);
    ASSERT_EQ(id.shifts, overlay->shifts());
    ASSERT_EQ(id.blocks.size(), overlay->blocks().size());
    for (size_t k = 0; k < id.blocks.size(); ++k) {
      EXPECT_EQ(id.blocks[k].file_key, overlay->blocks()[k].file_key);
      EXPECT_EQ(id.blocks[k].successor_first, overlay->blocks()[k].new_first);
    }
    for (uint64_t r = 0; r < row + 2; ++r) {
      OverlayPlace place = overlay->locate(r);
      std::optional<uint64_t> got = translate_row(id, r);
      if (const uint64_t* at = std::get_if<uint64_t>(&place)) {
        EXPECT_EQ(got, *at) << "row " << r;
        continue;
      }
      const EditedBlock& b = overlay->blocks()[std::get<InsideEditedBlock>(place).index];
      if (got) {
        EXPECT_EQ(*got, b.new_first + (r - b.prior_first)) << "row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace tembic

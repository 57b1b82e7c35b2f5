#include "base/patched_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tembic {
namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i);
  return out;
}

// Edits taken in any order, filled with a marker, and every window of the
// image read piece by piece: the bytes are those of a whole copy edited the
// same way, and the prior bytes never change.
TEST(PatchedBytes, PiecesAreTheEditedCopy) {
  const std::vector<uint8_t> prior = counting(40);
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> edits;  // (at, length)
  } cases[] = {
      {"none", {}},
      {"one in the middle", {{10, 5}}},
      {"at both ends", {{0, 3}, {37, 3}}},
      {"adjacent, taken out of order", {{20, 4}, {16, 4}, {24, 1}}},
      {"the whole image", {{0, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatchedBytes image(prior);
    std::vector<uint8_t> want = prior;
    uint8_t mark = 200;
    for (auto [at, len] : c.edits) {
      auto edit = image.edit(at, len);
      ASSERT_TRUE(edit);
      ASSERT_EQ(edit->size(), len);
      for (uint64_t i = 0; i < len; ++i) {
        EXPECT_EQ((*edit)[i], prior[at + i]);  // a copy of the prior bytes
        (*edit)[i] = want[at + i] = mark;
      }
      ++mark;
    }
    EXPECT_EQ(image.size(), prior.size());
    EXPECT_EQ(image.bytes(), want);
    for (uint64_t from = 0; from <= prior.size(); ++from)
      for (uint64_t to = from; to <= prior.size() + 2; ++to) {
        std::vector<uint8_t> got;
        image.for_each_piece(from, to, [&](std::span<const uint8_t> p) {
          EXPECT_FALSE(p.empty());
          got.insert(got.end(), p.begin(), p.end());
        });
        const uint64_t end = std::min<uint64_t>(to, prior.size());
        ASSERT_EQ(got, std::vector<uint8_t>(want.begin() + from, want.begin() + end)) << from << ".." << to;
      }
    EXPECT_EQ(prior, counting(40));
  }
}

TEST(PatchedBytes, OverlappingOrOutsideEditsAreRefused) {
  const std::vector<uint8_t> prior = counting(16);
  PatchedBytes image(prior);
  auto first = image.edit(4, 4);
  ASSERT_TRUE(first);
  (*first)[0] = 99;
  auto again = image.edit(4, 4);  // the same range: the same copy
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), first->data());
  EXPECT_EQ((*again)[0], 99);
  for (auto [at, len] : std::vector<std::pair<uint64_t, uint64_t>>{{2, 3}, {7, 2}, {5, 1}, {4, 5}, {0, 17}, {17, 0}})
    EXPECT_FALSE(image.edit(at, len)) << at << "+" << len;
  EXPECT_TRUE(image.edit(8, 8));
  EXPECT_TRUE(image.edit(16, 0));
  EXPECT_TRUE(image.edit(0, 4));
}

}  // namespace
}  // namespace tembic

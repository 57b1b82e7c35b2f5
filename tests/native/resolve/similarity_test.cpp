#include "resolve/similarity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <random>

namespace tembic {
namespace {

SigRow row(uint64_t node, uint32_t shingles, uint8_t fill = 0) {
  SigRow r;
  r.node = node;
  r.value = shingles;
  r.signature.fill(fill);
  return r;
}

// Runs pair_similar with the phase trace on and returns (result, stderr).
std::pair<PairingResult, std::string> traced(std::vector<SigRow> rows) {
  ::setenv("TEMBIC_PHASE_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  PairingResult r = pair_similar(std::move(rows));
  std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("TEMBIC_PHASE_TRACE");
  return {std::move(r), err};
}

TEST(SimilarityPairing, FewRowsAndDuplicateNodes) {
  auto none = pair_similar({});
  EXPECT_EQ(none.note, "no definition reached the signing floor (32 tokens)");
  EXPECT_EQ(none.rows_in, 0u);
  auto one = pair_similar({row(7, 30, 1)});
  EXPECT_EQ(one.note, "one signed definition \xE2\x80\x94 nothing to pair");
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_TRUE(one.pairs.empty());

  SigRow big = row(5, 40, 9), small_sig = row(5, 31, 9), smaller = row(5, 31, 3);
  auto dup = pair_similar({big, small_sig, smaller, row(1, 30, 2)});
  EXPECT_EQ(dup.rows_in, 4u);
  ASSERT_EQ(dup.rows.size(), 2u);
  EXPECT_EQ(dup.rows[0].node, 1u);
  EXPECT_EQ(dup.rows[1], smaller);
  EXPECT_EQ(dup.note, "no pair of signed definitions reached 0.7 similarity");
}

TEST(SimilarityPairing, ShingleRatioAndGrades) {
  EXPECT_TRUE(pair_similar({row(1, 30), row(2, 61)}).pairs.empty());
  auto half = pair_similar({row(1, 30), row(2, 60)});
  ASSERT_EQ(half.pairs.size(), 1u);
  EXPECT_EQ(half.pairs[0], (SimilarPair{1, 2, 100}));
  EXPECT_FALSE(half.note);
  EXPECT_EQ(half.kept, 1u);

  const uint8_t want[] = {70, 72, 73, 75, 76, 78, 80, 81, 83, 84, 86, 87, 89, 91, 92, 94, 95, 97, 98, 100};
  EXPECT_FALSE(similarity_grade(44));
  for (uint32_t m = 45; m <= 64; ++m) EXPECT_EQ(similarity_grade(m), want[m - 45]) << m;

  // Equal in m bytes, the differences kept out of band 0 so it matches.
  for (uint32_t m : {44u, 45u, 63u}) {
    SigRow a = row(10, 50), b = row(20, 50);
    for (uint32_t i = 0; i < 64 - m; ++i) b.signature[63 - i] = 1;
    auto r = pair_similar({a, b});
    if (m == 44) {
      EXPECT_TRUE(r.pairs.empty());
    } else {
      ASSERT_EQ(r.pairs.size(), 1u) << m;
      EXPECT_EQ(r.pairs[0].grade, want[m - 45]);
    }
  }
}

// Rows sharing band 0 whose other 15 bands each differ: only band 0 pairs them,
// and every pair matches in 49 bytes (grade 76).
std::vector<SigRow> one_bucket(size_t n) {
  std::vector<SigRow> rows;
  for (size_t r = 0; r < n; ++r) {
    SigRow s = row(100 + r, 40);
    for (size_t k = 1; k < 16; ++k) s.signature[4 * k] = static_cast<uint8_t>(r);
    rows.push_back(s);
  }
  return rows;
}

TEST(SimilarityPairing, OversizedBucketPairsItsFirstRowOnly) {
  auto [big, big_err] = traced(one_bucket(65));
  EXPECT_NE(big_err.find("similar: 65 rows -> 64 candidates in "), std::string::npos) << big_err;
  EXPECT_EQ(big.oversized_buckets, 1u);
  ASSERT_EQ(big.pairs.size(), 64u);  // each partner keeps its only pair
  for (const auto& p : big.pairs) {
    EXPECT_EQ(p.a, 100u);
    EXPECT_EQ(p.grade, 76);
  }

  auto [full, full_err] = traced(one_bucket(64));
  EXPECT_NE(full_err.find("similar: 64 rows -> 2016 candidates in "), std::string::npos) << full_err;
  EXPECT_NE(full_err.find("similar: 2016 accepted -> "), std::string::npos) << full_err;
  EXPECT_EQ(full.oversized_buckets, 0u);
}

TEST(SimilarityPairing, EightBestPartnersFromEitherEnd) {
  // Ten identical rows: each keeps its 8 best (ties to the smaller row), so
  // only the pair of the two largest rows is among neither end's best.
  std::vector<SigRow> clique;
  for (uint64_t i = 0; i < 10; ++i) clique.push_back(row(i + 1, 40, 5));
  auto c = pair_similar(clique);
  EXPECT_EQ(c.pairs.size(), 44u);
  for (const auto& p : c.pairs) EXPECT_FALSE(p.a == 9 && p.b == 10);

  // Row 0 has ten partners at grade 70 (19 bytes differ: 18 shared positions
  // with a value per row, one private position); the partners differ from one
  // another in 20 bytes. Row 0 keeps rows 1..8; rows 9 and 10 keep their pair
  // because row 0 is among their own best.
  std::vector<SigRow> star{row(1, 40)};
  for (int i = 1; i <= 10; ++i) {
    SigRow s = row(1 + i, 40);
    for (int d = 0; d < 18; ++d) s.signature[63 - d] = static_cast<uint8_t>(i);
    s.signature[4 + i] = static_cast<uint8_t>(200 + i);
    star.push_back(s);
  }
  auto r = pair_similar(star);
  ASSERT_EQ(r.pairs.size(), 10u);
  for (const auto& p : r.pairs) {
    EXPECT_EQ(p.a, 1u);
    EXPECT_EQ(p.grade, 70);
  }
}

TEST(SimilarityPairing, CandidateCeilingStopsTheWalk) {
  // Buckets of 64 rows sharing band 0 (2,016 pairs each); every other band
  // holds the row number, so no other band pairs anything.
  const size_t buckets = 3970, per = 64;
  std::vector<SigRow> rows;
  rows.reserve(buckets * per);
  for (uint32_t b = 0; b < buckets; ++b) {
    for (uint32_t i = 0; i < per; ++i) {
      SigRow s = row(rows.size(), 40);
      const uint32_t r = static_cast<uint32_t>(rows.size());
      std::memcpy(s.signature.data(), &b, 4);
      for (size_t k = 1; k < 16; ++k) std::memcpy(s.signature.data() + 4 * k, &r, 4);
      rows.push_back(s);
    }
  }
  auto [r, err] = traced(std::move(rows));
  EXPECT_NE(err.find(" rows -> 8000000 candidates in "), std::string::npos) << err;
  EXPECT_EQ(r.note, "candidate ceiling reached (8000000 pairs) \xE2\x80\x94 similarity search truncated; later "
                    "buckets were not examined");
  EXPECT_EQ(r.oversized_buckets, 0u);
  EXPECT_FALSE(r.pairs.empty());  // the candidates found are still scored
}

TEST(SimilarityPairing, SameResultOnOneThreadAndMany) {
  std::mt19937_64 rng(7);
  std::vector<SigRow> rows;
  for (uint64_t i = 0; i < 3000; ++i) {
    SigRow s = row(i * 3 + 1, 30 + static_cast<uint32_t>(rng() % 30));
    const uint64_t family = rng() % 40;
    for (size_t k = 0; k < 64; ++k) s.signature[k] = static_cast<uint8_t>(family * 7 + k);
    for (int flips = 0; flips < 12; ++flips) s.signature[rng() % 64] = static_cast<uint8_t>(rng());
    rows.push_back(s);
  }
  PairingResult one;
  tbb::task_arena single(1);
  single.execute([&] { one = pair_similar(rows); });
  PairingResult many = pair_similar(rows);
  EXPECT_FALSE(one.pairs.empty());
  EXPECT_EQ(one.pairs, many.pairs);
  EXPECT_EQ(one.rows, many.rows);
  for (size_t i = 1; i < many.pairs.size(); ++i) {
    EXPECT_LT(std::make_pair(many.pairs[i - 1].a, many.pairs[i - 1].b),
              std::make_pair(many.pairs[i].a, many.pairs[i].b));
  }
}

}  // namespace
}  // namespace tembic

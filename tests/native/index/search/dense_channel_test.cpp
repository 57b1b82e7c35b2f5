// The dense channel over a dense-row file: its list against a plain
// reference of quantisation, the approximate merge and the exact f16
// rescoring; the query and table checks that give an empty list.
#include "index/search/dense_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <random>
#include <vector>

#include "ann/dense_files_writer.h"
#include "base/atomic_file.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

constexpr uint64_t kStamp = 77;
constexpr uint32_t kWidth = 16;

struct Rows {
  std::vector<uint64_t> ids;
  std::vector<float> values;
};

Rows random_rows(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Rows r;
  // Ids fall by 3 from 5n, so they are distinct and alternate in parity: n = 10 gives 50, 47, 44
  // down to 23. A result that returned row numbers instead of ids would not match.
  for (uint64_t i = 0; i < n; ++i) r.ids.push_back(5 * n - 3 * i);  // not the row number
  for (uint64_t i = 0; i < n * kWidth; ++i) r.values.push_back(value(rng));
  return r;
}

DenseMatrix mapped(const TempTree& dir, const Rows& rows) {
  const std::string path = dir / "ann.dense";
  EXPECT_TRUE(write_file_atomic(path, dense_rows_bytes(dense_rows_from(kStamp, kWidth, rows.ids, rows.values))));
  std::optional<DenseMatrix> m = map_dense_matrix(path, kStamp);
  EXPECT_TRUE(m);
  return std::move(*m);
}

// The channel's steps written out plainly, from the image's own tables.
std::vector<uint64_t> reference(const DenseRowsImage& img, const std::vector<float>& q, uint64_t pool,
                                const std::function<bool(uint64_t)>& keep_id) {
  // NaN elements are left out of the maximum, so the remaining elements still set the scale.
  float m = 0;
  for (float v : q)
    if (!std::isnan(v)) m = std::max(m, std::abs(v));
  std::vector<int32_t> codes(q.size(), 0);
  // An all-zero query takes scale 0 and zero codes, which avoids dividing 127 by 0. Otherwise,
  // with m = 0.5, an element 0.25 becomes round(63.5) = 64, and 64 * 0.5 / 127 gives back about
  // 0.252.
  const float q_scale = m == 0 ? 0.0f : m / 127.0f;
  if (m != 0)
    for (size_t i = 0; i < q.size(); ++i)
      codes[i] = std::isnan(q[i]) ? 0 : static_cast<int32_t>(std::clamp(std::round(q[i] * (127.0f / m)), -127.0f, 127.0f));
  struct Scored {
    float score;
    uint64_t row;
  };
  // Descending in the total order of floats (a NaN query element makes every
  // exact score NaN, so the rows then come in row order).
  auto order = [](const Scored& a, const Scored& b) {
    // A plain float comparison is not a valid sort order once NaN appears. The total order also
    // puts +0 ahead of -0, and equal scores fall back to the lower row.
    const auto c = std::strong_order(a.score, b.score);
    return c != 0 ? c > 0 : a.row < b.row;
  };
  std::vector<Scored> approx;
  const uint64_t n = img.node_ids.size();
  for (uint64_t r = 0; r < n; ++r) {
    // The filter runs before the cut to 4 * pool, so rejected rows take no candidate places.
    if (!keep_id(img.node_ids[r])) continue;
    int32_t dot = 0;
    for (uint32_t j = 0; j < img.width; ++j) dot += codes[j] * img.codes[r * img.width + j];
    approx.push_back({static_cast<float>(dot) * img.scales[r] * q_scale, r});
  }
  std::sort(approx.begin(), approx.end(), order);
  // The coarse scores only choose candidates: pool 5 passes at most 20 rows on to the exact
  // scoring.
  approx.resize(std::min<size_t>(approx.size(), 4 * pool));
  std::vector<Scored> exact;
  for (const Scored& s : approx) {
    // Starting from -0.0 keeps a sum of negative zeros negative, where 0.0 would turn it positive.
    // The sort tells the two zeros apart, so this decides places for the all-zero query.
    double sum = -0.0;
    for (uint32_t j = 0; j < img.width; ++j)
      sum += static_cast<double>(q[j]) * static_cast<double>(f16_bits_to_f32(img.halves[s.row * img.width + j]));
    exact.push_back({static_cast<float>(sum), s.row});
  }
  std::sort(exact.begin(), exact.end(), order);
  std::vector<uint64_t> out;
  for (size_t i = 0; i < exact.size() && i < pool; ++i) out.push_back(img.node_ids[exact[i].row]);
  return out;
}

TEST(DenseChannel, EqualsThePlainStepsOverSeveralChunks) {
  TempTree dir;
  const Rows rows = random_rows(3000, 1);  // three chunks of at least 1024 rows
  const DenseMatrix m = mapped(dir, rows);
  const DenseRowsImage img = dense_rows_from(kStamp, kWidth, rows.ids, rows.values);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto all = [](uint64_t) { return true; };
  auto odd = [](uint64_t id) { return id % 2 == 1; };
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<float> q(kWidth);
    for (float& v : q) v = value(rng);
    // The NaN gets code 0, so the other 15 elements still choose the candidates. The exact scores
    // are then NaN, and the candidates come back in row order.
    if (trial == 3) q[2] = std::nanf("");
    if (trial == 4) std::fill(q.begin(), q.end(), 0.0f);
    for (uint64_t pool : {1u, 5u, 40u}) {
      EXPECT_EQ(dense_matrix_ids(m, q, pool, all), reference(img, q, pool, all)) << trial << " " << pool;
      const std::vector<uint64_t> filtered = dense_matrix_ids(m, q, pool, odd);
      EXPECT_EQ(filtered, reference(img, q, pool, odd)) << trial << " " << pool;
      // Of the 3000 ids 1500 are odd, more than the 160 candidates of pool 40, so the filtered
      // list must fill the pool.
      EXPECT_EQ(filtered.size(), pool);
    }
  }
}

TEST(DenseChannel, WrongQueriesAndTablesGiveAnEmptyList) {
  TempTree dir;
  const Rows rows = random_rows(10, 2);
  const std::vector<float> q(rows.values.begin(), rows.values.begin() + kWidth);
  auto all = [](uint64_t) { return true; };
  {
    const DenseMatrix m = mapped(dir, rows);
    // The control: a valid call returns three ids, so the empty lists below come from the one
    // argument that changed.
    ASSERT_EQ(dense_matrix_ids(m, q, 3, all).size(), 3u);
    EXPECT_EQ(dense_matrix_ids(m, q, 3, all).front(), rows.ids[0]) << "the query is row 0";
    EXPECT_TRUE(dense_matrix_ids(m, std::span(q).first(kWidth - 1), 3, all).empty()) << "one element short";
    EXPECT_TRUE(dense_matrix_ids(m, q, 0, all).empty()) << "pool 0";
  }
  struct Case {
    const char* name;
    std::function<void(DenseMatrix&)> damage;
  };
  // Each damage changes only the mapped object's fields, not the file. UINT64_MAX - 7 is a
  // multiple of 8, so it passes an alignment test, but adding the 80 bytes of ten ids wraps round
  // to 72. With 2^62 rows, the byte size of the ids, 2^65, wraps to 0.
  const std::vector<Case> cases = {
      {"ids misaligned", [](DenseMatrix& m) { m.section1 += 4; }},
      {"scales misaligned", [](DenseMatrix& m) { m.section2 += 2; }},
      {"f16 rows misaligned", [](DenseMatrix& m) { m.section4 += 1; }},
      {"f16 rows past the mapping", [](DenseMatrix& m) { m.section4 = m.file.size() - 2; }},
      {"codes past the mapping", [](DenseMatrix& m) { m.section3 = m.file.size(); }},
      {"ids offset wrapping", [](DenseMatrix& m) { m.section1 = UINT64_MAX - 7; }},
      {"more rows than the tables hold", [](DenseMatrix& m) { m.rows = uint64_t{1} << 62; }},
  };
  for (const Case& c : cases) {
    // A fresh mapping for each case keeps one damage from hiding behind another.
    DenseMatrix m = mapped(dir, rows);
    c.damage(m);
    EXPECT_TRUE(dense_matrix_ids(m, q, 3, all).empty()) << c.name;
  }
}

}  // namespace
}  // namespace tembic

/*
 * Checks the parallel collectors against answers known from a plain sequence of integers: joined
 * output in input order, one result per position, and either all results or an error. Two of the
 * tests repeat the work in arenas of one and four threads, so a result that depends on scheduling
 * shows up as a difference.
 */
#include "base/par_collect.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <numeric>

namespace tembic {
namespace {

std::vector<int> iota_items(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(ParCollect, OrderedConcatenationKeepsInputOrderOnAnyThreadCount) {
  auto items = iota_items(10000);
  // Zero, one or two results per element.
  auto task = [](int x, std::vector<int>& out) {
    // 5 gives 50 and 51, 6 gives nothing; the uneven counts mean an output position can't be
    // computed from the input index alone.
    for (int k = 0; k < x % 3; ++k) out.push_back(x * 10 + k);
  };
  std::vector<int> want;
  // A plain loop over the same task sets the expected order.
  for (int x : items) task(x, want);
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    auto got = arena.execute([&] { return par_ordered_concat<int>(std::span<const int>(items), task); });
    EXPECT_EQ(got, want) << threads;
  }
  EXPECT_TRUE(par_ordered_concat<int>(std::span<const int>(), task).empty());
}

TEST(ParCollect, ExactPlacementWritesEveryPosition) {
  auto items = iota_items(5000);
  auto got = par_exact_place<uint64_t>(std::span<const int>(items), [](int x) { return uint64_t(x) * 3; });
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ((*got)[i], i * 3);
}

TEST(ParCollect, FirstErrorWinsAndDropsTheResults) {
  auto items = iota_items(2000);
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    auto got = arena.execute([&] {
      return par_first_error<int>(std::span<const int>(items), [](int x) -> Result<int, std::string> {
        // Two elements fail, and either message is accepted below because with four threads 1500
        // may be reached before 700.
        if (x == 700 || x == 1500) return fail("bad " + std::to_string(x));
        return x;
      });
    });
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error() == "bad 700" || got.error() == "bad 1500") << got.error();
  }
  auto fine = par_first_error<int>(std::span<const int>(items), [](int x) -> Result<int, std::string> { return -x; });
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->size(), items.size());
  // The last input is 1999, so its negation at the back shows that the end of the order is kept.
  EXPECT_EQ(fine->back(), -1999);
  auto none = par_first_error<int>(std::span<const int>(), [](int x) -> Result<int, std::string> { return x; });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tembic

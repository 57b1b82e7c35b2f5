// The lists drawn from the warm-file table, in the orders their users depend
// on: the commit carries (and counts its steps) in the carry list's order,
// and a reader tells unlisted warm files in the record's order of names.
#include "base/warm_files.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/generation_layout.h"

namespace tembic {
namespace {

template <class List>
std::vector<std::string_view> as_vector(const List& list) {
  return std::vector<std::string_view>(std::begin(list), std::end(list));
}

TEST(WarmFileTable, EveryListDrawnFromItInItsOrder) {
  struct Case {
    const char* list;
    std::vector<std::string_view> got;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"listed by the warm record", as_vector(kWarmFileNames),
       {"postings.bin", "ann.bin", "ann.files", "ann.model.json", "ann.calib", "ann.stamp", "ann.dense",
        "ann.dense.json"}},
      {"carried by a commit", as_vector(kCarriedDenseFiles),
       {"ann.bin", "ann.files", "ann.model.bin", "ann.model.json", "ann.calibration.json", "ann.stamp", "warm.set"}},
      {"watched by an open search", as_vector(kSearchedWarmFiles),
       {"postings.bin", "ann.bin", "ann.files", "ann.model.bin", "ann.model.json", "ann.calib", "ann.stamp",
        "ann.dense", "ann.dense.json"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.list;
}

}  // namespace
}  // namespace tembic

/*
 * Checks that packing puts a record's first 32-bit identifier in the high half of a 64-bit key,
 * its second in the low half.
 */
#include "resolve/record_keys.h"

#include <gtest/gtest.h>

namespace tembic {
namespace {

TEST(RecordKeys, IdentifiersPackHighThenLow) {
  std::vector<LinkKeyFields> records{{7, 9, 42}, {0xffffffffu, 0, 1}, {0, 0xffffffffu, UINT64_MAX}};
  auto packed = par_pack_record_keys(std::span<const LinkKeyFields>(records), [](const LinkKeyFields& f) { return f; });
  ASSERT_TRUE(packed.ok());
  // 7 * 2^32 + 9 = 30'064'771'081.
  EXPECT_EQ(*packed, (std::vector<PackedRecordKey>{
                         {30'064'771'081ull, 42}, {0xffffffff00000000ull, 1}, {0xffffffffull, UINT64_MAX}}));
}

}  // namespace
}  // namespace tembic

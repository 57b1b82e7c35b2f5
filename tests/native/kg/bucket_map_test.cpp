#include "kg/bucket_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace tembic {
namespace {

// Entries that share a file key keep their file-table order in the by-key
// copy, on either side of the 20 entries where the sort changes method.
TEST(BucketMap, EqualKeysKeepTheirTableOrderInFilesByKey) {
  for (uint32_t count : {5u, 20u, 21u, 64u}) {
    std::vector<FileTableEntry> files;
    uint64_t row = 0;
    // Keys descend and repeat (3 keys), so the sort moves every entry; the
    // first row tells entries of one key apart.
    for (uint32_t i = 0; i < count; ++i) {
      files.push_back(FileTableEntry{100 - (i % 3), row, 2});
      row += 2;
    }
    auto map = build_bucket_map({0, row}, files, 1);
    const std::vector<FileTableEntry>& by_key = map->files_by_key();
    ASSERT_EQ(by_key.size(), files.size()) << count;
    EXPECT_EQ(map->files(), files) << count;
    std::vector<FileTableEntry> expected;
    for (uint64_t key : {98u, 99u, 100u})
      for (const FileTableEntry& f : files)
        if (f.key == key) expected.push_back(f);
    EXPECT_EQ(by_key, expected) << count;
  }
}

TEST(BucketMap, LookupOutsideEveryBlockIsNone) {
  auto empty = build_bucket_map({}, {}, 0);
  EXPECT_EQ(empty->total_rows(), 0u);
  EXPECT_FALSE(bucket_map_lookup(*empty, 0));
  // Bucket 1 is empty and shares its base with bucket 2.
  auto map = build_bucket_map({0, 4, 4, 6}, {{7, 0, 3}, {8, 4, 2}}, 3);
  EXPECT_EQ(bucket_map_lookup(*map, 2), (std::pair<uint64_t, uint32_t>{7, 2}));
  EXPECT_FALSE(bucket_map_lookup(*map, 3));  // in no file block
  EXPECT_EQ(bucket_map_lookup(*map, 5), (std::pair<uint64_t, uint32_t>{8, 1}));
  EXPECT_FALSE(bucket_map_lookup(*map, 6));  // the total
  ASSERT_EQ(map->entries().size(), 3u);
  EXPECT_EQ(map->entries()[1].base, map->entries()[2].base);
  EXPECT_EQ(map->entries()[1].rows, 0u);
}

}  // namespace
}  // namespace tembic

/*
 * Builds usage families in fresh temp directories and checks the files and rows that come out.
 * save_usage writes one slab per bucket and a toc under usage/, open_usage loads them for rows_of,
 * and usage_delta derives a new family from a prior one plus removed and added rows. Inode numbers
 * show whether a slab was carried over as the same file or written again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "kg/kg_fixtures.h"
#include "kg/store_conventions.h"
#include "kg/usage_family.h"

namespace tembic {
namespace {


// Equal numbers on one file system mean two names for one file. lstat does not follow links, so a
// symbolic link to the prior slab would have its own number and would not pass for a carried one.
ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST(UsageFamily, BucketsOrderAndDuplicates) {
  std::string gen = make_temp_dir();
  // With 16 buckets, keys 5 and 21 share bucket 5 (21 - 16 = 5) and key 16 falls in bucket 0. The
  // pair (5, 9) is given twice and must be stored once.
  ASSERT_TRUE(save_usage(gen, {{21, 1}, {5, 9}, {16, 3}, {5, 9}, {5, 2}}, 16, std::nullopt));
  auto fam = open_usage(gen);
  ASSERT_TRUE(fam);
  EXPECT_EQ(fam->rows_of(5), (std::vector<UsageRow>{{5, 2}, {5, 9}, {21, 1}}));
  EXPECT_EQ(fam->rows_of(0), (std::vector<UsageRow>{{16, 3}}));
  EXPECT_FALSE(fam->buckets[1]);
  // Bucket 1 received no row, yet its file exists with 20 bytes, although the opened family holds
  // nothing for it.
  EXPECT_EQ(read_file_no_follow(path_join(gen, "usage/0001.idx"), 1ull << 30)->size(), 20u);
  EXPECT_EQ(usage_delta(gen, gen, 0, {}, {}).error().message, "usage family requires a bucket count");
  EXPECT_EQ(save_usage(gen, {}, 0, std::nullopt).error().message, "usage family requires a bucket count");
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(UsageFamily, ReuseSweepAndToc) {
  std::string prior = make_temp_dir(), next = make_temp_dir();
  std::vector<UsageRow> rows = {{1, 1}, {2, 2}, {3, 3}};
  ASSERT_TRUE(save_usage(prior, rows, 16, std::nullopt));
  ASSERT_TRUE(make_dirs(path_join(next, "usage")));
  // A slab number past the 16 buckets, a leftover temporary file and a name that is no number:
  // saving sweeps the first two and leaves the third alone.
  for (const char* n : {"0020.idx", "0003.idx.tmp", "abc.idx"})
    ASSERT_TRUE(write_file_atomic(path_join(next, std::string("usage/") + n), std::string_view("x")));
  ASSERT_TRUE(save_usage(next, rows, 16, prior));
  EXPECT_EQ(entry_type(path_join(next, "usage/0020.idx")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(next, "usage/0003.idx.tmp")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(next, "usage/abc.idx")), EntryType::Regular);
  // The loop covers the 13 empty buckets too, so their slabs are shared with the prior family like
  // the filled ones.
  for (uint32_t b = 0; b < 16; ++b)
    EXPECT_EQ(inode(path_join(prior, "usage/" + slab_name(b, ".idx"))), inode(path_join(next, "usage/" + slab_name(b, ".idx"))));

  // Trailing bytes are ignored; a total that does not match is unreadable.
  std::string toc = path_join(prior, "usage/toc.bin");
  auto bytes = *read_file_no_follow(toc, 1ull << 30);
  ASSERT_TRUE(write_file_atomic(toc, bytes + "extra"));
  EXPECT_TRUE(read_usage_toc(toc));
  // `bytes` is still the text without "extra", so this one flipped bit is the only difference from
  // a good toc.
  bytes[12] ^= 1;
  ASSERT_TRUE(write_file_atomic(toc, bytes));
  EXPECT_FALSE(read_usage_toc(toc));
  EXPECT_FALSE(open_usage(prior));
  for (const auto& d : {prior, next}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(UsageFamily, DeltaCarriesCleanBucketsAndKeepsRowsStillInUse) {
  std::string prior = make_temp_dir(), same = make_temp_dir(), changed = make_temp_dir();
  ASSERT_TRUE(save_usage(prior, {{1, 10}, {1, 11}, {2, 20}}, 16, std::nullopt));
  const std::string prior_toc = *read_file_no_follow(path_join(prior, "usage/toc.bin"), 1ull << 30);

  // Equal removed and added lists: every slab carried, a byte-identical toc.
  std::unordered_set<UsageRow, UsageRowHash> removed = {{1, 10}};
  std::vector<UsageRow> added = {{1, 10}};
  ASSERT_TRUE(usage_delta(same, prior, 16, removed, added));
  EXPECT_EQ(*read_file_no_follow(path_join(same, "usage/toc.bin"), 1ull << 30), prior_toc);
  EXPECT_EQ(inode(path_join(same, "usage/0001.idx")), inode(path_join(prior, "usage/0001.idx")));

  // Removing (1, 11) and (2, 20), adding (2, 20) back and (3, 30): the row
  // removed and added again stays.
  removed = {{1, 11}, {2, 20}};
  // (1, 10) is already in the prior family and is not removed, so adding it must not give a second
  // row: bucket 1 goes from 10 and 11 to just 10.
  added = {{2, 20}, {3, 30}, {1, 10}};
  ASSERT_TRUE(usage_delta(changed, prior, 16, removed, added));
  auto fam = open_usage(changed);
  ASSERT_TRUE(fam);
  EXPECT_EQ(fam->rows_of(1), (std::vector<UsageRow>{{1, 10}}));
  EXPECT_EQ(fam->rows_of(2), (std::vector<UsageRow>{{2, 20}}));
  EXPECT_EQ(fam->rows_of(3), (std::vector<UsageRow>{{3, 30}}));
  EXPECT_EQ(inode(path_join(changed, "usage/0002.idx")), inode(path_join(prior, "usage/0002.idx")));  // same bytes
  EXPECT_NE(inode(path_join(changed, "usage/0001.idx")), inode(path_join(prior, "usage/0001.idx")));

  // Slabs can be carried only while the count stays the same: key 17 belongs to bucket 1 of 16 but
  // to bucket 17 of 32.
  EXPECT_EQ(usage_delta(changed, prior, 32, {}, {}).error().message, "usage delta: bucket count moved");
  EXPECT_EQ(usage_delta(changed, same + "/none", 16, {}, {}).error().message,
            "usage delta requires a readable prior family");
  for (const auto& d : {prior, same, changed}) ASSERT_TRUE(remove_tree_no_follow(d));
}

}  // namespace
}  // namespace tembic

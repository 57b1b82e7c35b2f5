// Tree-relative paths, file keys, bucket counts and the bucket of a file.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/storage_identity.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

// Without a matching root prefix only the slash step applies: "/other/x" becomes "other/x". A root
// that ends in a slash uses that slash up in the prefix, and the result is the same as without it.
TEST(StorageIdentity, TreeRelativePathRemovesTheRootBytesThenOneSlash) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/src/tree", "/src/tree/a/b.c", "a/b.c"},
      {"/src/tree/", "/src/tree/a/b.c", "a/b.c"},
      // The root is a byte prefix, not a path component.
      {"/src/tree", "/src/treehouse/x", "house/x"},
      {"/src/tree", "/src/tree", ""},
      {"/src/tree", "/src/tree\\a.py", "\\a.py"},
      {"/src/tree", "/src/tree//a", "/a"},
      {"/src/tree", "/other/x", "other/x"},
      {"/src/tree", "rel/x", "rel/x"},
      {"/", "/a/b", "a/b"},
      {"", "/a", "a"},
      {"", "a", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(tree_relative_path(c.path, c.root), c.want) << c.root << " " << c.path;
}

TEST(StorageIdentity, FileKeyIsTheHashOfTheTreeRelativePath) {
  EXPECT_EQ(file_key(tree_relative_path("/src/tree/a.c", "/src/tree")), xxh3_64("a.c"));
  EXPECT_EQ(file_key(tree_relative_path("/src/tree", "/src/tree")), xxh3_64(""));
  // file_key hashes its argument as given, so callers have to strip the root and slash first or
  // the same file gets another key.
  EXPECT_NE(file_key("a.c"), file_key("/a.c"));
}

// One bucket per 512 files, rounded up to a power of two and held between 16 and 4096. 8192 files
// fill exactly 16 buckets, and one more file doubles that to 32. The largest count must reach the
// cap without overflowing.
TEST(StorageIdentity, BucketCountsAndBuckets) {
  struct Case {
    uint64_t files;
    uint32_t buckets;
  } cases[] = {{0, 16},         {1, 16},         {512, 16},       {513, 16},       {8192, 16},
               {8193, 32},      {16384, 32},     {16385, 64},     {1048576, 2048}, {1048577, 4096},
               {2097152, 4096}, {10000000, 4096}, {UINT64_MAX, 4096}};
  for (const Case& c : cases) EXPECT_EQ(bucket_count_for_files(c.files), c.buckets) << c.files;

  EXPECT_EQ(bucket_of(0xFFFFFFFF00000000ull, 16), 0u);  // only the low 32 bits count
  EXPECT_EQ(bucket_of(0x123456789ABCDEF7ull, 16), 7u);
  // The count is a power of two, so the bucket is the low bits of the key: 4096 keeps twelve of
  // them, 0xEF7.
  EXPECT_EQ(bucket_of(0x123456789ABCDEF7ull, 4096), 0xEF7u);
  EXPECT_EQ(bucket_of(xxh3_64("a.py"), 32), static_cast<uint32_t>(xxh3_64("a.py")) & 31);
}

}  // namespace
}  // namespace tembic

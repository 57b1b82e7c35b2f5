/*
 * Saves signature rows as one slab per bucket with a table of contents, then reads them back
 * through open_sigs and read_sig_rows. A row arrives with a node number, which the bucket map
 * turns into a file key and a row within that file. Reading turns the pair into a node number
 * again with the map of the target store, so a file that store lacks makes the whole read fail.
 * Other tests check the reuse of unchanged slabs, the removal of stale files, damaged slabs and
 * the digest of a single bucket.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/kg_fixtures.h"
#include "kg/sig_store.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {


// Two buckets: files 11 (rows 0-2) and 22 (rows 3-4) in bucket 0, file 33
// (rows 5-9) in bucket 1.
std::shared_ptr<const BucketMap> two_buckets() {
  // There is one more base than there are buckets. The last, 10, is the end of the universe, so
  // node 10 is already outside it.
  return build_bucket_map({0, 5, 10}, {{11, 0, 3}, {22, 3, 2}, {33, 5, 5}}, 2);
}

// The whole signature is filled with one byte value, which makes rows easy to tell apart after a
// round trip.
StoredSigRow sig(uint32_t node, uint8_t fill, uint32_t shingles = 4) {
  StoredSigRow r;
  r.signature.fill(fill);
  r.node = node;
  r.shingles = shingles;
  return r;
}

ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

TEST(SigStore, NoRowsGiveHeaderOnlySlabs) {
  std::string gen = make_temp_dir();
  ASSERT_TRUE(save_sigs(gen, {}, *two_buckets(), std::nullopt));
  auto toc = read_sigs_toc(path_join(gen, "sigs/toc.bin"));
  ASSERT_TRUE(toc);
  ASSERT_EQ(toc->size(), 2u);
  auto slab = *read_file_no_follow(path_join(gen, "sigs/0001.bin"), 1ull << 30);
  // A bucket without rows still gets a file, which is just the 20-byte header. Its table entry
  // holds 0 rows, the length 20 and the hash of those bytes.
  EXPECT_EQ(slab.size(), 20u);
  EXPECT_EQ((*toc)[1], (SigTocEntry{0, 20, xxh3_64(slab)}));
  auto fam = open_sigs(gen);
  ASSERT_TRUE(fam);
  // A bucket with no rows opens as an empty slot, so a reader has to test the slot before using
  // it.
  EXPECT_FALSE(fam->buckets[0]);
  EXPECT_FALSE(fam->buckets[1]);
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(SigStore, RoundTripDigestAndReuse) {
  auto map = two_buckets();
  // The rows are out of order on purpose, since the save has to sort them. One has a different
  // shingle count to show that this field is stored with its row.
  std::vector<StoredSigRow> rows = {sig(9, 1), sig(4, 2), sig(0, 3), sig(5, 4, 2)};
  std::string a = make_temp_dir(), b = make_temp_dir();
  ASSERT_TRUE(save_sigs(a, rows, *map, std::nullopt));
  auto fam = open_sigs(a);
  ASSERT_TRUE(fam);
  auto back = read_sig_rows(*fam, *map);
  ASSERT_TRUE(back);
  // Bucket order, then (file key, row in file): 0 (file 11), 4 (file 22), then 5 and 9 (file 33).
  EXPECT_EQ(*back, (std::vector<StoredSigRow>{sig(0, 3), sig(4, 2), sig(5, 4, 2), sig(9, 1)}));
  // The digest of each entry is the XXH3 of the slab file.
  auto toc = *read_sigs_toc(path_join(a, "sigs/toc.bin"));
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(toc[i].digest, xxh3_64(*read_file_no_follow(path_join(a, "sigs/" + slab_name(i, ".bin")), 1ull << 30)));

  ASSERT_TRUE(save_sigs(b, rows, *map, a));
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(inode(path_join(a, "sigs/" + slab_name(i, ".bin"))), inode(path_join(b, "sigs/" + slab_name(i, ".bin"))));
  // In place: kept as is.
  const ino_t kept = inode(path_join(a, "sigs/0000.bin"));
  ASSERT_TRUE(save_sigs(a, rows, *map, a));
  EXPECT_EQ(inode(path_join(a, "sigs/0000.bin")), kept);
  for (const auto& d : {a, b}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(SigStore, ErrorsAndStaleFiles) {
  auto map = two_buckets();
  std::string gen = make_temp_dir();
  auto out = save_sigs(gen, std::vector<StoredSigRow>{sig(10, 1)}, *map, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "sig row outside the node universe");
  // A map with the single base 0 has no bucket, and the save refuses it even when there are no
  // rows to store.
  auto none = build_bucket_map({0}, {}, 0);
  EXPECT_EQ(save_sigs(gen, {}, *none, std::nullopt).error().message, "sigs family requires node bases");

  // Five buckets of one row each, all within a single file, so a file's block may cross bucket
  // borders. The stale file 0007.bin lies beyond the last bucket, 4.
  auto five = build_bucket_map({0, 1, 2, 3, 4, 5}, {{1, 0, 5}}, 5);
  ASSERT_TRUE(make_dirs(path_join(gen, "sigs")));
  for (const char* n : {"0007.bin", "0002.bin.tmp", "notes.txt"})
    ASSERT_TRUE(write_file_atomic(path_join(gen, std::string("sigs/") + n), std::string_view("x")));
  ASSERT_TRUE(save_sigs(gen, std::vector<StoredSigRow>{sig(4, 1)}, *five, std::nullopt));
  EXPECT_EQ(entry_type(path_join(gen, "sigs/0007.bin")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(gen, "sigs/0002.bin.tmp")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(gen, "sigs/notes.txt")), EntryType::Regular);
  EXPECT_EQ(entry_type(path_join(gen, "sigs/toc.bin")), EntryType::Regular);
  auto fam = open_sigs(gen);
  ASSERT_TRUE(fam);
  ASSERT_TRUE(fam->buckets[4]);  // node 4 lies in the last bucket
  // A target store without the file: no rows at all.
  auto other = build_bucket_map({0, 5}, {{2, 0, 5}}, 1);
  EXPECT_FALSE(read_sig_rows(*fam, *other));
  // A slab whose header names another bucket, or of the wrong size.
  auto slab = *read_file_no_follow(path_join(gen, "sigs/0004.bin"), 1ull << 30);
  // Changes the bucket number in the header from 4 to 3 and leaves the length as it was. The byte
  // appended further down then makes the file longer than its table entry says.
  slab[8] = 3;
  ASSERT_TRUE(write_file_atomic(path_join(gen, "sigs/0004.bin"), slab));
  EXPECT_FALSE(open_sigs(gen));
  slab.push_back('x');
  ASSERT_TRUE(write_file_atomic(path_join(gen, "sigs/0004.bin"), slab));
  EXPECT_FALSE(open_sigs(gen));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(SigStore, RowsReadBackInBucketOrderAcrossEmptyBuckets) {
  // Eight buckets of five rows, one file each; buckets 2 and 5 hold no row.
  std::vector<uint64_t> bases;
  std::vector<FileTableEntry> files;
  for (uint64_t b = 0; b < 8; ++b) {
    bases.push_back(5 * b);
    files.push_back({100 + b, 5 * b, 5});
  }
  bases.push_back(40);
  auto map = build_bucket_map(bases, files, 8);
  std::vector<StoredSigRow> rows;
  // Keeps the even nodes outside 10 to 14 and 25 to 29, which gives 15 rows.
  for (uint32_t node = 0; node < 40; ++node)
    if (node / 5 != 2 && node / 5 != 5 && node % 2 == 0) rows.push_back(sig(node, static_cast<uint8_t>(node)));
  std::string gen = make_temp_dir();
  // The rows go in backwards. They come out ascending because both the buckets and the file keys
  // rise with the node number.
  std::vector<StoredSigRow> shuffled(rows.rbegin(), rows.rend());
  ASSERT_TRUE(save_sigs(gen, shuffled, *map, std::nullopt));
  auto fam = open_sigs(gen);
  ASSERT_TRUE(fam);
  EXPECT_FALSE(fam->buckets[2]);
  EXPECT_EQ(read_sig_rows(*fam, *map), rows);
  // A target store that lacks the last bucket's file reads no rows at all.
  std::vector<FileTableEntry> fewer(files.begin(), files.end() - 1);
  EXPECT_FALSE(read_sig_rows(*fam, *build_bucket_map(bases, fewer, 8)));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(SigStore, BucketDigestAndNames) {
  std::vector<SigSlabRow> rows(3);
  rows[1].file_key = 7;
  // Bucket b owns the rows from bounds[b] up to bounds[b + 1]: bucket 0 has row 0, bucket 1 none
  // and bucket 2 rows 1 and 2. Bucket 3 has no upper bound, so asking for it is refused.
  std::vector<uint64_t> bounds = {0, 1, 1, 3};
  for (uint32_t b = 0; b < 3; ++b) {
    auto e = sig_bucket_digest(rows, bounds, b);
    ASSERT_TRUE(e);
    auto slab = encode_sig_slab(std::span(rows).subspan(bounds[b], bounds[b + 1] - bounds[b]), b);
    EXPECT_EQ(e->digest, XXH3_64bits(slab.data(), slab.size()));
    EXPECT_EQ(e->length, slab.size());
  }
  EXPECT_EQ(sig_bucket_digest(rows, bounds, 1)->length, 20u);
  EXPECT_FALSE(sig_bucket_digest(rows, bounds, 3));
  // One to five digits are accepted, with no need for the four-digit padding. Six digits, no
  // digits or another suffix are not.
  for (const char* yes : {"sigs/toc.bin", "sigs/0.bin", "sigs/12345.bin"}) EXPECT_TRUE(is_sigs_family_file(yes)) << yes;
  for (const char* no : {"sigs/123456.bin", "sigs/toc.tmp", "sig/0000.bin", "sigs/.bin"})
    EXPECT_FALSE(is_sigs_family_file(no)) << no;
}

}  // namespace
}  // namespace tembic

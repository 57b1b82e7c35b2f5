/*
 * Writes product packs in the flat and the bucketed layout into temporary directories, opens them
 * again and compares bytes, link counts and lookups with values worked out by hand. The helpers
 * build a spool file together with a plan whose entries either point into that spool or ask for
 * reuse from a previous pack; a writer takes both, and open_products reads the result. Successful
 * writes consume the spool, so each write is preceded by a new one. Later tests damage, shorten or
 * link the files before opening them, to pin down which layout answers and which entries are lost.
 * Environment settings are held by scoped objects, which must live as long as the calls that
 * depend on them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "ingest/products/products_pack.h"
#include "ingest/products/products_pack_writer.h"
#include "scoped_env.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // path, product bytes

// Sets (or, with nullptr, unsets) an environment variable for one scope.
std::string file_text(const std::string& path) {
  // A failed read gives a marker text instead of stopping the test, so a missing file shows up as
  // a plain mismatch in the comparison.
  auto t = read_file_no_follow(path, 1ull << 30);
  return t ? *t : std::string("<missing>");
}

// A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
// test goes on.
void put_file(const std::string& path, std::string_view bytes) { ASSERT_TRUE(write_file_atomic(path, bytes)); }

// Builds the expected records independently of the pack writers: path length, path, product
// length, product, with no padding. Path "a" with product "b" takes 4 + 1 + 4 + 1 = 10 bytes.
std::string records_bytes(const Files& files) {
  ByteWriter w;
  for (const auto& [path, product] : files) {
    w.u32(static_cast<uint32_t>(path.size()));
    w.bytes(path);
    w.u32(static_cast<uint32_t>(product.size()));
    w.bytes(product);
  }
  auto b = w.take();
  return std::string(b.begin(), b.end());
}

std::string flat_pack_bytes(const Files& files) { return std::string("TPPK\x02\0\0\0", 8) + records_bytes(files); }

// A bucket file starts with 12 bytes, not 8, because its header also holds the bucket's own
// number; the records that follow have the same form as in a flat pack.
std::string bucket_bytes(uint32_t b, const Files& files) {
  ByteWriter w;
  w.bytes(std::string_view("TPPB"));
  w.u32(1);
  w.u32(b);
  auto h = w.take();
  return std::string(h.begin(), h.end()) + records_bytes(files);
}

// Writes `files` to a spool in the given order; the plan entries point into it.
std::vector<PackPlanEntry> spool_files(const std::string& spool, const Files& files) {
  std::vector<PackPlanEntry> plan;
  uint64_t at = 8;
  for (const auto& [path, product] : files) {
    // A plan entry points at the product bytes, not at the start of the record. With "a.py" and
    // "A1" first, the record starts at 8 and its product at 8 + 8 + 4 = 20; the next record starts
    // at 22.
    plan.push_back({path, SpooledProduct{at + 8 + path.size(), static_cast<uint32_t>(product.size())}});
    at += 8 + path.size() + product.size();
  }
  put_file(spool, flat_pack_bytes(files));
  return plan;
}

// An entry without a spooled position tells the writer to fetch the product from the previous
// pack, so a plan with such entries needs one that holds these paths.
std::vector<PackPlanEntry> reused(const std::vector<std::string>& paths) {
  std::vector<PackPlanEntry> plan;
  for (const auto& p : paths) plan.push_back({p, std::nullopt});
  return plan;
}

std::string product_of(const ProductPack& pack, std::string_view path) {
  auto b = pack_product_bytes(pack, path);
  if (!b) return "<none>";
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

nlink_t link_count(const std::string& path) {
  // Uses lstat, so a symbolic link is counted as itself and not as its target. A missing file
  // gives 0, which no existing file has here.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The span borrows the string's bytes, so the string must outlive it.
std::span<const uint8_t> as_bytes_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The largest value stands for a file that is missing or not regular, so it cannot be taken for an
// empty file.
uint64_t file_size(const std::string& path) { return regular_file_size(path).value_or(UINT64_MAX); }

// ---------------------------------------------------------------- flat layout

TEST(ProductsPackFlat, ByteSizesOfEmptyAndSingleEntryPacks) {
  TempTree d;
  ASSERT_TRUE(write_flat_pack({d.root(), nullptr}, spool_files(d / "products.pack.spool", {}), d / "products.pack.spool"));
  EXPECT_EQ(file_size(d / "products.pack"), 8u);
  std::string idx = file_text(d / "products.idx");
  ASSERT_EQ(idx.size(), 24u);
  EXPECT_EQ(idx.substr(0, 8), std::string("TPPI\x02\0\0\0", 8));
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(idx), 8), 8u);
  // The index of an empty pack is 24 bytes: an 8-byte header, the length of the pack it describes
  // at offset 8, and the entry count at 16.
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(idx), 16), 0u);
  // The spool is removed once the pack is written.
  EXPECT_EQ(entry_type(d / "products.pack.spool"), EntryType::Missing);

  std::string product(100, 'p');
  auto plan = spool_files(d / "products.pack.spool", {{"a.rs.", product}});
  ASSERT_TRUE(write_flat_pack({d.root(), nullptr}, plan, d / "products.pack.spool"));
  // 8 bytes of header, 4 + 5 for the path, 4 + 100 for the product: 121.
  EXPECT_EQ(file_size(d / "products.pack"), 121u);
  idx = file_text(d / "products.idx");
  ASSERT_EQ(idx.size(), 24u + 16 + 5);
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(idx), 8), 121u);
  // The single index entry starts at 24 with the path length. The 5 path bytes fill 28 to 32,
  // which puts the product offset at 33 and the product length at 41. The offset 21 is 8 + 4 + 5 +
  // 4, where the product begins in the pack.
  EXPECT_EQ(read_le_at<uint32_t>(as_bytes_span(idx), 24), 5u);
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(idx), 33), 21u);
  EXPECT_EQ(read_le_at<uint32_t>(as_bytes_span(idx), 41), 100u);
  auto pack = open_products(d.root(), std::nullopt);
  ASSERT_TRUE(pack);
  EXPECT_FALSE(pack->strip_root());
  EXPECT_EQ(product_of(*pack, "a.rs."), product);
}

TEST(ProductsPackFlat, RecordsInByteOrderOfPathsAndReuseFromPreviousPack) {
  TempTree g1, g2;
  auto plan = spool_files(g1 / "s", {{"a.py", "A1"}, {"B.py", "B1"}, {"c/d.py", "D1"}});
  ASSERT_TRUE(write_flat_pack({g1.root(), nullptr}, plan, g1 / "s"));
  // Paths compare by byte value, so "B.py" comes before "a.py" although it was spooled second.
  EXPECT_EQ(file_text(g1 / "products.pack"), flat_pack_bytes({{"B.py", "B1"}, {"a.py", "A1"}, {"c/d.py", "D1"}}));

  auto prev = open_products(g1.root(), std::nullopt);
  ASSERT_TRUE(prev);
  auto plan2 = spool_files(g2 / "s", {{"a.py", "A2"}});
  // The reused entries follow the spooled one, so the plan is not in path order; the writer does
  // the sorting.
  for (auto& e : reused({"B.py", "c/d.py"})) plan2.push_back(e);
  ASSERT_TRUE(write_flat_pack({g2.root(), prev}, plan2, g2 / "s"));
  auto pack = open_products(g2.root(), std::nullopt);
  ASSERT_TRUE(pack);
  EXPECT_EQ(product_of(*pack, "a.py"), "A2");
  EXPECT_EQ(product_of(*pack, "B.py"), "B1");
  EXPECT_EQ(product_of(*pack, "c/d.py"), "D1");
  EXPECT_EQ(pack->map_entries().size(), 3u);
}

TEST(ProductsPackFlat, WriterErrors) {
  struct Case {
    const char* name;
    std::vector<PackPlanEntry> plan;
    bool with_previous;
    const char* message;
  };
  // The spool made in the loop below is 18 bytes long, so the range from 8 to 1008 runs past its
  // end. In the last case offset plus length wraps round to 1, and a check on the plain sum would
  // let it through.
  std::vector<Case> cases = {
      {"reused without previous pack", reused({"a.py"}), false, "reused pack entry vanished from prior pack"},
      {"reused missing from previous", reused({"zz.py"}), true, "reused pack entry vanished from prior pack"},
      {"spooled past the end", {{"a.py", SpooledProduct{8, 1000}}}, false, "appended pack entry out of bounds"},
      {"spooled offset overflows", {{"a.py", SpooledProduct{UINT64_MAX, 2}}}, false,
       "appended pack entry out of bounds"},
  };
  TempTree prev_dir;
  ASSERT_TRUE(write_flat_pack({prev_dir.root(), nullptr}, spool_files(prev_dir / "s", {{"a.py", "A"}}), prev_dir / "s"));
  auto prev = open_products(prev_dir.root(), std::nullopt);
  ASSERT_TRUE(prev);
  for (auto& c : cases) {
    // Both writers must refuse the same plan with the same message.
    for (bool bucketed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bucketed ? " (bucketed)" : " (flat)"));
      TempTree d;
      spool_files(d / "s", {{"x", "y"}});
      PackWriterContext ctx{d.root(), c.with_previous ? prev : nullptr};
      auto s = bucketed ? write_bucketed_pack(ctx, c.plan, d / "s", "/t") : write_flat_pack(ctx, c.plan, d / "s");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, c.message);
    }
  }
  TempTree d;
  // An absent spool is an error even when the plan is empty, since the spool is expected to hold
  // at least its header.
  auto s = write_bucketed_pack({d.root(), nullptr}, {}, d / "no-spool", "/t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "pack spool vanished before publish");
}

TEST(ProductsPackFlat, RaisedStopPublishesNoPack) {
  for (bool bucketed : {false, true}) {
    SCOPED_TRACE(bucketed ? "bucketed" : "flat");
    TempTree d;
    auto plan = spool_files(d / "s", {{"a.py", "A"}, {"b.py", "B"}});
    StopRequest stop;
    // Raised before the writer starts, so it has to notice the request by itself. The checks below
    // look at the two tables, the flat index and the bucketed toc, and not at other files that may
    // have been begun.
    stop.raise();
    PackWriterContext ctx{d.root(), nullptr, &stop};
    auto s = bucketed ? write_bucketed_pack(ctx, plan, d / "s", "/t") : write_flat_pack(ctx, plan, d / "s");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, kInterruptedText);
    EXPECT_EQ(entry_type(d / "products.idx"), EntryType::Missing);
    EXPECT_EQ(entry_type(d / "products/toc.bin"), EntryType::Missing);
  }
}

TEST(ProductsPackFlat, ReplacesBucketedLayoutDeletingOnlyItsOwnNames) {
  TempTree d;
  ASSERT_TRUE(write_bucketed_pack({d.root(), nullptr}, spool_files(d / "s", {{"a", "b"}}), d / "s", "/t"));
  ASSERT_EQ(entry_type(d / "products/toc.bin"), EntryType::Regular);
  ASSERT_TRUE(write_flat_pack({d.root(), nullptr}, spool_files(d / "s", {{"a", "b"}}), d / "s"));
  // The directory goes as well, because it held nothing but names that the bucketed writer uses.
  EXPECT_EQ(entry_type(d / "products"), EntryType::Missing);
  EXPECT_EQ(entry_type(d / "products.pack"), EntryType::Regular);
  EXPECT_EQ(entry_type(d / "products.idx"), EntryType::Regular);

  // A name the writer never writes keeps the directory.
  ASSERT_TRUE(write_bucketed_pack({d.root(), nullptr}, spool_files(d / "s", {{"a", "b"}}), d / "s", "/t"));
  EXPECT_EQ(entry_type(d / "products.pack"), EntryType::Missing);
  EXPECT_EQ(entry_type(d / "products.idx"), EntryType::Missing);
  put_file(d / "products/notes.txt", "keep");
  ASSERT_TRUE(write_flat_pack({d.root(), nullptr}, spool_files(d / "s", {{"a", "b"}}), d / "s"));
  // Only the foreign file is left: the bucket files and the toc are still removed, but the
  // directory cannot go while something else is in it.
  EXPECT_EQ(*list_dir(d / "products"), std::vector<std::string>{"notes.txt"});
}

// ------------------------------------------------------------ bucketed layout

TEST(ProductsPackBucketed, BucketCountFromEntriesAndSetting) {
  {
    ScopedEnv unset("TEMBIC_PACK_BUCKETS", nullptr);
    // The values fit one bucket for 512 entries, rounded up to a power of two and held between 16
    // and 4096. 8192 entries fill 16 buckets exactly; 8193 need 17 and get 32. 3000000 would need
    // 5860 and stops at 4096.
    std::vector<std::pair<uint64_t, uint32_t>> by_entries = {{0, 16},          {512, 16},        {513, 16},
                                                             {8192, 16},       {8193, 32},       {1048576, 2048},
                                                             {1048577, 4096}, {3000000, 4096}};
    for (auto [n, b] : by_entries) EXPECT_EQ(pack_bucket_count(n), b) << n;
  }
  // A usable setting is rounded up to a power of two and cut off at 4096, and it may go below 16.
  // Zero, text that is no number, negative values and a number beyond 32 bits are ignored, which
  // leaves 16, the value for 100 entries. 4000000000 still fits into 32 bits and is therefore cut
  // off and not ignored.
  std::vector<std::pair<const char*, uint32_t>> by_setting = {{"1", 1},       {"3", 4},          {"+8", 8},
                                                              {"4096", 4096}, {"5000", 4096},    {"4000000000", 4096},
                                                              {"0", 16},      {"", 16},          {"abc", 16},
                                                              {"-4", 16},     {"99999999999", 16}};
  for (auto [v, b] : by_setting) {
    ScopedEnv set("TEMBIC_PACK_BUCKETS", v);
    EXPECT_EQ(pack_bucket_count(100), b) << v;
  }
}

TEST(ProductsPackBucketed, EmptyPlanWritesSixteenHeadersAndToc) {
  ScopedEnv unset("TEMBIC_PACK_BUCKETS", nullptr);
  TempTree d;
  // Remains of a flat layout, put there to show that the bucketed writer removes them.
  put_file(d / "products.pack", flat_pack_bytes({}));
  put_file(d / "products.idx", "x");
  ASSERT_TRUE(write_bucketed_pack({d.root(), nullptr}, spool_files(d / "s", {}), d / "s", "/t"));
  auto names = *list_dir(d / "products");
  // Sixteen bucket files and the toc. The loop takes names[b] for bucket b, which works because
  // the zero-padded numbers sort in numeric order and before "toc.bin".
  ASSERT_EQ(names.size(), 17u);
  for (uint32_t b = 0; b < 16; ++b) {
    EXPECT_EQ(names[b], bucket_file_name(b));
    EXPECT_EQ(file_text(d / ("products/" + names[b])), bucket_bytes(b, {}));
  }
  std::string toc = file_text(d / "products/toc.bin");
  // A 20-byte head and 16 records of 20 bytes: 20 + 320 = 340. Within each record come the 4-byte
  // entry count, the 8-byte file length and the 8-byte digest, so those of bucket 0 lie at 20, 24
  // and 32.
  ASSERT_EQ(toc.size(), 340u);
  EXPECT_EQ(read_le_at<uint32_t>(as_bytes_span(toc), 8), 16u);
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(toc), 12), 0u);
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(toc), 24), 12u);  // bucket 0's length
  // The digest covers the whole bucket file with its header, so even an empty bucket has one that
  // depends on its number.
  EXPECT_EQ(read_le_at<uint64_t>(as_bytes_span(toc), 32), xxh3_64(bucket_bytes(0, {})));
  EXPECT_EQ(entry_type(d / "products.pack"), EntryType::Missing);
  EXPECT_EQ(entry_type(d / "products.idx"), EntryType::Missing);
  EXPECT_EQ(entry_type(d / "s"), EntryType::Missing);
}

TEST(ProductsPackBucketed, StoresTreeRelativePathsAndFindsThemByAnyForm) {
  TempTree d;
  // Three ways to name a file of the tree: in full below the root, relative, and relative with a
  // leading slash. All of them are stored in the relative form.
  auto plan = spool_files(d / "s", {{"/src/tree/lib/a.rs", "A"}, {"lib/b.rs", "B"}, {"/lib/c.rs", "C"}});
  ASSERT_TRUE(write_bucketed_pack({d.root(), nullptr}, plan, d / "s", "/src/tree"));
  auto pack = open_products(d.root(), std::string("/src/tree"));
  ASSERT_TRUE(pack);
  ASSERT_TRUE(pack->bucket_records());
  std::vector<std::string> stored;
  for (const auto& e : pack->map_entries()) stored.emplace_back(pack->entry_path(e));
  // Sorted for the comparison, so the test does not depend on the order of the map entries.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"lib/a.rs", "lib/b.rs", "lib/c.rs"}));
  for (const char* form : {"/src/tree/lib/a.rs", "lib/a.rs", "/lib/a.rs"}) EXPECT_EQ(product_of(*pack, form), "A") << form;
  EXPECT_EQ(product_of(*pack, "lib/A.rs"), "<none>");
  EXPECT_EQ(product_of(*pack, "lib/zz.rs"), "<none>");
}

// Writes generation `g` with files "f<i>.py" (product "p<i>.<version[i]>").
std::vector<PackPlanEntry> mixed_plan(const TempTree& g, const ProductPack* prev, int n, const std::vector<int>& changed) {
  Files fresh;
  std::vector<std::string> kept;
  for (int i = 0; i < n; ++i) {
    std::string path = "/t/f" + std::to_string(i) + ".py";
    bool is_changed = !prev || std::find(changed.begin(), changed.end(), i) != changed.end();
    if (is_changed) fresh.push_back({path, "p" + std::to_string(i) + (prev ? ".2" : ".1")});
    else kept.push_back(path);
  }
  auto plan = spool_files(g / "s", fresh);
  for (auto& e : reused(kept)) plan.push_back(e);
  return plan;
}

// The mask picks the low bits of the key, so the number of buckets must be a power of two. The key
// is taken from the path relative to the tree: "f5.py", not "/t/f5.py".
uint32_t bucket_of(const std::string& rel, uint32_t buckets) {
  return static_cast<uint32_t>(file_key(rel) & (buckets - 1));
}

TEST(ProductsPackBucketed, CarriesUnchangedBucketsByHardLink) {
  ScopedEnv unset("TEMBIC_PACK_BUCKETS", nullptr);
  TempTree g1, g2;
  const int n = 64;
  ASSERT_TRUE(write_bucketed_pack({g1.root(), nullptr}, mixed_plan(g1, nullptr, n, {}), g1 / "s", "/t"));
  auto prev = open_products(g1.root(), std::string("/t"));
  ASSERT_TRUE(prev && prev->bucket_records());
  const uint32_t changed_bucket = bucket_of("f5.py", 16);
  ASSERT_TRUE(write_bucketed_pack({g2.root(), prev}, mixed_plan(g2, prev.get(), n, {5}), g2 / "s", "/t"));
  auto pack = open_products(g2.root(), std::string("/t"));
  ASSERT_TRUE(pack && pack->bucket_records());
  for (uint32_t b = 0; b < 16; ++b) {
    SCOPED_TRACE(b);
    std::string name = "products/" + bucket_file_name(b);
    const auto& rec = (*pack->bucket_records())[b];
    const auto& old = (*prev->bucket_records())[b];
    if (b == changed_bucket) {
      // This bucket holds the changed file and was written anew, so it has one name only.
      EXPECT_EQ(link_count(g2 / name), 1u);
      EXPECT_NE(rec.digest, old.digest);
    } else {
      // One file under two names, in g1 and in g2. Because both generations share its bytes,
      // changing a bucket file in place would alter the older generation too; a writer has to
      // replace the file instead.
      EXPECT_EQ(link_count(g2 / name), 2u);
      EXPECT_EQ(rec.file_length, old.file_length);
      EXPECT_EQ(rec.digest, old.digest);
      EXPECT_EQ(rec.entry_count, old.entry_count);
    }
    // Checks the toc against the bytes on disk for carried and newly written buckets alike.
    EXPECT_EQ(xxh3_64(file_text(g2 / name)), rec.digest);
  }
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(product_of(*pack, "/t/f" + std::to_string(i) + ".py"), "p" + std::to_string(i) + (i == 5 ? ".2" : ".1"));

  // Writing again into the previous generation's own directory keeps the
  // files in place.
  ASSERT_TRUE(write_bucketed_pack({g2.root(), pack}, mixed_plan(g2, pack.get(), n, {}), g2 / "s", "/t"));
  auto again = open_products(g2.root(), std::string("/t"));
  ASSERT_TRUE(again);
  // Looks at a bucket that was carried before: number 0, or 1 if 0 is the changed one. Two links
  // mean that it is still the file shared with g1 and was not written again.
  EXPECT_EQ(link_count(g2 / ("products/" + bucket_file_name(changed_bucket == 0 ? 1 : 0))), 2u);
  EXPECT_EQ(product_of(*again, "/t/f5.py"), "p5.2");
}

TEST(ProductsPackBucketed, NoCarryAcrossBucketCounts) {
  TempTree g1, g2;
  {
    ScopedEnv set("TEMBIC_PACK_BUCKETS", "16");
    ASSERT_TRUE(write_bucketed_pack({g1.root(), nullptr}, mixed_plan(g1, nullptr, 40, {}), g1 / "s", "/t"));
  }
  auto prev = open_products(g1.root(), std::string("/t"));
  // With 32 buckets one more bit of the key counts, so a bucket of the previous pack splits in
  // two: a key ending in the value 19 was in bucket 3 of 16 and is now in bucket 19. No old file
  // can serve as a whole, yet the single products are still reused, as the last check shows.
  ScopedEnv set("TEMBIC_PACK_BUCKETS", "32");
  ASSERT_TRUE(write_bucketed_pack({g2.root(), prev}, mixed_plan(g2, prev.get(), 40, {}), g2 / "s", "/t"));
  for (uint32_t b = 0; b < 32; ++b) EXPECT_EQ(link_count(g2 / ("products/" + bucket_file_name(b))), 1u) << b;
  auto pack = open_products(g2.root(), std::string("/t"));
  ASSERT_TRUE(pack);
  EXPECT_EQ(product_of(*pack, "/t/f39.py"), "p39.1");
}

TEST(ProductsPackBucketed, DamagedBucketIsNotCarried) {
  ScopedEnv unset("TEMBIC_PACK_BUCKETS", nullptr);
  TempTree g1, g2;
  ASSERT_TRUE(write_bucketed_pack({g1.root(), nullptr}, mixed_plan(g1, nullptr, 32, {}), g1 / "s", "/t"));
  const uint32_t bad = bucket_of("f3.py", 16);
  // Flip one product byte, keeping the length: only the digest tells.
  std::string name = "products/" + bucket_file_name(bad);
  std::string bytes = file_text(g1 / name);
  // A record ends with its product, so the last byte of the file belongs to a product, and the
  // lengths and paths stay readable.
  bytes.back() ^= 0x20;
  put_file(g1 / name, bytes);
  auto prev = open_products(g1.root(), std::string("/t"));
  // Opening succeeds, because the length still agrees with the toc; the damage shows when the
  // bucket is checked.
  ASSERT_TRUE(prev && prev->bucket_records());
  EXPECT_FALSE(prev->bucket_intact(bad));
  EXPECT_EQ(product_of(*prev, "/t/f3.py"), "<none>");

  // Its files are not found, so the build extracts them again.
  std::vector<int> lost;
  for (int i = 0; i < 32; ++i)
    if (!pack_find_entry(*prev, "/t/f" + std::to_string(i) + ".py")) lost.push_back(i);
  // One wrong byte costs the whole bucket: the lost files are exactly as many as its record
  // counts, not just the one whose product changed.
  EXPECT_EQ(lost.size(), (*prev->bucket_records())[bad].entry_count);
  // The lost files are handed in as changed, so the spool supplies all of the bucket's content as
  // ".2" and nothing is read from the damaged file.
  ASSERT_TRUE(write_bucketed_pack({g2.root(), prev}, mixed_plan(g2, prev.get(), 32, lost), g2 / "s", "/t"));
  EXPECT_EQ(link_count(g2 / name), 1u);
  auto pack = open_products(g2.root(), std::string("/t"));
  ASSERT_TRUE(pack);
  EXPECT_TRUE(pack->bucket_intact(bad));
  EXPECT_EQ(product_of(*pack, "/t/f3.py"), "p3.2");

  // Claiming them as reused anyway is an error, never a carry.
  TempTree g3;
  // Here all files are marked as reused, those of the damaged bucket included. Their lookup in
  // prev finds nothing, so the write fails as it does for a path that was never there.
  auto s = write_bucketed_pack({g3.root(), prev}, mixed_plan(g3, prev.get(), 32, {}), g3 / "s", "/t");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "reused pack entry vanished from prior pack");
}

// Many paths looked up at once give what each lookup alone gives, a
// damaged bucket's entries and unknown paths included, whether or not a
// bucket (or every bucket) was checked before; a flat pack has no buckets to
// check.
TEST(ProductsPackBucketed, PathsFoundTogetherAsEachAlone) {
  ScopedEnv unset("TEMBIC_PACK_BUCKETS", nullptr);
  TempTree bucketed, flat;
  ASSERT_TRUE(write_bucketed_pack({bucketed.root(), nullptr}, mixed_plan(bucketed, nullptr, 40, {}), bucketed / "s",
                                  "/t"));
  const std::string name = "products/" + bucket_file_name(bucket_of("f3.py", 16));
  std::string bytes = file_text(bucketed / name);
  bytes.back() ^= 0x20;
  put_file(bucketed / name, bytes);
  // Made from the same 40 files but without damage. The paths are stored in full here, so the
  // relative "f7.py" added below is found only in the bucketed pack, if at all.
  ASSERT_TRUE(write_flat_pack({flat.root(), nullptr}, mixed_plan(flat, nullptr, 40, {}), flat / "s"));
  std::vector<std::string> paths;
  for (int i = 0; i < 44; ++i) paths.push_back("/t/f" + std::to_string(i) + ".py");  // f40 to f43 unknown
  // Adds a relative form, two repeated paths and an empty one, so results have to be matched by
  // position and not by path.
  paths.insert(paths.end(), {"f7.py", "/t/f3.py", "/t/f7.py", ""});
  struct Case {
    const char* what;
    const TempTree& gen;
    // Values from 0 up are positions in paths, where position i holds file f<i>.
    int checked_first;  // a path looked up alone before, -1 none, -2 every bucket
  } cases[] = {{"bucketed, none checked", bucketed, -1},
               {"bucketed, the damaged bucket checked", bucketed, 3},
               {"bucketed, a sound bucket checked", bucketed, 7},
               {"bucketed, every bucket checked", bucketed, -2},
               {"flat", flat, -1},
               {"flat, every bucket checked", flat, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opened anew for each case, so that checks made on buckets in one case do not carry over to
    // the next.
    auto pack = open_products(c.gen.root(), std::string("/t"));
    ASSERT_TRUE(pack);
    if (c.checked_first >= 0) (void)pack_find_entry(*pack, paths[c.checked_first]);
    if (c.checked_first == -2) check_pack_buckets(*pack);
    const std::vector<std::optional<PackEntry>> together = pack_find_entries(*pack, paths);
    ASSERT_EQ(together.size(), paths.size());
    size_t found = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      const std::optional<PackEntry> alone = pack_find_entry(*pack, paths[i]);
      ASSERT_EQ(together[i].has_value(), alone.has_value());
      if (!alone) continue;
      ++found;
      EXPECT_EQ(together[i]->file_key, alone->file_key);
      EXPECT_EQ(together[i]->bucket, alone->bucket);
      EXPECT_EQ(together[i]->product_offset, alone->product_offset);
      EXPECT_EQ(together[i]->product_length, alone->product_length);
    }
    // Some found, some not, and the damaged bucket's entries lost.
    EXPECT_GT(found, 30u);
    EXPECT_LT(found, paths.size());
    // Position 3 is f3, the file that chose the damaged bucket: lost there, present in the flat
    // pack. The case is told apart by the address of its directory object, since gen is a
    // reference.
    EXPECT_EQ(together[3].has_value(), &c.gen == &flat);
  }
}

TEST(ProductsPackBucketed, RemovesStaleBucketFilesAndLeftoversOnly) {
  ScopedEnv unset("TEMBIC_PACK_BUCKETS", nullptr);
  TempTree d, outside;
  ASSERT_TRUE(make_dirs(d / "products"));
  // With 16 buckets the valid numbers end at 15, so 0040 and the link 0041 further down are left
  // over from a larger count. The 0003 files carry a number in use: the temporary one must go and
  // the other must be replaced.
  put_file(d / "products/0040.pack", "old");
  put_file(d / "products/0003.pack.tmp", "half");
  put_file(d / "products/0003.pack", "stale");
  put_file(d / "products/notes.txt", "keep");
  // Ends like a leftover but has no number, so it counts as a foreign file and stays.
  put_file(d / "products/x.pack.tmp", "keep");
  put_file(outside / "target", "outside");
  ASSERT_EQ(::symlink((outside / "target").c_str(), (d / "products/0041.pack").c_str()), 0);
  ASSERT_TRUE(write_bucketed_pack({d.root(), nullptr}, spool_files(d / "s", {}), d / "s", "/t"));
  auto names = *list_dir(d / "products");
  EXPECT_EQ(std::count(names.begin(), names.end(), "0040.pack"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "0041.pack"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "0003.pack.tmp"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "notes.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "x.pack.tmp"), 1);
  EXPECT_EQ(file_text(d / "products/0003.pack"), bucket_bytes(3, {}));
  // The link was removed as a link; the file it pointed to still has its content.
  EXPECT_EQ(file_text(outside / "target"), "outside");
}

TEST(ProductsPackBucketed, PlantedLinksAreReplacedNotWrittenThrough) {
  // With a single bucket, 0000.pack and the toc are the only files to write, so the links below
  // cover the bucket's final and temporary names and the toc's temporary one.
  ScopedEnv set("TEMBIC_PACK_BUCKETS", "1");
  TempTree d, outside;
  put_file(outside / "victim", "untouched");
  ASSERT_TRUE(make_dirs(d / "products"));
  for (const char* name : {"products/0000.pack.tmp", "products/0000.pack", "products/toc.bin.tmp"})
    ASSERT_EQ(::symlink((outside / "victim").c_str(), (d / name).c_str()), 0);
  // This one lies in the way of the flat pack's temporary file.
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (d / "products.pack.tmp").c_str()), 0);
  ASSERT_TRUE(write_bucketed_pack({d.root(), nullptr}, spool_files(d / "s", {{"a", "b"}}), d / "s", "/t"));
  ASSERT_TRUE(write_flat_pack({d.root(), nullptr}, spool_files(d / "s", {{"a", "b"}}), d / "s"));
  EXPECT_EQ(file_text(outside / "victim"), "untouched");
  EXPECT_EQ(entry_type(d / "products.pack"), EntryType::Regular);

  // A linked `products` directory is removed as a link and made real.
  TempTree e;
  ASSERT_TRUE(make_dirs(outside / "elsewhere"));
  ASSERT_EQ(::symlink((outside / "elsewhere").c_str(), (e / "products").c_str()), 0);
  ASSERT_TRUE(write_bucketed_pack({e.root(), nullptr}, spool_files(e / "s", {{"a", "b"}}), e / "s", "/t"));
  EXPECT_EQ(entry_type(e / "products"), EntryType::Directory);
  // Had the writer followed the link, the bucket files would be here.
  EXPECT_TRUE(list_dir(outside / "elsewhere")->empty());
}

TEST(ProductsPackBucketed, PackFileNames) {
  // The name must be toc.bin or a run of digits before ".pack", directly inside products. One,
  // four and five digits are accepted; none, six, or a letter among them is refused, and so are
  // temporary names.
  std::vector<std::pair<const char*, bool>> cases = {
      {"products/toc.bin", true},        {"products/7.pack", true},         {"products/00012.pack", true},
      {"products/0000.pack", true},      {"products/.pack", false},         {"products/123456.pack", false},
      {"products/0001.pack.tmp", false}, {"products/toc.bin.tmp", false},   {"other/0001.pack", false},
      {"products/sub/1.pack", false},    {"products/1a.pack", false},       {"products.pack", false},
  };
  for (auto [path, want] : cases) EXPECT_EQ(is_products_pack_file(path), want) << path;
}

// ------------------------------------------------------------------- reading

TEST(ProductsPackOpen, LayoutChoiceFromSetting) {
  struct Case {
    const char* value;
    bool bucketed;
    bool traced;
  };
  // Unset, empty and "next" choose the bucketed layout in silence, and only the exact lower-case
  // "flat" chooses the other. Anything else also gives the bucketed layout but leaves a trace
  // line, even "bucketed" itself.
  std::vector<Case> cases = {{nullptr, true, false}, {"", true, false}, {"flat", false, false},
                             {"next", true, false},  {"FLAT", true, true}, {"bucketed", true, true}};
  ScopedEnv trace("TEMBIC_PHASE_TRACE", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    ScopedEnv set("TEMBIC_FORMAT", c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(use_bucketed_format(), c.bucketed);
    std::string err = testing::internal::GetCapturedStderr();
    if (!c.traced) {
      EXPECT_EQ(err, "");
    } else {
      // The line contains a running time, so only the text before and after it can be compared.
      EXPECT_TRUE(err.starts_with("[phase ")) << err;
      std::string tail = std::string("s] format: unknown TEMBIC_FORMAT value \"") + c.value +
                         "\" — using the bucketed default\n";
      EXPECT_TRUE(err.ends_with(tail)) << err;
    }
  }
  // With tracing off, an unknown value still gives the default but prints nothing. This object
  // hides the setting made above and is destroyed before it, so the variables are put back in the
  // right order.
  ScopedEnv no_trace("TEMBIC_PHASE_TRACE", nullptr);
  ScopedEnv set("TEMBIC_FORMAT", "weird\"");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(use_bucketed_format());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A generation with a valid bucketed layout (root "/t") and a valid flat pack.
void write_both_layouts(const TempTree& g) {
  ASSERT_TRUE(write_bucketed_pack({g.root(), nullptr}, mixed_plan(g, nullptr, 20, {}), g / "s", "/t"));
  // Written by hand after the bucketed pack, because the bucketed writer would delete it. It has
  // no index and holds a path the buckets do not have, so a lookup of "flat.py" tells which layout
  // was opened.
  put_file(g / "products.pack", flat_pack_bytes({{"flat.py", "F"}}));
}

TEST(ProductsPackOpen, FallsBackFromTocToScanToFlat) {
  ScopedEnv set("TEMBIC_PACK_BUCKETS", "8");
  {
    TempTree g;
    write_both_layouts(g);
    auto pack = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(pack && pack->bucket_records());
    EXPECT_EQ(product_of(*pack, "f1.py"), "p1.1");
    EXPECT_EQ(product_of(*pack, "flat.py"), "<none>");
  }
  {  // bucket 3 longer than its record: the toc is dropped, the files scanned
    TempTree g;
    write_both_layouts(g);
    std::string b3 = file_text(g / "products/0003.pack");
    // Four more bytes than the toc records. The scan that follows still reads the records in front
    // of them, so all 20 files are found, and strip_root shows that paths are still taken relative
    // to the tree.
    put_file(g / "products/0003.pack", b3 + "junk");
    auto pack = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(pack);
    EXPECT_FALSE(pack->bucket_records());
    EXPECT_TRUE(pack->strip_root());
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(product_of(*pack, "/t/f" + std::to_string(i) + ".py"), "p" + std::to_string(i) + ".1");
  }
  {  // no bucket file valid either: the flat files
    TempTree g;
    write_both_layouts(g);
    // The toc is cut to its first four bytes and the bucket files get a wrong magic, so both
    // bucketed ways fail and only the flat pack is left.
    put_file(g / "products/toc.bin", "TPPT");
    for (uint32_t b = 0; b < 8; ++b) put_file(g / ("products/" + bucket_file_name(b)), "TPPX\x01\0\0\0\0\0\0\0");
    auto pack = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(pack);
    EXPECT_FALSE(pack->strip_root());
    EXPECT_EQ(product_of(*pack, "flat.py"), "F");
  }
  // The nearest values outside the range 1 to 4096. The toc is refused for its count, but the
  // bucket files themselves are sound, so the scan still finds f1.
  for (uint32_t count : {0u, 4097u}) {  // bucket counts out of range: not used
    TempTree g;
    write_both_layouts(g);
    std::string toc = file_text(g / "products/toc.bin");
    std::memcpy(toc.data() + 8, &count, 4);
    put_file(g / "products/toc.bin", toc);
    auto pack = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(pack);
    EXPECT_FALSE(pack->bucket_records()) << count;
    EXPECT_EQ(product_of(*pack, "f1.py"), "p1.1");
  }
}

TEST(ProductsPackOpen, ScanTakesOnlyNumberedBucketFiles) {
  TempTree g;
  ASSERT_TRUE(make_dirs(g / "products"));
  // Each file holds one record whose path is the file's own name, whatever bucket its key would
  // select. "+8.pack" counts as number 8, while 4096 is one too many because the numbers end at
  // 4095.
  const std::vector<std::pair<std::string, uint32_t>> files = {{"7.pack", 7},    {"+8.pack", 8},    {"0009.pack", 9},
                                                               {"4096.pack", 0}, {"x.pack", 0},     {"12.pack.tmp", 0},
                                                               {"0007.pack", 7}};
  for (const auto& [name, b] : files) put_file(g / ("products/" + name), bucket_bytes(b, {{name, "P" + name}}));
  auto pack = open_products(g.root(), std::string("/t"));
  ASSERT_TRUE(pack);
  // The slots reach up to the highest number taken, 9, so there are 10; the numbers without a file
  // stay empty.
  EXPECT_EQ(pack->bucket_slots(), 10u);
  for (size_t b = 0; b < 7; ++b) EXPECT_TRUE(pack->bucket_bytes(b).empty()) << b;
  EXPECT_EQ(product_of(*pack, "+8.pack"), "P+8.pack");
  EXPECT_EQ(product_of(*pack, "0009.pack"), "P0009.pack");
  EXPECT_EQ(product_of(*pack, "4096.pack"), "<none>");
  EXPECT_EQ(product_of(*pack, "x.pack"), "<none>");
  EXPECT_EQ(product_of(*pack, "12.pack.tmp"), "<none>");
  // One of the two files of bucket 7 holds the slot; its entry reads correctly.
  bool first = product_of(*pack, "0007.pack") == "P0007.pack";
  bool second = product_of(*pack, "7.pack") == "P7.pack";
  // Exactly one of the two must be readable. Which one is left open, so the test does not depend
  // on the order in which the directory is read.
  EXPECT_TRUE(first != second);
}

TEST(ProductsPackOpen, FlatIndexAndAppendedRecords) {
  TempTree g;
  ASSERT_TRUE(write_flat_pack({g.root(), nullptr}, spool_files(g / "s", {{"a.py", "A1"}, {"b.py", "B1"}}), g / "s"));
  std::string pack_bytes = file_text(g / "products.pack");
  // Records added after the length that the index covers. They are scanned on top of the index,
  // and the last one for a path wins: A1 from the index gives way to A2 and then to A3.
  put_file(g / "products.pack", pack_bytes + records_bytes({{"a.py", "A2"}, {"a.py", "A3"}, {"c.py", "C"}}));
  auto pack = open_products(g.root(), std::nullopt);
  ASSERT_TRUE(pack);
  EXPECT_EQ(product_of(*pack, "a.py"), "A3");
  EXPECT_EQ(product_of(*pack, "b.py"), "B1");
  EXPECT_EQ(product_of(*pack, "c.py"), "C");
  EXPECT_EQ(product_of(*pack, "A.py"), "<none>");

  // An index whose pack length lies beyond the pack: all records are scanned.
  std::string idx = file_text(g / "products.idx");
  // 1048576 is far more than the pack's real size, so the index cannot belong to it.
  uint64_t too_long = 1 << 20;
  std::memcpy(idx.data() + 8, &too_long, 8);
  put_file(g / "products.idx", idx);
  pack = open_products(g.root(), std::nullopt);
  ASSERT_TRUE(pack);
  // No path may be read from the index file, which shows that the index was dropped as a whole and
  // not used in part.
  EXPECT_TRUE(std::all_of(pack->map_entries().begin(), pack->map_entries().end(),
                          [](const PackEntry& e) { return e.path_location == PackPathLocation::BucketMapping; }));
  EXPECT_EQ(product_of(*pack, "a.py"), "A3");
  EXPECT_EQ(product_of(*pack, "b.py"), "B1");

  // A flat pack is looked up by its paths exactly as stored.
  TempTree f;
  ASSERT_TRUE(write_flat_pack({f.root(), nullptr}, spool_files(f / "s", {{"/t/a.rs", "A"}}), f / "s"));
  pack = open_products(f.root(), std::string("/t"));
  ASSERT_TRUE(pack);
  // The root handed to open_products does not change flat lookups: the full path matches, and the
  // shorter forms that a bucketed pack would accept do not.
  EXPECT_EQ(product_of(*pack, "/t/a.rs"), "A");
  EXPECT_EQ(product_of(*pack, "a.rs"), "<none>");
  EXPECT_EQ(product_of(*pack, "/a.rs"), "<none>");
}

TEST(ProductsPackOpen, HostileFilesGiveFallbackOrNothing) {
  ScopedEnv set("TEMBIC_PACK_BUCKETS", "4");
  TempTree outside;
  // Complete, valid packs outside the directories under test. When a link to one of them is
  // refused, the link itself is the reason and not its content.
  write_both_layouts(outside);
  {  // a linked `products` directory is not followed
    TempTree g;
    ASSERT_EQ(::symlink((outside / "products").c_str(), (g / "products").c_str()), 0);
    EXPECT_FALSE(open_products(g.root(), std::string("/t")));
  }
  {  // a linked bucket file: neither the toc nor the scan takes it
    TempTree g;
    write_both_layouts(g);
    ASSERT_TRUE(remove_file_no_follow(g / "products/0002.pack"));
    // The linked file has the same bytes as the one it replaces, since both directories were
    // filled from the same plan; only its being a link differs.
    ASSERT_EQ(::symlink((outside / "products/0002.pack").c_str(), (g / "products/0002.pack").c_str()), 0);
    auto pack = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(pack);
    EXPECT_FALSE(pack->bucket_records());
    EXPECT_TRUE(pack->bucket_bytes(2).empty());
  }
  {  // linked flat files
    TempTree g;
    ASSERT_EQ(::symlink((outside / "products.pack").c_str(), (g / "products.pack").c_str()), 0);
    EXPECT_FALSE(open_products(g.root(), std::nullopt));
  }
  {  // counts beyond the file: no huge reservation, no read past the end
    TempTree g;
    write_both_layouts(g);
    std::string toc = file_text(g / "products/toc.bin");
    uint64_t huge = UINT64_MAX / 2;
    uint32_t many = UINT32_MAX;
    // Offset 12 is the toc's total of entries and offset 20 the entry count of bucket 0; neither
    // can be true for a file this small.
    std::memcpy(toc.data() + 12, &huge, 8);
    std::memcpy(toc.data() + 20, &many, 4);
    put_file(g / "products/toc.bin", toc);
    auto pack = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(pack);
    EXPECT_FALSE(pack->bucket_records());
    // Takes the bucketed layout away, so that the flat files are tried next. Their index claims
    // the largest possible number of entries for a pack of length 0.
    ASSERT_TRUE(remove_tree_no_follow(g / "products"));
    put_file(g / "products.idx", std::string("TPPI\x02\0\0\0", 8) + std::string(8, '\0') + std::string(8, '\xff'));
    auto flat = open_products(g.root(), std::string("/t"));
    ASSERT_TRUE(flat);
    EXPECT_EQ(product_of(*flat, "flat.py"), "F");
  }
  {  // a truncated flat pack keeps the records before the cut
    TempTree g;
    ASSERT_TRUE(write_flat_pack({g.root(), nullptr}, spool_files(g / "s", {{"a", "AAAA"}, {"b", "BBBB"}}), g / "s"));
    std::string bytes = file_text(g / "products.pack");
    // The pack is 34 bytes long and the record of "b" starts at 21. Cutting two bytes leaves it
    // with half of the 4 product bytes it declares, so it is dropped, while "a" ends before the
    // cut.
    put_file(g / "products.pack", bytes.substr(0, bytes.size() - 2));
    auto pack = open_products(g.root(), std::nullopt);
    ASSERT_TRUE(pack);
    EXPECT_EQ(product_of(*pack, "a"), "AAAA");
    EXPECT_EQ(product_of(*pack, "b"), "<none>");
    // Five bytes are less than the 8-byte header, so there is no pack to open at all.
    put_file(g / "products.pack", "TPPK\x02");
    EXPECT_FALSE(open_products(g.root(), std::nullopt));
  }
}

// Every lookup of every stored path stays inside the mappings, whatever bytes
// the table of contents, index or pack holds (ASan checks the reads).
TEST(ProductsPackOpen, MutatedFilesNeverReadOutside) {
  ScopedEnv set("TEMBIC_PACK_BUCKETS", "2");
  // A fixed seed repeats the same changes on each run, so a failure can be reproduced.
  std::mt19937 rng(1234);
  for (const char* target : {"products/toc.bin", "products/0001.pack", "products.idx", "products.pack"}) {
    TempTree g;
    ASSERT_TRUE(write_bucketed_pack({g.root(), nullptr}, mixed_plan(g, nullptr, 6, {}), g / "s", "/t"));
    ASSERT_TRUE(make_dirs(g / "flat"));
    // The flat pack gets its own directory because writing it into g would delete the bucketed
    // one. Both are built from the spool g/s, which the first write consumed and mixed_plan fills
    // again.
    ASSERT_TRUE(write_flat_pack({g / "flat", nullptr}, mixed_plan(g, nullptr, 6, {}), g / "s"));
    std::string dir = std::string(target).starts_with("products/") ? g.root() : g / "flat";
    const std::string original = file_text(path_join(dir, target));
    for (int round = 0; round < 150; ++round) {
      std::string bytes = original;
      int flips = 1 + static_cast<int>(rng() % 4);
      // Every round starts from the unchanged bytes and alters up to four positions, so damage
      // does not pile up.
      for (int k = 0; k < flips; ++k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      // Every fifth round also cuts the file at a random length, possibly to nothing. The cut
      // comes after the flips, whose modulo needs a size above zero.
      if (round % 5 == 0) bytes.resize(rng() % (bytes.size() + 1));
      put_file(path_join(dir, target), bytes);
      auto pack = open_products(dir, std::string("/t"));
      // No pack is a valid answer to damaged files; the test only asks that whatever does open can
      // be read.
      if (!pack) continue;
      for (std::span<const PackEntry> entries : {pack->map_entries(), pack->overflow_entries()}) {
        for (const PackEntry& e : entries) {
          std::string path(pack->entry_path(e));
          (void)product_of(*pack, path);
        }
      }
      // The stored paths may themselves be damaged, so the true names are looked up as well.
      for (int i = 0; i < 6; ++i) (void)product_of(*pack, "/t/f" + std::to_string(i) + ".py");
    }
  }
}

TEST(ProductsPackOpen, ConcurrentLookupsAgree) {
  ScopedEnv set("TEMBIC_PACK_BUCKETS", "4");
  TempTree g;
  ASSERT_TRUE(write_bucketed_pack({g.root(), nullptr}, mixed_plan(g, nullptr, 200, {}), g / "s", "/t"));
  auto pack = open_products(g.root(), std::string("/t"));
  ASSERT_TRUE(pack);
  // Each thread counts in its own element, so the counters need no lock; they are read only after
  // all threads have been joined.
  std::vector<int> found(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // All four threads use one newly opened pack and start with the same paths, so work that a
      // bucket needs on its first lookup can be met by several threads at once. Each must still
      // find all 200 products.
      for (int i = 0; i < 200; ++i)
        if (product_of(*pack, "/t/f" + std::to_string(i) + ".py") == "p" + std::to_string(i) + ".1") ++found[t];
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(found, std::vector<int>(4, 200));
}

}  // namespace
}  // namespace tembic

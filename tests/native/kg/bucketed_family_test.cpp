/*
 * Checks how a bucketed family is saved, interrupted, carried and patched, using eight tiny slabs
 * whose content follows from the bucket number alone. The codecs hand these slabs to
 * save_bucketed_family, and the tests build the same slabs again to compare them with the files on
 * disk. Two codecs extend EncodedSlabCodec, one to raise a stop request at a chosen moment and one
 * to track which buckets are held. The patch tests begin with a saved family, edit its table of
 * contents through FamilyTocPatch and expect exact bytes back.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <functional>
#include <mutex>
#include <set>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/generation_carry.h"
#include "kg/bucketed_family.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// The patch cases below write out buckets 0 to 7 by hand for "all changed", so that list has to
// follow this count.
constexpr uint32_t kBuckets = 8;

// Saves, reads and patches share this one layout. A table whose magic or version differs from it
// is refused, as the damage cases below show.
FamilyToc usage_layout() { return {store_family("usage"), toc_magic("TUST"), 1, toc_max_bytes(kSlabTocEntrySize)}; }

// Gives the same slab for the same bucket on every call, so expected values can be rebuilt instead
// of stored. Bucket 5, for example, has the bytes 5, 1, 2, 3 and 5 rows; bucket 0 has bytes but
// zero rows.
EncodedSlab slab_of(uint32_t b) {
  EncodedSlab s;
  s.bytes = {static_cast<uint8_t>(b), 1, 2, 3};
  s.rows = b;
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

// A codec whose bucket `raise_at` raises the stop request, while it is
// encoded or while its slab is written.
class RaisingCodec : public EncodedSlabCodec {
 public:
  // The encoder captures the constructor arguments, as the members are not yet initialised while
  // the base is being built. The stop request is held by reference and has to outlive the codec.
  RaisingCodec(StopRequest& stop, uint32_t raise_at, bool while_writing)
      : EncodedSlabCodec(usage_layout(), kBuckets,
                         [&stop, raise_at, while_writing](uint32_t b) -> Result<EncodedSlab> {
                           // The slab is still returned as a success after the raise, so the error
                           // the test expects has to come from the save noticing the request.
                           if (!while_writing && b == raise_at) stop.raise();
                           return slab_of(b);
                         }),
        stop_(stop), raise_at_(raise_at), while_writing_(while_writing) {}
  SlabBytes bytes(uint32_t b, size_t f) const {
    // A const method may do this because stop_ is a reference: const covers the reference, not the
    // object it names.
    if (while_writing_ && b == raise_at_) stop_.raise();
    return EncodedSlabCodec::bytes(b, f);
  }

 private:
  StopRequest& stop_;
  uint32_t raise_at_;
  bool while_writing_;
};

// Covers a stop at the first, a middle and the last bucket. The last bucket while writing is the
// tightest case, since little but the table of contents remains to be done by then.
TEST(BucketedFamily, RaisedStopEndsTheSaveBeforeItsTableOfContents) {
  struct Case {
    uint32_t raise_at;
    bool while_writing;
  };
  for (const Case c : {Case{0, false}, Case{5, false}, Case{kBuckets - 1, false}, Case{0, true},
                       Case{kBuckets - 1, true}}) {
    const std::string what = "bucket " + std::to_string(c.raise_at) + (c.while_writing ? " writing" : " encoding");
    const std::string gen = make_temp_dir();
    StopRequest stop;
    RaisingCodec codec(stop, c.raise_at, c.while_writing);
    auto saved = save_bucketed_family(codec, usage_layout(), kBuckets, gen, std::nullopt, &stop);
    ASSERT_FALSE(saved) << what;
    EXPECT_EQ(saved.error().message, kInterruptedText) << what;
    // Slabs written before the stop may remain; what counts is that no table of contents exists to
    // present them as a complete family.
    EXPECT_EQ(entry_type(path_join(gen, "usage/toc.bin")), EntryType::Missing) << what;
    ASSERT_TRUE(remove_tree_no_follow(gen));
  }
}

// A codec that tracks the buckets encoded and not yet released: a bucket's
// bytes are asked for only while it is held, each bucket is released once,
// and the most held at one time is recorded.
class HoldingCodec : public EncodedSlabCodec {
 public:
  // The encoder captures this before held_ and lock_ exist, so it must not run until construction
  // has finished. It also ties the callback to this one object.
  HoldingCodec() : EncodedSlabCodec(usage_layout(), kBuckets, [this](uint32_t b) { return hold(b); }) {}
  SlabBytes bytes(uint32_t b, size_t f) const {
    std::lock_guard<std::mutex> g(lock_);
    // Bytes asked for before encoding or after release both show up as a bucket missing from the
    // set.
    if (held_.count(b) == 0) misuse_ = true;
    return EncodedSlabCodec::bytes(b, f);
  }
  void release(uint32_t b) {
    std::lock_guard<std::mutex> g(lock_);
    // Nothing to erase means the bucket was released twice or was not encoded at all. The counter
    // below rises even then, so the test checks both it and the misuse flag.
    if (held_.erase(b) == 0) misuse_ = true;
    ++released_;
    EncodedSlabCodec::release(b);
  }
  // These getters take no lock, so read them once the save has returned and no worker can still be
  // changing the values.
  size_t most_held() const { return most_held_; }
  size_t released() const { return released_; }
  bool misused() const { return misuse_; }

 private:
  Result<EncodedSlab> hold(uint32_t b) {
    std::lock_guard<std::mutex> g(lock_);
    // A failed insert means the bucket was encoded again while still held. Encoding it again after
    // a release is not flagged here, but it would push the release count past kBuckets.
    if (!held_.insert(b).second) misuse_ = true;
    most_held_ = std::max(most_held_, held_.size());
    return slab_of(b);
  }
  mutable std::mutex lock_;
  std::set<uint32_t> held_;
  size_t most_held_ = 0;
  size_t released_ = 0;
  mutable bool misuse_ = false;
};

// On one worker a bucket is written and released before the next is encoded,
// whether its slab is written afresh or carried from the previous save; the
// table of contents and slabs come out the same either way.
TEST(BucketedFamily, EachBucketIsReleasedOnceWrittenOrCarried) {
  const std::string gen = make_temp_dir();
  // One worker makes the peak predictable. With more, several buckets could rightly be held at
  // once and the expected peak of 1 would not hold.
  tbb::task_arena one(1);
  // The order matters: the first pass writes the family that the second names as its prior save,
  // in the same directory.
  for (const bool carried : {false, true}) {
    const std::string what = carried ? "carried" : "written";
    HoldingCodec codec;
    const std::optional<std::string> prior = carried ? std::optional<std::string>(gen) : std::nullopt;
    // The arena call assigns the real result through the reference. execute returns after the
    // lambda has finished, so the value can be read straight after it.
    Status<> saved = Unit{};
    one.execute([&] { saved = save_bucketed_family(codec, usage_layout(), kBuckets, gen, prior, nullptr); });
    ASSERT_TRUE(saved) << what;
    EXPECT_FALSE(codec.misused()) << what;
    EXPECT_EQ(codec.most_held(), 1u) << what;
    EXPECT_EQ(codec.released(), kBuckets) << what;
    auto toc = read_slab_toc(path_join(gen, "usage/toc.bin"), usage_layout().magic, usage_layout().version);
    ASSERT_TRUE(toc) << what;
    ASSERT_EQ(toc->size(), kBuckets) << what;
    for (uint32_t b = 0; b < kBuckets; ++b) {
      const EncodedSlab want = slab_of(b);
      EXPECT_EQ((*toc)[b], want.entry()) << what << " bucket " << b;
      auto bytes = read_file_no_follow(path_join(gen, "usage/" + slab_name(b, store_family("usage").suffix)), 64);
      ASSERT_TRUE(bytes) << what << " bucket " << b;
      EXPECT_EQ(std::vector<uint8_t>(bytes->begin(), bytes->end()), want.bytes) << what << " bucket " << b;
    }
  }
  ASSERT_TRUE(remove_tree_no_follow(gen));
}


// Slab b of a save after the buckets in `changed` took new rows.
EncodedSlab changed_slab_of(uint32_t b, const std::set<uint32_t>& changed) {
  EncodedSlab s = slab_of(b);
  if (!changed.contains(b)) return s;
  // Bucket 3 becomes 3, 1, 2, 3, 9, 9, 3 with 10 rows. Size, row count and digest all move, so a
  // stale record would show in the table of contents.
  s.bytes.insert(s.bytes.end(), {9, 9, static_cast<uint8_t>(b)});
  s.rows = b + 7;
  // The digest has to be taken again after the bytes grow, or the record would describe the old
  // slab.
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  auto bytes = read_file_no_follow(path, 1 << 20);
  // A file that cannot be read is reported here, as two missing files would otherwise compare
  // equal as empty vectors.
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>();
}

// A patch of some buckets over a carried family writes the bytes a full save
// of the changed family writes, table of contents included, and never writes
// through a carried link into the previous generation.
TEST(BucketedFamily, PatchedBucketsGiveTheFullSavesBytes) {
  const std::set<uint32_t> none;
  // The empty set checks that a patch changing nothing still writes the same table; the others
  // cover the first, two inner, the last and all buckets.
  const std::vector<std::set<uint32_t>> cases = {{}, {0}, {3, 5}, {kBuckets - 1}, {0, 1, 2, 3, 4, 5, 6, 7}};
  for (const std::set<uint32_t>& changed : cases) {
    std::string what = "buckets";
    for (uint32_t b : changed) what += " " + std::to_string(b);
    TempTree prior, full, staging;
    EncodedSlabCodec before(usage_layout(), kBuckets, [&](uint32_t b) -> Result<EncodedSlab> { return slab_of(b); });
    ASSERT_TRUE(save_bucketed_family(before, usage_layout(), kBuckets, prior.root(), std::nullopt, nullptr)) << what;
    EncodedSlabCodec after(usage_layout(), kBuckets,
                           [&](uint32_t b) -> Result<EncodedSlab> { return changed_slab_of(b, changed); });
    ASSERT_TRUE(save_bucketed_family(after, usage_layout(), kBuckets, full.root(), std::nullopt, nullptr)) << what;

    const GenerationFamily& usage = store_family("usage");
    // Carried files can be hard links, so staging and prior may share the same file contents until
    // a slab is replaced.
    ASSERT_TRUE(carry_generation_files(prior.root(), staging.root(),
                                       {{"usage", [&](std::string_view rel) { return is_family_file(usage, rel); }}}))
        << what;
    auto toc_bytes = read_family_toc(prior.root(), usage_layout());
    ASSERT_TRUE(toc_bytes) << what;
    auto patch = FamilyTocPatch<SlabTocRecord>::of_bytes(usage_layout(), std::move(*toc_bytes));
    ASSERT_TRUE(patch) << what;
    ASSERT_EQ(patch->bucket_count(), kBuckets) << what;
    for (uint32_t b : changed) {
      const EncodedSlab s = changed_slab_of(b, changed);
      // Before set_record the patch must still show the prior record, which proves it was read
      // from the right place.
      EXPECT_EQ(patch->record(b), slab_of(b).entry()) << what;
      ASSERT_TRUE(patch->write_slab(staging.root(), b, 0, s.bytes)) << what;
      ASSERT_TRUE(patch->set_record(b, s.entry())) << what;
    }
    // Valid buckets run from 0 to 7, so 8 is refused. The refusal must leave the patch usable,
    // since finish follows.
    EXPECT_FALSE(patch->set_record(kBuckets, slab_of(0).entry())) << what;
    ASSERT_TRUE(patch->finish(staging.root())) << what;

    EXPECT_EQ(file_bytes(path_join(staging.root(), "usage/toc.bin")), file_bytes(path_join(full.root(), "usage/toc.bin")))
        << what;
    for (uint32_t b = 0; b < kBuckets; ++b) {
      const std::string slab = "usage/" + slab_name(b, usage.suffix);
      EXPECT_EQ(file_bytes(path_join(staging.root(), slab)), file_bytes(path_join(full.root(), slab))) << what << " " << b;
      // Catches a write through a shared link: a changed bucket 3 has seven bytes in staging but
      // must keep its four in prior.
      EXPECT_EQ(file_bytes(path_join(prior.root(), slab)), slab_of(b).bytes) << what << " " << b;
    }
  }
}

// A prior table the patch cannot take whole is refused; what follows the
// records is carried, or replaced.
TEST(BucketedFamily, PatchReadsThePriorTableWhole) {
  TempTree prior;
  EncodedSlabCodec codec(usage_layout(), kBuckets, [&](uint32_t b) -> Result<EncodedSlab> { return slab_of(b); });
  ASSERT_TRUE(save_bucketed_family(codec, usage_layout(), kBuckets, prior.root(), std::nullopt, nullptr));
  const std::vector<uint8_t> toc = file_bytes(path_join(prior.root(), "usage/toc.bin"));
  // Pins the table to a header plus one record per bucket with nothing after it, so the tail added
  // further down starts right at the end.
  ASSERT_EQ(toc.size(), kTocHeaderSize + SlabTocRecord::kSize * kBuckets);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  const std::vector<Case> refused = {
      {"cut inside the last record", [](std::vector<uint8_t>& t) { t.pop_back(); }},
      {"cut inside the header", [](std::vector<uint8_t>& t) { t.resize(kTocHeaderSize - 1); }},
      {"another magic", [](std::vector<uint8_t>& t) { t[0] ^= 1; }},
      {"another version", [](std::vector<uint8_t>& t) { t[4] ^= 1; }},
      {"a total the records do not add up to", [](std::vector<uint8_t>& t) { t[12] ^= 1; }},
  };
  for (const Case& c : refused) {
    // Each case damages its own copy, so a refusal can be put down to that one change.
    std::vector<uint8_t> damaged = toc;
    c.damage(damaged);
    EXPECT_FALSE(FamilyTocPatch<SlabTocRecord>::of_bytes(usage_layout(), damaged)) << c.what;
  }

  const std::vector<uint8_t> tail = {1, 2, 3};
  std::vector<uint8_t> with_tail = toc;
  with_tail.insert(with_tail.end(), tail.begin(), tail.end());
  for (const bool replaced : {false, true}) {
    TempTree staging;
    auto patch = FamilyTocPatch<SlabTocRecord>::of_bytes(usage_layout(), with_tail);
    ASSERT_TRUE(patch);
    EXPECT_EQ(std::vector<uint8_t>(patch->tail().begin(), patch->tail().end()), tail);
    if (replaced) patch->set_tail({7});
    // Nothing was carried into this directory, so the family folder is made before finish writes
    // the table into it.
    ASSERT_TRUE(make_dirs(path_join(staging.root(), "usage")));
    ASSERT_TRUE(patch->finish(staging.root()));
    std::vector<uint8_t> want = toc;
    // set_tail replaces rather than appends: the file ends in 7 alone, not in 1, 2, 3, 7.
    if (replaced) want.push_back(7);
    else want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(file_bytes(path_join(staging.root(), "usage/toc.bin")), want) << (replaced ? "replaced" : "carried");
  }
}

}  // namespace
}  // namespace tembic

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <mutex>
#include <set>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

constexpr uint32_t kBuckets = 8;

FamilyToc usage_layout() { return {store_family("usage"), toc_magic("TUST"), 1, toc_max_bytes(kSlabTocEntrySize)}; }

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
  RaisingCodec(StopRequest& stop, uint32_t raise_at, bool while_writing)
      : EncodedSlabCodec(usage_layout(), kBuckets,
                         [&stop, raise_at, while_writing](uint32_t b) -> Result<EncodedSlab> {
                           if (!while_writing && b == raise_at) stop.raise();
                           return slab_of(b);
                         }),
        stop_(stop), raise_at_(raise_at), while_writing_(while_writing) {}
  SlabBytes bytes(uint32_t b, size_t f) const {
    if (while_writing_ && b == raise_at_) stop_.raise();
    return EncodedSlabCodec::bytes(b, f);
  }

 private:
  StopRequest& stop_;
  uint32_t raise_at_;
  bool while_writing_;
};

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
    EXPECT_EQ(entry_type(path_join(gen, "usage/toc.bin")), EntryType::Missing) << what;
    ASSERT_TRUE(remove_tree_no_follow(gen));
  }
}

// A codec that tracks the buckets encoded and not yet released: a bucket's
// bytes are asked for only while it is held, each bucket is released once,
// and the most held at one time is recorded.
class HoldingCodec : public EncodedSlabCodec {
 public:
  HoldingCodec() : EncodedSlabCodec(usage_layout(), kBuckets, [this](uint32_t b) { return hold(b); }) {}
  SlabBytes bytes(uint32_t b, size_t f) const {
    std::lock_guard<std::mutex> g(lock_);
    if (held_.count(b) == 0) misuse_ = true;
    return EncodedSlabCodec::bytes(b, f);
  }
  void release(uint32_t b) {
    std::lock_guard<std::mutex> g(lock_);
    if (held_.erase(b) == 0) misuse_ = true;
    ++released_;
    EncodedSlabCodec::release(b);
  }
  size_t most_held() const { return most_held_; }
  size_t released() const { return released_; }
  bool misused() const { return misuse_; }

 private:
  Result<EncodedSlab> hold(uint32_t b) {
    std::lock_guard<std::mutex> g(lock_);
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
  tbb::task_arena one(1);
  for (const bool carried : {false, true}) {
    const std::string what = carried ? "carried" : "written";
    HoldingCodec codec;
    const std::optional<std::string> prior = carried ? std::optional<std::string>(gen) : std::nullopt;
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

}  // namespace
}  // namespace tembic

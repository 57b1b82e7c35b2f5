#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tembic

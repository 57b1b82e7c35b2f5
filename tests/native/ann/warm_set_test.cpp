// The warm set as a reader judges a generation by its record: every warm
// file the generation holds and a search does not use is told, whatever the
// cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ann/warm_set.h"
#include "base/safe_fs.h"
#include "ann/warm_dir_fixture.h"

namespace tembic {
namespace {

TEST(WarmRecordStatus, EveryUnusedWarmFileIsToldWhateverTheCause) {
  struct Case {
    const char* label;
    // Gets the directory on disk and the copy of its record that will be written there. A case may
    // change either; the directory's own record keeps the true sizes and digests to borrow from.
    std::function<void(WarmDir&, WarmRecord&)> change;
    // Compared as a whole, so the order of the lines counts as well as their text.
    std::vector<std::string> status;
    // Names for which the opened set must give no path.
    std::vector<std::string> unusable;
  };
  const std::vector<Case> cases = {
      {"intact", [](WarmDir&, WarmRecord&) {}, {}, {}},
      {"a file's line dropped",
       [](WarmDir&, WarmRecord& r) { std::erase_if(r.files, [](auto& e) { return e.name == "postings.bin"; }); },
       {"postings.bin: not listed in the warm record"},
       {"postings.bin"}},
      {"no file listed", [](WarmDir&, WarmRecord& r) { r.files.clear(); },
       {"postings.bin: not listed in the warm record", "ann.calib: not listed in the warm record",
        "ann.stamp: not listed in the warm record"},
       {"postings.bin", "ann.calib", "ann.stamp"}},
      {"listed with another file's size and digest",
       [](WarmDir& d, WarmRecord& r) {
         // The first entry is postings.bin, since WarmDir adds it first. Its file has 27 bytes and
         // the calibration 30, so the borrowed entry is already off by size, and the expected
         // message speaks of the size and not of the digest.
         WarmRecordEntry& e = r.files[0];
         e.size = d.entry("ann.calib").size;
         e.digest = d.entry("ann.calib").digest;
       },
       {"postings.bin: size 27 where the warm record lists 30"},
       {"postings.bin"}},
      {"listed with another file's digest of the same size",
       [](WarmDir& d, WarmRecord& r) { r.files[0].digest = d.entry("ann.stamp").digest; },
       {"postings.bin: contents differ from the digest the warm record lists"},
       {"postings.bin"}},
      {"listed, a folder at its name",
       [](WarmDir& d, WarmRecord&) {
         // The regular file has to go before a folder can take its name. A failed ASSERT here
         // returns from the lambda alone; the loop below would still run the case.
         ASSERT_TRUE(remove_file_no_follow(d.tree / "ann.calib"));
         d.tree.mkdir("ann.calib");
       },
       {"ann.calib: not a regular file"},
       {"ann.calib"}},
      {"unlisted, a folder at its name",
       [](WarmDir& d, WarmRecord&) { d.tree.mkdir("ann.bin"); },
       {"ann.bin: not listed in the warm record"},
       {"ann.bin"}},
      {"unlisted, a link at its name",
       [](WarmDir& d, WarmRecord&) { d.tree.symlink(d.tree / "postings.bin", "ann.files"); },
       {"ann.files: not listed in the warm record"},
       {"ann.files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case, because the changes are made on disk and would otherwise leak
    // into the next one.
    WarmDir d;
    // A copy is changed, not d.record, because d.entry() looks up the true values there while r is
    // being edited.
    WarmRecord r = d.record;
    c.change(d, r);
    d.write_record(r);
    for (WarmCheck check : {WarmCheck::SizeAndDigest, WarmCheck::SizeOnly}) {
      const WarmSet set = open_warm_set(d.dir(), kStamp, check);
      // With sizes alone checked, a wrong digest beside the right size cannot be noticed:
      // postings.bin and ann.stamp both have 27 bytes. The case is recognised by words in its
      // label, so rewording the label means changing this search too.
      if (check == WarmCheck::SizeOnly && std::string(c.label).find("digest of the same size") != std::string::npos) {
        EXPECT_TRUE(set.status().empty());
        continue;
      }
      EXPECT_EQ(set.status(), c.status);
      for (std::string_view name : kWarmFileNames) {
        const bool unusable = std::find(c.unusable.begin(), c.unusable.end(), name) != c.unusable.end();
        // A name that is neither unusable nor listed in the record has nothing asserted about its
        // path. That covers warm files the directory never had, such as ann.bin in the intact
        // case.
        if (unusable) {
          EXPECT_FALSE(set.path(name)) << name;
        } else if (r.find(name)) {
          EXPECT_EQ(set.path(name), d.tree / std::string(name)) << name;
        }
      }
    }
  }
}

TEST(WarmRecordStatus, ARecordOfAnotherStampStillTellsUnlistedFiles) {
  // A rebuild carries the record; a file it does not list is not used all
  // the same, while the listed files that are gone belong to the generation
  // the record was written for.
  WarmDir d;
  // Both departures are set up at once: ann.stamp stays on disk but loses its line, while
  // ann.calib keeps its line but is removed from disk.
  WarmRecord r = d.record;
  std::erase_if(r.files, [](auto& e) { return e.name == "ann.stamp"; });
  d.write_record(r);
  ASSERT_TRUE(remove_file_no_follow(d.tree / "ann.calib"));
  // One more than the stamp in the record, so the two differ. The single status line expected
  // below shows that the missing ann.calib is not told, and the path after it that postings.bin
  // stays usable under the other stamp.
  const WarmSet set = open_warm_set(d.dir(), kStamp + 1);
  EXPECT_EQ(set.status(), std::vector<std::string>{"ann.stamp: not listed in the warm record"});
  EXPECT_EQ(set.path("postings.bin"), d.tree / "postings.bin");
}

}  // namespace
}  // namespace tembic

// The warm record as a reader judges a generation by it (every warm file
// the generation holds and a search does not use is told, whatever the
// cause) and the settle step that tidies what a stopped writer left.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ann/warm_record.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

constexpr uint64_t kStamp = 0x0123456789abcdefULL;

// Three warm files, two of them of one size, and the record listing each.
struct WarmDir {
  TempTree tree;
  WarmRecord record;

  WarmDir() {
    record.stamp = kStamp;
    add("postings.bin", "postings of the generation\n");
    add("ann.calib", "calibration of the generation\n");
    add("ann.stamp", "stamp of the generation   \n");  // as long as the postings
  }
  void add(const std::string& name, const std::string& bytes) {
    tree.write(name, bytes);
    const std::string path = tree / name;
    record.files.push_back({name, bytes.size(), *warm_file_digest(path, bytes.size()), {}});
  }
  const WarmRecordEntry& entry(const std::string& name) const { return *record.find(name); }
  void write_record(const WarmRecord& r) const { tree.write(kWarmRecordName, warm_record_text(r)); }
  std::string dir() const { return tree.root(); }
};

TEST(WarmRecordStatus, EveryUnusedWarmFileIsToldWhateverTheCause) {
  struct Case {
    const char* label;
    std::function<void(WarmDir&, WarmRecord&)> change;
    std::vector<std::string> status;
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
    WarmDir d;
    WarmRecord r = d.record;
    c.change(d, r);
    d.write_record(r);
    for (WarmCheck check : {WarmCheck::SizeAndDigest, WarmCheck::SizeOnly}) {
      const WarmSet set = open_warm_set(d.dir(), kStamp, check);
      if (check == WarmCheck::SizeOnly && std::string(c.label).find("digest of the same size") != std::string::npos) {
        EXPECT_TRUE(set.status().empty());
        continue;
      }
      EXPECT_EQ(set.status(), c.status);
      for (std::string_view name : kWarmFileNames) {
        const bool unusable = std::find(c.unusable.begin(), c.unusable.end(), name) != c.unusable.end();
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
  WarmRecord r = d.record;
  std::erase_if(r.files, [](auto& e) { return e.name == "ann.stamp"; });
  d.write_record(r);
  ASSERT_TRUE(remove_file_no_follow(d.tree / "ann.calib"));
  const WarmSet set = open_warm_set(d.dir(), kStamp + 1);
  EXPECT_EQ(set.status(), std::vector<std::string>{"ann.stamp: not listed in the warm record"});
  EXPECT_EQ(set.path("postings.bin"), d.tree / "postings.bin");
}

// A socket bound at `path`; false when none can be made here.
bool make_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST(SettleWarmFiles, RemovesEveryNonFolderEntryAtATemporaryNameWithoutFollowingLinks) {
  WarmDir d;
  TempTree outside;
  outside.write("kept", "not ours\n");
  // A record whose pending temporary name is a FIFO, as a planted record
  // may name one.
  WarmRecord r = d.record;
  r.files[0].pending = "postings.bin.tmp.7.1";
  d.write_record(r);
  ASSERT_EQ(::mkfifo((d.tree / "postings.bin.tmp.7.1").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d.tree / "ann.model.json.tmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d.tree / "warm.set.tmp.3.4").c_str(), 0600), 0);
  d.tree.symlink(outside / "kept", "ann.bin.tmp.1.2");
  d.tree.symlink(outside.root(), "ann.files.tmp.1.3");
  d.tree.write("ann.calib.tmp.9.9", "left by a stopped writer\n");
  const bool socket = make_socket(d.tree / "ann.dense.tmp.5.6");
  d.tree.mkdir("ann.dense.json.tmp.1.1");
  // Not names this system writes: left alone whatever they are.
  ASSERT_EQ(::mkfifo((d.tree / "ann.bin.tmp").c_str(), 0600), 0);
  d.tree.write("notes.tmp.1.2", "a user's file\n");

  ASSERT_TRUE(settle_warm_files(d.dir()));
  for (const char* gone : {"postings.bin.tmp.7.1", "ann.model.json.tmp", "warm.set.tmp.3.4", "ann.bin.tmp.1.2",
                           "ann.files.tmp.1.3", "ann.calib.tmp.9.9", "ann.dense.tmp.5.6"})
    EXPECT_EQ(entry_type(d.tree / gone), EntryType::Missing) << gone;
  EXPECT_TRUE(socket || entry_type(d.tree / "ann.dense.tmp.5.6") == EntryType::Missing);
  EXPECT_EQ(entry_type(d.tree / "ann.dense.json.tmp.1.1"), EntryType::Directory);
  EXPECT_EQ(entry_type(d.tree / "ann.bin.tmp"), EntryType::Other);
  EXPECT_EQ(entry_type(d.tree / "notes.tmp.1.2"), EntryType::Regular);
  EXPECT_EQ(entry_type(outside / "kept"), EntryType::Regular);
  // The record no longer names the temporary name, and the set reads as
  // listed.
  const WarmSet set = open_warm_set(d.dir(), kStamp);
  ASSERT_TRUE(set.record);
  EXPECT_TRUE(set.record->find("postings.bin")->pending.empty());
  EXPECT_TRUE(set.status().empty());
}

}  // namespace
}  // namespace tembic

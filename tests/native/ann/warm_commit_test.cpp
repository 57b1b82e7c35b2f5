// The writer's side of the warm record: a commit's steps and what it refuses
// before publishing, a replace without a record, and the settle step that
// finishes or tidies what a stopped writer left.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ann/test_hooks.h"
#include "ann/warm_commit.h"
#include "ann/warm_set.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "ann/warm_dir_fixture.h"

namespace tembic {
namespace {

// Steps the commit reports, in order. The vector outlives each test, so a test that installs the
// hook clears it first.
std::vector<int> g_steps;
void record_step(int step) { g_steps.push_back(step); }

std::string text_of(const std::string& path) {
  auto text = read_file_no_follow(path, 1 << 20);
  return text ? *text : std::string("<none>");
}

// `bytes` written under the temporary name a writer of `name` would use.
WarmFileToPut made(const WarmDir& d, const std::string& name, const std::string& bytes, const std::string& temp) {
  // Size and digest below come from `bytes`, not from the file just written. A test that wants the
  // two to disagree must change the file afterwards.
  d.tree.write(temp, bytes);
  return {name, temp, bytes.size(), warm_bytes_digest(bytes)};
}

TEST(CommitWarmFiles, PublishesByTheRecordThenRenamesAndRewritesIt) {
  WarmDir d;
  d.write_record(d.record);
  const std::vector<WarmFileToPut> files = {made(d, "ann.bin", "vectors\n", "ann.bin.tmp.9.1"),
                                            made(d, "postings.bin", "new postings\n", "postings.bin.tmp.9.2")};
  // A name to keep that has no file is left out of the new record and does not fail the commit.
  const std::vector<std::string_view> keep = {"ann.calib", "ann.dense"};  // the second is not there
  g_steps.clear();
  set_warm_commit_step_test_hook(record_step);
  bool published = false;
  // A stamp other than kStamp, so the check on the record's stamp below can tell the new record
  // from the old one.
  const Status<> s = commit_warm_files(d.dir(), kStamp + 1, files, keep, published);
  // Taken off before the first ASSERT, which returns from the test on failure and would leave the
  // hook set for later tests.
  set_warm_commit_step_test_hook(nullptr);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(published);
  // The record in, each rename, the record rewritten.
  EXPECT_EQ(g_steps, (std::vector<int>{1, 2, 3, 4}));
  const std::optional<WarmRecord> record = read_warm_record(d.dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stamp, kStamp + 1);
  // Two files put in place plus ann.calib make three; ann.dense adds nothing.
  ASSERT_EQ(record->files.size(), 3u);
  // "vectors\n" is 7 letters and a newline, hence 8 bytes. Entries for the new files come first,
  // in the order given, and kept ones follow.
  EXPECT_EQ(record->files[0], (WarmRecordEntry{"ann.bin", 8, warm_bytes_digest("vectors\n"), {}}));
  EXPECT_EQ(record->files[1].name, "postings.bin");
  EXPECT_EQ(record->files[2], d.entry("ann.calib"));
  EXPECT_EQ(text_of(d.tree / "postings.bin"), "new postings\n");
  for (const char* gone : {"ann.bin.tmp.9.1", "postings.bin.tmp.9.2"})
    EXPECT_EQ(entry_type(d.tree / gone), EntryType::Missing) << gone;
}

TEST(CommitWarmFiles, RefusesBeforePublishingWhatCannotBePutInPlace) {
  struct Case {
    const char* what;
    // Runs once the record is written and before the temporary file is made, so it can replace the
    // record itself.
    std::function<void(WarmDir&)> plant;
    // The name the error reports, which need not be the file being put: the last case puts ann.bin
    // and is refused over warm.set.
    std::string file;
    std::string error;  // after the directory's path
  };
  const std::vector<Case> cases = {
      {"a folder at a file's name", [](WarmDir& d) { d.tree.mkdir("ann.bin"); }, "ann.bin",
       ": a folder or link holds its name"},
      {"a link at a file's name", [](WarmDir& d) { d.tree.symlink(d.tree / "ann.stamp", "ann.bin"); }, "ann.bin",
       ": a folder or link holds its name"},
      {"a folder at the record's name",
       [](WarmDir& d) {
         // The record already holds this name, so it has to go before a folder can be made there.
         ASSERT_TRUE(remove_file_no_follow(d.tree / "warm.set"));
         d.tree.mkdir("warm.set");
       },
       "warm.set", ": a folder or link holds its name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WarmDir d;
    d.write_record(d.record);
    c.plant(d);
    const std::string before = text_of(d.tree / "warm.set");
    const WarmFileToPut file = made(d, "ann.bin", "vectors\n", "ann.bin.tmp.9.1");
    bool published = true;
    const Status<> s = commit_warm_files(d.dir(), kStamp, std::span<const WarmFileToPut>(&file, 1), {}, published);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "cannot put " + c.file + " in place in " + d.dir() + c.error);
    EXPECT_EQ(text_of(d.tree / "warm.set"), before);
    EXPECT_EQ(text_of(d.tree / "ann.bin.tmp.9.1"), "vectors\n");  // the caller's to remove
  }
  WarmDir d;
  // The temporary file is really there, so the name graph.bin is the only thing left to refuse.
  const WarmFileToPut file = made(d, "graph.bin", "x\n", "graph.bin.tmp.1.1");
  bool published = true;
  const Status<> s = commit_warm_files(d.dir(), kStamp, std::span<const WarmFileToPut>(&file, 1), {}, published);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "not a warm file name: graph.bin");
  // No record was written in this directory, so a refused commit must not have created one.
  EXPECT_EQ(entry_type(d.tree / "warm.set"), EntryType::Missing);
}

TEST(ReplaceWarmFile, WithoutARecordReplacesTheFileAloneAndWithOneThroughIt) {
  WarmDir d;
  ASSERT_TRUE(replace_warm_file(d.dir(), "ann.calib", "recalibrated\n"));
  EXPECT_EQ(text_of(d.tree / "ann.calib"), "recalibrated\n");
  EXPECT_EQ(entry_type(d.tree / "warm.set"), EntryType::Missing);  // still unrecorded

  d.write_record(d.record);
  ASSERT_TRUE(replace_warm_file(d.dir(), "ann.stamp", "restamped\n"));
  const std::optional<WarmRecord> record = read_warm_record(d.dir());
  ASSERT_TRUE(record);
  // Replacing one file keeps the record's stamp; only that file's entry changes, and
  // postings.bin's is carried over as it was.
  EXPECT_EQ(record->stamp, kStamp);
  ASSERT_TRUE(record->find("ann.stamp"));
  EXPECT_EQ(*record->find("ann.stamp"), (WarmRecordEntry{"ann.stamp", 10, warm_bytes_digest("restamped\n"), {}}));
  EXPECT_EQ(*record->find("postings.bin"), d.entry("postings.bin"));
  EXPECT_EQ(text_of(d.tree / "ann.stamp"), "restamped\n");
}

TEST(SettleWarmFiles, FinishesWhatAStoppedCommitLeft) {
  // The record names "postings.bin.tmp.7.1" for postings.bin; `at_temp` is
  // what lies at that temporary name, `at_own` what at the file's own name.
  const std::string listed = "postings of the generation\n";
  struct Case {
    const char* what;
    std::function<void(WarmDir&)> leave;
    std::string own_text;   // what postings.bin holds afterwards ("<none>": not a file)
    bool temp_left;         // the temporary name still there afterwards
    bool still_pending;     // the record still names it
  };
  // A temporary file is moved into place only when it fits the entry: "short\n" has 6 bytes
  // against the 27 of `listed`, so it stays and the record goes on naming it. When nothing lies at
  // the temporary name and the file is already in place, only the record needs tidying.
  const std::vector<Case> cases = {
      {"stopped before the rename",
       [&](WarmDir& d) {
         // Puts the directory back to the moment after the record went in and before the rename:
         // the full text lies at the temporary name and nothing at the file's own.
         ASSERT_TRUE(::rename((d.tree / "postings.bin").c_str(), (d.tree / "postings.bin.tmp.7.1").c_str()) == 0);
       },
       listed, false, false},
      {"stopped before the record was rewritten", [](WarmDir&) {}, listed, false, false},
      {"the temporary file of another size",
       [](WarmDir& d) { d.tree.write("postings.bin.tmp.7.1", "short\n"); }, listed, true, true},
      {"a folder at the file's name",
       [&](WarmDir& d) {
         ASSERT_TRUE(::rename((d.tree / "postings.bin").c_str(), (d.tree / "postings.bin.tmp.7.1").c_str()) == 0);
         d.tree.mkdir("postings.bin");
       },
       "<none>", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WarmDir d;
    WarmRecord r = d.record;
    r.files[0].pending = "postings.bin.tmp.7.1";
    d.write_record(r);
    c.leave(d);
    // Settling succeeds even in the cases it cannot finish; what is left over shows only in the
    // files and the record.
    ASSERT_TRUE(settle_warm_files(d.dir()));
    EXPECT_EQ(text_of(d.tree / "postings.bin"), c.own_text);
    EXPECT_EQ(entry_type(d.tree / "postings.bin.tmp.7.1") != EntryType::Missing, c.temp_left);
    const std::optional<WarmRecord> record = read_warm_record(d.dir());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->files[0].pending.empty(), !c.still_pending);
    EXPECT_EQ(record->files[1], d.entry("ann.calib"));
  }
}

// A socket bound at `path`; false when none can be made here.
bool make_socket(const std::string& path) {
  sockaddr_un addr{};
  // `>=` keeps one byte free for the terminating zero.
  if (path.size() >= sizeof addr.sun_path) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed `addr` supplies it.
  path.copy(addr.sun_path, path.size());
  // The socket's entry stays in the directory after the descriptor is closed, which is what the
  // caller needs.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

TEST(SettleWarmFiles, RemovesEveryNonFolderEntryAtATemporaryNameWithoutFollowingLinks) {
  WarmDir d;
  // Targets for the links below, one a file and one a whole folder. Removing a link must leave
  // them alone.
  TempTree outside;
  outside.write("kept", "not ours\n");
  // A record whose pending temporary name is a FIFO, as a planted record
  // may name one.
  WarmRecord r = d.record;
  r.files[0].pending = "postings.bin.tmp.7.1";
  d.write_record(r);
  // Opening a FIFO for reading normally waits for a writer, so settling has to judge this entry
  // without such an open.
  ASSERT_EQ(::mkfifo((d.tree / "postings.bin.tmp.7.1").c_str(), 0600), 0);
  // This name counts as temporary without trailing numbers, while ann.bin.tmp below does not.
  ASSERT_EQ(::mkfifo((d.tree / "ann.model.json.tmp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d.tree / "warm.set.tmp.3.4").c_str(), 0600), 0);
  d.tree.symlink(outside / "kept", "ann.bin.tmp.1.2");
  d.tree.symlink(outside.root(), "ann.files.tmp.1.3");
  d.tree.write("ann.calib.tmp.9.9", "left by a stopped writer\n");
  const bool socket = make_socket(d.tree / "ann.dense.tmp.5.6");
  // A folder stays even at a name that would otherwise be cleared.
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
  // The link to this file is gone and the file is not, so the link itself was removed.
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

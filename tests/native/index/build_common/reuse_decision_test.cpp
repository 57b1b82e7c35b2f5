/*
 * Tests when a build may reuse the previous one without reading the sources again. An entry is
 * racy when its time lies too close to the reference time for size and time alone to prove it
 * unchanged. The shortcut compares the current manifest with the prior one, and for racy entries
 * also the file's content. One real build supplies the prior state, and the cases vary copies of
 * its manifest, so the stored generation stays as committed.
 */
#include "index/build_common/reuse_decision.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "file_times.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

TEST(ReuseDecision, RacyEntryWithinTwoSecondsUnlessAlreadyRehashed) {
  const int64_t t = 1'700'000'000'000'000'000;
  const std::unordered_set<std::string_view> none;
  const std::unordered_set<std::string_view> rehashed = {"/src/a.py"};
  const std::unordered_set<std::string_view> others = {"/src/b.py"};
  // The window is open at both ends: a distance of 1'999'999'999 ns is racy, 2'000'000'000 is not.
  // The INT64 extremes are there because their plain difference does not fit in int64_t.
  struct Case {
    int64_t entry, scan;
    const std::unordered_set<std::string_view>* set;
    bool racy;
  } cases[] = {
      {t, t, &none, true},
      {t + 1'999'999'999, t, &none, true},  // written during the scan: measured the same way
      {t - 1'999'999'999, t, &none, true},
      {t + 2'000'000'000, t, &none, false},
      {t - 2'000'000'000, t, &none, false},
      {0, 0, &none, true},
      {INT64_MAX, INT64_MIN, &none, false},  // no overflow either way
      {INT64_MIN, INT64_MAX, &none, false},
      {INT64_MAX, INT64_MAX - 1'999'999'999, &none, true},
      {t, t, &rehashed, false},  // already re-hashed in this build
      {t, t, &others, true},
      {t - 2'000'000'000, t, &others, false},
  };
  for (const Case& c : cases) {
    // The path is the same for each case, so only the set naming /src/a.py can clear a racy time.
    const ManifestEntry e{"/src/a.py", 10, c.entry};
    EXPECT_EQ(is_racy_entry(c.scan, *c.set, e), c.racy) << c.entry << " vs " << c.scan << ", set of " << c.set->size();
  }
}

// One committed build of a three-file tree; each case changes one input of
// the unchanged shortcut against it.
TEST(ReuseDecision, UnchangedShortcutTable) {
  TempTree src, out;
  put_old(src / "app.py", "def greet(name):\n    return name\n");
  put_old(src / "main.go", "package main\n\nfunc main() {}\n");
  put_old(src / "lib.rs", "pub fn origin() -> i32 { 0 }\n");
  auto built = run_build(src.root(), out.root());
  ASSERT_TRUE(built) << built.error().message;
  const std::string gen = current_generation_dir(out.root());
  ASSERT_NE(gen, out.root());
  auto prior = read_manifest(path_join(gen, "manifest.bin"));
  ASSERT_TRUE(prior);
  ASSERT_EQ(prior->entries.size(), 3u);
  // One hour after the first entry, in nanoseconds. The three files were dated moments apart, so
  // none of them is racy against this time.
  const int64_t long_after = prior->entries[0].mtime + 3600'000'000'000;
  TempTree empty;

  struct Case {
    const char* name;
    std::function<void(Manifest&, UnchangedInput&)> change;
    bool reused;
  } cases[] = {
      {"as committed", [](Manifest&, UnchangedInput&) {}, true},
      {"other build stamp", [](Manifest& m, UnchangedInput&) { m.stamp ^= 1; }, false},
      {"verification mode", [](Manifest&, UnchangedInput& u) { u.verified = true; }, false},
      {"unreadable signatures", [](Manifest&, UnchangedInput& u) { u.usable_signatures = false; }, false},
      {"a time moved", [](Manifest& m, UnchangedInput&) { m.entries[1].mtime += 1; }, false},
      {"a size moved", [](Manifest& m, UnchangedInput&) { m.entries[2].size += 1; }, false},
      {"a file fewer", [](Manifest& m, UnchangedInput&) { m.entries.pop_back(); }, false},
      {"a path renamed", [](Manifest& m, UnchangedInput&) { m.entries[0].path += "x"; }, false},
      {"no node store", [&](Manifest&, UnchangedInput& u) { u.prior_gen = empty.root(); }, false},
      {"racy, content as stored",
       [&](Manifest& m, UnchangedInput& u) { u.prior_manifest_mtime = m.entries[0].mtime; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change out of the next.
    Manifest now = *prior;
    // The input points at `now`, so edits that `change` makes to the manifest are seen through `u`
    // as well.
    UnchangedInput u{&now, &*prior, long_after, gen, src.root(), true, false};
    c.change(now, u);
    auto report = unchanged_shortcut(u);
    ASSERT_EQ(report.has_value(), c.reused);
    if (report) {
      EXPECT_TRUE(report->reused);
      // Reuse reports each file as skipped and none as indexed, while the node count is that of
      // the committed build.
      EXPECT_EQ(report->skipped, now.entries.size());
      EXPECT_EQ(report->nodes, built->nodes);
      EXPECT_EQ(report->indexed, 0u);
    }
  }

  // A racy file whose bytes changed while its size and time did not.
  const ManifestEntry& racy = prior->entries[0];
  auto text = read_file_no_follow(racy.path, racy.size);
  ASSERT_TRUE(text);
  std::string changed = *text;
  // Swaps one byte for a different one, so the length stays the same.
  changed[0] = changed[0] == 'x' ? 'y' : 'x';
  ASSERT_TRUE(write_file_atomic(racy.path, std::string_view(changed)));
  // The rewrite gave the file a new time. Putting the recorded one back leaves only the content to
  // show the change.
  ASSERT_TRUE(set_mtime(racy.path, racy.mtime));
  Manifest now = *prior;
  UnchangedInput far{&now, &*prior, long_after, gen, src.root(), true, false};
  EXPECT_TRUE(unchanged_shortcut(far)) << "a file far from the manifest's time is trusted by its stamp";
  UnchangedInput near = far;
  // The same input with the prior manifest dated at the entry's own time: the entry is now racy,
  // its content is compared, and reuse is refused.
  near.prior_manifest_mtime = racy.mtime;
  EXPECT_FALSE(unchanged_shortcut(near));
  EXPECT_FALSE(racy_entries_verified(now, racy.mtime, gen, src.root()));
  // Against the later time no entry is racy, so this passes although the bytes differ.
  EXPECT_TRUE(racy_entries_verified(now, long_after, gen, src.root()));
}

}  // namespace
}  // namespace tembic

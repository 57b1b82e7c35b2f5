/*
 * Checks the commit that carries a whole generation forward when files have new times but give the
 * same records, both by calling it directly and through the driver. An Indexed tree is built once.
 * Touching it moves file times on disk and returns the matching scan, and committing that scan
 * yields an error, an empty result for a decline, or a report. The tests then compare the live
 * generation with the one recorded at build time. Equal inodes mean a store was linked and
 * different ones mean it was written anew, so the recorded generation directory must stay on disk
 * after a commit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "index/driver/build_driver.h"
#include "index/generation/commit.h"
#include "index/generation/generation.h"
#include "index/generation/graph_load.h"
#include "index/driver/stamp_only_commit.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/products_pack.h"
#include "outline/compile_rules.h"
#include "scoped_env.h"
#include "file_times.h"
#include "flush_recorder.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

constexpr int64_t kSecond = 1000000000;

// A path that cannot be read leaves the zeroed struct as it is and gives 0, so two missing paths
// compare equal. Check that the file exists where a match has to mean a shared file.
ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// Reads up to 1 GiB. The text for a failed read is not a decimal number, so it cannot equal the
// hash of a file that was read.
std::string file_hash(const std::string& p) {
  auto t = read_file_no_follow(p, 1ull << 30);
  return t ? std::to_string(xxh3_64(*t)) : "<missing>";
}

// A tree of Python files written an hour ago, built once; the live
// generation, its manifest and the rules the build used.
struct Indexed {
  TempTree src, out;
  // Still names the generation of the last refresh() after a commit, which is how the tests get at
  // the old one.
  std::string gen;
  Manifest prior;
  // The manifest file's own time, which most tests pass to commit() as the reference time.
  int64_t prior_mtime = 0;
  CompiledRules rules;

  void build(int files) {
    // One time is shared by the whole tree, and an hour back keeps it well clear of the reference
    // time, so closeness to that time matters only where a test arranges it.
    const int64_t old = hour_ago_ns();
    for (int i = 0; i < files; ++i) {
      const std::string p = src / ("m" + std::to_string(i) + ".py");
      ASSERT_TRUE(write_file_atomic(p, "def f" + std::to_string(i) + "(x):\n    return x\n"));
      EXPECT_TRUE(set_mtime(p, old));
    }
    auto built = run_build(src.root(), out.root());
    ASSERT_TRUE(built) << built.error().message;
    refresh();
    auto compiled = compile_rules({}, {}, std::nullopt);
    ASSERT_TRUE(compiled);
    rules = std::move(*compiled);
  }
  void refresh() {
    gen = current_generation_dir(out.root());
    auto m = read_manifest(path_join(gen, "manifest.bin"));
    ASSERT_TRUE(m);
    prior = *m;
    prior_mtime = mtime_of(path_join(gen, "manifest.bin"));
    // A later test swaps this store for a directory to make the carry fail, so it has to start out
    // as a regular file.
    ASSERT_EQ(entry_type(path_join(gen, "reach.bin")), EntryType::Regular);
  }
  // The scan after touching the first `n` files (one second later, same bytes).
  Manifest touched(size_t n) {
    // Times are counted from the prior manifest and not from the disk, so repeated calls give the
    // same result: touched(1) twice still leaves the first file one second later, not two.
    Manifest scan = prior;
    for (size_t i = 0; i < n && i < scan.entries.size(); ++i) {
      scan.entries[i].mtime += kSecond;
      EXPECT_TRUE(set_mtime(scan.entries[i].path, scan.entries[i].mtime));
    }
    return scan;
  }
  // The commit's ending as an error, no report (declined) or the report.
  Result<std::optional<BuildReport>> commit(const Manifest& scan, int64_t reference) {
    // The context holds pointers to both manifests, so they must outlive the commit call. A
    // temporary scan passed by a test lives until the end of that full expression.
    ComposeInputs ctx{&scan, &prior, src.root(), reference};
    BuildEnding ending = commit_stamp_only(out.root(), gen, ctx, rules);
    // The two levels of the result keep failure and decline apart: a test first asserts the outer
    // result to rule out an error, then looks at the inner optional to see whether a commit was
    // made.
    if (ending.kind == BuildEnding::Kind::Failed) return fail(std::move(ending.error));
    if (ending.kind == BuildEnding::Kind::Declined) return std::optional<BuildReport>();
    return std::optional<BuildReport>(std::move(ending.report));
  }
};

TEST(StampOnlyCommit, SixtyFourTouchedFilesCommitAndSixtyFiveDecline) {
  Indexed ix;
  ix.build(65);
  {
    auto declined = ix.commit(ix.touched(65), ix.prior_mtime);
    ASSERT_TRUE(declined) << declined.error().message;
    EXPECT_FALSE(*declined);
  }
  // The declined attempt moved all 65 times on disk. Putting them back leaves the last file at its
  // prior time when the next call touches only the first 64; otherwise the closing build would
  // find a change the manifest does not hold.
  for (const auto& e : ix.prior.entries) EXPECT_TRUE(set_mtime(e.path, e.mtime));
  const std::string before = ix.gen;
  auto committed = ix.commit(ix.touched(64), ix.prior_mtime);
  ASSERT_TRUE(committed) << committed.error().message;
  ASSERT_TRUE(*committed);
  // Of the 65 entries, the 64 touched ones count as indexed and the one left alone as skipped.
  EXPECT_EQ((*committed)->indexed, 64u);
  EXPECT_EQ((*committed)->skipped, 1u);
  EXPECT_FALSE((*committed)->reused);
  const std::string now = current_generation_dir(ix.out.root());
  ASSERT_NE(now, before);
  // Every store is carried: the node store is the same file.
  EXPECT_EQ(inode(path_join(now, "nodes/toc.bin")), inode(path_join(before, "nodes/toc.bin")));
  auto graph = load_graph(ix.out.root());
  ASSERT_TRUE(graph) << graph.error().message;
  EXPECT_EQ(graph->node_count, (*committed)->nodes);
  // The new manifest holds the new times, so the next build is unchanged.
  auto again = run_build(ix.src.root(), ix.out.root());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->reused);
}

TEST(StampOnlyCommit, PreconditionsThatDecline) {
  Indexed ix;
  ix.build(4);
  struct Case {
    const char* name;
    std::function<Manifest()> scan;
  } cases[] = {
      {"nothing changed", [&] { return ix.prior; }},
      {"a file added",
       [&] {
         Manifest s = ix.touched(1);
         // Only the scan names this file; it is not written to disk. One real file is touched as
         // well, so the decline cannot be put down to a scan without changes.
         s.entries.push_back(ManifestEntry{ix.src / "zz.py", 1, ix.prior.entries[0].mtime});
         return s;
       }},
      {"a file removed",
       [&] {
         Manifest s = ix.touched(1);
         // Drops the last entry, while the touched one is the first and stays in the scan.
         s.entries.pop_back();
         return s;
       }},
      {"a path renamed",
       [&] {
         Manifest s = ix.touched(1);
         // The count stays at four and the touched entry is another one, so only a comparison of
         // the paths can notice this.
         s.entries[2].path += "x";
         return s;
       }},
      {"a touched file that is not UTF-8",
       [&] {
         const std::string p = ix.prior.entries[0].path;
         EXPECT_TRUE(write_file_atomic(p, std::string_view("def f0(x):\n    return \xff\n")));
         Manifest s = ix.prior;
         s.entries[0].size = 22;
         s.entries[0].mtime += kSecond;
         return s;
       }},
      {"a touched file whose definitions changed",
       [&] {
         const std::string p = ix.prior.entries[1].path;
         EXPECT_TRUE(write_file_atomic(p, std::string_view("def other(x):\n    return x\n")));
         Manifest s = ix.prior;
         // The new text has 13 + 1 + 12 + 1 = 27 bytes, counting both newlines, so the scan agrees
         // with the file on disk.
         s.entries[1].size = 27;
         s.entries[1].mtime += kSecond;
         return s;
       }},
  };
  // The cases share one tree and run in order, so a rewritten file stays rewritten for the next
  // case. The last case still isolates its own change, because its scan takes the other entries
  // from the prior manifest.
  for (const Case& c : cases) {
    auto r = ix.commit(c.scan(), ix.prior_mtime);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(current_generation_dir(ix.out.root()), ix.gen) << c.name;
  }
  // Nothing of a decline is left behind.
  auto names = list_dir(path_join(ix.out.root(), "gen"));
  ASSERT_TRUE(names);
  for (const std::string& n : *names) EXPECT_FALSE(n.starts_with(".staging-")) << n;
}

TEST(StampOnlyCommit, RacyFileDeclinesOnlyWhenItsContentChanged) {
  for (bool content_changed : {false, true}) {
    Indexed ix;
    ix.build(3);
    // m2.py is untouched by the scan but lies 1.5 s from the reference time.
    const ManifestEntry& racy = ix.prior.entries[2];
    // The name f9 for f2 keeps the length, and the old time is put back, so size and time show no
    // change and only reading the file can reveal it.
    if (content_changed) {
      ASSERT_TRUE(write_file_atomic(racy.path, std::string_view("def f9(x):\n    return x\n")));  // same size
      EXPECT_TRUE(set_mtime(racy.path, racy.mtime));
    }
    Manifest scan = ix.touched(1);
    // The sum adds 1.5 s to the time all three files started with. The untouched m1.py is
    // therefore just as close but has its old content, and m0.py, moved by one second, lies 0.5 s
    // before the reference.
    auto r = ix.commit(scan, racy.mtime + 3 * kSecond / 2);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->has_value(), !content_changed) << content_changed;
  }
}

TEST(StampOnlyCommit, PatchedPackFilesAreNewFilesAndThePriorGenerationStaysAsItWas) {
  for (const char* format : {"", "flat"}) {
    ScopedEnv layout("TEMBIC_FORMAT", format);
    Indexed ix;
    ix.build(40);  // bucketed: files spread over several pack buckets
    const bool bucketed = std::string(format).empty();
    const std::string before = ix.gen;
    std::vector<std::string> pack_files;
    if (bucketed) {
      auto names = list_dir(path_join(before, "products"));
      ASSERT_TRUE(names);
      for (const std::string& n : *names) pack_files.push_back("products/" + n);
    } else {
      pack_files = {"products.pack", "products.idx"};
    }
    // Both are needed: a changed hash would show a write through a shared link into the old
    // generation, and a changed inode would show that the old file was replaced.
    std::map<std::string, std::string> prior_hashes;
    std::map<std::string, ino_t> prior_inodes;
    for (const std::string& f : pack_files) {
      prior_hashes[f] = file_hash(path_join(before, f));
      prior_inodes[f] = inode(path_join(before, f));
    }

    Manifest scan = ix.touched(2);
    auto r = ix.commit(scan, ix.prior_mtime);
    ASSERT_TRUE(r) << format << ": " << r.error().message;
    ASSERT_TRUE(*r) << format;
    const std::string now = current_generation_dir(ix.out.root());
    ASSERT_NE(now, before);
    size_t rewritten = 0;
    for (const std::string& f : pack_files) {
      EXPECT_EQ(file_hash(path_join(before, f)), prior_hashes[f]) << f;
      EXPECT_EQ(inode(path_join(before, f)), prior_inodes[f]) << f;
      if (inode(path_join(now, f)) != prior_inodes[f]) ++rewritten;
    }
    // Flat: the pack; bucketed: the touched files' buckets and the table of contents.
    EXPECT_GE(rewritten, bucketed ? 2u : 1u) << format;
    // Two touched files fall into one bucket or two, so with the table of contents 2 or 3 files
    // are new. In the flat layout exactly one of the two files is.
    EXPECT_LE(rewritten, bucketed ? 3u : 1u) << format;

    auto pack = open_products(now, ix.src.root());
    ASSERT_TRUE(pack);
    for (size_t b = 0; b < pack->bucket_slots(); ++b) EXPECT_TRUE(pack->bucket_intact(b)) << b;
    // Entries 0 and 1 must hold the moved times and entry 2, which was not touched, its prior one.
    // The time is read as a little-endian 64-bit integer at byte 16 of the record.
    for (size_t i = 0; i < 3; ++i) {
      auto rec = pack_product_bytes(*pack, scan.entries[i].path);
      ASSERT_TRUE(rec) << scan.entries[i].path;
      EXPECT_EQ(*read_le_at<int64_t>(*rec, 16), scan.entries[i].mtime) << i;
    }
    // The next build finds the tree unchanged.
    auto again = run_build(ix.src.root(), ix.out.root());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->reused) << format;
  }
}

TEST(StampOnlyCommit, FlushesTheFilesItWroteAndTheDirectoriesButNoLinkedFile) {
  for (const char* format : {"", "flat"}) {
    ScopedEnv layout("TEMBIC_FORMAT", format);
    Indexed ix;
    ix.build(40);
    const std::string before = ix.gen;
    std::optional<BuildReport> report;
    // Created after the build, so that the flushes it is asked about are those of the commit.
    FlushRecorder recorder;
    {
      auto r = ix.commit(ix.touched(2), ix.prior_mtime);
      ASSERT_TRUE(r) << format << ": " << r.error().message;
      report = *r;
    }
    ASSERT_TRUE(report) << format;
    const std::string now = current_generation_dir(ix.out.root());
    ASSERT_NE(now, before);
    std::vector<std::string> files = list_generation_files(now);
    // Names that have no regular file in the new generation are passed over in the loop, so adding
    // more than this layout holds does no harm.
    for (std::string_view dense : kCarriedDenseFiles) files.emplace_back(dense);
    size_t linked = 0, written = 0;
    for (const std::string& f : files) {
      const std::string path = path_join(now, f);
      if (entry_type(path) != EntryType::Regular) continue;
      // The type check on the prior file comes first, so a file without a counterpart there counts
      // as written.
      const bool carried = entry_type(path_join(before, f)) == EntryType::Regular &&
                           inode(path_join(before, f)) == inode(path);
      EXPECT_EQ(recorder.flushed(inode(path)), !carried) << format << " " << f;
      ++(carried ? linked : written);
    }
    // Keeps the loop from passing without having seen both kinds of file.
    EXPECT_GT(linked, 0u) << format;
    EXPECT_GE(written, 2u) << format;  // the manifest and the patched pack file
    // Flushing a file does not make its directory entry durable, so the new generation, the
    // directory that holds it and the output root each need a flush of their own.
    EXPECT_TRUE(recorder.flushed(inode(now))) << format;
    EXPECT_TRUE(recorder.flushed(inode(path_join(ix.out.root(), "gen")))) << format;
    EXPECT_TRUE(recorder.flushed(inode(ix.out.root()))) << format;
    if (entry_type(path_join(now, "nodes")) == EntryType::Directory) {
      EXPECT_TRUE(recorder.flushed(inode(path_join(now, "nodes")))) << format;
    }
  }
}

TEST(StampOnlyCommit, TheDriverTriesItBeforeTheFullBuild) {
  Indexed ix;
  ix.build(3);
  (void)ix.touched(1);
  // The driver scans the tree itself, so the scan returned by the touch is dropped and only the
  // new time on disk counts.
  auto r = run_build(ix.src.root(), ix.out.root());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->indexed, 1u);
  EXPECT_EQ(r->skipped, 2u);
  const std::array<std::string, 3> notes{kStampOnlyNote, kStampOnlyNote, kStampOnlyNote};
  EXPECT_EQ(r->pass_notes, notes);
  // Pins the wording itself, which a comparison with the constant alone would let change
  // unnoticed.
  EXPECT_EQ(r->pass_notes[0], "carried forward from prior generation (stamp-only commit)");
  EXPECT_EQ(r->cache_mode, "fast-stat");
  EXPECT_TRUE(r->texts.empty());
  EXPECT_FALSE(r->respanned);
  const std::string now = current_generation_dir(ix.out.root());
  ASSERT_NE(now, ix.gen);
  EXPECT_EQ(inode(path_join(now, "nodes/toc.bin")), inode(path_join(ix.gen, "nodes/toc.bin")));
}

// Through the driver a decline goes on to the next ending and a failure
// ends the build: a touched file whose definitions changed is declined by
// the stamp-only commit (with its reason) and committed by a later ending,
// while a store that cannot be carried fails the build with the carry's
// error, and no later ending commits in its place.
TEST(StampOnlyCommit, TheDriverGoesOnAfterADeclineAndStopsAtAFailure) {
  {
    Indexed ix;
    ix.build(3);
    const std::string p = ix.prior.entries[1].path;
    ASSERT_TRUE(write_file_atomic(p, std::string_view("def other(x):\n    return x\n")));
    Manifest scan = ix.prior;
    scan.entries[1].size = 27;
    // The rewrite gave the file a fresh time, so it is read back from disk to make the direct call
    // see the same change as the driver's own scan.
    scan.entries[1].mtime = mtime_of(p);
    ComposeInputs ctx{&scan, &ix.prior, ix.src.root(), ix.prior_mtime};
    // Called directly first because the ending carries the reason. A decline leaves the live
    // generation in place, so the build below starts from the same state.
    BuildEnding declined = commit_stamp_only(ix.out.root(), ix.gen, ctx, ix.rules);
    EXPECT_EQ(declined.kind, BuildEnding::Kind::Declined) << declined.error.message;
    EXPECT_EQ(declined.reason, "a touched file re-extracts to another record");
    auto r = run_build(ix.src.root(), ix.out.root());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(r->pass_notes[0], kStampOnlyNote);
    EXPECT_NE(current_generation_dir(ix.out.root()), ix.gen);
  }
  {
    Indexed ix;
    ix.build(2);
    // With a directory in place of the regular file the store cannot be carried, while the touched
    // source file still makes this commit the one that applies.
    ASSERT_TRUE(remove_file_no_follow(path_join(ix.gen, "reach.bin")));
    ASSERT_TRUE(make_dirs(path_join(ix.gen, "reach.bin")));
    (void)ix.touched(1);
    auto r = run_build(ix.src.root(), ix.out.root());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("reach.bin"), std::string::npos) << r.error().message;
    EXPECT_EQ(current_generation_dir(ix.out.root()), ix.gen);
  }
}

}  // namespace
}  // namespace tembic

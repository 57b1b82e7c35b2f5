/*
 * Drives stream_stage over small generated C trees and checks its counts, its spill path, what it
 * leaves in staging and how it reacts to a raised stop. The fixture scans the source tree into a
 * manifest and creates a staging directory, and each test then takes a stage input that points
 * back into the fixture. After a successful run the pack is finished first, then the scratch is
 * removed, and only then are the names checked. The remaining tests cover the listing helpers
 * without running the stage.
 */
#include "index/full_build/stream_stage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "index/generation/generation.h"
#include "ingest/pipeline/manifest_scan.h"
#include "live_threads.h"
#include "outline/compile_rules.h"
#include "watchdog.h"

namespace tembic {
namespace {

// A tree of `files` small C files, scanned, and a staging generation.
struct StreamFixture {
  TempTree src, index;
  CompiledRules rules;
  Manifest manifest;
  ShardedInterner interner;
  StagingDir staging;

  explicit StreamFixture(int files) {
    for (int i = 0; i < files; ++i)
      put_old(src.path("f" + std::to_string(i) + ".c"),
              "int f" + std::to_string(i) + "(int x) { return g(x) + " + std::to_string(i) + "; }\n");
    auto compiled = compile_rules({}, {}, std::nullopt);
    EXPECT_TRUE(compiled);
    rules = std::move(*compiled);
    // The predicate reads rules through this, so the rules must be in place before the scan calls
    // it. A language counts when it has an outline extractor or a reference spec; either is
    // enough.
    RuleSetHasLanguage has = [this](QzLang lang) {
      return rules.outline_rules->extractor_for_language(lang) != nullptr || rules.ref_specs.count(lang) != 0;
    };
    auto scanned = scan_manifest_parallel(src.root(), has, nullptr);
    EXPECT_TRUE(scanned);
    manifest = std::move(*scanned);
    auto made = StagingDir::create(index.root());
    EXPECT_TRUE(made);
    staging = std::move(*made);
  }

  // The input holds raw pointers to the fixture's manifest, rules and interner and to the caller's
  // stop, so all of them must outlive the stage call.
  StreamStageInput input(uint64_t workers, const StopRequest* stop = nullptr) {
    StreamStageInput in;
    in.staging = staging.path();
    in.root_text = src.root();
    in.prior_gen = index.root();
    in.manifest = &manifest;
    in.rules = &rules;
    in.interner = &interner;
    in.config = StreamConfig{workers, 16, 64ull << 20};
    in.stop = stop;
    return in;
  }
};

// A directory that cannot be listed gives an empty set, the same result as one with no entries.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (auto names = list_dir(dir))
    for (std::string& n : *names) out.insert(std::move(n));
  return out;
}

// The serial and the threaded form, then: with the pack joined and the
// scratch removed, only generation files are left in the staging directory.
TEST(StreamStage, StreamsEveryFileAndLeavesOnlyGenerationFilesOnceScratchIsGone) {
  Watchdog dog("stream stage");
  for (int files : {3, 60}) {
    SCOPED_TRACE(files);
    StreamFixture f(files);
    auto streamed = stream_stage(f.input(4));
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(streamed->extracted, static_cast<uint64_t>(files));
    EXPECT_EQ(streamed->skipped, 0u);
    EXPECT_EQ(streamed->link_input.refs_spill, refs_spill_path(f.staging.path()));
    // Each generated file defines one function, and the test wants at least two nodes per file: 6
    // for 3 files, 120 for 60.
    EXPECT_EQ(streamed->writer.node_count() >= static_cast<uint64_t>(2 * files), true);
    ASSERT_TRUE(streamed->pack.finish());
    EXPECT_FALSE(names_in(f.staging.path()).empty());
    remove_stream_scratch(f.staging.path());
    for (const std::string& n : names_in(f.staging.path())) {
      const std::string path = path_join(f.staging.path(), n);
      // Products may sit one level down, so names inside a directory are tested with its prefix,
      // as in "products/toc.bin". The directory's own name is not tested.
      if (entry_type(path) == EntryType::Directory) {
        for (const std::string& m : names_in(path)) EXPECT_TRUE(is_generation_file(n + "/" + m)) << n << "/" << m;
      } else {
        EXPECT_TRUE(is_generation_file(n)) << n;
      }
    }
  }
}

// A stop raised before the stream: the stage ends with the interrupted text,
// and the pack writer it started has ended, in either form.
TEST(StreamStage, StopEndsTheStageAndItsPackWriter) {
  Watchdog dog("stream stage stop");
  const size_t pool = started_pool_named("pack writer");
  for (uint64_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    StreamFixture f(60);
    StopRequest stop;
    // Raised before the call, so the outcome does not depend on how far the workers get.
    stop.raise();
    auto streamed = stream_stage(f.input(workers, &stop));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message, kInterruptedText);
    // The failed result carries no pack handle to join, so the stage itself must have ended the
    // writer before returning.
    EXPECT_EQ(live_threads_named("pack writer"), pool);
  }
}

// Lists an index with no products directory first, which yields no names but creates the
// directory. Of three files then added, only the one named by 64 lowercase letters and ".tpb" is
// listed; the uppercase name and notes.txt are left out and also survive the removal, which is
// handed that list.
TEST(StreamStage, LegacyProductsAreListedByTheirNamesOnly) {
  TempTree index;
  const std::string legacy = std::string(64, 'a') + ".tpb";
  auto none = list_legacy_products(index.root());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(entry_type(index / "products"), EntryType::Directory);
  for (const std::string& n : {legacy, std::string(64, 'A') + ".tpb", std::string("notes.txt")})
    ASSERT_TRUE(write_file_atomic(index / ("products/" + n), std::string_view("x")));
  auto listed = list_legacy_products(index.root());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{legacy});
  remove_legacy_products(index.root(), *listed);
  EXPECT_EQ(names_in(index / "products"), (std::set<std::string>{std::string(64, 'A') + ".tpb", "notes.txt"}));

  // A file where the directory should be.
  TempTree blocked;
  ASSERT_TRUE(write_file_atomic(blocked / "products", std::string_view("x")));
  auto refused = list_legacy_products(blocked.root());
  ASSERT_FALSE(refused);
  // With a start position of 0, rfind can match only at the front, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(refused.error().message.rfind("cannot create " + (blocked / "products"), 0), 0u) << refused.error().message;
}

// A missing directory gives an empty set, not an error, and a subdirectory's name is returned
// alongside the file's.
TEST(StreamStage, DirectoryNames) {
  const std::string dir = make_temp_dir();
  EXPECT_TRUE(dir_file_names(path_join(dir, "missing")).empty());
  ASSERT_TRUE(write_file_atomic(path_join(dir, "a"), std::string_view("x")));
  ASSERT_TRUE(make_dirs(path_join(dir, "sub")));
  EXPECT_EQ(dir_file_names(dir), (std::set<std::string>{"a", "sub"}));
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

}  // namespace
}  // namespace tembic

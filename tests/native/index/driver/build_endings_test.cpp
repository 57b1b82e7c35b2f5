// The staging directory of every ending that stages a generation (the
// full build, the fast paths' frame, the stamp-only commit) goes with the
// ending that fails after making it, and the live generation stays as it was.
#include "index/driver/build_endings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/stop_request.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/full_build/full_build.h"
#include "index/generation/generation.h"
#include "index/incremental/compose_paths.h"
#include "index/incremental/frame/compose_frame.h"
#include "index/rebuild_harness.h"
#include "index/test_hooks.h"
#include "ingest/pipeline/manifest.h"
#include "outline/compile_rules.h"

namespace tembic {
namespace {

std::string module_text(int i, std::string_view body) {
  return "def f" + std::to_string(i) + "(x):\n    return " + std::string(body) + "\n";
}

// Three small Python files written an hour ago, built once.
struct Built {
  TempTree src, out;
  std::string gen;

  std::string file(int i) const { return src / ("m" + std::to_string(i) + ".py"); }
  void build() {
    for (int i = 0; i < 3; ++i) put_old(file(i), module_text(i, "x"));
    auto built = run_build(src.root(), out.root());
    ASSERT_TRUE(built) << built.error().message;
    gen = current_generation_dir(out.root());
  }
  std::string current() const {
    auto text = read_file_no_follow(out / "CURRENT", 256);
    return text ? *text : "<missing>";
  }
  bool staging_left() const {
    for (const std::string& dir : {out.root(), out / "gen"})
      if (auto names = list_dir(dir))
        for (const std::string& n : *names)
          if (n.starts_with(".staging-")) return true;
    return false;
  }
};

// The fault hooks' state: a text for the full build to fail with at one
// step, and a stop request the fast paths' commit hooks raise.
int g_fault_step = -1;
StopRequest* g_stop = nullptr;

std::optional<std::string> fail_at_step(int step) {
  if (step == g_fault_step) return std::string("injected failure");
  return std::nullopt;
}
void stop_after_defs_stable(std::span<const std::string>, std::span<const uint32_t>) { g_stop->raise(); }
void stop_after_defs_changed(std::span<const std::string>, std::span<const std::string>, std::span<const uint32_t>) {
  g_stop->raise();
}

Status<> status_of(Result<BuildReport> r) {
  if (!r) return fail(std::move(r).error());
  return Unit{};
}

int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The frame of the fast paths over the live generation, after an edit of
// m0.py, with a path whose surgery puts a full directory where the manifest
// goes.
Status<> frame_without_manifest(Built& b) {
  auto compiled = compile_rules({}, {}, std::nullopt);
  if (!compiled) return fail_msg(compiled.error());
  auto prior = read_manifest(path_join(b.gen, "manifest.bin"));
  if (!prior) return fail_msg("no prior manifest");
  Manifest scan = *prior;
  for (ManifestEntry& e : scan.entries)
    if (e.path == b.file(0)) {
      e.size = *regular_file_size(e.path);
      e.mtime = mtime_ns(e.path);
    }
  ComposeInputs ctx{&scan, &*prior, b.src.root(), mtime_ns(path_join(b.gen, "manifest.bin"))};
  ctx.cochange_unchanged = true;
  FastPath path{.name = "test", .note = "test"};
  path.per_file = [](const EditedFile&, const ProductPack&) { return true; };
  path.surgery = [](const std::string& stage, const std::string&) -> Result<SurgeryTally> {
    if (auto st = make_dirs(path_join(stage, "manifest.bin/in-the-way")); !st) return fail(std::move(st).error());
    return SurgeryTally{};
  };
  BuildEnding ending = run_compose_frame(path, b.out.root(), b.gen, ctx, *compiled);
  if (ending.kind == BuildEnding::Kind::Failed) return fail(std::move(ending.error));
  return Unit{};
}

TEST(BuildEndings, AFailureAfterStagingLeavesNoStagingDirectory) {
  const auto add_a_path = [](Built& b) { put_old(b.src / "extra.py", "def more():\n    pass\n"); };
  const auto full_build_failing_at = [](int step) {
    return [step](Built& b) {
      g_fault_step = step;
      set_full_build_fault_test_hook(fail_at_step);
      Status<> st = status_of(run_build(b.src.root(), b.out.root()));
      set_full_build_fault_test_hook(nullptr);
      return st;
    };
  };
  // The stop is raised by the path's commit hook once its surgery is done, so
  // the frame stops before its manifest.
  const auto stopped_after_surgery = [](bool defs_stable) {
    return [defs_stable](Built& b) {
      StopRequest stop;
      g_stop = &stop;
      if (defs_stable) set_defs_stable_commit_test_hook(stop_after_defs_stable);
      else set_defs_changed_commit_test_hook(stop_after_defs_changed);
      Status<> st = status_of(run_build(b.src.root(), b.out.root(), &stop));
      set_defs_stable_commit_test_hook(nullptr);
      set_defs_changed_commit_test_hook(nullptr);
      g_stop = nullptr;
      return st;
    };
  };
  struct Case {
    const char* name;
    std::function<void(Built&)> plant;  // the edit of the tree, and a fault in the live generation
    std::function<Status<>(Built&)> run;
    std::string error;  // a part of the error
  } cases[] = {
      {"full build, staged", add_a_path, full_build_failing_at(kStepStaged), "injected failure"},
      {"full build, streamed", add_a_path, full_build_failing_at(kStepStreamed), "injected failure"},
      {"full build, saved", add_a_path, full_build_failing_at(kStepSaved), "injected failure"},
      {"full build, manifest written", add_a_path, full_build_failing_at(kStepManifest), "injected failure"},
      {"stamp-only commit, a store that cannot be carried",
       [](Built& b) {
         put_old(b.file(1), module_text(1, "x"));  // touched, the same bytes
         ASSERT_TRUE(remove_file_no_follow(path_join(b.gen, "reach.bin")));
         ASSERT_TRUE(make_dirs(path_join(b.gen, "reach.bin")));
       },
       [](Built& b) { return status_of(run_build(b.src.root(), b.out.root())); }, "reach.bin"},
      {"defs-stable, stopped after its surgery",
       [](Built& b) { put_old(b.file(0), module_text(0, "f1(x)")); },  // a new call, the same definitions
       stopped_after_surgery(true), kInterruptedText},
      {"defs-changed, stopped after its surgery",
       [](Built& b) { put_old(b.file(0), "def g0(x):\n    return x\n"); },  // a definition renamed
       stopped_after_surgery(false), kInterruptedText},
      {"the fast paths' frame, its manifest not written",
       [](Built& b) { put_old(b.file(0), module_text(0, "x + 1")); }, frame_without_manifest, "manifest.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    ASSERT_NO_FATAL_FAILURE(b.build());
    ASSERT_NO_FATAL_FAILURE(c.plant(b));
    const std::string current = b.current();
    const auto before = rebuild::snapshot_generation(b.gen);
    Status<> st = c.run(b);
    ASSERT_FALSE(st) << "the ending did not fail";
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    EXPECT_FALSE(b.staging_left());
    EXPECT_EQ(b.current(), current);
    EXPECT_EQ(rebuild::snapshot_generation(b.gen), before);
  }
}

}  // namespace
}  // namespace tembic

#include "index/incremental/compose_paths.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "fs_fixture.h"
#include "git_child.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/rebuild_harness.h"
#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "kg/evidence.h"
#include "kg/generation_load.h"
#include "graph/adjacency.h"
#include "kg/node_store.h"
#include "phase_lines.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

constexpr const char* kPy = "tests/python/test_qzroot.py";

// The phase messages written while `run` runs that name a fast path's
// decline ("<path>: ineligible (...)" or "<path>: fell back ...").
std::vector<std::string> fast_path_lines(const std::function<void()>& run) {
  return traced_phase_messages(run, {"respan: ", "defs-stable: ", "defs-changed: "});
}

bool commit_in(const std::string& root, const std::string& home) {
  auto r = run_git({"-C", root, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false",
                    "commit", "-q", "--allow-empty", "-m", "later"},
                   home);
  return r && r->exit_code == 0;
}

// The driver tries the three paths in order after the stamp-only commit
// declines: with the co-change inputs current respan names the family the
// body edit moved and the other two decline silently; after
// a commit in the repository each traces its co-change line in turn and the
// full build that follows equals a fresh one; in verified mode none runs.
TEST(ComposeDriver, TriesTheThreePathsInOrderThenTheFullBuild) {
  Watchdog dog("compose driver", std::chrono::seconds(600));
  rebuild::HarnessTree tree;
  if (!tree.usable()) GTEST_SKIP() << "git or a source file missing";
  TempTree home;
  auto first = run_build(tree.root(), tree.index_dir());
  ASSERT_TRUE(first) << first.error().message;
  const std::string fresh = tree.scratch() + "/fresh";

  struct Case {
    const char* name;
    bool commit;
    const char* verify;
    std::vector<std::string> lines;
    rebuild::Ending ending;
  } cases[] = {
      // The body edit adds tokens to a function long enough for a sketch:
      // respan names that family and defs-stable commits.
      {"co-change inputs current",
       false,
       nullptr,
       {"respan: ineligible (" + path_join(tree.root(), kPy) + "): near-clone sketches",
        "defs-stable: scoped resolution done", "defs-stable: sigs family loaded",
        "defs-stable: prior pairs extracted"},
       rebuild::Ending::DefsStable},
      {"verified mode", true, "1", {}, rebuild::Ending::Full},
      {"co-change inputs moved",
       true,
       nullptr,
       {"respan: ineligible (co-change inputs moved)", "defs-stable: ineligible (co-change inputs moved)",
        "defs-changed: ineligible (co-change inputs moved)"},
       rebuild::Ending::Full},
  };
  uint64_t salt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.commit) {
      ASSERT_TRUE(commit_in(tree.root(), home.root()));
    }
    ScopedEnv verify("TEMBIC_VERIFY_CACHE", c.verify);
    std::vector<rebuild::Edit> edits{{kPy, rebuild::EditKind::EditBody, salt++}};
    rebuild::StepResult step;
    auto lines = fast_path_lines([&] { step = rebuild::run_step(tree, edits, fresh); });
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(step.ok()) << step.explain();
    EXPECT_EQ(step.ending, c.ending);
    EXPECT_EQ(step.report.cache_mode, c.verify ? "verified" : "fast-stat");
  }
}

// The four reference counters of the edited files as their evidence rows in
// `gen` show them: resolved above grade 40, resolved at 40 or below,
// external, masked.
std::array<uint64_t, 4> evidence_counters(const std::string& gen, const std::string& root,
                                          const std::vector<rebuild::Edit>& edits) {
  std::array<uint64_t, 4> out{};
  std::shared_ptr<const BucketMap> map = read_bucket_map(gen);
  const EvidenceBacking evidence = open_evidence(gen);
  EXPECT_TRUE(map);
  EXPECT_EQ(evidence.kind, EvidenceBacking::Kind::Bucketed);
  if (!map) return out;
  (void)root;
  for (const rebuild::Edit& e : edits)
    for (const FileTableEntry& f : map->files()) {
      if (f.key != file_key(e.rel)) continue;
      for (uint64_t n = f.first_row; n < f.first_row + f.rows; ++n)
        for (const EvidenceRecord& r : evidence_for_node(evidence, static_cast<uint32_t>(n))) {
          if (r.from != n) continue;
          if (r.outcome == 0) ++out[r.grade > 40 ? 0 : 1];
          if (r.outcome == 1) ++out[2];
          if (r.outcome == 2) ++out[3];
        }
    }
  return out;
}

// The calls edges leaving the edited files' blocks in `gen`, as (source
// offset in its file, target) pairs.
std::set<std::pair<uint64_t, uint32_t>> edited_calls(const std::string& gen, const std::vector<rebuild::Edit>& edits) {
  std::set<std::pair<uint64_t, uint32_t>> out;
  auto g = load_generation(gen);
  std::shared_ptr<const BucketMap> map = read_bucket_map(gen);
  EXPECT_TRUE(g && map);
  if (!g || !map) return out;
  for (const rebuild::Edit& e : edits)
    for (const FileTableEntry& f : map->files()) {
      if (f.key != file_key(e.rel)) continue;
      for (uint64_t n = f.first_row; n < f.first_row + f.rows; ++n) {
        auto targets = csr_targets(g->forward, n);
        auto kinds = csr_kinds(g->forward, n);
        EXPECT_TRUE(targets && kinds);
        if (!targets || !kinds) continue;
        for (size_t i = 0; i < targets->size() && i < kinds->size(); ++i)
          if (((*kinds)[i] & 0xFF) == 1) out.insert({n - f.first_row, (*targets)[i]});
      }
    }
  return out;
}

// Edits that keep every definition commit through the defs-stable path, the
// result equal to a fresh build with only the rewritten buckets re-made
// (the moved call changes the calls graph, so every scc_size is
// recomputed); an added function is not defs-stable and the next path runs.
TEST(DefsStablePath, CommitsEditsThatKeepTheDefinitions) {
  Watchdog dog("defs-stable path", std::chrono::seconds(900));
  rebuild::HarnessTree tree;
  if (!tree.usable()) GTEST_SKIP() << "git or a source file missing";
  // A file whose one resolved call can move between two functions.
  const std::string calls_rel = "tests/python/conftest.py";
  const std::string calls_before =
      "def helper():\n    return 1\n\n\ndef first():\n    helper()\n    return 2\n\n\n"
      "def second():\n    return 3\n";
  const std::string calls_after =
      "def helper():\n    return 1\n\n\ndef first():\n    return 2\n\n\n"
      "def second():\n    helper()\n    return 3\n\n";
  ASSERT_TRUE(write_file_atomic(path_join(tree.root(), calls_rel), calls_before));
  auto first = run_build(tree.root(), tree.index_dir());
  ASSERT_TRUE(first) << first.error().message;
  const std::string fresh = tree.scratch() + "/fresh";
  const uint64_t entries = first->indexed + first->skipped;

  struct Case {
    const char* name;
    std::optional<rebuild::Edit> edit;  // none: `calls_after` written over `calls_rel`
    bool committed;
    bool calls_move;
    std::vector<std::string> defs_stable_lines;  // of a declined edit
  } cases[] = {
      {"body edit", rebuild::Edit{kPy, rebuild::EditKind::EditBody, 3}, true, false, {}},
      {"moved call", std::nullopt, true, true, {}},
      {"added function",
       rebuild::Edit{kPy, rebuild::EditKind::AddEnd, 5},
       false,
       false,
       {"defs-stable: ineligible (" + path_join(tree.root(), kPy) + "): definition set"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<rebuild::Edit> edits;
    if (c.edit) edits.push_back(*c.edit);
    const std::vector<rebuild::Edit> touched{c.edit ? *c.edit : rebuild::Edit{calls_rel, rebuild::EditKind::Touch}};
    const std::string prior = current_generation_dir(tree.index_dir());
    const auto prior_calls = edited_calls(prior, touched);
    if (!c.edit) {
      ASSERT_TRUE(write_file_atomic(path_join(tree.root(), calls_rel), calls_after));
    }
    rebuild::StepResult step;
    auto lines = fast_path_lines([&] { step = rebuild::run_step(tree, edits, fresh); });
    ASSERT_EQ(edits.size(), c.edit ? 1u : 0u);
    EXPECT_TRUE(step.ok()) << step.explain();
    std::vector<std::string> defs_stable;
    for (const std::string& l : lines)
      if (l.starts_with("defs-stable: ")) defs_stable.push_back(l);
    if (!c.committed) {
      EXPECT_EQ(defs_stable, c.defs_stable_lines);
      EXPECT_NE(step.ending, rebuild::Ending::DefsStable);
      continue;
    }
    EXPECT_EQ(defs_stable, (std::vector<std::string>{"defs-stable: scoped resolution done",
                                                     "defs-stable: sigs family loaded",
                                                     "defs-stable: prior pairs extracted"}));
    ASSERT_EQ(step.ending, rebuild::Ending::DefsStable) << step.explain();
    for (const std::string& note : step.report.pass_notes) EXPECT_EQ(note, kDefsStableNote);
    EXPECT_EQ(step.report.indexed, 1u);
    EXPECT_EQ(step.report.skipped, entries - 1);
    const std::array<uint64_t, 4> reported{step.report.resolved, step.report.ambiguous, step.report.external,
                                           step.report.masked};
    EXPECT_EQ(reported, evidence_counters(step.ours, tree.root(), touched));
    EXPECT_GT(reported[0] + reported[1] + reported[2] + reported[3], 0u);
    const auto calls = edited_calls(step.ours, touched);
    EXPECT_EQ(calls != prior_calls, c.calls_move);
    if (c.calls_move) {
      EXPECT_EQ(calls.size(), prior_calls.size());
      EXPECT_FALSE(calls.empty());
    }
  }
}

// A git repository of nine Python modules: m0.py calls the functions of
// m1.py to m3.py (the first `calls` of them) through a local, and each other
// module defines one function.
struct ClosureTree {
  TempTree dirs;
  std::string src = dirs / "tree", out = dirs / "index", home = dirs / "home";

  static std::string caller_text(int calls, std::string_view local) {
    const std::string v(local);
    std::string text = "def f0(a):\n    " + v + " = a\n";
    for (int i = 1; i <= calls; ++i) text += "    g" + std::to_string(i) + "(" + v + ")\n";
    return text + "    return " + v + "\n";
  }
  bool git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", src, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                               "commit.gpgsign=false"});
    auto r = run_git(args, home);
    return r && r->exit_code == 0;
  }
  std::string path(int i) const { return path_join(src, "m" + std::to_string(i) + ".py"); }
  // False (skipped) without git.
  bool build(int calls) {
    if (!git_on_path()) return false;
    dirs.mkdir("tree");
    dirs.mkdir("home");
    EXPECT_TRUE(write_file_atomic(path(0), caller_text(calls, "v")));
    for (int i = 1; i < 9; ++i)
      EXPECT_TRUE(write_file_atomic(path(i), "def g" + std::to_string(i) + "(b):\n    return b\n"));
    if (!git({"init", "-q"}) || !git({"add", "-A"}) || !git({"commit", "-q", "-m", "tree"})) return false;
    auto built = run_build(src, out);
    EXPECT_TRUE(built) << built.error().message;
    return static_cast<bool>(built);
  }
  std::string gen() const { return current_generation_dir(out); }
  bool staging_left() const {
    if (auto names = list_dir(path_join(out, "gen")))
      for (const std::string& n : *names)
        if (n.starts_with(".staging-")) return true;
    return false;
  }
};

// The scoped link's refusals reach the build as the path's decline line, a
// surgery refusal as its fall-back line with no staging directory left, and
// the build goes on; a prior generation without "names.idx" commits one
// without it. The local is renamed, so respan declines first.
TEST(DefsStablePath, ScopedRefusalsDeclineAndMissingNamesIndexCommits) {
  Watchdog dog("defs-stable declines", std::chrono::seconds(600));
  const std::string lacks_reach =
      "defs-stable: scoped resolution declined: scoped: prior generation lacks reach.bin — declining to the full "
      "pipeline";
  struct Case {
    const char* name;
    int calls;
    const char* removed;  // from the prior generation before the edit
    std::vector<std::string> lines;
    rebuild::Ending ending;
  } cases[] = {
      {"closure of 2 files", 2, nullptr,
       {"defs-stable: scoped resolution done", "defs-stable: sigs family loaded",
        "defs-stable: prior pairs extracted"},
       rebuild::Ending::DefsStable},
      {"closure of 3 files", 3, nullptr,
       {"defs-stable: scoped resolution declined: scoped: closure of 3 files exceeds the decode cap (2)"},
       rebuild::Ending::Full},
      {"no reach.bin", 2, "reach.bin", {lacks_reach}, rebuild::Ending::Full},
      {"no dataflow.bin", 2, "dataflow.bin",
       {"defs-stable: scoped resolution done", "defs-stable: sigs family loaded",
        "defs-stable: prior pairs extracted",
        "defs-stable: fell back to the full pipeline: defs-stable: prior dataflow unreadable"},
       rebuild::Ending::Full},
      {"no names.idx", 2, "names.idx",
       {"defs-stable: scoped resolution done", "defs-stable: sigs family loaded",
        "defs-stable: prior pairs extracted"},
       rebuild::Ending::DefsStable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClosureTree t;
    if (!t.build(c.calls)) GTEST_SKIP() << "git missing";
    if (c.removed) {
      ASSERT_TRUE(remove_file_no_follow(path_join(t.gen(), c.removed)));
    }
    ASSERT_TRUE(write_file_atomic(t.path(0), ClosureTree::caller_text(c.calls, "w")));
    Result<BuildReport> built = fail_msg("not run");
    auto lines = fast_path_lines([&] { built = run_build(t.src, t.out); });
    ASSERT_TRUE(built) << built.error().message;
    std::vector<std::string> defs_stable;
    for (const std::string& l : lines)
      if (l.starts_with("defs-stable: ")) defs_stable.push_back(l);
    EXPECT_EQ(defs_stable, c.lines);
    EXPECT_EQ(rebuild::ending_of(*built), c.ending);
    if (c.ending == rebuild::Ending::DefsStable) {
      EXPECT_EQ(built->indexed, 1u);
    }
    EXPECT_FALSE(t.staging_left());
    if (c.removed && c.ending == rebuild::Ending::DefsStable) {
      EXPECT_EQ(entry_type(path_join(t.gen(), c.removed)), EntryType::Missing);
    }
  }
}

}  // namespace
}  // namespace tembic

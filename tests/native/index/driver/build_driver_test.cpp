/*
 * Runs index builds end to end over small temporary source trees and checks what they report,
 * commit and leave behind. A typical test writes files, builds into a separate output directory,
 * changes the tree, the environment or the committed files, and builds again. The report separates
 * parsed files (indexed) from replayed ones (skipped), and the text of CURRENT shows whether the
 * live generation moved; load_graph and node_row read the nodes back. Hooks and environment
 * variables outlive a single call, so hooks are cleared right after the build and variables sit in
 * scoped objects.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "index/driver/build_driver.h"
#include "index/build_common/build_report.h"
#include "index/full_build/full_build.h"
#include "index/generation/generation.h"
#include "index/generation/graph_load.h"
#include "index/build_common/index_location.h"
#include "index/test_hooks.h"
#include "kg/node_access.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "scoped_env.h"

namespace tembic {
namespace {

// Later counts rest on this tree: three files with seven definitions, namely greet, Box and open
// in Python, main and helper in Go, Point and origin in Rust. Changing a file here changes the 3u
// totals expected below.
void three_file_tree(const std::string& root) {
  put_old(path_join(root, "app.py"), "def greet(name):\n    return name\n\nclass Box:\n    def open(self):\n        pass\n");
  put_old(path_join(root, "main.go"), "package main\n\nfunc main() {}\n\nfunc helper(x int) int { return x }\n");
  put_old(path_join(root, "lib.rs"), "pub struct Point { x: i32 }\n\npub fn origin() -> Point { Point { x: 0 } }\n");
}

// A failed read, or a file over the 1 GiB cap, becomes the text "<missing>", so callers can
// compare plain strings before and after a build.
std::string current_of(const std::string& index_dir) {
  auto t = read_file_no_follow(path_join(index_dir, "CURRENT"), 1ull << 30);
  return t ? *t : "<missing>";
}

TEST(BuildDriver, FirstBuildIndexesThenUnchangedRebuildReuses) {
  TempTree src, out;
  three_file_tree(src.root());
  auto first = run_build(src.root(), out.root());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->indexed, 3u);
  EXPECT_EQ(first->skipped, 0u);
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->cache_mode, "fast-stat");
  // A lower bound rather than the exact total, so extra nodes from the extractors do not break the
  // test.
  EXPECT_GE(first->nodes, 3u + 4u);  // three File nodes and at least four definitions
  const std::string live = current_of(out.root());
  // The identifier is the 32 characters from offset 4 of CURRENT. For "<missing>" the same cut
  // gives "sing>", five characters instead of 32, so an absent file fails here rather than passing
  // as a live index.
  ASSERT_TRUE(is_content_id(live.substr(4, 32))) << live;

  auto second = run_build(src.root(), out.root());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->cache_mode, "fast-stat");
  EXPECT_EQ(second->indexed, 0u);
  EXPECT_EQ(second->skipped, 3u);
  EXPECT_EQ(second->nodes, first->nodes);
  // A reused index resolves no references in this run, and counts cannot be negative, so a zero
  // sum means that all four are zero.
  EXPECT_EQ(second->resolved + second->ambiguous + second->external + second->masked, 0u);
  EXPECT_EQ(current_of(out.root()), live);
  EXPECT_EQ(render_build_report_line(*second),
            "unchanged \u2014 reused existing index (" + std::to_string(first->nodes) + " nodes)");
}

// A tree with files that yield no product (a text of no language, a Python
// file that is not UTF-8): every ending counts the files a cold build
// counts, parsed and replayed together.
TEST(BuildDriver, EveryEndingCountsTheFilesTheColdBuildCounts) {
  TempTree src, out;
  three_file_tree(src.root());
  put_old(src / "notes.txt", "plain words\n");
  // Byte 0xE9 opens a three-byte sequence in UTF-8, but the next byte is a plain "t", so the file
  // is invalid UTF-8. The escape ends at "t" because that is not a hexadecimal digit.
  put_old(src / "latin1.py", "name = '\xe9t\xe9'\n");
  auto cold = run_build(src.root(), out.root());
  ASSERT_TRUE(cold) << cold.error().message;
  EXPECT_EQ(cold->indexed, 3u);
  EXPECT_EQ(cold->skipped, 0u);

  // The steps run in order on one tree and one index, each starting from what the step before
  // left. The number is how many files that step must parse again; the others are replayed.
  struct Step {
    const char* name;
    std::function<void()> change;
    uint64_t parsed;
  } steps[] = {
      {"unchanged", [] {}, 0},
      {"touched, same bytes",
       [&] { ASSERT_TRUE(set_age(src / "app.py", 1800)); },
       1},
      {"one body edited",
       [&] { put_old(src / "main.go", "package main\n\nfunc main() {}\n\nfunc helper(x int) int { return x + 1 }\n"); },
       1},
      {"a definition added",
       [&] { put_old(src / "lib.rs", "pub struct Point { x: i32 }\n\npub fn origin() -> Point { Point { x: 0 } }\n\npub fn one() -> i32 { 1 }\n"); },
       1},
      {"unchanged again", [] {}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto r = run_build(src.root(), out.root());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->indexed, step.parsed);
    // With three files counted by the cold build, a step that parses one must replay two, and an
    // unchanged step gives 0 + 3. The text file and the invalid Python file enter neither side.
    EXPECT_EQ(r->indexed + r->skipped, cold->indexed);
  }
}

TEST(BuildDriver, VerifiedModeAndChangedFilesTakeTheFullBuild) {
  TempTree src, out;
  three_file_tree(src.root());
  ASSERT_TRUE(run_build(src.root(), out.root()));
  {
    // The scope ends the variable's life before the later builds, which must run in the default
    // mode.
    ScopedEnv verify("TEMBIC_VERIFY_CACHE", "1");
    auto again = run_build(src.root(), out.root());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(again->reused);  // no shortcut; every product re-hashed, then replayed
    EXPECT_EQ(again->cache_mode, "verified");
    EXPECT_EQ(again->indexed, 0u);
    EXPECT_EQ(again->skipped, 3u);
  }
  // Only the exact text "1" turns verify mode on; near misses, the empty string included, leave it
  // off. The function is asked directly, so no build is needed.
  for (const char* not_one : {"yes", "01", "", "true"}) {
    ScopedEnv verify("TEMBIC_VERIFY_CACHE", not_one);
    EXPECT_FALSE(verify_cache_mode()) << not_one;
  }
  // An added path rules out reuse of the whole index but not of single files: one is parsed and
  // the three known ones are replayed.
  put_old(src / "extra.py", "def more():\n    pass\n");
  auto grown = run_build(src.root(), out.root());
  ASSERT_TRUE(grown) << grown.error().message;
  EXPECT_FALSE(grown->reused);
  EXPECT_EQ(grown->indexed, 1u);
  EXPECT_EQ(grown->skipped, 3u);
}

// Covers a file whose modification time is too close to the build for size and time alone to prove
// it unchanged. The first half keeps the bytes and expects reuse; the second changes them behind
// identical size and time.
TEST(BuildDriver, RacyEntryIsRehashedBeforeReportingUnchanged) {
  TempTree src, out;
  three_file_tree(src.root());
  const std::string fresh = src / "fresh.py";
  ASSERT_TRUE(write_file_atomic(fresh, "def now():\n    pass\n"));  // modified just now: racy
  ASSERT_TRUE(run_build(src.root(), out.root()));
  auto same = run_build(src.root(), out.root());
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_TRUE(same->reused);  // re-hashed, still the same bytes

  struct stat before {};
  // The time is taken before the rewrite, since writing the file again gives it a new one. It is
  // put back afterwards.
  ASSERT_EQ(::stat(fresh.c_str(), &before), 0);
  // "now" and "won" have the same length, so with the time restored neither size nor modification
  // time reveals the edit, and the content has to be read.
  ASSERT_TRUE(write_file_atomic(fresh, "def won():\n    pass\n"));  // same size
  ASSERT_TRUE(set_mtime(fresh, mtime_ns(before)));  // same time
  auto changed = run_build(src.root(), out.root());
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_FALSE(changed->reused);
  EXPECT_EQ(changed->indexed, 1u);  // only the changed file is extracted again
  EXPECT_EQ(changed->skipped, 3u);
}

TEST(BuildDriver, UnchangedFilesAreReplayedFromThePriorPack) {
  TempTree src, out;
  three_file_tree(src.root());
  ASSERT_TRUE(run_build(src.root(), out.root()));
  // The new text drops class Box as well as changing greet, which lets the graph show whether
  // stale definitions survive a partial replay.
  put_old(src / "app.py", "def greet(name, greeting):\n    return greeting + name\n");
  auto r = run_build(src.root(), out.root());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->reused);
  EXPECT_EQ(r->indexed, 1u);
  EXPECT_EQ(r->skipped, 2u);
  auto graph = load_graph(out.root());
  ASSERT_TRUE(graph);
  bool box = false;
  // Scans every id, because a leftover Box could sit anywhere. A row that cannot be read adds
  // nothing to the result.
  for (uint64_t id = 0; id < graph->node_count; ++id)
    if (auto row = node_row(*graph, id)) box |= row->name == "Box";
  EXPECT_FALSE(box);  // the edited file's old definitions are gone
}

// Returned text makes the full build fail with that message; nullopt lets it go on. Only the
// manifest step fails, so the earlier steps have already run.
std::optional<std::string> fail_after_staging(int step) {
  if (step == kStepManifest) return std::string("injected failure");
  return std::nullopt;
}

TEST(BuildDriver, FailureAfterStagingLeavesTheLiveGenerationLoadable) {
  TempTree src, out;
  three_file_tree(src.root());
  auto first = run_build(src.root(), out.root());
  ASSERT_TRUE(first);
  const std::string live = current_of(out.root());
  // Without a change the next build would reuse the index and not reach the step where the hook
  // fails.
  put_old(src / "extra.py", "def more():\n    pass\n");
  set_full_build_fault_test_hook(fail_after_staging);
  auto failed = run_build(src.root(), out.root());
  // Cleared before the assertions: a failing ASSERT returns from the test at once and would leave
  // the hook set for the tests after it.
  set_full_build_fault_test_hook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "injected failure");
  EXPECT_EQ(current_of(out.root()), live);
  auto graph = load_graph(out.root());
  ASSERT_TRUE(graph) << graph.error().message;
  // The count of the first build shows that nothing from extra.py reached the live graph.
  EXPECT_EQ(graph->node_count, first->nodes);
  // The staging directory of the failed build goes with it.
  bool staging_left = false;
  // rfind with position 0 can match only at the start of the name, so this is a prefix test.
  if (auto names = list_dir(out / "gen"))
    for (const auto& n : *names) staging_left |= n.rfind(".staging-", 0) == 0;
  EXPECT_FALSE(staging_left);
}

// Counts matches that do not overlap, since each search resumes after the last match: "aa" is
// found once in "aaa". The part must not be empty, or the search would advance by zero and not
// end.
size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The self-checks run once a build: over a live generation the driver runs
// them, and the full build that follows does not run them again. Every run
// of a check under TEMBIC_NO_SELFCHECK=1 prints its warning, so each is
// printed once.
TEST(BuildDriver, SelfChecksRunOnceABuild) {
  TempTree src, out;
  three_file_tree(src.root());
  BuildOptions options;
  options.canaries = {{"markdown", "a.md", "# T\n", 0, 0}};
  // This build makes the live generation. It runs before the skip variable is set and before the
  // capture starts, so its output stays out of the counts.
  ASSERT_TRUE(build_index(src.root(), out.root(), false, options));
  put_old(src / "extra.py", "def more():\n    pass\n");  // a path added: only the full build takes it
  ScopedEnv skip("TEMBIC_NO_SELFCHECK", "1");
  ::testing::internal::CaptureStderr();
  auto r = build_index(src.root(), out.root(), false, options);
  // The capture is closed before the first assertion, so it also ends when the build failed, and
  // the text is at hand for the messages.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->indexed, 1u);
  // The two searched texts do not contain each other: after "skipping the " one goes on with
  // "extraction", the other with "dynamic-language". Each count therefore sees its own warning
  // only.
  EXPECT_EQ(count_of(err, "skipping the extraction self-check"), 1u) << err;
  EXPECT_EQ(count_of(err, "skipping the dynamic-language extraction self-check"), 1u) << err;
}

TEST(BuildDriver, NodesReadBackWithNamesKindsPathsAndSpans) {
  TempTree src, out;
  three_file_tree(src.root());
  auto report = run_build(src.root(), out.root());
  ASSERT_TRUE(report);
  auto graph = load_graph(out.root());
  ASSERT_TRUE(graph) << graph.error().message;
  ASSERT_EQ(graph->node_count, report->nodes);
  // Keyed by name alone, so a repeated name keeps the kind of its last node. The names checked
  // below occur once each in the tree.
  std::map<std::string, std::string> kind_of;  // name -> kind
  std::set<std::string> files;
  for (uint64_t id = 0; id < graph->node_count; ++id) {
    auto row = node_row(*graph, id);
    ASSERT_TRUE(row) << id;
    if (row->kind == NodeKind::File) files.insert(std::string(row->path));
    else kind_of[std::string(row->name)] = std::string(node_kind_name(row->kind));
    // Equality is allowed, so an empty span passes.
    EXPECT_LE(row->span_start, row->span_end);
  }
  // Nodes carry canonical paths. The temporary root may itself be reached through a link, so the
  // expected paths are built from its resolved form.
  auto canon = canonical_path(src.root());
  ASSERT_TRUE(canon);
  EXPECT_EQ(files, (std::set<std::string>{*canon + "/app.py", *canon + "/lib.rs", *canon + "/main.go"}));
  // Looking up an absent name yields an empty string, so a definition that was not extracted fails
  // as a mismatch.
  EXPECT_EQ(kind_of["greet"], "Function");
  EXPECT_EQ(kind_of["Box"], "Class");
  EXPECT_EQ(kind_of["helper"], "Function");
  EXPECT_EQ(kind_of["Point"], "Struct");
  // Ids run from 0 to node_count - 1; the first id past the end must give no row.
  EXPECT_FALSE(node_row(*graph, graph->node_count));
}

// Enough files for the threaded stream at four workers.
void many_file_tree(const std::string& root) {
  // Spreads 60 files over three directories by remainder: file 7 becomes pkg1/m7.py with function
  // f7 and class C7. The method name m repeats in every file, while the function and class names
  // are unique.
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    put_old(path_join(root, "pkg" + std::to_string(i % 3) + "/m" + n + ".py"),
            "def f" + n + "(a):\n    return a\n\nclass C" + n + ":\n    def m(self):\n        pass\n");
  }
}

TEST(BuildDriver, OneAndManyThreadsCommitTheSameContentId) {
  // Two output directories keep the builds apart. With a shared one, the second build would find
  // the first index and could reuse it instead of extracting all 60 files.
  TempTree src, a, b;
  many_file_tree(src.root());
  {
    ScopedEnv threads("TEMBIC_INDEX_THREADS", "1");
    auto r = run_build(src.root(), a.root());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->indexed, 60u);
  }
  {
    ScopedEnv threads("TEMBIC_INDEX_THREADS", "4");
    auto r = run_build(src.root(), b.root());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->indexed, 60u);
  }
  // Equal text means the same content identifier, so the order in which workers finish must not
  // leak into the committed bytes.
  EXPECT_EQ(current_of(a.root()), current_of(b.root()));
  // No scratch file reaches a committed generation.
  const std::string gen = current_generation_dir(a.root());
  for (const char* scratch : {".refs.spill", ".refs.args", "strings.heap.tmp", "products.pack.spool"})
    EXPECT_EQ(entry_type(path_join(gen, scratch)), EntryType::Missing) << scratch;
}

TEST(BuildDriver, OnlyLegacyProductNamesAreDeleted) {
  TempTree src, out;
  three_file_tree(src.root());
  // The name the build deletes is 64 characters plus ".tpb" inside products. The file beside it
  // has another form of name and must survive, as it may belong to the user.
  const std::string legacy = out / ("products/" + std::string(64, 'a') + ".tpb");
  const std::string other = out / "products/notes.txt";
  put_old(legacy, "old");
  put_old(other, "mine");
  ASSERT_TRUE(run_build(src.root(), out.root()));
  EXPECT_EQ(entry_type(legacy), EntryType::Missing);
  EXPECT_EQ(entry_type(other), EntryType::Regular);
}

TEST(BuildDriver, EmptyTreeCommitsAnEmptyGenerationThenReportsUnchanged) {
  TempTree src, out;
  auto first = run_build(src.root(), out.root());
  ASSERT_TRUE(first) << first.error().message;
  // No source files is a valid input, not an error: a generation with zero nodes is committed,
  // which gives the second build something to reuse.
  EXPECT_EQ(first->indexed, 0u);
  EXPECT_EQ(first->nodes, 0u);
  auto second = run_build(src.root(), out.root());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->skipped, 0u);
}

TEST(BuildDriver, MissingRootFailsWithoutCommitting) {
  TempTree out;
  // The source path does not exist, and the index path is a fresh child, so a CURRENT there could
  // only come from this build.
  auto r = run_build(out / "no-such-tree", out / "index");
  EXPECT_FALSE(r);
  EXPECT_EQ(entry_type(out / "index/CURRENT"), EntryType::Missing);
}

// Returns the status of std::system, which is 0 when the command succeeds. The text goes through a
// shell, so "&&" chains work.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

TEST(BuildDriver, CochangePairsBecomeChangesWithEdgesBothWays) {
  TempTree src, out;
  three_file_tree(src.root());
  // Identity and signing are set on the command line, so the commits do not depend on the git
  // settings of the machine. The trailing space lets a subcommand be appended directly.
  const std::string git = "git -C " + src.root() + " -c user.name=t -c user.email=t@t -c commit.gpgsign=false ";
  ASSERT_EQ(sh(git + "init -q"), 0);
  ASSERT_EQ(sh(git + "add -A && " + git + "commit -qm one"), 0);
  // Each round gives both files new text (factors 2, 3, 4 and values 0, 1, 2), so every commit has
  // something to record and holds the pair. lib.rs is only in the first commit and serves as the
  // negative case.
  for (int i = 0; i < 3; ++i) {
    put_old(src / "app.py", "def greet(name):\n    return name * " + std::to_string(i + 2) + "\n");
    put_old(src / "main.go", "package main\n\nfunc main() { _ = " + std::to_string(i) + " }\n");
    ASSERT_EQ(sh(git + "commit -qam change"), 0);
  }
  auto r = run_build(src.root(), out.root());
  ASSERT_TRUE(r) << r.error().message;
  auto graph = load_graph(out.root());
  ASSERT_TRUE(graph) << graph.error().message;
  std::map<std::string, uint64_t> file_of;
  // Maps the base name to the node id by cutting after the last slash: "/tmp/x/app.py" is stored
  // as "app.py". The three base names differ, so no entry overwrites another.
  for (uint64_t id = 0; id < graph->node_count; ++id)
    if (auto row = node_row(*graph, id); row && row->kind == NodeKind::File)
      file_of[std::string(row->path).substr(std::string(row->path).rfind('/') + 1)] = id;
  // Targets and kinds are parallel arrays, read at the same index. The low eight bits of a kind
  // word must be 11 and the bits above them nonzero: 0x030B passes with 3 above, 0x000B does not.
  // A failed read counts as no edge.
  auto has_edge = [&](uint64_t from, uint64_t to) {
    auto t = csr_targets(graph->forward, from);
    auto k = csr_kinds(graph->forward, from);
    if (!t || !k) return false;
    for (size_t i = 0; i < t->size(); ++i)
      if ((*t)[i] == to && ((*k)[i] & 0xFF) == 11 && ((*k)[i] >> 8) > 0) return true;
    return false;
  };
  EXPECT_TRUE(has_edge(file_of["app.py"], file_of["main.go"]));
  EXPECT_TRUE(has_edge(file_of["main.go"], file_of["app.py"]));
  EXPECT_FALSE(has_edge(file_of["app.py"], file_of["lib.rs"]));
}

TEST(BuildReportLine, BothForms) {
  BuildReport r{.indexed = 10, .skipped = 5, .nodes = 99, .resolved = 1, .ambiguous = 2, .external = 3, .masked = 4};
  EXPECT_EQ(render_build_report_line(r),
            "parsed 10 files (5 replayed from cache) \u2192 99 nodes; refs: 1 resolved, 2 ambiguous, 3 external, 4 masked");
  // The flag alone selects the second form. The parse and reference counts are still set, and the
  // expected line shows that they are left out.
  r.reused = true;
  r.nodes = 1234;
  EXPECT_EQ(render_build_report_line(r), "unchanged \u2014 reused existing index (1234 nodes)");
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

TEST(BuildDriver, EachLayoutCommitsAGenerationThatLoads) {
  // The empty value selects the bucketed layout with its nodes and evidence directories, "flat"
  // the single-file one. Each layout's files must be present and the other's node file absent, so
  // a build that ignored the setting fails.
  for (const char* format : {"", "flat"}) {
    TempTree src, out;
    three_file_tree(src.root());
    ScopedEnv layout("TEMBIC_FORMAT", format);
    auto built = run_build(src.root(), out.root());
    ASSERT_TRUE(built) << format << ": " << built.error().message;
    const std::string gen = current_generation_dir(out.root());
    const bool bucketed = std::string(format).empty();
    EXPECT_EQ(entry_type(path_join(gen, "nodes/toc.bin")), bucketed ? EntryType::Regular : EntryType::Missing) << format;
    EXPECT_EQ(entry_type(path_join(gen, "nodes.tseg")), bucketed ? EntryType::Missing : EntryType::Regular) << format;
    EXPECT_EQ(entry_type(path_join(gen, bucketed ? "evidence/toc.bin" : "evidence.bin")), EntryType::Regular) << format;
    auto graph = load_graph(out.root());
    ASSERT_TRUE(graph) << format << ": " << graph.error().message;
    EXPECT_EQ(graph->node_count, built->nodes);
    EXPECT_TRUE(graph->names) << format;
    if (bucketed) {
      // The committed cache is optional: without it the load rebuilds it.
      ASSERT_TRUE(remove_file_no_follow(path_join(gen, "graph.bin")));
      auto again = load_graph(out.root());
      ASSERT_TRUE(again) << again.error().message;
      // The rebuilt graph must have as many forward edges as the one loaded before the cache was
      // removed.
      EXPECT_EQ(again->forward.targets.size(), graph->forward.targets.size());
      // The load also writes the rebuilt cache back to disk, not just to memory.
      EXPECT_EQ(entry_type(path_join(gen, "graph.bin")), EntryType::Regular);
    }
  }
}

// The stop request a fault hook raises at its step, as Ctrl-C would from
// another thread while the build is there.
StopRequest* g_stop = nullptr;
// The hook is a plain function that receives only the step, so its target and the request to raise
// travel through these globals.
int g_stop_step = -1;
// Returns nullopt at every step, so the hook itself does not fail the build. The failure the test
// sees has to come from the build noticing the raised request.
std::optional<std::string> raise_stop_at_step(int step) {
  if (step == g_stop_step && g_stop != nullptr) g_stop->raise();
  return std::nullopt;
}

// Names are matched by their ".staging-" prefix. A gen directory that cannot be listed counts as
// nothing left.
bool staging_left_in(const std::string& index_dir) {
  bool left = false;
  if (auto names = list_dir(path_join(index_dir, "gen")))
    for (const auto& n : *names) left |= n.rfind(".staging-", 0) == 0;
  return left;
}

TEST(BuildDriver, StopRequestEndsTheBuildWithoutCommittingOrStaging) {
  // -1: raised before the build starts (the scan stops); the others: raised
  // when the full build reaches that step.
  for (int step : {-1, kStepStaged, kStepStreamed, kStepSaved, kStepManifest}) {
    TempTree src, out;
    many_file_tree(src.root());
    auto first = run_build(src.root(), out.root());
    ASSERT_TRUE(first) << first.error().message;
    const std::string live = current_of(out.root());
    // The added file makes the build go past the unchanged shortcut to the steps where the hook
    // can raise the stop.
    put_old(src / "pkg0/extra.py", "def more():\n    pass\n");
    ScopedEnv threads("TEMBIC_INDEX_THREADS", "4");
    // A fresh request for each step, since a raised one would stop the next round too early.
    StopRequest stop;
    if (step < 0) stop.raise();
    g_stop = &stop;
    g_stop_step = step;
    set_full_build_fault_test_hook(raise_stop_at_step);
    auto stopped = run_build(src.root(), out.root(), &stop);
    // Both globals are reset before the assertions, which may return early. The request lives only
    // for this round, and g_stop would otherwise point at a dead object.
    set_full_build_fault_test_hook(nullptr);
    g_stop = nullptr;
    ASSERT_FALSE(stopped) << "step " << step;
    EXPECT_EQ(stopped.error().message, kInterruptedText) << "step " << step;
    EXPECT_EQ(current_of(out.root()), live) << "step " << step;
    EXPECT_FALSE(staging_left_in(out.root())) << "step " << step;
    // The next build is unaffected: the new file extracted, the rest reused.
    auto again = run_build(src.root(), out.root());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->indexed, 1u) << "step " << step;
    // All 60 files replayed means the stopped build did not harm the products of the live
    // generation.
    EXPECT_EQ(again->skipped, 60u) << "step " << step;
  }
}

// Passing a request must not alter the outcome by itself: separate output directories make both
// builds cold, and both must commit the same identifier.
TEST(BuildDriver, StopRequestNeverRaisedLeavesTheResultAlone) {
  TempTree src, a, b;
  many_file_tree(src.root());
  StopRequest stop;
  auto with = run_build(src.root(), a.root(), &stop);
  auto without = run_build(src.root(), b.root());
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->nodes, without->nodes);
  EXPECT_EQ(current_of(a.root()), current_of(b.root()));
}

TEST(BuildDriver, RefusedPlacesWriteNothing) {
  TempTree src, parent;
  three_file_tree(src.root());
  // Serves two cases: it makes the parent directory non-empty without being an index, and it is a
  // plain file given as the index directory.
  put_old(parent / "notes.txt", "mine\n");
  const std::string file = src / "app.py";
  struct Case {
    std::string src, out, message;
  };
  // In the expected texts "/" binds tighter than "+", so the path is joined first and then
  // appended to the message.
  const std::vector<Case> cases = {
      {file, parent / "new", "source root is not a directory: " + file},
      {src.root(), parent.root(), "index directory is neither empty nor an index (no CURRENT or gen): " + parent.root()},
      {src.root(), src.root(), "index directory is the source tree itself: " + src.root()},
      {src.root(), parent / "notes.txt", "index directory is not a directory: " + parent / "notes.txt"},
  };
  for (const Case& c : cases) {
    auto r = run_build(c.src, c.out);
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The refusals must come before any directory is made, so not even the index directory of the
  // first case may exist.
  EXPECT_EQ(entry_type(parent / "new"), EntryType::Missing);
  EXPECT_EQ(entry_type(parent / "CURRENT"), EntryType::Missing);
  EXPECT_EQ(entry_type(src / "CURRENT"), EntryType::Missing);
  EXPECT_EQ(entry_type(src / "gen"), EntryType::Missing);
  EXPECT_EQ(entry_type(src / ".tembic"), EntryType::Missing);
}

// Checks both components of the default place in turn, first .tembic and then index inside it. A
// link at either would carry the writes out of the source tree.
TEST(BuildDriver, DefaultIndexDirRefusesLinkedComponents) {
  TempTree src, elsewhere;
  ASSERT_EQ(::symlink(elsewhere.root().c_str(), (src / ".tembic").c_str()), 0);
  auto linked = default_index_dir(src.root());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "refusing to write the index through a symbolic link: " + src / ".tembic");
  ASSERT_TRUE(remove_file_no_follow(src / ".tembic"));
  // A real .tembic directory now takes the place of the link, so the next refusal can only come
  // from the index component.
  ASSERT_TRUE(make_dirs(src / ".tembic"));
  ASSERT_EQ(::symlink(elsewhere.root().c_str(), (src / ".tembic/index").c_str()), 0);
  linked = default_index_dir(src.root());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "refusing to write the index through a symbolic link: " + src / ".tembic/index");
  ASSERT_TRUE(remove_file_no_follow(src / ".tembic/index"));
  // The trailing slash must not show up in the result as a double slash.
  auto plain = default_index_dir(src.root() + "/");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, src / ".tembic/index");
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

// Every node's name and path, in id order.
std::vector<std::string> node_texts(const std::string& index_dir) {
  auto graph = load_graph(index_dir);
  // EXPECT and not ASSERT, because ASSERT works only in functions that return void. After a failed
  // load the caller gets an empty list.
  EXPECT_TRUE(graph) << graph.error().message;
  std::vector<std::string> out;
  if (!graph) return out;
  for (uint64_t id = 0; id < graph->node_count; ++id) {
    auto row = node_row(*graph, id);
    // An unreadable row still takes its slot, so positions keep matching ids and the comparison
    // shows which node is affected.
    out.push_back(row ? std::string(row->name) + "@" + std::string(row->path) : "<unreadable>");
  }
  return out;
}

// The first byte becomes "x", or "y" if it was "x" already, so the content changes in every case
// while the length stays the same.
void flip_first_byte(const std::string& path) {
  auto text = read_file_no_follow(path, 1ull << 30);
  ASSERT_TRUE(text && !text->empty()) << path;
  (*text)[0] = (*text)[0] == 'x' ? 'y' : 'x';
  ASSERT_TRUE(write_file_atomic(path, *text));
}

// Replaces the file with one that has the given length but no written data. Growing an empty file
// with ftruncate leaves a hole that reads as zeros, so a huge size costs little disk where sparse
// files are supported.
void plant_sparse(const std::string& path, off_t size) {
  (void)remove_file_no_follow(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

// The first non-empty heap slab of a bucketed generation.
std::string first_heap_slab(const std::string& gen) {
  // If the directory cannot be listed, or no heap has bytes, a fixed name is returned.
  // flip_first_byte then fails on it when it is absent or empty. A size that cannot be read counts
  // as zero.
  auto names = list_dir(path_join(gen, "nodes"));
  if (!names) return path_join(gen, "nodes/0000.heap");
  for (const std::string& name : *names)
    if (name.ends_with(".heap") && regular_file_size(path_join(gen, "nodes/" + name)).value_or(0) > 0)
      return path_join(gen, "nodes/" + name);
  ADD_FAILURE() << "no heap slab in " << gen;
  return path_join(gen, "nodes/0000.heap");
}

// Damage to the live generation of an unchanged tree: the next build must
// neither report it unchanged nor keep the damaged files under their content
// identifier, and the repair must hold (the build after it is unchanged).
TEST(BuildDriver, DamagedGenerationOfAnUnchangedTreeIsRebuiltAndThenReused) {
  // 16 GiB, or 17179869184 bytes. The value is an off_t before the shift, because the result does
  // not fit a 32-bit int.
  const off_t huge = off_t{16} << 30;
  struct Case {
    const char* name;
    bool verify;
    std::function<void(const std::string& index_dir, const std::string& gen)> damage;
  } cases[] = {
      {"heap byte", false, [](const std::string&, const std::string& gen) { flip_first_byte(first_heap_slab(gen)); }},
      {"heap byte, verify mode", true,
       [](const std::string&, const std::string& gen) { flip_first_byte(first_heap_slab(gen)); }},
      {"node slab byte", false,
       [](const std::string&, const std::string& gen) {
         auto text = read_file_no_follow(path_join(gen, "nodes/0000.tseg"), 1ull << 30);
         ASSERT_TRUE(text);
         // Flips the lowest bit of the last byte, so the size stays right and only the content can
         // give the damage away.
         text->back() ^= 1;
         ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes/0000.tseg"), *text));
       }},
      {"sparse nodes/toc.bin", false,
       [&](const std::string&, const std::string& gen) { plant_sparse(path_join(gen, "nodes/toc.bin"), huge); }},
      {"sparse edges/toc.bin", false,
       [&](const std::string&, const std::string& gen) { plant_sparse(path_join(gen, "edges/toc.bin"), huge); }},
      {"sparse manifest.bin", false,
       [&](const std::string&, const std::string& gen) { plant_sparse(path_join(gen, "manifest.bin"), huge); }},
      {"sparse graph.stamp", false,
       [&](const std::string&, const std::string& gen) { plant_sparse(path_join(gen, "graph.stamp"), huge); }},
      {"sparse CURRENT", false,
       [&](const std::string& index_dir, const std::string&) { plant_sparse(path_join(index_dir, "CURRENT"), huge); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree src, out;
    three_file_tree(src.root());
    ASSERT_TRUE(run_build(src.root(), out.root()));
    const std::string live = current_of(out.root());
    const std::string gen = current_generation_dir(out.root());
    // Names and paths are recorded before the damage, as the reference for the rebuilt graph.
    const std::vector<std::string> texts = node_texts(out.root());
    ASSERT_FALSE(texts.empty());
    c.damage(out.root(), gen);
    // The optional lets the variable start and end at chosen points within the round, not only at
    // its closing brace.
    std::optional<ScopedEnv> verify;
    if (c.verify) verify.emplace("TEMBIC_VERIFY_CACHE", "1");
    auto rebuilt = run_build(src.root(), out.root());
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    // A stale stamp only costs the load a rebuild of its cache.
    const bool may_reuse = std::string(c.name) == "sparse graph.stamp";
    EXPECT_EQ(rebuilt->reused, may_reuse);
    // The identifier follows from the content, so a rebuild of the same tree arrives at the same
    // one. Where CURRENT itself was damaged, this also shows that it was written again.
    EXPECT_EQ(current_of(out.root()), live);  // the same content, repaired in place
    EXPECT_EQ(node_texts(out.root()), texts);
    // Verify mode must end here, since a build in that mode does not report reuse and the last
    // check would fail.
    verify.reset();
    auto again = run_build(src.root(), out.root());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->reused);
  }
}

}  // namespace
}  // namespace tembic

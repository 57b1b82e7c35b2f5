#include "index/incremental/respan/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "fs_fixture.h"
#include "git_child.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/frame/compose_frame.h"
#include "index/rebuild_harness.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/products_pack.h"
#include "kg/bucket_map.h"
#include "kg/dataflow_file.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/graph_file.h"
#include "kg/node_store.h"
#include "index/incremental/respan/surgery.h"
#include "kg/store_conventions.h"
#include "outline/compile_rules.h"
#include "resolve/interner.h"
#include "phase_lines.h"
#include "watchdog.h"

namespace tembic {
namespace {

// A caller and a callee in one file, so the call resolves and binds an
// argument in "dataflow.bin"; the local is the receiver of a call. Each
// function is under 32 tokens, so none has a near-clone sketch.
std::string module_text(int i, std::string_view local = "v") {
  const std::string n = std::to_string(i), v(local);
  return "def f" + n + "(a):\n    " + v + " = g" + n + "(a)\n    return " + v + ".strip()\n\n\ndef g" + n +
         "(b):\n    return b\n";
}

// The phase messages that begin with "respan: " written while `run` runs.
std::vector<std::string> respan_lines(const std::function<void()>& run) {
  return traced_phase_messages(run, {"respan: "});
}

// A git repository of `files` Python modules m<i>.py, built once.
struct RespanTree {
  TempTree dirs;
  std::string src = dirs / "tree", out = dirs / "index", home = dirs / "home";
  int files = 0;

  bool git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", src, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                               "commit.gpgsign=false"});
    auto r = run_git(args, home);
    return r && r->exit_code == 0;
  }
  std::string rel(int i) const { return "m" + std::to_string(i) + ".py"; }
  std::string path(int i) const { return path_join(src, rel(i)); }
  void put(int i, const std::string& text) const { ASSERT_TRUE(write_file_atomic(path(i), text)); }

  // False (skipped) without git. `text` gives the modules (module_text by
  // default).
  bool build(int n, const std::function<std::string(int)>& text = {}) {
    if (!git_on_path()) return false;
    files = n;
    dirs.mkdir("tree");
    dirs.mkdir("home");
    for (int i = 0; i < n; ++i) put(i, text ? text(i) : module_text(i));
    if (!git({"init", "-q"}) || !git({"add", "-A"}) || !git({"commit", "-q", "-m", "tree"})) return false;
    auto built = run_build(src, out);
    EXPECT_TRUE(built) << built.error().message;
    return static_cast<bool>(built);
  }
  std::string gen() const { return current_generation_dir(out); }
  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> found;
    if (auto names = list_dir(path_join(out, "gen")))
      for (const std::string& n : *names)
        if (n.starts_with(".staging-")) found.push_back(n);
    return found;
  }
};

// Renaming a local of a short function changes the names of its reference
// rows and nothing before them in the respan order.
TEST(RespanPath, RenamedLocalOfAShortFunctionNamesReferenceFields) {
  Watchdog dog("respan path", std::chrono::seconds(300));
  RespanTree t;
  if (!t.build(2)) GTEST_SKIP() << "git missing";
  t.put(1, module_text(1, "renamed"));
  Result<BuildReport> built = fail_msg("not run");
  auto lines = respan_lines([&] { built = run_build(t.src, t.out); });
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(lines, std::vector<std::string>{"respan: ineligible (" + t.path(1) + "): reference fields"});
  EXPECT_NE(rebuild::ending_of(*built), rebuild::Ending::Respan);
}

// 64 edited files commit through respan; 65 decline before any file is
// read (an edit the per-file step would trace stays untraced), and the
// build that follows is not a respan one.
TEST(RespanPath, SixtyFourEditedFilesCommitAndSixtyFiveDeclineAtOnce) {
  Watchdog dog("respan path", std::chrono::seconds(600));
  RespanTree t;
  if (!t.build(65)) GTEST_SKIP() << "git missing";
  for (int i = 0; i < 64; ++i) t.put(i, "\n\n" + module_text(i));
  auto built = run_build(t.src, t.out);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(rebuild::ending_of(*built), rebuild::Ending::Respan);
  EXPECT_EQ(built->indexed, 64u);
  EXPECT_EQ(built->skipped, 1u);

  // 64 renamed locals: the per-file step runs and names the first file.
  for (int i = 0; i < 64; ++i) t.put(i, module_text(i, "w"));
  auto lines = respan_lines([&] { built = run_build(t.src, t.out); });
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("): reference fields")) << lines[0];

  // 65 renamed locals: declined before the first is read.
  for (int i = 0; i < 65; ++i) t.put(i, module_text(i, "u"));
  lines = respan_lines([&] { built = run_build(t.src, t.out); });
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_NE(rebuild::ending_of(*built), rebuild::Ending::Respan);
  EXPECT_EQ(built->indexed, 65u);
}

// The surgery's refusals reach the build as the fall-back line: the staging
// directory is gone and the full build commits the edit.
TEST(RespanPath, SurgeryRefusalsFallBackToTheFullPipeline) {
  Watchdog dog("respan path", std::chrono::seconds(600));
  struct Case {
    const char* what;
    // Plants the fault in the live generation; gives the expected reason.
    std::function<std::string(const RespanTree&, const std::string& gen, const std::string& scratch)> plant;
    // The path that commits next: defs-stable drops the edited file's prior
    // data-flow rows; its carry refuses the link as well.
    rebuild::Ending next;
  } cases[] = {
      {"a data-flow row of the edited file at no reference span",
       [](const RespanTree& t, const std::string& gen, const std::string&) {
         auto rows = read_dataflow(gen);
         EXPECT_TRUE(rows);
         auto map = read_bucket_map(gen);
         const uint64_t key = file_key(t.rel(0));
         for (const FileTableEntry& f : map->files())
           if (f.key == key) {
             DataflowRow r;
             r.caller = static_cast<uint32_t>(f.first_row);
             r.callee = static_cast<uint32_t>(f.first_row);
             r.site_start = 900000;
             r.site_end = 900001;
             rows->push_back(r);
           }
         EXPECT_TRUE(save_dataflow(gen, std::move(*rows)));
         return std::string("respan: dataflow row has no span mapping — not a respan edit");
       },
       rebuild::Ending::DefsStable},
      {"a symbolic link in place of an evidence slab",
       [](const RespanTree&, const std::string& gen, const std::string& scratch) {
         std::string slab;
         for (uint32_t b = 0; b < kMaxBuckets && slab.empty(); ++b)
           if (regular_file_size(path_join(gen, "evidence/" + slab_name(b, ".bin"))))
             slab = path_join(gen, "evidence/" + slab_name(b, ".bin"));
         EXPECT_FALSE(slab.empty());
         const std::string target = path_join(scratch, "outside.bin");
         EXPECT_TRUE(write_file_atomic(target, std::string_view("outside the index")));
         EXPECT_TRUE(remove_file_no_follow(slab));
         EXPECT_EQ(::symlink(target.c_str(), slab.c_str()), 0);
         return slab + ": carried family entry is not a regular file: symbolic link";
       },
       rebuild::Ending::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RespanTree t;
    if (!t.build(3)) GTEST_SKIP() << "git missing";
    const std::string prior = t.gen();
    const std::string reason = c.plant(t, prior, t.dirs.root());
    t.put(0, "\n\n" + module_text(0));
    Result<BuildReport> built = fail_msg("not run");
    auto lines = respan_lines([&] { built = run_build(t.src, t.out); });
    ASSERT_TRUE(built) << built.error().message;
    EXPECT_EQ(lines, std::vector<std::string>{"respan: fell back to the full pipeline: " + reason});
    EXPECT_TRUE(t.staging_dirs().empty());
    EXPECT_EQ(rebuild::ending_of(*built), c.next);
    EXPECT_EQ(built->indexed, 1u);
    // Nothing of the new generation is, or names, the outside file.
    struct stat outside {};
    const bool has_outside = ::stat(path_join(t.dirs.root(), "outside.bin").c_str(), &outside) == 0;
    for (const auto& [rel, stamp] : rebuild::snapshot_generation(t.gen())) {
      EXPECT_NE(entry_type(path_join(t.gen(), rel)), EntryType::Symlink) << rel;
      if (has_outside) {
        EXPECT_NE(stamp.inode, outside.st_ino) << rel;
      }
    }
  }
}

// ---- the surgery over a real generation ----

// A copy of a generation by hard links, so files can be taken out of it.
void link_copy(const std::string& from, const std::string& to) {
  ASSERT_TRUE(make_dirs(to));
  auto names = list_dir(from);
  ASSERT_TRUE(names);
  for (const std::string& n : *names) {
    const std::string a = path_join(from, n), b = path_join(to, n);
    if (entry_type(a) == EntryType::Directory) link_copy(a, b);
    else ASSERT_TRUE(hard_link_or_copy(a, b));
  }
}

struct SurgeryFixture {
  RespanTree t;
  std::string gen;
  CompiledRules rules;
  std::optional<PriorGraph> prior;
  std::shared_ptr<const ProductPack> products;
  ShardedInterner interner;

  bool start(const std::function<std::string(int)>& text = {}) {
    if (!t.build(3, text)) return false;
    gen = t.gen();
    auto compiled = compile_rules({}, {}, std::nullopt);
    EXPECT_TRUE(compiled);
    rules = std::move(*compiled);
    prior = load_graph_with_toc(gen);
    products = open_products(gen, t.src);
    EXPECT_TRUE(prior && products);
    return prior && products;
  }
  // The plan of file i as it stands on disk.
  std::optional<RespanFilePlan> plan(int i) {
    auto m = read_manifest(path_join(gen, "manifest.bin"));
    EXPECT_TRUE(m);
    for (const ManifestEntry& e : m->entries)
      if (e.path == t.path(i)) {
        ManifestEntry now = e;
        struct stat st {};
        ::stat(e.path.c_str(), &st);
        now.size = static_cast<uint64_t>(st.st_size);
        std::optional<EditedFile> f = reextract_file(now, rules, UINT64_MAX);
        EXPECT_TRUE(f);
        if (!f) return std::nullopt;
        return respan_file_plan(*f, RespanFileContext{*products, interner, t.src, *prior->bucket_map, prior->graph});
      }
    ADD_FAILURE() << "no manifest entry for " << t.path(i);
    return std::nullopt;
  }
};

uint64_t node_store_digest(const std::string& gen) {
  auto map = read_bucket_map(gen);
  std::string all;
  for (uint32_t b = 0; map && b < map->bucket_count(); ++b)
    all += *read_file_no_follow(path_join(gen, "nodes/" + slab_name(b, ".tseg")), uint64_t{1} << 30);
  return xxh3_64(all);
}

// With the file moved down two lines the surgery rewrites its spans and
// renews "graph.stamp" over the new node store; a prior generation without
// "graph.bin" gets neither it nor a stamp, and one without "reach.bin" a
// generation without it.
TEST(RespanSurgery, GraphFilesFollowThePriorGeneration) {
  Watchdog dog("respan surgery", std::chrono::seconds(300));
  SurgeryFixture f;
  if (!f.start()) GTEST_SKIP() << "git missing";
  f.t.put(0, "\n\n" + module_text(0));
  std::optional<RespanFilePlan> plan = f.plan(0);
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->reference_spans.empty());
  const std::vector<RespanFilePlan> plans{*plan};
  struct Case {
    const char* dropped;
    bool graph, reach;
  } cases[] = {{nullptr, true, true}, {"graph.bin", false, true}, {"reach.bin", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped ? c.dropped : "nothing dropped");
    const std::string prior = f.t.dirs / "prior", stage = f.t.dirs / "stage";
    link_copy(f.gen, prior);
    (void)remove_file_no_follow(path_join(prior, "graph.stamp"));
    if (c.dropped) {
      ASSERT_TRUE(remove_file_no_follow(path_join(prior, c.dropped)));
    }
    ASSERT_TRUE(make_dirs(stage));
    auto st = respan_surgery(stage, prior, plans);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(entry_type(path_join(stage, "graph.bin")) == EntryType::Regular, c.graph);
    EXPECT_EQ(entry_type(path_join(stage, "reach.bin")) == EntryType::Regular, c.reach);
    EXPECT_EQ(entry_type(path_join(stage, "graph.stamp")) == EntryType::Regular, c.graph);
    if (c.graph) {
      auto stamp = compute_graph_stamp(stage, node_store_digest(stage));
      ASSERT_TRUE(stamp);
      EXPECT_TRUE(graph_stamp_matches(stage, *stamp));
      EXPECT_NE(node_store_digest(stage), node_store_digest(f.gen));
    }
    ASSERT_TRUE(remove_tree_no_follow(prior));
    ASSERT_TRUE(remove_tree_no_follow(stage));
  }
}

// The edited file's bucket of evidence after the surgery is the slab the
// encoder writes for the prior rows with the plan's new spans, whether the
// new spans keep the slab's row order (the slab patched in place) or move
// rows past each other (decoded and encoded anew); its table entry follows.
TEST(RespanSurgery, EvidenceSlabIsTheEncodersOfTheRemappedRows) {
  Watchdog dog("respan surgery", std::chrono::seconds(300));
  // f0 calls g0 twice: two evidence rows that differ in their spans alone.
  auto text = [](int i) {
    return i == 0 ? std::string("def f0(a):\n    g0(a)\n    return g0(a)\n\n\ndef g0(b):\n    return b\n")
                  : module_text(i);
  };
  SurgeryFixture f;
  if (!f.start(text)) GTEST_SKIP() << "git missing";
  f.t.put(0, "\n\n" + text(0));
  std::optional<RespanFilePlan> plan = f.plan(0);
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->reference_spans.empty());
  // Every reference of the file mirrored: spans that came later now come
  // first.
  RespanFilePlan mirrored = *plan;
  for (auto& [from, to] : mirrored.reference_spans) to = {1000000 - to.second, 1000000 - to.first};
  std::shared_ptr<const BucketMap> map = read_bucket_map(f.gen);
  ASSERT_TRUE(map);
  uint32_t bucket = 0;
  for (const FileTableEntry& e : map->files())
    if (e.key == plan->file_key)
      while (bucket + 1 < map->bucket_count() && map->bases()[bucket + 1] <= e.first_row) ++bucket;
  const EvidenceBacking before = open_evidence(f.gen);
  ASSERT_EQ(before.kind, EvidenceBacking::Kind::Bucketed);
  const std::string slab = "evidence/" + slab_name(bucket, ".bin");

  struct Case {
    const char* what;
    const RespanFilePlan* plan;
    bool reordered;
  } cases[] = {{"the edit's spans", &*plan, false}, {"the spans mirrored", &mirrored, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<EvidenceRecord> rows = decode_evidence_slab(before, bucket);
    size_t moved = 0;
    for (EvidenceRecord& r : rows) {
      auto owner = file_of_row(map->files(), r.from);
      ASSERT_TRUE(owner);
      if (owner->first != c.plan->file_key) continue;
      auto to = c.plan->reference_spans.find({r.name_hash, r.span_start, r.span_end});
      ASSERT_NE(to, c.plan->reference_spans.end());
      r.span_start = to->second.first;
      r.span_end = to->second.second;
      ++moved;
    }
    ASSERT_GT(moved, 0u);
    auto want = encode_evidence_slab(bucket, map->bases()[bucket], rows, *map);
    ASSERT_TRUE(want);
    // Whether the encoder had to put rows in another order.
    EXPECT_EQ(!std::is_sorted(rows.begin(), rows.end(), evidence_less), c.reordered);

    const std::string stage = f.t.dirs / "stage";
    ASSERT_TRUE(make_dirs(stage));
    auto st = respan_surgery(stage, f.gen, std::vector<RespanFilePlan>{*c.plan});
    ASSERT_TRUE(st) << st.error().message;
    const std::string got = *read_file_no_follow(path_join(stage, slab), uint64_t{1} << 30);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want->bytes);
    const EvidenceBacking after = open_evidence(stage);
    ASSERT_EQ(after.kind, EvidenceBacking::Kind::Bucketed);  // the table's length and digest match the slab
    ASSERT_TRUE(remove_tree_no_follow(stage));
  }
}

TEST(RespanSurgery, RefusalTable) {
  Watchdog dog("respan surgery", std::chrono::seconds(300));
  SurgeryFixture f;
  if (!f.start()) GTEST_SKIP() << "git missing";
  f.t.put(0, "\n\n" + module_text(0));
  std::optional<RespanFilePlan> plan = f.plan(0);
  ASSERT_TRUE(plan);
  const RespanFilePlan good = *plan;
  RespanFilePlan stranger = good;
  stranger.file_key ^= 1;
  RespanFilePlan no_references = good;
  no_references.reference_spans.clear();
  RespanFilePlan no_positions = good;
  no_positions.position_spans.clear();
  RespanFilePlan short_rows = good;
  short_rows.rows.pop_back();
  // Faults in two of the steps that run side by side: the first step's
  // refusal is the one returned.
  RespanFilePlan short_rows_no_positions = short_rows;
  short_rows_no_positions.position_spans.clear();
  RespanFilePlan no_spans = no_references;
  no_spans.position_spans.clear();
  struct Case {
    const char* what;
    std::vector<RespanFilePlan> plans;
    std::function<void(const std::string& prior)> damage;
    std::string message;  // "{prior}" stands for the prior directory
  } cases[] = {
      {"no node table", {good}, [](const std::string& p) { (void)remove_file_no_follow(p + "/nodes/toc.bin"); },
       "respan: prior generation has no bucketed node store"},
      {"one file twice", {good, good}, {}, "respan: duplicate file in plan"},
      {"a file of another tree", {stranger}, {}, "respan: a planned file is not in the prior generation"},
      {"a row short", {short_rows}, {}, "respan: fresh row count differs from prior — not a respan edit"},
      {"no evidence table", {good}, [](const std::string& p) { (void)remove_file_no_follow(p + "/evidence/toc.bin"); },
       "respan: prior evidence unreadable"},
      {"no reference spans", {no_references}, {}, "respan: evidence row has no span mapping — not a respan edit"},
      {"no sigs table", {good}, [](const std::string& p) { (void)remove_file_no_follow(p + "/sigs/toc.bin"); },
       "respan: family TOC missing after carry"},
      {"no data flow", {good}, [](const std::string& p) { (void)remove_file_no_follow(p + "/dataflow.bin"); },
       "respan: prior dataflow unreadable"},
      {"no position spans", {no_positions}, {}, "respan: dataflow row has no span mapping — not a respan edit"},
      {"a row short, no position spans", {short_rows_no_positions}, {},
       "respan: fresh row count differs from prior — not a respan edit"},
      {"a row short, no evidence table", {short_rows},
       [](const std::string& p) { (void)remove_file_no_follow(p + "/evidence/toc.bin"); },
       "respan: fresh row count differs from prior — not a respan edit"},
      {"no reference or position spans", {no_spans}, {},
       "respan: evidence row has no span mapping — not a respan edit"},
      {"no sigs table, no position spans", {no_positions},
       [](const std::string& p) { (void)remove_file_no_follow(p + "/sigs/toc.bin"); },
       "respan: family TOC missing after carry"},
      {"a directory for a heap run",
       {good},
       [](const std::string& p) {
         (void)remove_file_no_follow(p + "/nodes/" + slab_name(0, ".heap"));
         (void)make_dirs(p + "/nodes/" + slab_name(0, ".heap"));
       },
       "{prior}/nodes/0000.heap: carried family entry is not a regular file: directory"},
      {"a link for graph.bin",
       {good},
       [](const std::string& p) {
         (void)remove_file_no_follow(p + "/graph.bin");
         (void)::symlink("/etc/hostname", (p + "/graph.bin").c_str());
       },
       "{prior}/graph.bin: carried graph file is not a regular file: symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prior = f.t.dirs / "prior", stage = f.t.dirs / "stage";
    link_copy(f.gen, prior);
    if (c.damage) c.damage(prior);
    ASSERT_TRUE(make_dirs(stage));
    const auto before = rebuild::snapshot_generation(f.gen);
    auto st = respan_surgery(stage, prior, c.plans);
    ASSERT_FALSE(st);
    std::string want = c.message;
    if (want.starts_with("{prior}")) want = prior + want.substr(7);
    EXPECT_EQ(st.error().message, want);
    EXPECT_EQ(rebuild::snapshot_generation(f.gen), before);
    ASSERT_TRUE(remove_tree_no_follow(prior));
    ASSERT_TRUE(remove_tree_no_follow(stage));
  }
}

}  // namespace
}  // namespace tembic

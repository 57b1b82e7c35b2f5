// The defs-changed path up to its surgery, over generations made by the full
// build: a small Python tree is indexed, one of its files is edited, and the
// plan is built against the first generation and checked against a full
// build of the edited tree.
#include "index/incremental/defs_changed/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "base/xxh3.h"
#include "builtin_test_rules.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "graph/adjacency.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/defs_changed/plan_capture.h"
#include "index/incremental/scoped_link/pairing.h"
#include "index/rebuild_harness.h"
#include "kg/edge_slab.h"
#include "kg/node_access.h"
#include "kg/node_store.h"
#include "kg/sig_store.h"
#include "outline/builtin_rules.h"
#include "phase_lines.h"
#include "watchdog.h"

namespace tembic {
namespace {

// The phase messages of the defs-changed path written while `run` runs.
std::vector<std::string> traced(const std::function<void()>& run) {
  return traced_phase_messages(run, {"defs-changed: "});
}

// ---------------------------------------------------------------------------
// The cap, the usage referrers and the dirty keys.

TEST(DefsChangedPath, CapIsAQuarterOfTheFilesAtLeastOne) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {1, 1}, {3, 1}, {7, 1},  {8, 2},
                                                 {9, 2}, {11, 2}, {12, 3}, {400, 100}};
  for (auto [files, cap] : cases) EXPECT_EQ(defs_changed_cap(files), cap) << files << " files";
}

uint32_t name_key(std::string_view name) { return static_cast<uint32_t>(XXH3_64bits(name.data(), name.size())); }

// A usage family saved in a scratch generation and opened again.
std::optional<UsageFamily> saved_usage(const TempTree& dir, std::vector<UsageRow> rows, uint32_t buckets) {
  auto saved = save_usage(dir.root(), std::move(rows), buckets, std::nullopt);
  EXPECT_TRUE(saved) << saved.error().message;
  return open_usage(dir.root());
}

// The keys of a name come from its own bucket, in row order; rows whose key
// is one above or below it are not the name's; names sharing a 32-bit key
// share their referrers.
TEST(DefsChangedPath, UsageReferrersReadTheRowsOfTheNamesKey) {
  const uint32_t k = name_key("alpha");
  // Rows with the name's key and its neighbours, in every bucket count the
  // neighbours share a bucket with it for (their low bits differ).
  std::vector<UsageRow> rows = {{k, 30}, {k, 10}, {k, 20}, {k - 1, 99}, {k + 1, 98}, {name_key("beta"), 7}};
  for (uint32_t buckets : {1u, 16u}) {
    SCOPED_TRACE(buckets);
    TempTree dir;
    std::optional<UsageFamily> usage = saved_usage(dir, rows, buckets);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage_referrers(*usage, "alpha"), (std::vector<uint64_t>{10, 20, 30}));
    EXPECT_EQ(usage_referrers(*usage, "beta"), (std::vector<uint64_t>{7}));
    EXPECT_TRUE(usage_referrers(*usage, "gamma").empty());
  }
  // One row only, at the start and at the end of its bucket's rows.
  TempTree one;
  std::optional<UsageFamily> single = saved_usage(one, {{k, 5}}, 1);
  ASSERT_TRUE(single);
  EXPECT_EQ(usage_referrers(*single, "alpha"), (std::vector<uint64_t>{5}));
  // An empty family, and a bucket with no slab.
  EXPECT_TRUE(usage_referrers(UsageFamily{}, "alpha").empty());
  UsageFamily holes = *single;
  holes.buckets[0].reset();
  EXPECT_TRUE(usage_referrers(holes, "alpha").empty());
}

TEST(DefsChangedPath, DirtyKeysLeaveOutEditedFilesAndRepeats) {
  TempTree dir;
  // File 1 and 2 are edited; 3 refers to both names, 4 to one, 5 to neither.
  std::optional<UsageFamily> usage = saved_usage(dir,
                                                 {{name_key("a"), 3},
                                                  {name_key("a"), 1},
                                                  {name_key("b"), 3},
                                                  {name_key("b"), 4},
                                                  {name_key("b"), 2},
                                                  {name_key("c"), 5}},
                                                 16);
  ASSERT_TRUE(usage);
  std::vector<DefsChangedFileRecord> records(2);
  records[0].file_key = 2;
  records[0].affected_names = {"b"};
  records[1].file_key = 1;
  records[1].affected_names = {"a", "b"};
  EXPECT_EQ(usage_dirty_keys(*usage, records), (std::vector<uint64_t>{3, 4}));
  records[1].affected_names.clear();
  records[0].affected_names = {"z"};
  EXPECT_TRUE(usage_dirty_keys(*usage, records).empty());
}

// ---------------------------------------------------------------------------
// A tree indexed once; edits are applied, planned against that generation
// and undone.

constexpr const char* kLib =
    "def alpha(x):\n    return x\n\n\n"
    "def beta(y):\n    return y\n\n\n"
    "def gamma(z):\n    return z\n\n\n"
    "def clone_a(items, limit):\n    total = 0\n    for item in items:\n        if item > limit:\n"
    "            total = total + item * 2\n        else:\n            total = total - item\n"
    "    result = [total, limit, len(items)]\n    return result\n";

constexpr const char* kCloneB =
    "def clone_b(items, limit):\n    total = 0\n    for item in items:\n        if item > limit:\n"
    "            total = total + item * 2\n        else:\n            total = total - item\n"
    "    result = [total, limit, len(items)]\n    return result\n";

using Files = std::map<std::string, std::string>;

// lib.py defines four functions; u1.py refers to alpha and beta, u2.py to
// beta, u3.py to gamma; f1.py holds a near clone of lib.py's clone_a; the
// other files refer to nothing of lib.py. `files` files in all.
Files lib_tree(size_t files) {
  Files t = {{"lib.py", kLib},
             {"u1.py", "from lib import alpha, beta\n\n\ndef one():\n    return alpha(1) + beta(1)\n"},
             {"u2.py", "from lib import beta\n\n\ndef two():\n    return beta(2)\n"},
             {"u3.py", "from lib import gamma\n\n\ndef three():\n    return gamma(3)\n"},
             {"f1.py", kCloneB}};
  for (size_t i = 2; t.size() < files; ++i)
    t["f" + std::to_string(i) + ".py"] = "def filler" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  return t;
}

struct Planned {
  std::optional<DefsChangedBuild> build;
  std::vector<std::string> lines;
};

struct IndexedTree {
  TempTree src, index;
  Files files;
  std::string gen;
  std::optional<PriorGraph> prior;
  std::shared_ptr<const ProductPack> pack;

  explicit IndexedTree(Files f) : files(std::move(f)) {
    for (const auto& [rel, text] : files) put_old(src.path(rel), text);
    auto built = run_build(src.root(), index.root());
    EXPECT_TRUE(built) << built.error().message;
    gen = current_generation_dir(index.root());
    prior = load_graph_with_toc(gen);
    EXPECT_TRUE(prior) << "no bucketed prior generation";
    pack = open_products(gen, src.root());
    EXPECT_TRUE(pack);
  }

  // The manifest of the tree as it stands.
  Manifest manifest() const {
    Manifest m;
    for (const auto& [rel, text] : files) m.entries.push_back(manifest_entry(src.path(rel)));
    return m;
  }

  // Writes `edits` (path to new text) and runs the path's steps up to the
  // plan over them; `check` then sees the edited tree.
  Planned plan(const Files& edits, const std::function<void(const Planned&)>& check = {}) {
    for (const auto& [rel, text] : edits) put_old(src.path(rel), text);
    const Manifest m = manifest();
    std::vector<const ManifestEntry*> edited;
    for (const ManifestEntry& e : m.entries)
      for (const auto& [rel, text] : edits)
        if (e.path == src.path(rel)) edited.push_back(&e);
    const ComposeInputs inputs{&m, &m, src.root(), 0, {}, UINT64_MAX};
    ShardedInterner interner;
    const DefsChangedPathContext ctx{builtin_test_rules(), interner, inputs, *prior, gen};
    Planned out;
    out.lines = traced([&] { out.build = build_defs_changed_plan(edited, *pack, ctx); });
    if (check) check(out);
    for (const auto& [rel, text] : edits) put_old(src.path(rel), files.at(rel));
    return out;
  }

  uint64_t key(const std::string& rel) const { return file_key(rel); }
};

// kLib with the first `from` replaced by `to`.
std::string edited_lib(std::string_view from, std::string_view to) {
  std::string text = kLib;
  text.replace(text.find(from), from.size(), to);
  return text;
}

std::string top_insert() { return std::string("def first():\n    return 0\n\n\n") + kLib; }
std::string signatures() {
  std::string text = edited_lib("def beta(y):", "def beta(y, k=0):");
  return text.replace(text.find("def alpha(x):"), 13, "def alpha(x, k=0):");
}
std::string body_only() { return edited_lib("    return y\n", "    y = y + 1\n    return y\n"); }
std::string clone_removed() { return std::string(kLib).substr(0, std::string(kLib).find("def clone_a")); }

// With 9 files the cap is 2: three dirty files escalate, two go on.
TEST(DefsChangedPath, NineFilesEscalatePastTwoDirtyFiles) {
  Watchdog dog("defs-changed cap");
  IndexedTree t(lib_tree(9));
  ASSERT_TRUE(t.prior);
  struct Case {
    const char* name;
    std::string lib;
    std::vector<std::string> lines;
    bool planned;
  } cases[] = {
      {"a definition at the top: four names, three referrers",
       top_insert(),
       {"defs-changed: escalating (3 dirty files past the cap 2)"},
       false},
      {"two signatures: two names, two referrers",
       signatures(),
       {"defs-changed: 1 edited files, 2 affected names -> 2 dirty files", "defs-changed: scoped resolution done",
        "defs-changed: sigs family loaded+translated", "defs-changed: pairing repaired"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Planned p = t.plan({{"lib.py", c.lib}});
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.build.has_value(), c.planned);
  }
}

// A body edit keeps every definition: nothing is affected and the path
// declines without a line.
TEST(DefsChangedPath, BodyOnlyEditDeclinesSilently) {
  Watchdog dog("defs-changed body edit");
  IndexedTree t(lib_tree(6));
  ASSERT_TRUE(t.prior);
  Planned p = t.plan({{"lib.py", body_only()}});
  EXPECT_FALSE(p.build);
  EXPECT_TRUE(p.lines.empty()) << p.lines.front();
}

// ---------------------------------------------------------------------------
// The plan against a full build of the edited tree.

// (source, target, kind) of every edge leaving the block [first, first + rows)
// of `g` in log phase `phase`, sorted.
std::vector<EdgeItem> stored_edges(const KnowledgeGraph& g, uint64_t first, uint32_t rows, uint8_t phase) {
  std::vector<EdgeItem> out;
  for (uint64_t n = first; n < first + rows; ++n) {
    auto targets = csr_targets(g.forward, n);
    auto kinds = csr_kinds(g.forward, n);
    EXPECT_TRUE(targets && kinds);
    if (!targets || !kinds) continue;
    for (size_t i = 0; i < targets->size() && i < kinds->size(); ++i)
      if (edge_log_phase((*kinds)[i]) == phase)
        out.push_back({static_cast<uint32_t>(n), (*targets)[i], (*kinds)[i]});
  }
  return out;
}

std::vector<EdgeItem> sorted(std::vector<EdgeItem> v) {
  std::sort(v.begin(), v.end(), [](const EdgeItem& a, const EdgeItem& b) {
    return std::tie(a.source, a.target, a.kind) < std::tie(b.source, b.target, b.kind);
  });
  return v;
}

std::vector<StoredSigRow> sorted(std::vector<StoredSigRow> v) {
  std::sort(v.begin(), v.end(), [](const StoredSigRow& a, const StoredSigRow& b) {
    return std::tie(a.node, a.shingles, a.signature) < std::tie(b.node, b.shingles, b.signature);
  });
  return v;
}

// The successor bucket map, the repaired pairs, the sig rows and each
// session file's resolved and request edges equal what a full build of the
// tree as it stands stores.
void expect_plan_matches_full_build(const std::string& root, const DefsChangedBuild& b) {
  TempTree index;
  auto built = run_build(root, index.root());
  ASSERT_TRUE(built) << built.error().message;
  const std::string gen = current_generation_dir(index.root());
  std::optional<PriorGraph> full = load_graph_with_toc(gen);
  ASSERT_TRUE(full);
  const BucketMap& map = *full->bucket_map;
  ASSERT_TRUE(b.successor_map);
  EXPECT_EQ(b.successor_map->bases(), map.bases());
  EXPECT_EQ(b.successor_map->files(), map.files());
  EXPECT_EQ(b.successor_map->bucket_count(), map.bucket_count());

  auto pairs = similar_pairs(full->graph);
  ASSERT_TRUE(pairs);
  EXPECT_EQ(b.plan.similar_pairs, *pairs);

  std::optional<SigFamily> sigs = open_sigs(gen);
  ASSERT_TRUE(sigs);
  std::optional<std::vector<StoredSigRow>> rows = read_sig_rows(*sigs, map);
  ASSERT_TRUE(rows);
  EXPECT_EQ(sorted(b.plan.sig_rows), sorted(*rows));

  for (const SessionFileEntry& f : b.plan.session_files) {
    SCOPED_TRACE(f.file_key);
    const FileTableEntry* block = find_block_by_key(map.files(), f.file_key);
    ASSERT_TRUE(block);
    EXPECT_EQ(sorted(f.resolved_edges), sorted(stored_edges(full->graph, block->first_row, block->rows, 2)));
    EXPECT_EQ(sorted(f.request_edges), sorted(stored_edges(full->graph, block->first_row, block->rows, 4)));
  }
}

std::set<std::string> rels(const IndexedTree& t, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const std::string& p : paths) out.insert(std::string(tree_relative_path(p, t.src.root())));
  return out;
}

// Each edit of lib.py: the names it affects, the files it makes dirty (each
// once), the session, the edited entry and seal, and the plan equal to a
// full build of the edited tree.
TEST(DefsChangedPath, PlanMatchesAFullBuildOfTheEditedTree) {
  Watchdog dog("defs-changed plan against a full build", std::chrono::seconds(600));
  IndexedTree t(lib_tree(12));
  ASSERT_TRUE(t.prior);
  auto prior_pairs = similar_pairs(t.prior->graph);
  ASSERT_TRUE(prior_pairs);
  ASSERT_EQ(prior_pairs->size(), 1u) << "clone_a and clone_b pair";
  struct Case {
    const char* name;
    std::string lib;
    std::vector<std::string> affected;
    std::set<std::string> dirty;
    size_t pairs;   // the repaired near-clone pairs
    bool resolves;  // the dirty files' calls into lib.py resolve
  } cases[] = {
      {"a definition at the top moves every later one", top_insert(), {"alpha", "beta", "clone_a", "first", "gamma"},
       {"u1.py", "u2.py", "u3.py"}, 1, true},
      {"two signatures, one referrer of both", signatures(), {"alpha", "beta"}, {"u1.py", "u2.py"}, 1, true},
      {"the clone removed", clone_removed(), {"clone_a"}, {}, 0, true},
      // u3.py's call to gamma no longer resolves.
      {"a rename", edited_lib("def gamma(z):", "def delta(z):"), {"delta", "gamma"}, {"u3.py"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t.plan({{"lib.py", c.lib}}, [&](const Planned& p) {
      ASSERT_TRUE(p.build) << (p.lines.empty() ? "" : p.lines.back());
      const DefsChangedBuild& b = *p.build;
      ASSERT_EQ(b.seals.size(), 1u);
      const DefsChangedFileRecord& r = b.seals[0].record;
      EXPECT_EQ(b.seals[0].file_key, t.key("lib.py"));
      EXPECT_EQ(r.affected_names, c.affected);
      EXPECT_EQ(b.edited_paths, std::vector<std::string>{t.src.path("lib.py")});
      EXPECT_EQ(rels(t, b.dirty_paths), c.dirty);
      EXPECT_EQ(b.dirty_paths.size(), c.dirty.size());
      EXPECT_EQ(b.tally.dirty_files, c.dirty.size());
      ASSERT_EQ(b.plan.session_files.size(), 1 + c.dirty.size());
      EXPECT_EQ(b.plan.session_files[0].file_key, t.key("lib.py"));
      for (size_t i = 1; i + 1 < b.plan.session_files.size(); ++i)
        EXPECT_LT(b.plan.session_files[i].file_key, b.plan.session_files[i + 1].file_key);
      ASSERT_EQ(b.plan.edited_files.size(), 1u);
      EXPECT_EQ(b.plan.edited_files[0].file_key, t.key("lib.py"));
      EXPECT_EQ(b.plan.edited_files[0].unmoved_mask, r.unmoved_mask);
      ASSERT_EQ(b.files.size(), 1u);
      EXPECT_FALSE(b.files[0].fresh.empty());
      EXPECT_TRUE(std::is_sorted(b.plan.similar_dirty_ids.begin(), b.plan.similar_dirty_ids.end()));
      EXPECT_EQ(std::adjacent_find(b.plan.similar_dirty_ids.begin(), b.plan.similar_dirty_ids.end()),
                b.plan.similar_dirty_ids.end());
      EXPECT_EQ(b.plan.similar_pairs.size(), c.pairs);
      // Where the dirty files' calls resolve the edge check below has edges
      // to compare.
      for (size_t i = 1; i < b.plan.session_files.size(); ++i)
        EXPECT_EQ(b.plan.session_files[i].resolved_edges.empty(), !c.resolves) << i;
      expect_plan_matches_full_build(t.src.root(), b);
    });
  }
}

// A prior pair whose end in the edited block has no successor puts the
// other end's successor id into similar_dirty_ids.
TEST(DefsChangedPath, AnOrphanedPairEndIsSimilarDirty) {
  Watchdog dog("defs-changed orphaned pair", std::chrono::seconds(300));
  IndexedTree t(lib_tree(6));
  ASSERT_TRUE(t.prior);
  auto prior_pairs = similar_pairs(t.prior->graph);
  ASSERT_TRUE(prior_pairs);
  ASSERT_EQ(prior_pairs->size(), 1u);
  const FileTableEntry* f1 = find_block_by_key(t.prior->bucket_map->files(), t.key("f1.py"));
  ASSERT_TRUE(f1);
  const SimilarPair& pair = prior_pairs->front();
  const uint64_t clone_b = pair.a >= f1->first_row && pair.a < f1->first_row + f1->rows ? pair.a : pair.b;
  Planned p = t.plan({{"lib.py", clone_removed()}}, [&](const Planned& planned) {
    ASSERT_TRUE(planned.build);
    // clone_b's successor: f1.py's rows move by the edit's shift when they
    // follow lib.py.
    const FileTableEntry* moved = find_block_by_key(planned.build->successor_map->files(), t.key("f1.py"));
    ASSERT_TRUE(moved);
    const auto successor = static_cast<uint32_t>(moved->first_row + (clone_b - f1->first_row));
    EXPECT_EQ(planned.build->plan.similar_dirty_ids, std::vector<uint32_t>{successor});
    EXPECT_TRUE(planned.build->plan.similar_pairs.empty());
  });
}

// An unreadable reach.bin does not decline the path: the scoped link runs
// without a reach graph and gives its own reason.
TEST(DefsChangedPath, UnreadableReachFileReachesTheScopedLink) {
  Watchdog dog("defs-changed without reach.bin");
  IndexedTree t(lib_tree(9));
  ASSERT_TRUE(t.prior);
  const std::string reach = path_join(t.gen, "reach.bin");
  ASSERT_TRUE(remove_file_no_follow(reach));
  ASSERT_TRUE(write_file_atomic(reach, "not a reach file"));
  Planned p = t.plan({{"lib.py", signatures()}});
  EXPECT_FALSE(p.build);
  EXPECT_EQ(p.lines, (std::vector<std::string>{
                         "defs-changed: 1 edited files, 2 affected names -> 2 dirty files",
                         "defs-changed: scoped resolution declined: scoped: prior generation lacks reach.bin \u2014 "
                         "declining to the full pipeline"}));
}

// ---------------------------------------------------------------------------
// The dirty file's path comes from its key.

TEST(DefsChangedPath, DirtyFilePathComesFromTheManifest) {
  Watchdog dog("defs-changed dirty path");
  IndexedTree t(lib_tree(6));
  ASSERT_TRUE(t.prior);
  const BucketMap& map = *t.prior->bucket_map;
  const Manifest m = t.manifest();
  const KeyPaths paths = manifest_paths_by_key(m, t.src.root());
  const uint64_t u2 = t.key("u2.py");
  const FileTableEntry* u2_block = find_block_by_key(map.files(), u2);
  const FileTableEntry* u3_block = find_block_by_key(map.files(), t.key("u3.py"));
  ASSERT_TRUE(u2_block && u3_block);

  // The prior file table with u2.py's entry replaced by `entry`.
  auto with_u2 = [&](FileTableEntry entry) {
    std::vector<FileTableEntry> files;
    for (const FileTableEntry& f : map.files())
      if (f.key != u2) files.push_back(f);
    entry.key = u2;
    files.push_back(entry);
    std::stable_sort(files.begin(), files.end(),
                     [](const FileTableEntry& a, const FileTableEntry& b) { return a.first_row < b.first_row; });
    return build_bucket_map(map.bases(), std::move(files), map.bucket_count());
  };
  KeyPaths without_u2 = paths;
  without_u2.erase(u2);
  struct Case {
    const char* name;
    const KeyPaths* paths;
    std::shared_ptr<const BucketMap> map;  // none: the prior one
    std::optional<std::string> path;
  } cases[] = {
      {"the key's own block", &paths, nullptr, t.src.path("u2.py")},
      {"a key the manifest does not hold", &without_u2, nullptr, std::nullopt},
      // Its first row is the next file's first node.
      {"a block of no rows", &paths, with_u2({0, u3_block->first_row, 0}), std::nullopt},
      {"a block whose first node is another file's", &paths, with_u2(*u3_block), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BucketMap& use = c.map ? *c.map : map;
    EXPECT_EQ(dirty_file_path(u2, *c.paths, use, t.prior->graph), c.path);
  }
}

// ---------------------------------------------------------------------------
// Through the driver.

// A build over a defs-changed edit hands the plan to the surgery and commits
// through it; the test entry holds the plan made over the prior generation.
TEST(DefsChangedPath, DriverCommitsThroughTheSurgeryAndTheTestEntryHoldsThePlan) {
  Watchdog dog("defs-changed through the driver", std::chrono::seconds(300));
  IndexedTree t(lib_tree(9));
  ASSERT_TRUE(t.prior);
  put_old(t.src.path("lib.py"), signatures());
  std::optional<DefsChangedTestBuild> run;
  std::vector<std::string> lines = traced([&] { run.emplace(defs_changed_plan_for_test(t.src.root(), t.index.root())); });
  ASSERT_TRUE(run->report) << run->report.error().message;
  EXPECT_EQ(rebuild::ending_of(*run->report), rebuild::Ending::DefsChanged);
  for (const std::string& line : lines) EXPECT_EQ(line.find("fell back"), std::string::npos) << line;
  ASSERT_TRUE(run->plan);
  const DefsChangedTestPlan& plan = *run->plan;
  EXPECT_EQ(plan.prior_dir, t.gen);
  EXPECT_NE(current_generation_dir(t.index.root()), t.gen);
  ASSERT_EQ(plan.seals.size(), 1u);
  EXPECT_EQ(plan.seals[0].file_key, t.key("lib.py"));
  EXPECT_GT(plan.seals[0].record.seal.node_count, 0u);
  EXPECT_EQ(plan.plan.session_files.size(), 3u);
  EXPECT_EQ(rels(t, plan.dirty_paths), (std::set<std::string>{"u1.py", "u2.py"}));
  EXPECT_EQ(plan.edited_paths, std::vector<std::string>{t.src.path("lib.py")});
  ASSERT_TRUE(plan.successor_map);
  // The committed generation is the edited tree's: the successor map is its.
  std::shared_ptr<const BucketMap> now = read_bucket_map(current_generation_dir(t.index.root()));
  ASSERT_TRUE(now);
  EXPECT_EQ(plan.successor_map->bases(), now->bases());
  EXPECT_EQ(plan.successor_map->files(), now->files());

  // Without an edit the path does not run and the entry holds nothing.
  DefsChangedTestBuild again = defs_changed_plan_for_test(t.src.root(), t.index.root());
  ASSERT_TRUE(again.report);
  EXPECT_FALSE(again.plan);
}

}  // namespace
}  // namespace tembic

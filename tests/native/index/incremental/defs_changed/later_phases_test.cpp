// The phases after the node store, over generations made by the full build:
// a Python tree is indexed, a file's definitions change, and the plan the
// defs-changed path made is run through the surgery again over a copy of the
// prior generation, as it is or altered; faults planted in the live
// generation make the path fall back, and the full build then commits.
#include "index/incremental/defs_changed/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "base/xxh3.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/defs_changed/plan_capture.h"
#include "index/incremental/defs_changed/surgery.h"
#include "index/rebuild_harness.h"
#include "kg/edge_slab.h"
#include "kg/edge_store.h"
#include "kg/generation_load.h"
#include "kg/graph_file.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "phase_lines.h"
#include "watchdog.h"

namespace tembic {
namespace {

using Files = std::map<std::string, std::string>;

constexpr const char* kLib = "def alpha(x):\n    return x\n\n\ndef beta(y):\n    return y\n";
// alpha and beta take a second parameter: their rows stay but are no longer
// unmoved, and u1.py and u2.py, which call them, are re-resolved.
constexpr const char* kLibEdited = "def alpha(x, k=0):\n    return x\n\n\ndef beta(y, k=0):\n    return y\n";

Files tree_files() {
  Files t = {{"lib.py", kLib},
             {"u1.py", "from lib import alpha\n\n\ndef one():\n    return alpha(1)\n"},
             {"u2.py", "from lib import beta\n\n\ndef two():\n    return beta(2)\n"}};
  for (int i = 0; i < 6; ++i)
    t["f" + std::to_string(i) + ".py"] = "def filler" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  return t;
}

struct Tree {
  TempTree src, index, scratch;
  std::string gen;  // the generation of the first build
  std::string lib_edited;
  explicit Tree(const Files& files = tree_files(), std::string edited = kLibEdited) : lib_edited(std::move(edited)) {
    for (const auto& [rel, text] : files) put_old(src.path(rel), text);
    auto built = run_build(src.root(), index.root());
    EXPECT_TRUE(built) << built.error().message;
    gen = current_generation_dir(index.root());
  }
  void edit() const { put_old(src.path("lib.py"), lib_edited); }
};

// The phase-trace lines a build writes while `run` runs.
std::vector<std::string> traced(const std::function<void()>& run) {
  return traced_phase_messages(run);
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// A plan of a real edit and a copy of the generation it was made over.
struct Captured {
  Tree tree;
  std::string prior_copy;
  std::optional<DefsChangedTestPlan> plan;
  explicit Captured(const Files& files = tree_files(), std::string edited = kLibEdited)
      : tree(files, std::move(edited)) {
    prior_copy = tree.scratch.path("prior");
    std::filesystem::copy(tree.gen, prior_copy, std::filesystem::copy_options::recursive);
    tree.edit();
    DefsChangedTestBuild run = defs_changed_plan_for_test(tree.src.root(), tree.index.root());
    EXPECT_TRUE(run.report) << run.report.error().message;
    if (run.report) {
      EXPECT_EQ(rebuild::ending_of(*run.report), rebuild::Ending::DefsChanged);
    }
    plan = std::move(run.plan);
    EXPECT_TRUE(plan);
  }
  // The surgery over the prior copy into a new staging directory.
  Status<> surgery(const std::string& staging, const DefsChangedPlan& p,
                   const std::function<void(KnowledgeGraph&)>& alter_prior = {}) const {
    auto prior = load_generation_graph(prior_copy);
    EXPECT_TRUE(prior) << prior.error().message;
    if (!prior) return fail_msg("prior did not load");
    if (alter_prior) alter_prior(*prior);
    EXPECT_TRUE(make_dirs(staging));
    return defs_changed_surgery(staging, prior_copy, *prior, plan->seals, p);
  }
};

uint64_t key_of(const std::string& rel) { return file_key(rel); }

TEST(DefsChangedLaterPhases, ThePlanOfARealEditRunsAgainAndItsVariantsRefuseOrGoOn) {
  Watchdog dog("defs-changed later phases", std::chrono::seconds(300));
  Captured c;
  ASSERT_TRUE(c.plan);
  const DefsChangedPlan& plan = c.plan->plan;
  ASSERT_EQ(plan.session_files.size(), 3u);

  // As made: the staging generation holds every file the phases write.
  {
    const std::string staging = c.tree.scratch.path("as-made");
    auto st = c.surgery(staging, plan);
    ASSERT_TRUE(st) << st.error().message;
    for (const char* rel : {"graph.bin", "graph.stamp", "dataflow.bin", "names.idx", "edges/toc.bin",
                            "evidence/toc.bin", "usage/toc.bin", "sigs/toc.bin"})
      EXPECT_EQ(entry_type(path_join(staging, rel)), EntryType::Regular) << rel;
    EXPECT_EQ(entry_type(path_join(staging, "reach.bin")), entry_type(path_join(c.prior_copy, "reach.bin")));
  }

  // A plan that leaves out a dirty file: its calls keep pointing at rows of
  // the edited block that moved, which the calls graph meets first.
  {
    DefsChangedPlan without = plan;
    const uint64_t u2 = key_of("u2.py");
    std::erase_if(without.session_files, [&](const SessionFileEntry& f) { return f.file_key == u2; });
    ASSERT_EQ(without.session_files.size(), 2u);
    auto st = c.surgery(c.tree.scratch.path("without-u2"), without);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "defs-changed: a non-dirty call targets the edited block");
  }

  // "graph.bin" that cannot be written is dropped: the surgery goes on.
  {
    const std::string staging = c.tree.scratch.path("graph-bin-blocked");
    ASSERT_TRUE(make_dirs(path_join(staging, "graph.bin/inside")));
    auto st = c.surgery(staging, plan);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(entry_type(path_join(staging, "graph.bin")), EntryType::Directory);
    EXPECT_EQ(entry_type(path_join(staging, "names.idx")), EntryType::Regular);
  }

  // A prior graph without a name index.
  {
    auto st = c.surgery(c.tree.scratch.path("no-names"), plan, [](KnowledgeGraph& g) { g.names.reset(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "defs-changed: prior generation has no name index");
  }

  // A prior without "reach.bin" gives a staging generation without one.
  {
    ASSERT_TRUE(remove_file_no_follow(path_join(c.prior_copy, "reach.bin")));
    const std::string staging = c.tree.scratch.path("no-reach");
    auto st = c.surgery(staging, plan);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(entry_type(path_join(staging, "reach.bin")), EntryType::Missing);
  }
}

// near_b.py holds a near clone of lib.py's near_a, which the edit removes:
// near_b's row loses its partner and is among the plan's similar-dirty ids.
constexpr const char* kClone =
    "(items, limit):\n    total = 0\n    for item in items:\n        if item > limit:\n"
    "            total = total + item * 2\n        else:\n            total = total - item\n"
    "    result = [total, limit, len(items)]\n    return result\n";

// The first "near_bN.py" whose bucket is (or is not) lib.py's.
std::string clone_file(bool in_libs_bucket) {
  const uint32_t buckets = bucket_count_for_files(tree_files().size() + 1);
  const uint32_t lib = bucket_of(file_key("lib.py"), buckets);
  for (int i = 0;; ++i) {
    const std::string name = "near_b" + std::to_string(i) + ".py";
    if ((bucket_of(file_key(name), buckets) == lib) == in_libs_bucket) return name;
  }
}

// Left out of the similar-dirty ids, that row keeps its similar_to row into
// the removed definition, whose offset the new definition took: in lib.py's
// bucket the edges phase refuses the kept row, in another bucket the graph
// cache refuses the prior edge.
TEST(DefsChangedLaterPhases, ANodeLeftOutOfTheSimilarDirtyIdsRefuses) {
  Watchdog dog("defs-changed similar-dirty omission", std::chrono::seconds(300));
  for (const bool same_bucket : {true, false}) {
    SCOPED_TRACE(same_bucket ? "in lib.py's bucket" : "in another bucket");
    Files files = tree_files();
    files["lib.py"] = std::string(kLib) + "\n\ndef near_a" + kClone;
    files[clone_file(same_bucket)] = std::string("def near_b") + kClone;
    Captured c(files, std::string(kLib) + "\n\ndef other(x):\n    return x\n");
    ASSERT_TRUE(c.plan);
    DefsChangedPlan plan = c.plan->plan;
    ASSERT_FALSE(plan.similar_dirty_ids.empty()) << "the near clones were paired";
    {
      auto st = c.surgery(c.tree.scratch.path("as-made"), plan);
      ASSERT_TRUE(st) << st.error().message;
    }
    plan.similar_dirty_ids.clear();
    auto st = c.surgery(c.tree.scratch.path("without-similar-dirty"), plan);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "defs-changed: a non-dirty edge targets the edited block");
  }
}

// Rewrites a file of the live generation under a new name (never through a
// link another generation shares).
void rewrite(const std::string& path, const std::vector<uint8_t>& bytes) { ASSERT_TRUE(replace_file(path, bytes)); }

// The structural row from u1.py's file row to its function, which the edges
// phase keeps for that dirty file, names an offset past u1.py instead: the
// edge store's table of contents and "graph.stamp" are made to agree with
// it, so the generation still loads with its graph.
void plant_offset_past_its_file(const std::string& gen) {
  std::shared_ptr<const BucketMap> map = read_bucket_map(gen);
  ASSERT_TRUE(map);
  const FileTableEntry* referrer = nullptr;
  for (const FileTableEntry& f : map->files())
    if (f.key == key_of("u1.py")) referrer = &f;
  ASSERT_NE(referrer, nullptr);
  const std::vector<uint64_t>& bases = map->bases();
  uint32_t b = 0;
  while (b + 1 < map->bucket_count() && bases[b + 1] <= referrer->first_row) ++b;
  const std::string slab = path_join(gen, "edges/" + slab_name(b, ".bin"));
  auto rows = read_edge_slab(slab, b);
  ASSERT_TRUE(rows) << rows.error().message;
  bool planted = false;
  for (EdgeSlabRow& r : *rows)
    if (!planted && bases[b] + r.source_offset == referrer->first_row && r.target_key == referrer->key) {
      r.target_offset = referrer->rows;
      planted = true;
    }
  ASSERT_TRUE(planted) << "u1.py's file row defines its function";
  const EncodedEdgeSlab enc = encode_edge_slab(b, *rows);
  rewrite(slab, enc.bytes);
  auto toc = read_file_no_follow(path_join(gen, "edges/toc.bin"), kMaxEdgeTocBytes);
  ASSERT_TRUE(toc);
  std::vector<uint8_t> bytes(toc->begin(), toc->end());
  const uint64_t length = enc.bytes.size();
  std::memcpy(bytes.data() + 20 + 24 * b + 8, &length, 8);
  std::memcpy(bytes.data() + 20 + 24 * b + 16, &enc.digest, 8);
  rewrite(path_join(gen, "edges/toc.bin"), bytes);
  auto digest = node_store_digest(gen, map->bucket_count());
  ASSERT_TRUE(digest) << digest.error().message;
  auto stamp = compute_graph_stamp(gen, *digest);
  ASSERT_TRUE(stamp);
  ASSERT_TRUE(write_graph_stamp(gen, *stamp));
}

// Faults in the live generation that only the surgery meets: the path falls
// back with the surgery's message and the full build commits the edit.
TEST(DefsChangedLaterPhases, FaultsInThePriorFallBackToTheFullBuild) {
  Watchdog dog("defs-changed fallbacks", std::chrono::seconds(300));
  struct Case {
    const char* name;
    std::function<void(const std::string& gen)> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an edge row past its file", plant_offset_past_its_file, "defs-changed: edge dst outside the universe"},
      {"no name index", [](const std::string& gen) { ASSERT_TRUE(remove_file_no_follow(path_join(gen, "names.idx"))); },
       "defs-changed: prior generation has no name index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    c.plant(t.gen);
    t.edit();
    std::optional<Result<BuildReport>> report;
    const std::vector<std::string> lines = traced([&] { report.emplace(run_build(t.src.root(), t.index.root())); });
    ASSERT_TRUE(*report) << (*report).error().message;
    EXPECT_EQ(rebuild::ending_of(**report), rebuild::Ending::Full);
    EXPECT_TRUE(has_line(lines, "defs-changed: fell back to the full pipeline: " + c.reason));
    EXPECT_NE(current_generation_dir(t.index.root()), t.gen);
  }
}

}  // namespace
}  // namespace tembic

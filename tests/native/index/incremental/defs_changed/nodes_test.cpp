// The node store the defs-changed surgery writes for real edits: the plan
// and seal set the defs-changed path made over a full build, the surgery run
// on them into a staging directory, and that node store compared with the
// full build of the edited tree and with the prior generation's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/defs_changed/plan_capture.h"
#include "index/incremental/defs_changed/identity.h"
#include "index/incremental/defs_changed/outcome.h"
#include "index/incremental/defs_changed/surgery.h"
#include "index/rebuild_harness.h"
#include "kg/generation_load.h"
#include "kg/node_splice.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "segment/segment.h"
#include "watchdog.h"

namespace tembic {
namespace {

using Tree = std::map<std::string, std::string>;

// a.g and d.k call each other across two buckets, as do c.m and e.q only
// after the edit that makes c.m call e.q; the other files fill the tree so
// that the cap allows two dirty files.
const Tree kTree = {
    {"a.py", "from d import k\n\ndef f():\n    return 1\n\ndef g(y):\n    return k(y)\n"},
    {"d.py", "from a import g\n\ndef k(x):\n    return g(x)\n"},
    {"c.py", "from e import q\n\ndef m():\n    return 2\n\ndef m2():\n    return 3\n"},
    {"e.py", "from c import m\n\ndef q():\n    return m()\n"},
    {"p1.py", "def p1():\n    return 1\n"},
    {"p2.py", "def p2():\n    return 2\n"},
    {"p3.py", "def p3():\n    return 3\n"},
    {"p4.py", "def p4():\n    return 4\n"},
};

const std::string kAppendToA = "\ndef extra():\n    return 0\n";
const std::string kCallingTopOfA = "from d import k\n\ndef n():\n    return f()\n\ndef f():\n    return 1\n\ndef g(y):\n    return k(y)\n";
const std::string kCallingEndOfA = kTree.at("a.py") + "\ndef n():\n    return f()\n";

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  auto text = read_file_no_follow(path, uint64_t{1} << 32);
  EXPECT_TRUE(text) << path;
  if (!text) return {};
  return {text->begin(), text->end()};
}

// The stored scc_size values of a bucket's slab.
std::vector<uint32_t> scc_column(const std::string& gen, uint32_t bucket) {
  auto slab = map_segment_file(gen + "/nodes/" + slab_name(bucket, ".tseg"));
  EXPECT_TRUE(slab);
  if (!slab) return {};
  auto at = find_segment_column(*slab, "scc_size");
  EXPECT_TRUE(at);
  if (!at) return {};
  auto values = copy_u32_column(*segment_column(*slab, *at));
  EXPECT_TRUE(values);
  return values.value_or(std::vector<uint32_t>{});
}

uint32_t bucket_holding(const BucketMap& map, uint64_t row) {
  const auto& b = map.bases();
  return static_cast<uint32_t>(std::upper_bound(b.begin(), b.end() - 1, row) - b.begin()) - 1;
}

const FileTableEntry& entry_of(const BucketMap& map, const std::string& rel) {
  for (const FileTableEntry& e : map.files())
    if (e.key == file_key(rel)) return e;
  ADD_FAILURE() << "no file " << rel;
  static FileTableEntry none;
  return none;
}

// A tree built by the full build, edited, and rebuilt with the plan of its
// defs-changed path captured: the prior generation, the plan and seal set,
// and the full build of the edited tree that followed the refusal.
struct EditedTree {
  TempTree dirs;
  std::string src = dirs / "tree", index = dirs / "index", staging = dirs / "staging";
  std::string prior_gen, fresh_gen;
  std::optional<DefsChangedTestPlan> captured;
  std::optional<KnowledgeGraph> prior;
  std::shared_ptr<const BucketMap> prior_map;

  explicit EditedTree(const Tree& edits) { make(edits); }

  void make(const Tree& edits) {
    for (const auto& [rel, text] : kTree) put_old(dirs / ("tree/" + rel), text);
    dirs.mkdir("staging");
    auto built = run_build(src, index);
    ASSERT_TRUE(built) << built.error().message;
    prior_gen = current_generation_dir(index);
    for (const auto& [rel, text] : edits) put_old(dirs / ("tree/" + rel), text);
    DefsChangedTestBuild rebuilt = defs_changed_plan_for_test(src, index);
    ASSERT_TRUE(rebuilt.report) << rebuilt.report.error().message;
    ASSERT_TRUE(rebuilt.plan) << "the defs-changed path declined before its surgery";
    captured = std::move(*rebuilt.plan);
    EXPECT_TRUE(same_file_path(captured->prior_dir, prior_gen));
    fresh_gen = current_generation_dir(index);
    ASSERT_FALSE(same_file_path(fresh_gen, prior_gen));
    auto loaded = load_generation(prior_gen);
    ASSERT_TRUE(loaded);
    prior = std::move(*loaded);
    prior_map = read_bucket_map(prior_gen);
    ASSERT_TRUE(prior_map);
  }

  Status<> run() const { return defs_changed_surgery(staging, prior_gen, *prior, captured->seals, captured->plan); }

  // The prior buckets that hold an edited file.
  std::set<uint32_t> touched() const {
    std::set<uint32_t> out;
    for (const std::string& path : captured->edited_paths) {
      const std::string rel = path.starts_with(src + "/") ? path.substr(src.size() + 1) : path;
      out.insert(bucket_holding(*prior_map, entry_of(*prior_map, rel).first_row));
    }
    return out;
  }

  std::string prior_file(const std::string& name) const { return prior_gen + "/nodes/" + name; }
  std::string staged_file(const std::string& name) const { return staging + "/nodes/" + name; }
};

// Every bucket outside `rewritten` keeps the prior slab and heap run, and
// every heap run outside `touched` is the prior file.
void expect_carried_outside(const EditedTree& t, const std::set<uint32_t>& touched,
                            const std::set<uint32_t>& rewritten) {
  for (uint32_t b = 0; b < t.prior_map->bucket_count(); ++b) {
    SCOPED_TRACE("bucket " + std::to_string(b));
    const std::string slab = slab_name(b, ".tseg"), heap = slab_name(b, ".heap");
    if (!touched.contains(b)) {
      EXPECT_EQ(inode_of(t.staged_file(heap)), inode_of(t.prior_file(heap)));
    }
    if (touched.contains(b) || rewritten.contains(b)) {
      EXPECT_NE(inode_of(t.staged_file(slab)), inode_of(t.prior_file(slab)));
    } else {
      EXPECT_EQ(inode_of(t.staged_file(slab)), inode_of(t.prior_file(slab)));
    }
  }
}

// The buckets not touched by the edit whose scc_size values differ between
// the prior generation and the full build of the edited tree.
std::set<uint32_t> sizes_moved(const EditedTree& t, const std::set<uint32_t>& touched) {
  std::set<uint32_t> out;
  for (uint32_t b = 0; b < t.prior_map->bucket_count(); ++b)
    if (!touched.contains(b) && scc_column(t.prior_gen, b) != scc_column(t.fresh_gen, b)) out.insert(b);
  return out;
}

// The staging TOC against the prior one: the same header apart from the
// total, the same entries outside `changed`, the same file keys in order.
void expect_toc_moved_only_in(const EditedTree& t, const std::set<uint32_t>& changed) {
  const std::vector<uint8_t> before = file_bytes(t.prior_file("toc.bin")), after = file_bytes(t.staged_file("toc.bin"));
  ASSERT_EQ(before.size(), after.size());
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 12, after.begin()));
  const uint32_t buckets = t.prior_map->bucket_count();
  for (uint32_t b = 0; b < buckets; ++b) {
    if (changed.contains(b)) continue;
    const size_t at = 20 + 36 * size_t{b};
    EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 36, after.begin() + at)) << "entry " << b;
  }
  const size_t table = 20 + 36 * size_t{buckets};
  EXPECT_TRUE(std::equal(before.begin() + table, before.begin() + table + 8, after.begin() + table));
  for (size_t f = table + 8; f < before.size(); f += 20)
    EXPECT_TRUE(std::equal(before.begin() + f, before.begin() + f + 8, after.begin() + f)) << "file entry at " << f;
}

// The surgery's identity against the path's: the same blocks and shifts as
// `build_row_identity` gives for the path's records, the same successor map
// as the path's, which is the full build's.
void expect_identity_of_the_path(const EditedTree& t) {
  auto identity = build_surgery_identity(*t.prior_map, t.captured->plan, t.captured->seals);
  ASSERT_TRUE(identity) << identity.error().message;
  std::vector<IdentityBlockInput> inputs;
  for (const SealEntry& s : t.captured->seals)
    inputs.push_back({s.record.unmoved_mask, s.record.prior_first_row, s.record.prior_rows,
                      static_cast<uint32_t>(s.record.seal.node_count), s.record.file_key});
  const RowIdentity path = build_row_identity(inputs);
  EXPECT_EQ(identity->rows.shifts, path.shifts);
  ASSERT_EQ(identity->rows.blocks.size(), path.blocks.size());
  for (size_t k = 0; k < path.blocks.size(); ++k) {
    const IdentityBlock &ours = identity->rows.blocks[k], &theirs = path.blocks[k];
    EXPECT_EQ(std::tie(ours.unmoved_mask, ours.prior_first, ours.prior_end, ours.successor_first, ours.file_key,
                       ours.fresh_rows),
              std::tie(theirs.unmoved_mask, theirs.prior_first, theirs.prior_end, theirs.successor_first,
                       theirs.file_key, theirs.fresh_rows));
    EXPECT_EQ(identity->blocks[k].bucket, bucket_holding(*t.prior_map, ours.prior_first));
  }
  EXPECT_EQ(identity->successor->bases(), t.captured->successor_map->bases());
  EXPECT_EQ(identity->successor->files(), t.captured->successor_map->files());
  std::shared_ptr<const BucketMap> fresh = read_bucket_map(t.fresh_gen);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(identity->successor->bases(), fresh->bases());
  EXPECT_EQ(identity->successor->files(), fresh->files());
}

TEST(DefsChangedNodes, FixtureFilesLieInTheirOwnBuckets) {
  std::set<uint32_t> seen;
  for (const char* rel : {"a.py", "c.py", "d.py", "e.py"}) seen.insert(bucket_of(file_key(rel), 16));
  EXPECT_EQ(seen.size(), 4u);
}

// The staging node store of each edit decodes as the full build of the
// edited tree does; buckets without an edited file keep their heap runs and,
// unless their sizes moved, their slabs; the TOC moves only in its total,
// the rewritten entries and the file table's rows.
TEST(DefsChangedNodes, NodeStoreEqualsTheFullBuildOfTheEditedTree) {
  Watchdog dog("defs-changed node store", std::chrono::seconds(600));
  struct Case {
    const char* name;
    Tree edits;
  } cases[] = {
      {"a function added at the top, its callers' file dirty", {{"a.py", kCallingTopOfA}}},
      {"a function added at the end", {{"a.py", kCallingEndOfA}}},
      {"a function removed", {{"c.py", "from e import q\n\ndef m():\n    return 2\n"}}},
      {"one file grown while another shrinks",
       {{"a.py", kTree.at("a.py") + kAppendToA + "\ndef more():\n    return 5\n"},
        {"c.py", "from e import q\n\ndef m():\n    return 2\n"}}},
      {"a new cycle across two buckets", {{"c.py", "from e import q\n\ndef m():\n    return q()\n\ndef m4():\n    return 0\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditedTree t(c.edits);
    if (HasFatalFailure()) return;
    expect_identity_of_the_path(t);
    auto st = t.run();
    ASSERT_TRUE(past_the_node_store(st));
    std::vector<rebuild::Difference> diffs = rebuild::compare_node_stores(t.staging, t.fresh_gen);
    EXPECT_TRUE(diffs.empty()) << rebuild::describe(diffs);
    const std::set<uint32_t> touched = t.touched(), moved = sizes_moved(t, touched);
    expect_carried_outside(t, touched, moved);
    std::set<uint32_t> changed = touched;
    changed.insert(moved.begin(), moved.end());
    expect_toc_moved_only_in(t, changed);
  }
}

// The new cycle moves the sizes of a bucket the edit does not touch: that
// bucket's slab alone is rebuilt.
TEST(DefsChangedNodes, RecomputedSizesRewriteOnlyTheSlabsWhoseSizesMoved) {
  Watchdog dog("defs-changed scc", std::chrono::seconds(300));
  EditedTree t(Tree{{"c.py", "from e import q\n\ndef m():\n    return q()\n\ndef m4():\n    return 0\n"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(past_the_node_store(t.run()));
  const uint32_t e_bucket = bucket_holding(*t.prior_map, entry_of(*t.prior_map, "e.py").first_row);
  EXPECT_EQ(sizes_moved(t, t.touched()), std::set<uint32_t>{e_bucket});
  EXPECT_EQ(scc_column(t.staging, e_bucket), scc_column(t.fresh_gen, e_bucket));
  expect_carried_outside(t, t.touched(), {e_bucket});
}

// A renamed function keeps its file's row count: no row moves, so only the
// edited bucket's slab, heap run and TOC entry change.
TEST(DefsChangedNodes, AnEditKeepingTheRowCountChangesOnlyItsBucket) {
  Watchdog dog("defs-changed same rows", std::chrono::seconds(300));
  EditedTree t(Tree{{"c.py", "from e import q\n\ndef m():\n    return 2\n\ndef m3():\n    return 3\n"}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(past_the_node_store(t.run()));
  EXPECT_TRUE(rebuild::compare_node_stores(t.staging, t.fresh_gen).empty());
  const std::set<uint32_t> touched = t.touched();
  ASSERT_EQ(touched.size(), 1u);
  expect_carried_outside(t, touched, {});
  const std::vector<uint8_t> before = file_bytes(t.prior_file("toc.bin")), after = file_bytes(t.staged_file("toc.bin"));
  ASSERT_EQ(before.size(), after.size());
  const size_t at = 20 + 36 * size_t{*touched.begin()};
  for (size_t i = 0; i < before.size(); ++i)
    if (i < at || i >= at + 36) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  EXPECT_FALSE(std::equal(before.begin() + at, before.begin() + at + 36, after.begin() + at));
}

// With the calls unchanged the sizes are carried: every untouched slab stays
// the prior file, the unmoved rows of the edited block keep their prior
// values (2 for g, in a cycle with d.k) and the other fresh rows get 1.
TEST(DefsChangedNodes, CarriedSizesKeepUnmovedRowsAndGiveFreshRowsOne) {
  Watchdog dog("defs-changed carried scc", std::chrono::seconds(300));
  EditedTree t(Tree{{"a.py", kTree.at("a.py") + kAppendToA}});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(past_the_node_store(t.run()));
  expect_carried_outside(t, t.touched(), {});
  ASSERT_EQ(t.captured->plan.edited_files.size(), 1u);
  const std::vector<uint8_t>& mask = t.captured->plan.edited_files[0].unmoved_mask;
  const FileTableEntry& before = entry_of(*t.prior_map, "a.py");
  const FileTableEntry& after = entry_of(*t.captured->successor_map, "a.py");
  const uint32_t bucket = bucket_holding(*t.prior_map, before.first_row);
  const std::vector<uint32_t> prior_scc = scc_column(t.prior_gen, bucket), staged = scc_column(t.staging, bucket);
  const uint64_t prior_base = t.prior_map->bases()[bucket], base = t.captured->successor_map->bases()[bucket];
  ASSERT_GT(after.rows, before.rows);
  bool cycle_kept = false;
  for (uint32_t d = 0; d < after.rows; ++d) {
    const uint32_t value = staged.at(after.first_row - base + d);
    if (d < mask.size() && mask[d] == 1) {
      EXPECT_EQ(value, prior_scc.at(before.first_row - prior_base + d)) << "row " << d;
      cycle_kept |= value > 1;
    } else {
      EXPECT_EQ(value, 1u) << "row " << d;
    }
  }
  EXPECT_TRUE(cycle_kept);
  EXPECT_TRUE(rebuild::compare_node_stores(t.staging, t.fresh_gen).empty());
}

// d.k calls a.g. Inserting a calling function at the top of a.py moves g
// off its offset and makes d.py dirty: a plan without d.py leaves its prior
// call into a row that is not unmoved. Appending the function instead keeps
// g unmoved, leaves d.py out of the plan, and the call is translated.
TEST(DefsChangedNodes, NonDirtyCallsIntoTheEditedBlock) {
  Watchdog dog("defs-changed non-dirty calls", std::chrono::seconds(300));
  {
    SCOPED_TRACE("inserted at the top, d.py left out of the plan");
    EditedTree t(Tree{{"a.py", kCallingTopOfA}});
    if (HasFatalFailure()) return;
    DefsChangedPlan& plan = t.captured->plan;
    auto d = std::find_if(plan.session_files.begin(), plan.session_files.end(),
                          [](const SessionFileEntry& s) { return s.file_key == file_key("d.py"); });
    ASSERT_NE(d, plan.session_files.end());
    plan.session_files.erase(d);
    auto st = t.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "defs-changed: a non-dirty call targets the edited block");
  }
  {
    SCOPED_TRACE("appended, d.py not dirty");
    EditedTree t(Tree{{"a.py", kCallingEndOfA}});
    if (HasFatalFailure()) return;
    for (const SessionFileEntry& s : t.captured->plan.session_files) EXPECT_NE(s.file_key, file_key("d.py"));
    ASSERT_TRUE(past_the_node_store(t.run()));
    const uint32_t d_bucket = bucket_holding(*t.prior_map, entry_of(*t.prior_map, "d.py").first_row);
    // k's size counts the cycle through the translated call.
    EXPECT_EQ(scc_column(t.staging, d_bucket), scc_column(t.fresh_gen, d_bucket));
    EXPECT_TRUE(rebuild::compare_node_stores(t.staging, t.fresh_gen).empty());
  }
}

}  // namespace
}  // namespace tembic

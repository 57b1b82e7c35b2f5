#include "index/rebuild_harness.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "index/build_common/build_report.h"
#include "ingest/pipeline/manifest.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/generation/graph_load.h"
#include "kg/generation_load.h"
#include "base/xxh3.h"
#include <cstring>
#include "kg/edge_store.h"
#include "kg/graph_file.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic::rebuild {
namespace {

constexpr const char* kPy = "tests/python/test_qzroot.py";
constexpr const char* kCpp = "src/base/buffered_writer.cpp";
constexpr const char* kC = "client/conn.c";  // of the near-clone files

struct Harness {
  explicit Harness(bool near_clones = false) : tree(near_clones) {}
  HarnessTree tree;
  std::string fresh = tree.scratch() + "/fresh";
  bool start() {
    if (!tree.usable()) return false;
    auto first = run_build(tree.root(), tree.index_dir());
    EXPECT_TRUE(first) << first.error().message;
    return static_cast<bool>(first);
  }
  StepResult step(std::vector<Edit>& edits,
                  const std::function<void(const std::string&, const std::string&)>& after = {}) {
    return run_step(tree, edits, fresh, after);
  }
};

TEST(RebuildHarnessEdits, EveryKindChangesARealPythonAndCppText) {
  HarnessTree tree(true);
  if (!tree.usable()) GTEST_SKIP() << "git or a source file missing";
  for (const char* rel : {kPy, kCpp, kC}) {
    const std::string before = tree.read(rel);
    for (EditKind k : kEditKinds) {
      auto after = edit_text(k, rel, before, 7);
      ASSERT_TRUE(after) << edit_name(k) << " " << rel;
      if (k == EditKind::Touch) EXPECT_EQ(*after, before);
      else EXPECT_NE(*after, before) << edit_name(k) << " " << rel;
    }
  }
  // Where there is no definition, the edits that need one have no place.
  for (EditKind k : {EditKind::BlankLinesAbove, EditKind::RenameLocal, EditKind::EditBody, EditKind::RemoveFunction,
                     EditKind::MoveCall, EditKind::AddMiddle, EditKind::MoveFunction, EditKind::MoveFunctionAcross})
    EXPECT_FALSE(edit_text(k, "a.py", "x = 1\n", 1)) << edit_name(k);
  // A move takes only a definition at the top level, and in Python none
  // under a decorator; a move within the file needs two of them.
  EXPECT_FALSE(edit_text(EditKind::MoveFunctionAcross, "a.py", "class A:\n    def m(self):\n        return 1\n", 0));
  EXPECT_FALSE(edit_text(EditKind::MoveFunctionAcross, "a.py", "@cache\ndef f():\n    return 1\n", 0));
  EXPECT_FALSE(edit_text(EditKind::MoveFunction, "a.py", "def f():\n    return 1\n", 0));
}

TEST(RebuildHarnessEdits, EditsKeepTheIndentationOfTheirPlace) {
  const std::string py = "def a():\n    x = f()\n    g(x)\n\n\ndef b():\n    return 1\n";
  EXPECT_EQ(*edit_text(EditKind::RenameLocal, "m.py", py, 0),
            "def a():\n    x_r = f()\n    g(x_r)\n\n\ndef b():\n    return 1\n");
  EXPECT_EQ(*edit_text(EditKind::MoveCall, "m.py", py, 0), "def a():\n    x = f()\n\n\ndef b():\n    g(x)\n    return 1\n");
  EXPECT_EQ(*edit_text(EditKind::RemoveFunction, "m.py", py, 1), "def a():\n    x = f()\n    g(x)\n\n\n");
  const std::string cpp = "int a(int v) {\n  auto x = v;\n  f(x);\n  return x;\n}\n\nvoid b() {\n  g();\n}\n";
  EXPECT_EQ(*edit_text(EditKind::RenameLocal, "m.cpp", cpp, 0),
            "int a(int v) {\n  auto x_r = v;\n  f(x_r);\n  return x_r;\n}\n\nvoid b() {\n  g();\n}\n");
  EXPECT_EQ(*edit_text(EditKind::MoveCall, "m.cpp", cpp, 0),
            "int a(int v) {\n  auto x = v;\n  return x;\n}\n\nvoid b() {\n  f(x);\n  g();\n}\n");
  EXPECT_EQ(*edit_text(EditKind::RemoveFunction, "m.cpp", cpp, 1), "int a(int v) {\n  auto x = v;\n  f(x);\n  return x;\n}\n\n");
  // A move puts a definition below the last one, or the last one above the
  // first; across files the definition leaves its text whole.
  EXPECT_EQ(*edit_text(EditKind::MoveFunction, "m.py", py, 0), "\n\ndef b():\n    return 1\n\ndef a():\n    x = f()\n    g(x)\n");
  EXPECT_EQ(*edit_text(EditKind::MoveFunction, "m.py", py, 1), "def b():\n    return 1\n\ndef a():\n    x = f()\n    g(x)\n\n\n");
  EXPECT_EQ(*edit_text(EditKind::MoveFunction, "m.cpp", cpp, 0),
            "\nvoid b() {\n  g();\n}\n\nint a(int v) {\n  auto x = v;\n  f(x);\n  return x;\n}\n");
  EXPECT_EQ(*edit_text(EditKind::MoveFunctionAcross, "m.py", py, 1), "def a():\n    x = f()\n    g(x)\n\n\n");
  EXPECT_EQ(*moved_definition("m.py", py, 1), "def b():\n    return 1\n");
  EXPECT_EQ(*moved_definition("m.cpp", cpp, 0), "int a(int v) {\n  auto x = v;\n  f(x);\n  return x;\n}\n");
}

// Every edit kind on each language, a touch, and several files at once: the
// rebuild over the prior generation equals the fresh full build, the prior
// generation is untouched and unchanged slabs are its own files.
TEST(RebuildHarness, EachStepEqualsAFreshFullBuild) {
  Watchdog dog("rebuild harness", std::chrono::seconds(600));
  Harness h(true);
  if (!h.start()) GTEST_SKIP() << "git or a source file missing";
  std::vector<std::vector<Edit>> steps;
  for (EditKind k : kEditKinds) {
    steps.push_back({{kPy, k, 3}});
    steps.push_back({{kCpp, k, 5}});
    steps.push_back({{kC, k, 2}});
  }
  steps.push_back({});
  steps.push_back({{kPy, EditKind::EditBody, 11}, {kCpp, EditKind::AddEnd, 12}, {"src/base/env.cpp", EditKind::Touch, 0}});
  for (auto& edits : steps) {
    const size_t asked = edits.size();
    StepResult r = h.step(edits);
    ASSERT_EQ(edits.size(), asked) << "an edit found no place: " << describe(edits);
    ASSERT_TRUE(r.ok()) << describe(edits) << "\n" << r.explain();
    const auto all_of_kind = [&](EditKind k) {
      return std::all_of(edits.begin(), edits.end(), [k](const Edit& e) { return e.kind == k; });
    };
    if (edits.empty()) EXPECT_EQ(r.ending, Ending::Unchanged);
    else if (all_of_kind(EditKind::Touch)) EXPECT_EQ(r.ending, Ending::StampOnly) << describe(edits);
    else if (all_of_kind(EditKind::BlankLinesAbove)) EXPECT_EQ(r.ending, Ending::Respan) << describe(edits);
    else if (all_of_kind(EditKind::RenameLocal) || all_of_kind(EditKind::EditBody) || all_of_kind(EditKind::MoveCall))
      EXPECT_EQ(r.ending, Ending::DefsStable) << describe(edits);
    // With the salt of the add-top step before them these add the same
    // definition again: a node of its own, which the defs-changed path adds
    // (the else branch below), except in C, where a repeated definition is
    // one node, the file's nodes stay as they are and neither fast path
    // takes the edit.
    else if ((all_of_kind(EditKind::AddMiddle) || all_of_kind(EditKind::AddEnd)) && edits.front().rel == kC)
      EXPECT_EQ(r.ending, Ending::Full) << describe(edits);
    // A moved definition changes the order of the file's rows; the
    // defs-changed path takes some moves and leaves others to the full build.
    else if (all_of_kind(EditKind::MoveFunction) || all_of_kind(EditKind::MoveFunctionAcross))
      EXPECT_TRUE(r.ending == Ending::DefsChanged || r.ending == Ending::Full) << describe(edits);
    else EXPECT_EQ(r.ending, Ending::DefsChanged) << describe(edits);
    EXPECT_EQ(r.report.cache_mode, "fast-stat");
  }
}

// Blank lines above a definition, in one file and in two: the respan commit
// equals the fresh full build, reports one indexed file per edit and no
// reference counts, and every relation file of the new generation (edges,
// usage, sigs, "names.idx", "graph.bin", "reach.bin") is the prior file.
TEST(RebuildHarness, RespanCommitCarriesEveryRelationFile) {
  Watchdog dog("rebuild harness", std::chrono::seconds(600));
  Harness h;
  if (!h.start()) GTEST_SKIP() << "git or a source file missing";
  const std::vector<std::vector<Edit>> steps = {{{kPy, EditKind::BlankLinesAbove, 2}},
                                                {{kCpp, EditKind::BlankLinesAbove, 1}, {kPy, EditKind::BlankLinesAbove, 4}}};
  for (std::vector<Edit> edits : steps) {
    const std::string prior = current_generation_dir(h.tree.index_dir());
    const auto before = snapshot_generation(prior);
    const size_t asked = edits.size();
    StepResult r = h.step(edits);
    ASSERT_EQ(edits.size(), asked);
    ASSERT_TRUE(r.ok()) << describe(edits) << "\n" << r.explain();
    ASSERT_EQ(r.ending, Ending::Respan) << describe(edits);
    const BuildReport& rep = r.report;
    auto manifest = read_manifest(r.ours + "/manifest.bin");
    ASSERT_TRUE(manifest);
    const size_t n = manifest->entries.size();
    EXPECT_EQ(rep.pass_notes[0], rep.pass_notes[2]);
    EXPECT_EQ(rep.indexed, asked);
    EXPECT_EQ(rep.indexed + rep.skipped, n);
    EXPECT_EQ(render_build_report_line(rep), "parsed " + std::to_string(asked) + " files (" +
                                                 std::to_string(n - asked) + " replayed from cache) \u2192 " +
                                                 std::to_string(rep.nodes) +
                                                 " nodes; refs: 0 resolved, 0 ambiguous, 0 external, 0 masked");
    EXPECT_TRUE(rep.respanned);
    EXPECT_FALSE(rep.reused);
    size_t relation_files = 0;
    for (const auto& [rel, stamp] : snapshot_generation(r.ours)) {
      const bool relation = rel.starts_with("edges/") || rel.starts_with("usage/") || rel.starts_with("sigs/") ||
                            rel == "names.idx" || rel == "graph.bin" || rel == "reach.bin";
      if (!relation) continue;
      ++relation_files;
      auto was = before.find(rel);
      ASSERT_NE(was, before.end()) << rel;
      EXPECT_EQ(stamp.inode, was->second.inode) << rel << " is not the prior file";
    }
    for (const char* rel : {"names.idx", "graph.bin", "reach.bin", "edges/toc.bin", "usage/toc.bin", "sigs/toc.bin"})
      EXPECT_TRUE(before.contains(rel)) << rel;
    EXPECT_GE(relation_files, 6u);
  }
}

TEST(RebuildHarness, TheFullBuildHasCochangeEdges) {
  Harness h;
  if (!h.start()) GTEST_SKIP() << "git or a source file missing";
  auto g = load_graph(h.tree.index_dir());
  ASSERT_TRUE(g) << g.error().message;
  size_t cochange = 0;
  for (uint64_t i = 0; i < g->forward.kinds.size(); ++i) cochange += (g->forward.kinds[i] & 0xFF) == 11;
  EXPECT_GT(cochange, 0u);
}

// Rewrites one file of our generation under a new name (never through a link
// shared with the prior one) and fixes the digest its table of contents
// records, so the fault is a consistent store that the loader accepts.
void rewrite(const std::string& path, std::string bytes) { ASSERT_TRUE(replace_file(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))); }
std::string slurp(const std::string& path) { return *read_file_no_follow(path, uint64_t{1} << 30); }

void fix_node_toc(const std::string& gen, uint32_t bucket) {
  std::string toc_bytes = slurp(gen + "/nodes/toc.bin");
  auto toc = read_node_toc(std::span(reinterpret_cast<const uint8_t*>(toc_bytes.data()), toc_bytes.size()));
  ASSERT_TRUE(toc);
  std::string slab = slurp(gen + "/nodes/" + slab_name(bucket, ".tseg"));
  toc->entries[bucket].node_hash = xxh3_64(slab);
  auto enc = encode_node_toc(*toc);
  rewrite(gen + "/nodes/toc.bin", std::string(enc.begin(), enc.end()));
}

// A family whose toc.bin is a header of 20 bytes and 24-byte bucket
// records ending in the slab's digest.
void fix_slab_toc(const std::string& gen, const std::string& family, uint32_t bucket, const std::string& suffix) {
  std::string toc = slurp(gen + "/" + family + "/toc.bin");
  std::string slab = slurp(gen + "/" + family + "/" + slab_name(bucket, suffix));
  const uint64_t digest = xxh3_64(slab);
  std::memcpy(toc.data() + 20 + 24 * bucket + 16, &digest, 8);
  rewrite(gen + "/" + family + "/toc.bin", toc);
}

// The first bucket of a family with a slab file, its bytes.
uint32_t first_slab(const std::string& gen, const std::string& family, const std::string& suffix) {
  for (uint32_t b = 0; b < 4096; ++b)
    if (regular_file_size(gen + "/" + family + "/" + slab_name(b, suffix)).value_or(0) > 64) return b;
  ADD_FAILURE() << "no slab in " << family;
  return 0;
}

struct PlantedFault {
  const char* name;
  const char* store;  // the store that names it, or "carry"
  std::function<void(const std::string& ours, const std::string& prior)> plant;
};

TEST(RebuildHarness, PlantedFaultsAreCaught) {
  Watchdog dog("rebuild harness", std::chrono::seconds(600));
  const PlantedFault faults[] = {
      {"a span in a node slab", "nodes",
       [](const std::string& gen, const std::string&) {
         std::string toc_bytes = slurp(gen + "/nodes/toc.bin");
         uint32_t b = first_slab(gen, "nodes", ".tseg");
         auto g = load_generation_graph(gen);
         ASSERT_TRUE(g);
         auto idx = find_segment_column(g->slabs[b], "span_end");
         ASSERT_TRUE(idx);
         auto col = segment_column(g->slabs[b], *idx);
         std::string slab = slurp(gen + "/nodes/" + slab_name(b, ".tseg"));
         const uint64_t at = col->entry.data_offset + 4;  // row 1
         uint32_t v;
         std::memcpy(&v, slab.data() + at, 4);
         v += 1;
         std::memcpy(slab.data() + at, &v, 4);
         // The column's checksum in the segment directory is not the check that
         // matters here; a loader that rejects the slab is caught as well.
         rewrite(gen + "/nodes/" + slab_name(b, ".tseg"), slab);
         fix_node_toc(gen, b);
       }},
      {"an edge kind", "edges",
       [](const std::string& gen, const std::string&) {
         uint32_t b = first_slab(gen, "edges", ".bin");
         std::string slab = slurp(gen + "/edges/" + slab_name(b, ".bin"));
         slab[kEdgeSlabHeader + 16 + 1] ^= 0x01;  // the grade of the first row
         rewrite(gen + "/edges/" + slab_name(b, ".bin"), slab);
         fix_slab_toc(gen, "edges", b, ".bin");
         (void)remove_file_no_follow(gen + "/graph.stamp");
       }},
      {"an evidence row", "evidence",
       [](const std::string& gen, const std::string&) {
         uint32_t b = first_slab(gen, "evidence", ".bin");
         std::string slab = slurp(gen + "/evidence/" + slab_name(b, ".bin"));
         slab[slab.size() / 2] ^= 0x10;
         rewrite(gen + "/evidence/" + slab_name(b, ".bin"), slab);
         fix_slab_toc(gen, "evidence", b, ".bin");
       }},
      {"a usage row", "usage",
       [](const std::string& gen, const std::string&) {
         uint32_t b = first_slab(gen, "usage", ".idx");
         std::string slab = slurp(gen + "/usage/" + slab_name(b, ".idx"));
         slab[slab.size() - 1] ^= 0x01;
         rewrite(gen + "/usage/" + slab_name(b, ".idx"), slab);
         fix_slab_toc(gen, "usage", b, ".idx");
       }},
      {"a signature row", "sigs",
       [](const std::string& gen, const std::string&) {
         uint32_t b = first_slab(gen, "sigs", ".bin");
         std::string slab = slurp(gen + "/sigs/" + slab_name(b, ".bin"));
         slab[slab.size() - 1] ^= 0x01;  // the last byte of the last signature
         rewrite(gen + "/sigs/" + slab_name(b, ".bin"), slab);
         fix_slab_toc(gen, "sigs", b, ".bin");
       }},
      {"a names.idx entry", "names.idx",
       [](const std::string& gen, const std::string&) {
         std::string bytes = slurp(gen + "/names.idx");
         bytes[bytes.size() - 8] ^= 0x01;  // the last node id
         rewrite(gen + "/names.idx", bytes);
       }},
      {"a stale graph.bin under a valid stamp", "graph.bin",
       [](const std::string& gen, const std::string&) {
         auto g = load_generation_graph(gen);
         ASSERT_TRUE(g);
         // One edge's kind changed in both directions, under a stamp of the
         // stores that names the changed file.
         CsrAdjacency fwd = g->forward;
         const CsrAdjacency& rev = g->reverse;
         std::vector<uint16_t> fk(fwd.kinds.span().begin(), fwd.kinds.span().end());
         fk[0] ^= 0x0100;
         fwd.kinds = ColumnArray<uint16_t>(std::move(fk));
         const std::string stamp_bytes = slurp(gen + "/graph.stamp");
         ASSERT_EQ(stamp_bytes.size(), 32u);
         GraphStamp stamp;
         std::memcpy(&stamp.node_digest, stamp_bytes.data() + 8, 8);
         std::memcpy(&stamp.edge_digest, stamp_bytes.data() + 16, 8);
         ASSERT_TRUE(graph_stamp_matches(gen, stamp));
         ASSERT_TRUE(write_graph_bin(gen, fwd, rev, g->node_count, stamp));
       }},
      {"an unchanged slab copied instead of linked", "carry",
       [](const std::string& gen, const std::string& prior) {
         for (uint32_t b = 0; b < 4096; ++b) {
           std::string rel = "/edges/" + slab_name(b, ".bin");
           if (!regular_file_size(gen + rel) || !regular_file_size(prior + rel)) continue;
           std::string ours = slurp(gen + rel);
           if (ours != slurp(prior + rel)) continue;
           rewrite(gen + rel, ours);
           return;
         }
         ADD_FAILURE() << "no carried edge slab";
       }},
      {"a byte written through a link into the prior generation", "carry",
       [](const std::string& gen, const std::string& prior) {
         (void)prior;
         std::string rel = "/usage/" + slab_name(first_slab(gen, "usage", ".idx"), ".idx");
         int fd = ::open((gen + rel).c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "\x7f", 1, 30), 1);
         ::close(fd);
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Harness h;
    if (!h.start()) GTEST_SKIP() << "git or a source file missing";
    std::vector<Edit> edits{{kPy, EditKind::EditBody, 9}};
    StepResult r = h.step(edits, f.plant);
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.ok());
    bool named = false;
    if (std::string_view(f.store) == "carry") named = !r.carry.empty();
    for (const auto& d : r.diffs) named = named || d.store.starts_with(f.store);
    // A fault the loader refuses outright is caught too, but by the load.
    for (const auto& d : r.diffs) named = named || d.row == "(load)";
    EXPECT_TRUE(named) << r.explain();
  }
}

TEST(RebuildHarness, OneAndEightPoolThreadsGiveEqualStores) {
  Watchdog dog("rebuild harness", std::chrono::seconds(600));
  Harness h;
  if (!h.start()) GTEST_SKIP() << "git or a source file missing";
  std::vector<Edit> edits{{kPy, EditKind::AddMiddle, 4}, {kCpp, EditKind::EditBody, 4}};
  std::erase_if(edits, [&](const Edit& e) { return !h.tree.apply(e); });
  const std::string one = h.tree.scratch() + "/one", eight = h.tree.scratch() + "/eight";
  {
    ScopedEnv t("TEMBIC_INDEX_THREADS", "1");
    ASSERT_TRUE(run_build(h.tree.root(), h.tree.index_dir()));
  }
  {
    ScopedEnv t("TEMBIC_INDEX_THREADS", "8");
    ASSERT_TRUE(run_build(h.tree.root(), eight));
  }
  auto diffs = compare_generations(current_generation_dir(h.tree.index_dir()), current_generation_dir(eight), h.tree.root());
  EXPECT_TRUE(diffs.empty()) << describe(diffs);
}

// The changes_with edges leaving the File node of `rel` in the live
// generation of `index_dir`, as (target, kind) pairs.
std::vector<std::pair<uint32_t, uint16_t>> cochange_of(const std::string& index_dir, const std::string& rel) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  auto g = load_graph(index_dir);
  std::shared_ptr<const BucketMap> map = read_bucket_map(current_generation_dir(index_dir));
  EXPECT_TRUE(g && map);
  if (!g || !map) return out;
  const uint64_t key = file_key(rel);
  for (const FileTableEntry& f : map->files()) {
    if (f.key != key) continue;
    auto targets = csr_targets(g->forward, f.first_row);
    auto kinds = csr_kinds(g->forward, f.first_row);
    EXPECT_TRUE(targets && kinds);
    if (!targets || !kinds) return out;
    for (size_t i = 0; i < targets->size() && i < kinds->size(); ++i)
      if (((*kinds)[i] & 0xFF) == 11) out.emplace_back((*targets)[i], (*kinds)[i]);
  }
  return out;
}

// Edits that change definitions commit through the defs-changed path and
// equal a fresh full build: a function added, removed or renamed, one
// inserted at the top, one file grown while another shrinks. The co-changed
// file keeps its changes_with edges through its own edit.
TEST(RebuildHarness, DefinitionChangesCommitThroughTheDefsChangedPath) {
  Watchdog dog("defs-changed harness steps", std::chrono::seconds(600));
  Harness h;
  if (!h.start()) GTEST_SKIP() << "git or a source file missing";
  constexpr const char* kCochanged = "src/base/env.cpp";
  const std::vector<std::vector<Edit>> steps = {
      {{kPy, EditKind::AddEnd, 101}},
      {{kCochanged, EditKind::AddEnd, 102}},
      {{kCpp, EditKind::RemoveFunction, 103}},
      {{kPy, EditKind::RenameFunction, 104}},
      {{kCochanged, EditKind::RenameFunction, 105}},
      {{kCpp, EditKind::AddTop, 106}},
      {{kCochanged, EditKind::AddTop, 107}},
      {{kPy, EditKind::AddMiddle, 108}, {kCpp, EditKind::RemoveFunction, 109}},
  };
  for (std::vector<Edit> edits : steps) {
    const size_t asked = edits.size();
    StepResult r = h.step(edits);
    ASSERT_EQ(edits.size(), asked) << "an edit found no place: " << describe(edits);
    ASSERT_TRUE(r.ok()) << describe(edits) << "\n" << r.explain();
    EXPECT_EQ(r.ending, Ending::DefsChanged) << describe(edits);
    const auto ours = cochange_of(h.tree.index_dir(), kCochanged);
    EXPECT_FALSE(ours.empty()) << describe(edits);
    EXPECT_EQ(ours, cochange_of(h.fresh, kCochanged)) << describe(edits);
  }
}

// Near clones deleted and moved, within their file and across files: the
// fast path's similar_to pairs equal a full build's. Most callbacks have more
// near-clone partners than the pairing keeps, so a deletion or a move lets
// other pairs in; the steps do change the pairs. A file's last definition
// leaves the rows of the others where they were, the first one moves them
// all.
TEST(RebuildHarness, DeletedAndMovedNearClonesKeepTheFullBuildsPairs) {
  Watchdog dog("near-clone harness steps", std::chrono::seconds(900));
  Harness h(true);
  if (!h.start()) GTEST_SKIP() << "git or a source file missing";
  ASSERT_GT(named_similar_pairs(current_generation_dir(h.tree.index_dir()), h.tree.root()).size(), 20u);
  int changed = 0, fast = 0;
  for (const auto& [rel, text] : near_clone_sources()) {
    const std::pair<EditKind, bool> kinds[] = {{EditKind::RemoveFunction, true},
                                               {EditKind::MoveFunction, true},
                                               {EditKind::MoveFunctionAcross, false},
                                               {EditKind::RemoveFunction, false}};
    for (const auto& [kind, last] : kinds) {
      const size_t n = definition_count(rel, h.tree.read(rel));
      std::vector<Edit> edits{{rel, kind, last && n > 0 ? n - 1 : 0}};
      StepResult r = h.step(edits);
      ASSERT_EQ(edits.size(), 1u) << "an edit found no place: " << describe(edits);
      ASSERT_TRUE(r.ok()) << describe(edits) << "\n" << r.explain();
      changed += r.pairs_changed;
      fast += r.ending == Ending::DefsChanged;
    }
  }
  EXPECT_GE(changed, 10);
  EXPECT_GE(fast, 10);  // a deleted callee with callers in many files escalates
}

// A defs-changed commit's exempt buckets: the prior buckets of its edited
// and dirty files in the node, evidence and edge families, and the edge
// buckets of its similar-dirty nodes in the new generation's bases.
TEST(RebuildHarness, DefsChangedExemptsTheBucketsItRewrites) {
  const std::string root = "/src";
  auto key = [](const char* rel) { return file_key(rel); };
  // Three buckets of 10 rows; a.py grows by 5 rows, so the new bases are
  // 0, 15, 25, 35.
  std::shared_ptr<const BucketMap> prior = build_bucket_map(
      {0, 10, 20, 30}, {{key("a.py"), 0, 4}, {key("b.py"), 4, 6}, {key("c.py"), 10, 10}, {key("d.py"), 20, 10}}, 3);
  std::shared_ptr<const BucketMap> ours = build_bucket_map(
      {0, 15, 25, 35}, {{key("a.py"), 0, 9}, {key("b.py"), 9, 6}, {key("c.py"), 15, 10}, {key("d.py"), 25, 10}}, 3);
  ASSERT_TRUE(prior && ours);
  const std::vector<std::string> edited = {"/src/a.py"}, dirty = {"/src/d.py"};
  // Node 12 is in bucket 0 of the new generation (bucket 1 of the prior).
  const std::vector<uint32_t> similar = {12, 27};
  const ExemptBuckets want = {{"nodes", {0, 2}}, {"evidence", {0, 2}}, {"edges", {0, 2}}};
  EXPECT_EQ(defs_changed_rebuilt_buckets(*prior, *ours, root, edited, dirty, similar), want);
  EXPECT_EQ(defs_changed_rebuilt_buckets(*prior, *ours, root, {}, {}, {}), ExemptBuckets{});
}

// Seeded random steps: files and edit kinds drawn from the seed, several
// files in some steps, over the tree with near clones; some steps change
// the similar_to pairs. TEMBIC_HARNESS_STEPS asks for a longer run.
TEST(RebuildHarness, SeededSequencesPass) {
  Watchdog dog("seeded rebuild sequences", std::chrono::seconds(1800));
  const char* env = std::getenv("TEMBIC_HARNESS_STEPS");
  const int steps = env ? std::atoi(env) : 60;
  std::map<Ending, int> total;
  for (uint64_t seed : {1u, 2u, 3u}) {
    Harness h(true);
    if (!h.start()) GTEST_SKIP() << "git or a source file missing";
    std::mt19937_64 rng(seed);
    std::map<Ending, int> tally;
    int pairs_changed = 0;
    const auto& files = h.tree.editable();
    for (int s = 0; s < steps; ++s) {
      std::vector<Edit> edits;
      const int n = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 2) : 1;
      for (int i = 0; i < n; ++i)
        edits.push_back({files[rng() % files.size()], kEditKinds[rng() % std::size(kEditKinds)], rng() % 1000});
      const std::string asked = describe(edits);
      StepResult r = h.step(edits);
      ASSERT_TRUE(r.ok()) << "seed " << seed << " step " << s << " edits " << asked << "\n" << r.explain();
      ++tally[r.ending];
      ++total[r.ending];
      pairs_changed += r.pairs_changed;
    }
    EXPECT_GT(pairs_changed, 0) << "seed " << seed;
    EXPECT_GT(tally[Ending::Respan], 0) << "seed " << seed;
    EXPECT_GT(tally[Ending::DefsStable], 0) << "seed " << seed;
    EXPECT_GT(tally[Ending::DefsChanged], 0) << "seed " << seed;
    std::string line = "seed " + std::to_string(seed) + ":";
    for (auto [e, c] : tally) line += " " + std::string(ending_name(e)) + " " + std::to_string(c);
    line += ", pairs changed in " + std::to_string(pairs_changed) + " steps";
    std::printf("%s\n", line.c_str());
  }
  // The full pipeline follows where no fast path takes a step.
  EXPECT_GT(total[Ending::Full], 0);
}

// Seeded steps over the near-clone files alone: definitions removed, moved
// within their file and across files, renamed, edited and added, half of
// them the file's last definition (whose removal or move leaves the rows of
// the others where they were). Every step's pairs equal a full build's.
TEST(RebuildHarness, SeededNearCloneSequencesPass) {
  Watchdog dog("seeded near-clone sequences", std::chrono::seconds(1200));
  constexpr EditKind kinds[] = {EditKind::RemoveFunction, EditKind::MoveFunction,   EditKind::MoveFunctionAcross,
                                EditKind::RenameFunction, EditKind::EditBody,       EditKind::AddMiddle};
  std::vector<std::string> clones;
  for (const auto& [rel, text] : near_clone_sources()) clones.push_back(rel);
  for (uint64_t seed : {1u, 2u, 3u}) {
    Harness h(true);
    if (!h.start()) GTEST_SKIP() << "git or a source file missing";
    std::mt19937_64 rng(seed);
    int pairs_changed = 0, fast = 0;
    for (int s = 0; s < 16; ++s) {
      std::vector<Edit> edits;
      const int n = rng() % 3 == 0 ? 2 : 1;
      for (int i = 0; i < n; ++i) {
        const std::string& file = clones[rng() % clones.size()];
        uint64_t salt = rng() % 1000;
        const uint64_t defs = definition_count(file, h.tree.read(file));
        if (rng() % 2 == 0 && defs > 0) salt = salt - salt % defs + defs - 1;
        edits.push_back({file, kinds[rng() % std::size(kinds)], salt});
      }
      const std::string asked = describe(edits);
      StepResult r = h.step(edits);
      ASSERT_TRUE(r.ok()) << "seed " << seed << " step " << s << " edits " << asked << "\n" << r.explain();
      pairs_changed += r.pairs_changed;
      fast += r.ending == Ending::DefsChanged || r.ending == Ending::DefsStable;
    }
    EXPECT_GE(pairs_changed, 4) << "seed " << seed;
    EXPECT_GE(fast, 8) << "seed " << seed;
    std::printf("near-clone seed %u: fast paths %d, pairs changed in %d steps\n", static_cast<unsigned>(seed), fast,
                pairs_changed);
  }
}

}  // namespace
}  // namespace tembic::rebuild

// The defs-changed surgery up to its node store: its refusals, the carried
// scc slice, and the staging node store it leaves behind, over generations
// made by the full build.
#include "index/incremental/defs_changed/surgery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "builtin_test_rules.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "graph/adjacency.h"
#include "graph/edge_kind.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/frame/compose_frame.h"
#include "index/incremental/defs_changed/identity.h"
#include "index/incremental/defs_changed/outcome.h"
#include "index/incremental/defs_changed/nodes.h"
#include "index/incremental/frame/file_passes.h"
#include "kg/generation_carry.h"
#include "kg/generation_load.h"
#include "kg/node_splice.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "outline/builtin_rules.h"
#include "scoped_env.h"
#include "segment/segment.h"
#include "watchdog.h"

namespace tembic {
namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
  auto text = read_file_no_follow(path, uint64_t{1} << 32);
  EXPECT_TRUE(text) << path;
  if (!text) return {};
  return {text->begin(), text->end()};
}

void write_bytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A tree of three Python modules built by the full build, and the seal of
// "a.py" re-extracted unchanged: a plan that edits "a.py" without changing
// it keeps every row and every call.
struct SmallPrior {
  TempTree dirs;
  std::string src = dirs / "tree", index = dirs / "index", staging = dirs / "staging";
  std::string gen;
  std::optional<PriorGraph> prior;
  std::shared_ptr<const ProductPack> pack;
  ShardedInterner interner;
  uint64_t a = file_key("a.py");

  SmallPrior() {
    put_old(dirs / "tree/a.py", "def f(x):\n    return g(x)\n\ndef g(y):\n    return f(y)\n\ndef h():\n    return 1\n");
    put_old(dirs / "tree/b.py", "from a import f\n\ndef k(z):\n    return f(z)\n");
    put_old(dirs / "tree/c.py", "def m():\n    return 2\n");
    dirs.mkdir("staging");
    auto built = run_build(src, index);
    EXPECT_TRUE(built) << built.error().message;
    gen = current_generation_dir(index);
    prior = load_graph_with_toc(gen);
    EXPECT_TRUE(prior);
    pack = open_products(gen, src);
    EXPECT_TRUE(pack);
  }

  const FileTableEntry& entry(uint64_t key) const {
    for (const FileTableEntry& e : prior->bucket_map->files())
      if (e.key == key) return e;
    ADD_FAILURE() << "no file " << key;
    static FileTableEntry none;
    return none;
  }

  DefsChangedFileRecord seal_of(const std::string& rel) {
    FilePassContext ctx{builtin_test_rules(), *pack, interner, src, *prior->bucket_map, prior->graph};
    auto record = defs_changed_file_pass(manifest_entry(dirs / ("tree/" + rel)), ctx);
    EXPECT_TRUE(record) << record.error();
    return std::move(*record);
  }

  // The prior calls leaving the file's rows, as the session's resolved edges.
  std::vector<EdgeItem> prior_calls(uint64_t key) const {
    const FileTableEntry& e = entry(key);
    std::vector<EdgeItem> out;
    for (uint64_t r = e.first_row; r < e.first_row + e.rows; ++r) {
      auto t = csr_targets(prior->graph.forward, r);
      auto k = csr_kinds(prior->graph.forward, r);
      EXPECT_TRUE(t && k);
      for (size_t i = 0; i < t->size(); ++i)
        if (edge_relation_code((*k)[i]) == static_cast<uint8_t>(EdgeRelation::Calls))
          out.push_back({static_cast<uint32_t>(r), (*t)[i], (*k)[i]});
    }
    return out;
  }

  // `rel` edited without change: its seal, its mask, its prior calls.
  void unchanged_plan(DefsChangedPlan& plan, SealSet& seals, const std::string& rel = "a.py") {
    DefsChangedFileRecord record = seal_of(rel);
    const uint64_t key = file_key(rel);
    plan.session_files.push_back({.resolved_edges = prior_calls(key), .file_key = key});
    plan.edited_files.push_back({key, record.unmoved_mask});
    seals.push_back({key, std::move(record)});
  }

  Status<> run(const DefsChangedPlan& plan, const SealSet& seals) const {
    return defs_changed_surgery(staging, gen, prior->graph, seals, plan);
  }
};

// The refusals of the entry checks, of the identity and of the node TOC,
// each on a plan or a prior generation spoiled in one way. The first three
// come before the carry and leave the staging directory empty.
TEST(DefsChangedSurgery, RefusalTable) {
  Watchdog dog("defs-changed surgery refusals", std::chrono::seconds(300));
  struct Case {
    const char* name;
    std::function<void(SmallPrior&, DefsChangedPlan&, SealSet&)> spoil;
    const char* error;
    bool before_carry = false;
    const char* edited = "a.py";
  } cases[] = {
      {"no session file", [](SmallPrior&, DefsChangedPlan& p, SealSet&) { p.session_files.clear(); },
       "defs-changed: empty plan", true},
      {"no edited file",
       [](SmallPrior&, DefsChangedPlan& p, SealSet& s) {
         p.edited_files.clear();
         s.clear();
       },
       "defs-changed: empty plan", true},
      {"a seal too many",
       [](SmallPrior& f, DefsChangedPlan&, SealSet& s) { s.push_back({f.a, f.seal_of("a.py")}); },
       "defs-changed: seal set disagrees with the edited set", true},
      {"edited file outside the table",
       [](SmallPrior&, DefsChangedPlan& p, SealSet& s) {
         p.edited_files[0].file_key ^= 1;
         s[0].file_key ^= 1;
       },
       "defs-changed: edited file outside the prior universe"},
      {"mask one byte long", [](SmallPrior&, DefsChangedPlan& p, SealSet&) { p.edited_files[0].unmoved_mask.push_back(1); },
       "defs-changed: unmoved set disagrees with the prior block"},
      {"mask one byte short", [](SmallPrior&, DefsChangedPlan& p, SealSet&) { p.edited_files[0].unmoved_mask.pop_back(); },
       "defs-changed: unmoved set disagrees with the prior block"},
      {"seal of another file", [](SmallPrior&, DefsChangedPlan&, SealSet& s) { s[0].file_key ^= 1; },
       "defs-changed: edited file has no seal"},
      {"session file outside the table",
       [](SmallPrior& f, DefsChangedPlan& p, SealSet&) { p.session_files.push_back({.file_key = f.a ^ 1}); },
       "defs-changed: session file outside the universe"},
      {"file table with a file inside an edited block at a row not kept",
       [](SmallPrior& f, DefsChangedPlan& p, SealSet&) {
         // The file after "a.py" in row order is moved to start on a.py's
         // second row, which the mask drops.
         const std::string toc_path = f.gen + "/nodes/toc.bin";
         std::vector<uint8_t> toc = read_bytes(toc_path);
         auto parsed = read_node_toc(toc);
         ASSERT_TRUE(parsed);
         const FileTableEntry a = f.entry(f.a);
         ASSERT_GE(a.rows, 2u);
         auto next = std::find_if(parsed->files.begin(), parsed->files.end(),
                                  [&](const FileTableEntry& e) { return e.first_row == a.first_row + a.rows; });
         ASSERT_NE(next, parsed->files.end());
         next->first_row = a.first_row + 1;
         write_bytes(toc_path, encode_node_toc(*parsed));
         p.edited_files[0].unmoved_mask[1] = 0;
       },
       "defs-changed: file table overlaps an edited block"},
      {"a stored scc column shorter than the edited block's end",
       [](SmallPrior& f, DefsChangedPlan&, SealSet&) {
         // "c.py" ends its bucket; the bucket's slab loses the file's rows
         // while the TOC still counts them.
         const FileTableEntry c = f.entry(file_key("c.py"));
         const std::vector<uint64_t>& bases = f.prior->bucket_map->bases();
         auto after = std::upper_bound(bases.begin(), bases.end() - 1, c.first_row);
         const uint32_t bucket = static_cast<uint32_t>(after - bases.begin() - 1);
         ASSERT_EQ(c.first_row + c.rows, bases[bucket + 1]);
         const std::string slab_path = f.gen + "/nodes/" + slab_name(bucket, ".tseg");
         auto slab = read_segment_directory(read_bytes(slab_path));
         ASSERT_TRUE(slab);
         std::vector<uint8_t> heap = read_bytes(f.gen + "/nodes/" + slab_name(bucket, ".heap"));
         const uint64_t rows = slab->row_count();
         const RawNodeColumns nothing;
         const SpliceEntry cut{rows - c.rows, rows, &nothing};
         const std::vector<uint32_t> scc(rows - c.rows, 1);
         auto shorter = splice_node_slabs(*slab, heap, {&cut, 1}, scc);
         ASSERT_TRUE(shorter) << shorter.error().message;
         write_bytes(slab_path, shorter->slab);
       },
       "defs-changed: carried scc slice disagrees", false, "c.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallPrior f;
    DefsChangedPlan plan;
    SealSet seals;
    f.unchanged_plan(plan, seals, c.edited);
    c.spoil(f, plan, seals);
    auto st = f.run(plan, seals);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    auto left = list_dir(f.staging);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->empty(), c.before_carry);
  }
}

// A file whose first row lies inside an edited block on an unmoved row
// moves with that row: it starts at the same offset of the successor block.
TEST(DefsChangedSurgery, AFileNestedOnAnUnmovedRowMovesWithIt) {
  Watchdog dog("defs-changed nested file", std::chrono::seconds(300));
  SmallPrior f;
  DefsChangedPlan plan;
  SealSet seals;
  f.unchanged_plan(plan, seals);
  const FileTableEntry a = f.entry(f.a);
  ASSERT_GE(a.rows, 2u);
  ASSERT_EQ(plan.edited_files[0].unmoved_mask[1], 1);
  std::vector<uint8_t> toc = read_bytes(f.gen + "/nodes/toc.bin");
  auto parsed = read_node_toc(toc);
  ASSERT_TRUE(parsed);
  auto next = std::find_if(parsed->files.begin(), parsed->files.end(),
                           [&](const FileTableEntry& e) { return e.first_row == a.first_row + a.rows; });
  ASSERT_NE(next, parsed->files.end());
  const uint64_t nested = next->key;
  next->first_row = a.first_row + 1;
  std::shared_ptr<const BucketMap> map = bucket_map_of_toc(*parsed);
  auto identity = build_surgery_identity(*map, plan, seals);
  ASSERT_TRUE(identity) << identity.error().message;
  const uint64_t successor_first = identity->rows.blocks[0].successor_first;
  bool found = false;
  for (const FileTableEntry& e : identity->successor->files())
    if (e.key == nested) {
      found = true;
      EXPECT_EQ(e.first_row, successor_first + 1);
    }
  EXPECT_TRUE(found);
}

// A flat prior generation has no node store to splice.
TEST(DefsChangedSurgery, FlatPriorRefuses) {
  TempTree dirs;
  dirs.write("tree/a.py", "def f():\n    return 1\n");
  dirs.mkdir("staging");
  ScopedEnv flat("TEMBIC_FORMAT", "flat");
  auto built = run_build(dirs / "tree", dirs / "index");
  ASSERT_TRUE(built) << built.error().message;
  const std::string gen = current_generation_dir(dirs / "index");
  auto graph = load_generation(gen);
  ASSERT_TRUE(graph);
  DefsChangedPlan plan;
  auto st = defs_changed_surgery(dirs / "staging", gen, *graph, {}, plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "defs-changed: prior has no bucketed node store");
}

// With nothing changed, the surgery gets through its identity, SCC and node
// store phases, tracing each; the spliced bucket comes out as it was, so the
// staging TOC is the prior one.
TEST(DefsChangedSurgery, UnchangedEditGetsThroughTheNodeStore) {
  Watchdog dog("defs-changed surgery", std::chrono::seconds(300));
  SmallPrior f;
  DefsChangedPlan plan;
  SealSet seals;
  f.unchanged_plan(plan, seals);
  ScopedEnv trace("TEMBIC_PHASE_TRACE", "1");
  testing::internal::CaptureStderr();
  auto st = f.run(plan, seals);
  const std::string traced = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(past_the_node_store(st));
  EXPECT_EQ(read_bytes(f.staging + "/nodes/toc.bin"), read_bytes(f.gen + "/nodes/toc.bin"));
  size_t at = 0;
  for (const char* line : {"defs-changed surgery: identity ready", "defs-changed surgery: scc done",
                           "defs-changed surgery: nodes done"}) {
    const size_t found = traced.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << traced;
    at = found;
  }
}

// Bytes after the prior TOC's file table are not part of the table: the
// surgery reads the table alone and writes the successor's without them. A
// table buffer of another length is still refused.
TEST(DefsChangedSurgery, BytesAfterThePriorTocsFileTableAreLeftBehind) {
  Watchdog dog("defs-changed node TOC", std::chrono::seconds(300));
  SmallPrior f;
  DefsChangedPlan plan;
  SealSet seals;
  f.unchanged_plan(plan, seals);
  const std::vector<uint8_t> toc = read_bytes(f.gen + "/nodes/toc.bin");
  std::vector<uint8_t> padded = toc;
  padded.resize(toc.size() + 20, 0);
  write_bytes(f.gen + "/nodes/toc.bin", padded);
  auto identity = build_surgery_identity(*f.prior->bucket_map, plan, seals);
  ASSERT_TRUE(identity) << identity.error().message;
  {
    auto st = f.run(plan, seals);
    ASSERT_TRUE(past_the_node_store(st));
    EXPECT_EQ(read_bytes(f.staging + "/nodes/toc.bin"), toc);
  }
  ASSERT_TRUE(remove_tree_no_follow(f.staging));
  ASSERT_TRUE(make_dirs(f.staging));
  ASSERT_TRUE(carry_generation_files(f.gen, f.staging,
                                     {{"nodes", [](std::string_view rel) { return is_family_file("nodes", rel); }}}));
  DefsChangedContext ctx{.staging_dir = f.staging,
                         .prior_dir = f.gen,
                         .prior = f.prior->graph,
                         .seals = seals,
                         .plan = plan,
                         .prior_map = f.prior->bucket_map,
                         .identity = std::move(*identity)};
  auto written = write_successor_node_store(ctx, padded);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "defs-changed: node TOC file table shape moved");
}

// The node TOC buffer must hold every entry the store patches.
TEST(DefsChangedSurgery, NodeTocTooShortForAPatchedEntry) {
  Watchdog dog("defs-changed node TOC", std::chrono::seconds(300));
  SmallPrior f;
  DefsChangedPlan plan;
  SealSet seals;
  f.unchanged_plan(plan, seals);
  auto identity = build_surgery_identity(*f.prior->bucket_map, plan, seals);
  ASSERT_TRUE(identity) << identity.error().message;
  ASSERT_TRUE(carry_generation_files(f.gen, f.staging,
                                     {{"nodes", [](std::string_view rel) { return is_family_file("nodes", rel); }}}));
  DefsChangedContext ctx{.staging_dir = f.staging,
                         .prior_dir = f.gen,
                         .prior = f.prior->graph,
                         .seals = seals,
                         .plan = plan,
                         .prior_map = f.prior->bucket_map,
                         .identity = std::move(*identity)};
  const uint32_t bucket = ctx.identity.blocks[0].bucket;
  std::vector<uint8_t> toc = read_bytes(f.gen + "/nodes/toc.bin");
  // Cut inside the touched bucket's entry.
  toc.resize(20 + 36 * bucket + 35);
  auto written = write_successor_node_store(ctx, toc);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "defs-changed: node TOC too short");
}

// The carried scc slice of a bucket: prior values around the blocks, the
// prior value of an unmoved row at its offset, 1 for every other fresh row;
// a block that lies out of order or past the stored column is refused before
// any value is read.
TEST(DefsChangedSurgery, CarriedSccSlice) {
  const std::vector<uint32_t> prior = {7, 8, 9, 10, 11, 12};
  const std::vector<uint8_t> keep_all = {1, 1, 1}, keep_first = {1, 0, 0}, keep_none = {0, 0};
  struct Case {
    const char* name;
    std::vector<SccSliceBlock> blocks;
    uint64_t rows;
    std::vector<uint32_t> slice;  // empty: refused
  } cases[] = {
      {"one block kept whole", {{1, 4, keep_all, 3}}, 6, {7, 8, 9, 10, 11, 12}},
      {"a grown block: rows past the mask get 1", {{1, 4, keep_all, 5}}, 8, {7, 8, 9, 10, 1, 1, 11, 12}},
      {"a shrunk block keeps its first rows", {{1, 4, keep_first, 1}}, 4, {7, 8, 11, 12}},
      {"mask bytes 0 get 1", {{2, 5, keep_first, 3}}, 6, {7, 8, 9, 1, 1, 12}},
      {"two blocks", {{0, 2, keep_none, 1}, {4, 6, keep_none, 3}}, 6, {1, 9, 10, 1, 1, 1}},
      {"adjacent blocks", {{0, 3, keep_all, 3}, {3, 5, keep_none, 0}}, 4, {7, 8, 9, 12}},
      {"a block at the column's end", {{3, 6, keep_all, 3}}, 6, {7, 8, 9, 10, 11, 12}},
      {"fewer values than the bucket's rows", {{1, 4, keep_all, 3}}, 7, {}},
      // The block's end passes the stored column: its last unmoved row
      // would be read past it, and the lengths agree (4 + 3).
      {"a block ending past the column", {{4, 7, keep_all, 3}}, 7, {}},
      {"blocks out of order", {{3, 5, keep_none, 1}, {2, 3, keep_none, 1}}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto slice = carried_scc_slice(prior, c.blocks, c.rows);
    if (c.slice.empty()) {
      ASSERT_FALSE(slice);
      EXPECT_EQ(slice.error().message, "defs-changed: carried scc slice disagrees");
    } else {
      ASSERT_TRUE(slice) << slice.error().message;
      EXPECT_EQ(*slice, c.slice);
    }
  }
}

}  // namespace
}  // namespace tembic

// The edge store of a defs-stable edit over generations made by the full
// build: a Python tree is indexed, files are edited without moving their
// definitions, the session is assembled as the fast path does (per-file
// pass, scoped link, similarity re-pairing), and the edge store, graph.bin
// and scc_size values it gives are compared with a full build of the edited
// tree.
#include "index/incremental/defs_stable/edges.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "builtin_test_rules.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "graph/edge_kind.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/frame/compose_frame.h"
#include "index/incremental/defs_stable/session.h"
#include "index/incremental/frame/file_passes.h"
#include "index/incremental/scoped_link/pairing.h"
#include "index/rebuild_harness.h"
#include "ingest/products/owned_product.h"
#include "kg/edge_slab.h"
#include "kg/edge_store.h"
#include "kg/generation_carry.h"
#include "kg/graph_file.h"
#include "kg/node_access.h"
#include "kg/node_respan.h"
#include "kg/sig_store.h"
#include "kg/store_conventions.h"
#include "outline/builtin_rules.h"
#include "resolve/include_reach.h"
#include "segment/segment.h"
#include "watchdog.h"

namespace tembic {
namespace {

// `twin` and `mirror` are near-clones (long enough to be paired); `run`
// calls `helper`; the padding files keep the decode cap above the closures.
constexpr const char* kLib =
    "def helper(x):\n    return x\n\n\n"
    "def twin(values, scale, offset):\n    total = 0\n    for v in values:\n        if v > scale:\n"
    "            total = total + v * scale - offset\n        else:\n            total = total - v + offset * scale\n"
    "    return helper(total)\n";
// The body of `mirror` must stay the text of `twin` in kLib, line for line. The tests that expect
// a similar_to pair between the two files rest on that likeness.
constexpr const char* kMirror =
    "from lib import helper\n\n\n"
    "def mirror(values, scale, offset):\n    total = 0\n    for v in values:\n        if v > scale:\n"
    "            total = total + v * scale - offset\n        else:\n            total = total - v + offset * scale\n"
    "    return helper(total)\n";
// A second caller of `helper` from another file. Tests drop its call by replacing the body with
// `return 2`; `run` stays defined under the same name, so the file table does not move.
constexpr const char* kApp = "from lib import helper\n\n\ndef run():\n    return helper(1)\n";

// A body edit that keeps every call: `helper` gains a statement.
constexpr const char* kLibBody =
    "def helper(x):\n    x = x + 1\n    return x\n\n\n"
    "def twin(values, scale, offset):\n    total = 0\n    for v in values:\n        if v > scale:\n"
    "            total = total + v * scale - offset\n        else:\n            total = total - v + offset * scale\n"
    "    return helper(total)\n";
// `helper` now calls `twin`, closing a call cycle.
constexpr const char* kLibCycle =
    "def helper(x):\n    if x:\n        return twin([x], 1, 0)\n    return x\n\n\n"
    "def twin(values, scale, offset):\n    total = 0\n    for v in values:\n        if v > scale:\n"
    "            total = total + v * scale - offset\n        else:\n            total = total - v + offset * scale\n"
    "    return helper(total)\n";
// `twin` rewritten: no longer a clone of `mirror`, and no longer calling `helper`.
constexpr const char* kLibApart =
    "def helper(x):\n    return x\n\n\n"
    "def twin(values, scale, offset):\n"
    "    return [str(k) for k in range(len(values)) if k % 3 == 0] + sorted(set(values), reverse=True)\n";

using Files = std::map<std::string, std::string>;

// Eleven files in all, one module per entry. With eleven entries in the file table, the cap
// computed in `assemble` is 11 / 4 = 2; without the padding it would be 3 / 4 = 0, raised to 1.
Files base_tree() {
  Files f = {{"lib.py", kLib}, {"mirror.py", kMirror}, {"app.py", kApp}};
  for (int i = 0; i < 8; ++i) f["pad" + std::to_string(i) + ".py"] = "def pad" + std::to_string(i) + "():\n    pass\n";
  return f;
}

// Picks the families marked as stores from the shared table and pairs each name with a test of
// whether a relative path belongs to it. `run` and the planted-file tests hand the list to
// `carry_generation_files` to fill a staging directory.
std::vector<CarriedFamily> store_families() {
  std::vector<CarriedFamily> out;
  for (const GenerationFamily& f : kGenerationFamilies) {
    if (!f.store) continue;
    // The predicate is called after this loop has ended, so it captures a pointer to the table's
    // element by value and not the loop's reference.
    const GenerationFamily* family = &f;
    out.emplace_back(std::string(f.name), [family](std::string_view rel) { return is_family_file(*family, rel); });
  }
  return out;
}

// Outgoing edges per source as sorted (target, kind) lists.
using EdgeMap = std::map<uint32_t, std::vector<std::pair<uint32_t, uint16_t>>>;

// Works for either direction: for a forward adjacency the key is the source, for a reverse one the
// destination. The lists are sorted, so comparing two maps ignores the order of edges within a
// row; tests that care about that order compare file bytes instead.
EdgeMap edges_of_adjacency(const CsrAdjacency& a) {
  EdgeMap out;
  for (uint64_t n = 0; n < a.node_count(); ++n) {
    auto t = csr_targets(a, n);
    auto k = csr_kinds(a, n);
    EXPECT_TRUE(t && k);
    // The map entry is made inside the inner loop, so a node without edges gets no key.
    // `edges_of_store` behaves the same way, which lets the two maps be compared directly.
    for (size_t i = 0; i < t->size(); ++i) out[static_cast<uint32_t>(n)].emplace_back((*t)[i], (*k)[i]);
  }
  for (auto& [n, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// Turns slab rows back into global row ids. A source is stored as an offset from its bucket's
// base, a target as a file key and an offset into that file: a target at offset 2 of a file
// starting at row 10 becomes row 12.
EdgeMap edges_of_store(const std::string& gen, const BucketMap& map) {
  std::map<uint64_t, uint64_t> starts;
  for (const FileTableEntry& f : map.files()) starts[f.key] = f.first_row;
  EdgeMap out;
  for (uint32_t b = 0; b < map.bucket_count(); ++b) {
    auto rows = read_edge_slab(path_join(gen, "edges/" + slab_name(b, ".bin")), b);
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) continue;
    // `starts.at` throws on a target key that the file table lacks, so a stray key ends the test
    // instead of being read as row 0.
    for (const EdgeSlabRow& r : *rows)
      out[static_cast<uint32_t>(map.bases()[b] + r.source_offset)].emplace_back(
          static_cast<uint32_t>(starts.at(r.target_key) + r.target_offset), r.kind);
  }
  for (auto& [n, list] : out) std::sort(list.begin(), list.end());
  return out;
}

// The stored scc_size column of a generation's whole node store.
std::vector<uint32_t> stored_scc(const std::string& gen, const BucketMap& map) {
  // Buckets are appended in ascending order, so value i belongs to global row i. That makes the
  // result comparable with the `scc_size` vector that the consultation computes for the whole
  // universe.
  std::vector<uint32_t> out;
  for (uint32_t h = 0; h < map.bucket_count(); ++h) {
    auto seg = map_segment_file(path_join(gen, "nodes/" + slab_name(h, ".tseg")));
    EXPECT_TRUE(seg);
    if (!seg) continue;
    auto at = find_segment_column(*seg, "scc_size");
    EXPECT_TRUE(at);
    auto values = column_as_u32_slice(*segment_column(*seg, *at));
    EXPECT_TRUE(values);
    out.insert(out.end(), values->begin(), values->end());
  }
  return out;
}

// Equal inodes show that two paths are hard links to one file. `lstat` does not follow a symbolic
// link, so a symbolic link to the prior file would report its own inode and not pass for a hard
// link.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// An unreadable file, or one past the 1 GiB limit, gives an empty vector. Two such files would
// compare equal, but the EXPECT has already failed the test by then.
std::vector<uint8_t> file_bytes(const std::string& path) {
  auto text = read_file_no_follow(path, 1ull << 30);
  EXPECT_TRUE(text) << path;
  return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>{};
}

// A tree indexed once, edited, and indexed afresh; the defs-stable session of
// the edit assembled against the first generation.
struct StableEdit {
  // `src` must stay declared before `root`, because the first constructor initialises `root` from
  // it and members are built in declaration order. `first` holds the index made before the edit,
  // `second` the one made after it, and `staging` is the default output of `run`.
  TempTree src, first, second, staging;
  std::string root;  // the source tree
  std::string prior_dir, full_dir;
  // Either stays empty when its generation cannot be loaded with a table of contents. `start` then
  // returns before the session is assembled.
  std::optional<PriorGraph> prior, full;
  std::shared_ptr<const ProductPack> pack;
  ShardedInterner interner;
  std::vector<ManifestEntry> entries;
  // The session records built in `assemble` point at these elements, so the vector must not
  // reallocate while they are in use.
  std::vector<FileProduct> products;
  // Stays empty when a step of `start` or `assemble` fails, since an ASSERT there returns from
  // that function alone and the constructor still completes. Tests therefore assert it before they
  // call `session()` or `run`.
  std::optional<AssembledSession> assembled;

  // The edit is passed as a callback because it has to happen between the two builds. `edits` is a
  // sorted map, so the files are named in path order: "app.py" before "lib.py".
  StableEdit(const Files& files, const Files& edits) : root(src.root()) {
    for (const auto& [rel, text] : files) put_old(src.path(rel), text);
    std::vector<std::string> rels;
    for (const auto& [rel, text] : edits) rels.push_back(rel);
    start([&] {
      for (const auto& [rel, text] : edits) put_old(src.path(rel), text);
      return rels;
    });
  }
  // A tree of the caller's; `edit` edits it and names the edited files.
  StableEdit(std::string tree, const std::function<std::vector<std::string>()>& edit) : root(std::move(tree)) {
    start(edit);
  }

  // Builds, edits, builds again into a separate index directory, then loads both generations.
  // Using two directories keeps the first generation intact as the prior one, while the second
  // serves as the expected result.
  void start(const std::function<std::vector<std::string>()>& edit) {
    EXPECT_TRUE(run_build(root, first.root()));
    prior_dir = current_generation_dir(first.root());
    // The edit must fall between the builds: earlier, both generations would hold the edited tree;
    // later, the second would not be the full build of the edit.
    const std::vector<std::string> edited = edit();
    EXPECT_TRUE(run_build(root, second.root()));
    full_dir = current_generation_dir(second.root());
    prior = load_graph_with_toc(prior_dir);
    full = load_graph_with_toc(full_dir);
    EXPECT_TRUE(prior && full) << "no bucketed generation";
    if (!prior || !full) return;
    // This is the premise of a defs-stable edit: the same files at the same first rows with the
    // same row counts. It also gives a row one id in both generations, which is why later tests
    // compare edge maps and scc columns without translating ids.
    EXPECT_EQ(prior->bucket_map->files(), full->bucket_map->files()) << "the edit moved a definition";
    pack = open_products(prior_dir, root);
    EXPECT_TRUE(pack);
    assemble(edited);
  }

  // The prior map also describes the staging output, because the edit moves no row. It may be
  // called once `prior` is loaded.
  const BucketMap& map() const { return *prior->bucket_map; }
  const DefsStableSession& session() const { return assembled->session; }

  // The fast path's steps from the per-file pass to the session.
  void assemble(const std::vector<std::string>& rels) {
    // `edited` collects pointers to the elements of `entries`. Without the reserve, a later
    // push_back could reallocate the vector and leave the earlier pointers dangling.
    entries.reserve(rels.size());
    std::vector<const ManifestEntry*> edited;
    for (const std::string& rel : rels) {
      entries.push_back(manifest_entry(path_join(root, rel)));
      edited.push_back(&entries.back());
    }
    const FilePassContext ctx{builtin_test_rules(), *pack, interner, root, map(), prior->graph};
    auto results = run_defs_stable_pass(edited, ctx);
    ASSERT_TRUE(results) << results.error();
    // Reserved for the same reason as `entries`: each record below keeps the address of the
    // product just pushed.
    products.reserve(results->size());
    std::vector<SessionFileRecord> records;
    for (const EditedFileResult& r : *results) {
      auto p = decode_product_owned(r.product);
      ASSERT_TRUE(p) << p.error().message;
      products.push_back(std::move(*p));
      records.push_back({r.path, &products.back(), r.applied_ids, r.file_key});
    }
    auto reach_bytes = read_file_no_follow(path_join(prior_dir, "reach.bin"), 1ull << 30);
    ASSERT_TRUE(reach_bytes);
    const std::vector<uint8_t> bytes(reach_bytes->begin(), reach_bytes->end());
    const std::optional<ReachGraph> reach = read_reach_file(bytes);
    ASSERT_TRUE(reach);
    // The third value is the decode cap, a quarter of the file count rounded down. A table of
    // fewer than four files would give 0, so the maximum keeps it at 1 or more.
    const ScopedLinkInputs inputs{interner, pack.get(), std::max<uint64_t>(1, map().files().size() / 4), &*reach};
    auto outcomes = scoped_link_files(inputs, prior->graph, map().files(), records);
    ASSERT_TRUE(outcomes) << outcomes.error();

    // The re-pairing needs the signatures of the whole prior universe, not just those of the
    // edited files, since an edited function may pair with one in any file. The stored rows are
    // flattened into the form the pairing takes.
    auto family = open_sigs(prior_dir);
    ASSERT_TRUE(family);
    auto stored = read_sig_rows(*family, map());
    ASSERT_TRUE(stored);
    std::vector<SigRow> rows;
    for (const StoredSigRow& s : *stored) rows.push_back({s.signature, s.node, s.shingles});
    auto prior_pairs = similar_pairs(prior->graph);
    ASSERT_TRUE(prior_pairs) << prior_pairs.error();
    std::vector<SigSwapEntry> swaps;
    // Outcome i belongs to result i: `records` was filled in the order of `results`, and the link
    // ran over `records`. Reordering either list would attach signatures to the wrong file key.
    for (size_t i = 0; i < results->size(); ++i) swaps.push_back({(*results)[i].file_key, (*outcomes)[i].signature_rows});
    auto pairing = scoped_pair_similar(map().files(), map().bucket_count(), std::move(rows), *prior_pairs, swaps);
    ASSERT_TRUE(pairing) << pairing.error();
    // Comes last because it moves `results` and `outcomes` away, and the swap list above still
    // reads both.
    assembled = assemble_defs_stable_session(std::move(*results), std::move(*outcomes), std::move(*pairing));
    ASSERT_TRUE(assembled);
  }

  // The edge store's first half, the node slabs and the second half into
  // the staging directory, over the prior generation at `from`.
  struct Run {
    // Each stage starts as the error "not run". After an early return, the stage that failed holds
    // its own message and the later ones still say "not run". A successful `graph` implies that
    // the earlier stages succeeded, so tests read `consulted` and `node_digest` after checking
    // `graph` alone.
    Result<StableBlocks> blocks = fail_msg("not run");
    Result<EdgeConsultation> consulted = fail_msg("not run");
    Result<uint64_t> node_digest = fail_msg("not run");
    Result<RewrittenSlabs> rewritten = fail_msg("not run");
    Status<> graph = fail_msg("not run");
  };
  // Writes into the fixture's own staging directory. A test that runs the same session a second
  // time passes another directory to the overload below.
  Run run(const std::string& from) const { return run(from, staging.root()); }
  Run run(const std::string& from, const std::string& staging_dir) const {
    Run r;
    r.blocks = stable_blocks(map(), session());
    if (!r.blocks) return r;
    // The store files of the prior generation go into staging first, and the later steps replace
    // the touched ones. A failure here has no field of its own and is reported through
    // `consulted`.
    if (auto st = carry_generation_files(from, staging_dir, store_families()); !st) {
      r.consulted = fail(std::move(st).error());
      return r;
    }
    // Must precede the node slabs: the consultation decides whether the calls changed, and so
    // whether the nodes get a new scc_size column.
    r.consulted = consult_edge_store(session(), map(), *r.blocks, from, prior->graph);
    if (!r.consulted) return r;
    std::vector<RespanPlanFile> plan;
    for (const StableSessionFile& f : session().files) plan.push_back({f.file_key, f.rows});
    std::optional<std::span<const uint32_t>> scc;
    // An unset `scc_size` leaves `scc` empty, so the node slabs are respanned without new values.
    // The span views the vector inside `r.consulted`, which stays in place until the run is over.
    if (r.consulted->scc_size) scc = std::span<const uint32_t>(*r.consulted->scc_size);
    r.node_digest = respan_node_slabs(staging_dir, from, map().files(), map().bases(), plan, scc, map().total_rows());
    if (!r.node_digest) return r;
    // Uses the blocks and the consultation from above. Its result and the digest of the node slabs
    // are both inputs of the graph step that follows, so neither can be put off until after it.
    r.rewritten = rewrite_edge_slabs(session(), map(), *r.blocks, *r.consulted, from, staging_dir);
    if (!r.rewritten) return r;
    r.graph = write_defs_stable_graph(session(), map(), *r.blocks, *r.consulted, *r.rewritten, prior->graph, from,
                                      staging_dir, *r.node_digest);
    return r;
  }

  // Scans rows in order and returns the first match, so the name asked for has to be unique in the
  // tree. The 0 returned on a miss is also a valid row id; the recorded failure is what marks it.
  uint64_t node_named(const std::string& name) const {
    for (uint64_t id = 0; id < prior->graph.node_count; ++id) {
      auto n = node_name(prior->graph, id);
      if (n && *n == name) return id;
    }
    ADD_FAILURE() << "no node " << name;
    return 0;
  }
  // Finds the file's block by its key, then the bucket by the block's first row.
  uint32_t bucket_of_file(const std::string& rel) const {
    const uint64_t key = file_key(rel);
    for (const FileTableEntry& f : map().files())
      if (f.key == key) return static_cast<uint32_t>(bucket_of_row(map().bases(), f.first_row));
    ADD_FAILURE() << "no block for " << rel;
    return 0;
  }
};

// `helper` gains a statement but no call, so the call edges stay as they were. The consultation
// then leaves `scc_size` unset, and the staged column must still equal that of a full build.
TEST(DefsStableEdges, BodyEditKeepingEveryCallHandsOnNoScc) {
  Watchdog dog("defs-stable edges of a body edit");
  StableEdit t(base_tree(), {{"lib.py", kLibBody}});
  ASSERT_TRUE(t.assembled);
  auto r = t.run(t.prior_dir);
  ASSERT_TRUE(r.graph) << r.graph.error().message;
  EXPECT_FALSE(r.consulted->scc_size);
  EXPECT_EQ(stored_scc(t.full_dir, *t.full->bucket_map), stored_scc(t.staging.root(), t.map()));
  EXPECT_EQ(edges_of_store(t.staging.root(), t.map()), edges_of_store(t.full_dir, *t.full->bucket_map));
}

// `twin` already calls `helper`; the edit makes `helper` call `twin`, so the two join one strongly
// connected component. The new call has to make the consultation recompute the column.
TEST(DefsStableEdges, AddedCallRecomputesTheSccOfAFullBuild) {
  Watchdog dog("defs-stable edges of a call cycle");
  StableEdit t(base_tree(), {{"lib.py", kLibCycle}});
  ASSERT_TRUE(t.assembled);
  auto r = t.run(t.prior_dir);
  ASSERT_TRUE(r.graph) << r.graph.error().message;
  ASSERT_TRUE(r.consulted->scc_size);
  const std::vector<uint32_t> want = stored_scc(t.full_dir, *t.full->bucket_map);
  // Checked twice on purpose: here the vector as computed, and below the column as written to the
  // staged node slabs, so a failure tells which of the two went wrong.
  EXPECT_EQ(*r.consulted->scc_size, want);
  // Without this check, a surgery that handed on the prior column unchanged could pass when the
  // edit had no effect on it.
  EXPECT_NE(stored_scc(t.prior_dir, t.map()), want) << "the edit closes no cycle";
  EXPECT_EQ(stored_scc(t.staging.root(), t.map()), want);
}

// Both halves over an edit that ends a near-clone pair in another file and a
// call: the edge store and graph.bin decode as the full build's; the partner
// keeps every row but its similar_to ones; untouched buckets stay links.
TEST(DefsStableEdges, BothHalvesGiveTheEdgesOfAFullBuild) {
  Watchdog dog("defs-stable edges against a full build");
  StableEdit t(base_tree(), {{"lib.py", kLibApart}, {"app.py", "from lib import helper\n\n\ndef run():\n    return 2\n"}});
  ASSERT_TRUE(t.assembled);
  const uint64_t twin = t.node_named("twin"), mirror = t.node_named("mirror");
  // Both ends of the lost pair are dirty, though "mirror.py" was not edited. The ids are expected
  // in ascending order, hence the min and the max.
  ASSERT_EQ(t.session().similar_dirty_ids, (std::vector<uint32_t>{static_cast<uint32_t>(std::min(twin, mirror)),
                                                                   static_cast<uint32_t>(std::max(twin, mirror))}));
  auto r = t.run(t.prior_dir);
  ASSERT_TRUE(r.graph) << r.graph.error().message;
  // No cycle opens or closes here. Losing calls is enough to have the scc sizes computed anew.
  EXPECT_TRUE(r.consulted->scc_size);

  const EdgeMap want = edges_of_adjacency(t.full->graph.forward);
  // Checks the reading helper first: the full build's slabs must decode to its own adjacency. A
  // mismatch on the next line then points at the staged store and not at the decoding.
  EXPECT_EQ(edges_of_store(t.full_dir, *t.full->bucket_map), want);
  EXPECT_EQ(edges_of_store(t.staging.root(), t.map()), want);
  // The stamp is recomputed from the staged files and the node digest of this run, then compared
  // with the one on disk. A stamp carried over from before the edge rewrite would not match.
  auto stamp = compute_graph_stamp(t.staging.root(), *r.node_digest);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(graph_stamp_matches(t.staging.root(), *stamp));
  auto cached = read_graph_bin(t.staging.root());
  ASSERT_TRUE(cached);
  EXPECT_EQ(edges_of_adjacency(cached->forward), want);
  EXPECT_EQ(edges_of_adjacency(cached->reverse), edges_of_adjacency(t.full->graph.reverse));
  // In order too: every node's in-edges as the full build's edge log gives them.
  EXPECT_EQ(file_bytes(t.staging.path("graph.bin")), file_bytes(path_join(t.full_dir, "graph.bin")));

  // The partner's slab rows: everything but similar_to as before, in order.
  const uint32_t b = t.bucket_of_file("mirror.py");
  // Slab rows name their source by its offset in the bucket. If the bucket starts at row 20 and
  // `mirror` is row 25, the offset is 5.
  const uint32_t offset = static_cast<uint32_t>(mirror - t.map().bases()[b]);
  // Selects the rows of `mirror` that are similar_to edges, or those that are not. The low byte of
  // the kind is compared with 12, and the rest of the kind is ignored. Rows keep their slab order,
  // so comparing two results checks the order as well.
  auto rows_of = [&](const std::string& gen, bool similar) {
    auto rows = read_edge_slab(path_join(gen, "edges/" + slab_name(b, ".bin")), b);
    EXPECT_TRUE(rows);
    std::vector<EdgeSlabRow> out;
    for (const EdgeSlabRow& row : *rows)
      if (row.source_offset == offset && ((row.kind & 0xFF) == 12) == similar) out.push_back(row);
    return out;
  };
  // The two checks that the prior rows are not empty keep the comparisons beside them from passing
  // on nothing.
  EXPECT_FALSE(rows_of(t.prior_dir, false).empty());
  EXPECT_EQ(rows_of(t.staging.root(), false), rows_of(t.prior_dir, false));
  EXPECT_FALSE(rows_of(t.prior_dir, true).empty());
  EXPECT_TRUE(rows_of(t.staging.root(), true).empty());

  // The consulted set includes the bucket of "mirror.py", reached through the lost pair and not
  // through an edit of that file.
  std::set<uint32_t> touched = r.consulted->consulted;
  EXPECT_TRUE(touched.contains(b));
  size_t linked = 0;
  for (uint32_t h = 0; h < t.map().bucket_count(); ++h) {
    const std::string slab = "edges/" + slab_name(h, ".bin");
    if (touched.contains(h)) {
      // A rewritten slab must be a new file. Writing through the carried link would change the
      // prior generation too, as both names share one inode.
      EXPECT_NE(inode_of(path_join(t.staging.root(), slab)), inode_of(path_join(t.prior_dir, slab))) << h;
      continue;
    }
    EXPECT_EQ(inode_of(path_join(t.staging.root(), slab)), inode_of(path_join(t.prior_dir, slab))) << h;
    ++linked;
  }
  // Makes sure that at least one bucket took the untouched path, so the link check above has run.
  EXPECT_GT(linked, 0u);

  // One worker writes the same graph.bin.
  TempTree alone;
  // Starts with its stages at "not run", so the assertion on `one.graph` fails if the arena does
  // not carry out the run. A separate directory is used because `staging` already holds the output
  // of the first run.
  StableEdit::Run one;
  tbb::task_arena arena(1);
  arena.execute([&] { one = t.run(t.prior_dir, alone.root()); });
  ASSERT_TRUE(one.graph) << one.graph.error().message;
  EXPECT_EQ(file_bytes(alone.path("graph.bin")), file_bytes(t.staging.path("graph.bin")));
  EXPECT_EQ(file_bytes(alone.path("edges/toc.bin")), file_bytes(t.staging.path("edges/toc.bin")));
}

// Body edits of a Python and a C++ file of a real tree (this repository's
// sources in a git repository, so co-change rows are present).
TEST(DefsStableEdges, BodyEditsOfARealTree) {
  Watchdog dog("defs-stable edges of a real tree", std::chrono::seconds(600));
  rebuild::HarnessTree tree;
  if (!tree.usable()) GTEST_SKIP() << "git or a source file missing";
  // Names just the edits that were applied; the count check inside fails the test if one was not.
  // The callback refers to `tree`, which is declared earlier and so outlives the fixture.
  StableEdit t(tree.root(), [&] {
    const std::vector<rebuild::Edit> edits = {{"tests/python/test_qzroot.py", rebuild::EditKind::EditBody, 9},
                                              {"src/base/buffered_writer.cpp", rebuild::EditKind::EditBody, 4}};
    std::vector<std::string> rels;
    for (const rebuild::Edit& e : edits)
      if (tree.apply(e)) rels.push_back(e.rel);
    EXPECT_EQ(rels.size(), edits.size());
    return rels;
  });
  ASSERT_TRUE(t.assembled);
  auto r = t.run(t.prior_dir);
  ASSERT_TRUE(r.graph) << r.graph.error().message;

  const EdgeMap want = edges_of_adjacency(t.full->graph.forward);
  // Counts the full build's edges whose low kind byte is 11, the co-change rows. With none
  // present, the comparisons below would say nothing about how such rows are carried over.
  size_t co_change = 0;
  for (const auto& [n, list] : want)
    for (const auto& [target, kind] : list) co_change += (kind & 0xFF) == 11;
  EXPECT_GT(co_change, 0u);
  EXPECT_EQ(edges_of_store(t.staging.root(), t.map()), want);
  auto cached = read_graph_bin(t.staging.root());
  ASSERT_TRUE(cached);
  EXPECT_EQ(edges_of_adjacency(cached->forward), want);
  EXPECT_EQ(file_bytes(t.staging.path("graph.bin")), file_bytes(path_join(t.full_dir, "graph.bin")));
  EXPECT_EQ(stored_scc(t.staging.root(), t.map()), stored_scc(t.full_dir, *t.full->bucket_map));
}

// The prior generation copied, so that a slab can be planted in it.
std::string copy_generation(const std::string& from, const TempTree& into) {
  const std::string to = into.path("gen");
  // Copies the bytes and makes no hard links, so a file planted in the copy cannot alter the
  // generation that the fixture still reads.
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  return to;
}

// Replaces the slab alone and leaves "edges/toc.bin" as it was. The encoder takes the rows in the
// order given, which lets a test plant rows in an order that the rewrite refuses.
void write_slab(const std::string& gen, uint32_t b, const std::vector<EdgeSlabRow>& rows) {
  const EncodedEdgeSlab s = encode_edge_slab(b, rows);
  ASSERT_TRUE(replace_file(path_join(gen, "edges/" + slab_name(b, ".bin")), s.bytes));
}

std::vector<EdgeSlabRow> prior_rows(const std::string& gen, uint32_t b) {
  auto rows = read_edge_slab(path_join(gen, "edges/" + slab_name(b, ".bin")), b);
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<EdgeSlabRow>{};
}

// "graph.bin" of an edit whose adjacencies stay as they were is the prior
// file, linked, only when that file is a regular one holding exactly those
// bytes; otherwise, and after an edit that moves a call, a file of its own.
// Either way its bytes are the full build's and the stamp is renewed.
TEST(DefsStableEdges, UnchangedAdjacenciesLinkThePriorGraphFile) {
  Watchdog dog("defs-stable graph file linked or written");
  enum class Prior { Intact, ByteChanged, Missing, SymbolicLink };
  // `unchanged` is the expected `adjacencies_unchanged` and `linked` the expected
  // `prior_file_holds`. Three rows have the first true and the second false: unchanged edges alone
  // do not permit a link, since the prior file must qualify too.
  const struct {
    const char* name;
    const char* lib;
    Prior prior;
    bool unchanged, linked;
  } cases[] = {
      {"body edit, prior file intact", kLibBody, Prior::Intact, true, true},
      {"body edit, prior file stale by one byte", kLibBody, Prior::ByteChanged, true, false},
      {"body edit, no prior file", kLibBody, Prior::Missing, true, false},
      {"body edit, prior file a link to the same bytes", kLibBody, Prior::SymbolicLink, true, false},
      {"call added, prior file intact", kLibCycle, Prior::Intact, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StableEdit t(base_tree(), {{"lib.py", c.lib}});
    ASSERT_TRUE(t.assembled);
    // Applies to the case with the added call. It confirms that the two graph files really differ,
    // so that not linking is the right outcome there.
    if (!c.linked && c.prior == Prior::Intact) {
      EXPECT_NE(file_bytes(path_join(t.prior_dir, "graph.bin")), file_bytes(path_join(t.full_dir, "graph.bin")));
    }
    TempTree copy;
    const std::string from = copy_generation(t.prior_dir, copy);
    const std::string prior_graph = path_join(from, "graph.bin");
    const std::string elsewhere = copy.path("elsewhere.bin");
    switch (c.prior) {
      case Prior::Intact:
        break;
      case Prior::ByteChanged: {
        std::vector<uint8_t> bytes = file_bytes(prior_graph);
        ASSERT_GT(bytes.size(), 24u);
        // Flipping a bit of the last byte keeps the length, so a check of the file's size could
        // not tell the copy from the right one; its content has to be compared.
        bytes.back() ^= 1;
        ASSERT_TRUE(replace_file(prior_graph, bytes));
        break;
      }
      case Prior::Missing:
        ASSERT_EQ(::unlink(prior_graph.c_str()), 0);
        break;
      // The bytes read through the link are still the expected ones. What rules out linking is
      // that the entry is no longer a regular file.
      case Prior::SymbolicLink:
        ASSERT_EQ(::rename(prior_graph.c_str(), elsewhere.c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), prior_graph.c_str()), 0);
        break;
    }
    auto r = t.run(from);
    ASSERT_TRUE(r.graph) << r.graph.error().message;
    // What the graph files carry is known from the edge slabs alone.
    const GraphCarry carry =
        defs_stable_graph_carry(t.session(), t.map(), *r.blocks, *r.consulted, *r.rewritten, t.prior->graph, from);
    EXPECT_EQ(carry.adjacencies_unchanged, c.unchanged);
    EXPECT_EQ(carry.prior_file_holds, c.linked);
    const std::string written = t.staging.path("graph.bin");
    EXPECT_EQ(entry_type(written), EntryType::Regular);
    EXPECT_EQ(file_bytes(written), file_bytes(path_join(t.full_dir, "graph.bin")));
    if (c.prior != Prior::Missing) {
      // For the symbolic link, the comparison uses the file it points to. `inode_of` would give
      // the inode of the link itself, which could not reveal that the staged file shares the
      // target's data.
      const std::string target = c.prior == Prior::SymbolicLink ? elsewhere : prior_graph;
      // Tests both directions: a linked file must share the inode, and a written one must not. The
      // case without a prior file is left out because there is nothing to compare with.
      EXPECT_EQ(inode_of(written) == inode_of(target), c.linked);
    }
    auto stamp = compute_graph_stamp(t.staging.root(), *r.node_digest);
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(graph_stamp_matches(t.staging.root(), *stamp));
  }
}

// Planted prior files in the edited file's bucket: the rewrite refuses each.
TEST(DefsStableEdges, PlantedPriorFilesRefuse) {
  Watchdog dog("defs-stable edges over planted slabs");
  StableEdit t(base_tree(), {{"lib.py", kLibBody}});
  ASSERT_TRUE(t.assembled);
  // With no similar_to row dirty, the bucket of "lib.py" is the one the session touches, so
  // planting there is enough to reach the rewrite.
  ASSERT_TRUE(t.session().similar_dirty_ids.empty());
  const uint32_t b = t.bucket_of_file("lib.py");
  const uint64_t key = file_key("lib.py");
  // The first offset that is out of range: a bucket of 6 rows has sources 0 to 5, so a source of 6
  // must be refused.
  const uint32_t bucket_rows = static_cast<uint32_t>(t.map().bases()[b + 1] - t.map().bases()[b]);
  const uint16_t defines = make_edge_kind(EdgeRelation::Defines, 100);
  const uint16_t calls = make_edge_kind(EdgeRelation::Calls, 100);
  // Turns a change to a list of rows into a function that applies it to the slab in a generation
  // directory. The returned closure captures by copy because `plant` is gone once this lambda
  // returns.
  auto slab = [&](std::function<std::vector<EdgeSlabRow>(std::vector<EdgeSlabRow>)> plant) {
    return [=](const std::string& gen) { write_slab(gen, b, plant(prior_rows(gen, b))); };
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& gen)> plant;
    std::string error;
  };
  // In the first case, source 0 has its calls row before its defines row; calls belong to phase 2
  // and defines to phase 0, so the run goes backwards. The third case has source 1 before source
  // 0. A source past the bucket is refused with the same message as sources out of order.
  const std::vector<Case> cases = {
      {"phase 2 before phase 0",
       slab([&](std::vector<EdgeSlabRow>) { return std::vector<EdgeSlabRow>{{key, 0, 0, calls}, {key, 0, 0, defines}}; }),
       "defs-stable: prior edge run interleaves log phases — premise violated"},
      {"a source at the bucket's row count",
       slab([&](std::vector<EdgeSlabRow> rows) {
         rows.push_back({key, bucket_rows, 0, defines});
         return rows;
       }),
       "defs-stable: prior edge slab rows out of source order"},
      {"sources out of order",
       slab([&](std::vector<EdgeSlabRow>) { return std::vector<EdgeSlabRow>{{key, 1, 0, defines}, {key, 0, 0, defines}}; }),
       "defs-stable: prior edge slab rows out of source order"},
      {"an edge table cut inside the bucket's entry",
       [&](const std::string& gen) {
         std::vector<uint8_t> toc = file_bytes(path_join(gen, "edges/toc.bin"));
         // Keeps 20 leading bytes, the 24-byte entries before this bucket's, and 23 bytes of its
         // own. For bucket 2 that is 20 + 48 + 23 = 91 bytes, one short of the 92 at which the
         // entry ends.
         toc.resize(20 + 24 * b + 23);
         ASSERT_TRUE(replace_file(path_join(gen, "edges/toc.bin"), toc));
       },
       "defs-stable: edge TOC too short"},
      {"no edge table",
       [&](const std::string& gen) { ASSERT_EQ(::unlink(path_join(gen, "edges/toc.bin").c_str()), 0); },
       "defs-stable: prior edge TOC unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree copy, staging;
    const std::string gen = copy_generation(t.prior_dir, copy);
    c.plant(gen);
    auto blocks = stable_blocks(t.map(), t.session());
    ASSERT_TRUE(blocks);
    ASSERT_TRUE(carry_generation_files(gen, staging.root(), store_families()));
    auto consulted = consult_edge_store(t.session(), t.map(), *blocks, gen, t.prior->graph);
    // The consultation has to accept the planted files, which shows that the refusal below comes
    // from the rewrite.
    ASSERT_TRUE(consulted) << consulted.error().message;
    auto rewritten = rewrite_edge_slabs(t.session(), t.map(), *blocks, *consulted, gen, staging.root());
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().message, c.error);
  }

  // A touched bucket whose slab was not consulted.
  TempTree staging;
  auto blocks = stable_blocks(t.map(), t.session());
  ASSERT_TRUE(blocks);
  ASSERT_TRUE(carry_generation_files(t.prior_dir, staging.root(), store_families()));
  auto consulted = consult_edge_store(t.session(), t.map(), *blocks, t.prior_dir, t.prior->graph);
  ASSERT_TRUE(consulted);
  EXPECT_EQ(consulted->consulted, (std::set<uint32_t>{b}));
  // The consulted set still names the bucket, but its decoded rows are gone. The rewrite must
  // refuse this instead of treating the bucket as empty.
  consulted->slabs.clear();
  auto rewritten = rewrite_edge_slabs(t.session(), t.map(), *blocks, *consulted, t.prior_dir, staging.root());
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().message, "defs-stable: edge slab outside the consulted set");
}

// A calls row of the edited block whose target is outside the universe is
// found by the comparison, unless an earlier file's calls already differ.
TEST(DefsStableEdges, CallsComparisonStopsAtTheFirstDifferingFile) {
  Watchdog dog("defs-stable calls comparison");
  const uint16_t calls = make_edge_kind(EdgeRelation::Calls, 100);
  const uint64_t key = file_key("lib.py");
  // Plants a calls row whose source is the first row of "lib.py" and returns the copied
  // generation. The caller owns `copy`, which must outlive the use of the returned path.
  auto plant = [&](const StableEdit& t, const TempTree& copy, uint64_t target_key, uint32_t target_offset) {
    const std::string gen = copy_generation(t.prior_dir, copy);
    const uint32_t b = t.bucket_of_file("lib.py");
    uint64_t lib_first = 0;
    for (const FileTableEntry& f : t.map().files())
      if (f.key == key) lib_first = f.first_row;
    std::vector<EdgeSlabRow> rows = prior_rows(gen, b);
    rows.insert(rows.begin(), {target_key, static_cast<uint32_t>(lib_first - t.map().bases()[b]), target_offset, calls});
    // The planted row was inserted at the front, so a stable sort puts it ahead of the other rows
    // of its source while all sources stay in order. An unstable sort could shuffle the rows
    // within a source.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const EdgeSlabRow& x, const EdgeSlabRow& y) { return x.source_offset < y.source_offset; });
    write_slab(gen, b, rows);
    return gen;
  };
  uint32_t lib_rows = 0;
  StableEdit lib_only(base_tree(), {{"lib.py", kLibBody}});
  ASSERT_TRUE(lib_only.assembled);
  for (const FileTableEntry& f : lib_only.map().files())
    if (f.key == key) lib_rows = f.rows;
  // "app.py" comes first in the session and loses its call.
  StableEdit both(base_tree(), {{"app.py", "from lib import helper\n\n\ndef run():\n    return 2\n"}, {"lib.py", kLibBody}});
  ASSERT_TRUE(both.assembled);
  // The second half of the test depends on this order: were "lib.py" compared first, its planted
  // row would be met before the difference in "app.py".
  ASSERT_EQ(both.session().files[0].file_key, file_key("app.py"));

  // Two ways to leave the universe: a file key that the table does not hold, and a known file with
  // an offset equal to its row count, one past its last row.
  for (auto [target_key, target_offset] : {std::pair<uint64_t, uint32_t>{0xDEADBEEF, 0}, {key, lib_rows}}) {
    SCOPED_TRACE(target_offset);
    TempTree copy_one, copy_two;
    const std::string gen_one = plant(lib_only, copy_one, target_key, target_offset);
    auto blocks = stable_blocks(lib_only.map(), lib_only.session());
    ASSERT_TRUE(blocks);
    // "lib.py" is the sole edited file and its own calls are unchanged, so nothing ends the
    // comparison before it resolves the planted row.
    auto refused = consult_edge_store(lib_only.session(), lib_only.map(), *blocks, gen_one, lib_only.prior->graph);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "defs-stable: edge destination outside the universe");

    const std::string gen_two = plant(both, copy_two, target_key, target_offset);
    blocks = stable_blocks(both.map(), both.session());
    ASSERT_TRUE(blocks);
    // "app.py" has lost its call, which already settles that the scc sizes must be recomputed. The
    // comparison ends there, so the planted row in "lib.py" causes no refusal at this step.
    auto stopped = consult_edge_store(both.session(), both.map(), *blocks, gen_two, both.prior->graph);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_TRUE(stopped->scc_size);
  }
}

// A copied prior row whose target offset reaches past its file's rows would
// name the next file's first row; it refuses as the loader's rebuild does.
TEST(DefsStableEdges, TargetOffsetPastItsFileRefuses) {
  Watchdog dog("defs-stable edges over an offset past its file");
  StableEdit t(base_tree(), {{"lib.py", kLibBody}});
  ASSERT_TRUE(t.assembled);
  const uint32_t b = t.bucket_of_file("lib.py");
  const uint64_t key = file_key("lib.py");
  uint32_t lib_rows = 0;
  for (const FileTableEntry& f : t.map().files())
    if (f.key == key) lib_rows = f.rows;
  TempTree copy;
  const std::string gen = copy_generation(t.prior_dir, copy);
  std::vector<EdgeSlabRow> rows = prior_rows(gen, b);
  // The edited file's own defines rows are copied into the new slab.
  size_t planted = 0;
  // Changes the first defines row that targets the file itself, yet counts all that match, because
  // `planted++` runs for each. For a file of 3 rows starting at row 10, offset 3 would give row
  // 13, which lies outside it.
  for (EdgeSlabRow& row : rows)
    if ((row.kind & 0xFF) == 0 && row.target_key == key && planted++ == 0) row.target_offset = lib_rows;
  ASSERT_GT(planted, 0u);
  write_slab(gen, b, rows);

  auto r = t.run(gen);
  // The rewrite copies the row without resolving its target. The refusal comes in the graph step,
  // where offsets are turned into row ids.
  ASSERT_TRUE(r.rewritten) << r.rewritten.error().message;
  ASSERT_FALSE(r.graph);
  EXPECT_EQ(r.graph.error().message, "defs-stable: edge destination outside the universe");
  // After the refusal, staging must hold no regular "graph.stamp", so nothing there vouches for a
  // graph that was not finished.
  EXPECT_NE(entry_type(path_join(t.staging.root(), "graph.stamp")), EntryType::Regular);
}

// A small translated universe: prior rows 0..4, row 2 gone, rows 3 and 4
// moved down by one, successor row 4 fresh. Prior row 1's resolved edges
// are replaced; the added edges come in out of log order.
constexpr uint16_t kDefines = make_edge_kind(EdgeRelation::Defines, 0);
constexpr uint16_t kCalls = make_edge_kind(EdgeRelation::Calls, 0);
constexpr uint16_t kRefs = make_edge_kind(EdgeRelation::References, 0);
constexpr uint16_t kSimilar = make_edge_kind(EdgeRelation::SimilarTo, 1);
constexpr uint16_t kRequests = make_edge_kind(EdgeRelation::Requests, 0);
constexpr uint16_t kNotifies = make_edge_kind(EdgeRelation::Notifies, 0);

// Inputs for `merge_in_edges`, consistent as they stand; a test spoils one member to provoke a
// refusal. `prior` is a reverse adjacency, so its `targets` column holds the sources of the
// in-edges.
struct MergeFixture {
  CsrAdjacency prior;
  // Indexed by prior row, giving the successor row: prior 3 becomes 2 and prior 4 becomes 3. Edges
  // at prior row 2 are dropped because it maps to `kNoRow`.
  std::vector<uint32_t> successor_of{0, 1, kNoRow, 2, 3};
  // One mask per prior source row. Bit 2 is set for row 1, so its prior call is not kept; the
  // added call from 1 to 0, which has 2 as its third value, takes its place.
  std::vector<uint8_t> replaced{0, 0b00100, 0, 0, 0};
  // Each entry starts with the destination and then the source. For destination 4, the third
  // values 5, 4 and 3 are listed backwards, and the merge must sort them into similar_to,
  // requests, notifies.
  std::vector<LoggedEdge> added{
      {4, 1, 5, 1, 1, kNotifies}, {0, 1, 2, 1, 0, kCalls}, {4, 1, 4, 1, 0, kRequests}, {4, 0, 3, 0, 0, kSimilar}};
  MergeFixture() {
    // In-edges of prior 0: 4 defines, 1, 2 and 3 call; of prior 1: 2 refers, 0 calls.
    prior.offsets = ColumnArray<uint64_t>(std::vector<uint64_t>{0, 4, 6, 6, 6, 6});
    // The offsets 0, 4, 6, 6, 6, 6 give row 0 the first four entries, row 1 the next two, and rows
    // 2 to 4 none. `kinds` runs parallel to this column.
    prior.targets = ColumnArray<uint32_t>(std::vector<uint32_t>{4, 1, 2, 3, 2, 0});
    prior.kinds = ColumnArray<uint16_t>(std::vector<uint16_t>{kDefines, kCalls, kCalls, kCalls, kRefs, kCalls});
  }
  PriorInEdges in_edges() const { return {prior, successor_of, replaced}; }
};

// Returns the in-edges in stored order, unsorted, because the order is what the merge tests check.
std::vector<std::pair<uint32_t, uint16_t>> in_edges_of(const CsrAdjacency& a, uint64_t d) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  auto t = csr_targets(a, d);
  auto k = csr_kinds(a, d);
  EXPECT_TRUE(t && k);
  if (t && k)
    for (size_t i = 0; i < t->size(); ++i) out.emplace_back((*t)[i], (*k)[i]);
  return out;
}

TEST(MergeInEdges, TranslatedPriorInEdgesTakeTheAddedOnesAtTheirLogPlaces) {
  const MergeFixture f;
  // One destination for each forward edge of the successor graph. The merged in-edges must agree
  // in number: three into 0, one into 1 and three into 4, seven in all.
  const std::vector<uint32_t> targets{0, 0, 0, 1, 4, 4, 4};
  // For destination 0, the prior in-edges come from 4, 1, 2 and 3. Row 4 becomes 3, the call from
  // 1 is replaced, row 2 is gone and row 3 becomes 2; adding the new call from 1 gives 3, 1, 2.
  // The 5 is the number of successor rows.
  auto merged = merge_in_edges(f.in_edges(), f.added, targets, 5, "defs-changed");
  ASSERT_TRUE(merged) << merged.error().message;
  using In = std::vector<std::pair<uint32_t, uint16_t>>;
  // The replaced call from 1 comes back at its file's place, before the
  // kept call of the later file; the gone row's edges are dropped.
  EXPECT_EQ(in_edges_of(*merged, 0), (In{{3, kDefines}, {1, kCalls}, {2, kCalls}}));
  // Of the two prior in-edges, the reference came from the dropped row 2, so the call from row 0
  // remains.
  EXPECT_EQ(in_edges_of(*merged, 1), (In{{0, kCalls}}));
  EXPECT_EQ(in_edges_of(*merged, 2), In{});
  EXPECT_EQ(in_edges_of(*merged, 3), In{});
  // A fresh node has only added in-edges: similar_to, then requests, then notifies.
  EXPECT_EQ(in_edges_of(*merged, 4), (In{{0, kSimilar}, {1, kRequests}, {1, kNotifies}}));
}

TEST(MergeInEdges, InconsistentInputsRefuse) {
  struct Case {
    const char* name;
    std::function<void(MergeFixture&, std::vector<uint32_t>&)> spoil;
    std::string message;
  };
  // The first case claims a forward edge into row 2, where the merge gives none. The second adds
  // an edge to row 5 of a universe of rows 0 to 4. The last two break the translation: one entry
  // too few for the five prior rows, then a successor row 7 out of five.
  const std::vector<Case> cases = {
      {"a forward edge the merge does not give", [](MergeFixture&, std::vector<uint32_t>& t) { t.push_back(2); },
       "defs-changed: reverse adjacency disagrees with the rewritten edges (invariant)"},
      {"an added edge past the universe",
       [](MergeFixture& f, std::vector<uint32_t>&) { f.added.push_back({5, 0, 2, 0, 9, kCalls}); },
       "defs-changed: edge endpoint outside the universe"},
      {"a translation of another universe", [](MergeFixture& f, std::vector<uint32_t>&) { f.successor_of.pop_back(); },
       "defs-changed: prior adjacencies disagree (invariant)"},
      {"a translation past the successor rows",
       [](MergeFixture& f, std::vector<uint32_t>&) { f.successor_of[4] = 7; },
       "defs-changed: prior adjacencies disagree (invariant)"},
  };
  for (const Case& c : cases) {
    // A new fixture and valid targets for each case, so that the one spoiled input is what causes
    // the refusal.
    MergeFixture f;
    std::vector<uint32_t> targets{0, 0, 0, 1, 4, 4, 4};
    c.spoil(f, targets);
    auto merged = merge_in_edges(f.in_edges(), f.added, targets, 5, "defs-changed");
    ASSERT_FALSE(merged) << c.name;
    EXPECT_EQ(merged.error().message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace tembic

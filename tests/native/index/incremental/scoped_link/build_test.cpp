// The scoped link against committed generations: a Python tree is built, one
// of its files is edited, and the scoped link of the edit over the first
// generation gives the edges that a full build of the edited tree stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "fs_fixture.h"
#include "index/build_common/stages/apply_product_forms.h"
#include "index/driver/build_driver.h"
#include "index/incremental/scoped_link/overlay.h"
#include "index/generation/generation.h"
#include "index/generation/graph_load.h"
#include "ingest/products/owned_product.h"
#include "ingest/products/products_pack.h"
#include "graph/adjacency.h"
#include "kg/bucket_map.h"
#include "kg/graph_seal.h"
#include "kg/node_access.h"
#include "index/link_precision_fixtures.h"
#include "watchdog.h"

namespace tembic {
namespace {

// run in kApp reaches helper, Store and put across files, so app.py has edges into util.py that
// depend on the import being followed.
constexpr std::string_view kUtil =
    "def helper(x):\n    return x\n\n\nclass Store:\n    def put(self, v):\n        return v\n";
// The new extra goes in ahead of helper, so the definitions that callers point at move down, and
// its call to helper gives util.py a link edge of its own.
constexpr std::string_view kUtilGrown =
    "def extra(z):\n    return helper(z)\n\n\ndef helper(x):\n    return x\n\n\n"
    "class Store:\n    def put(self, v):\n        return v\n";
constexpr std::string_view kApp =
    "from util import helper, Store\n\n\ndef run():\n    s = Store()\n    return helper(s.put(1))\n";
// Only the body of run changes. The import line and the set of definitions stay as in kApp, which
// keeps this edit in the defs-stable case.
constexpr std::string_view kAppEdited =
    "from util import helper, Store\n\n\ndef run():\n    s = Store()\n    return helper(helper(s))\n";

void write_tree(const std::string& root, std::string_view util, std::string_view app) {
  put_old(path_join(root, "util.py"), util);
  put_old(path_join(root, "app.py"), app);
  // This is a second helper that app.py does not import. The name alone therefore has two
  // candidates in the tree, and the import has to choose the one in util.py.
  put_old(path_join(root, "other.py"), "def helper(y):\n    return y\n");
  // Unrelated files, so that a quarter of the tree covers the closures.
  for (int i = 0; i < 8; ++i)
    put_old(path_join(root, "f" + std::to_string(i) + ".py"), "def f" + std::to_string(i) + "():\n    pass\n");
}

// One committed generation, opened as the fast paths open it.
struct Generation {
  std::string dir;
  KnowledgeGraph graph;
  std::vector<FileTableEntry> universe;
  std::shared_ptr<const ProductPack> pack;
  std::optional<ReachGraph> reach;
};

// Failed loads are recorded with EXPECT and do not stop the function, so a partly filled
// Generation can come back. Tests assert on reach before they dereference it.
Generation open_generation(const std::string& index_dir, const std::string& root) {
  Generation g;
  g.dir = current_generation_dir(index_dir);
  auto loaded = load_graph(index_dir);
  EXPECT_TRUE(loaded) << loaded.error().message;
  if (loaded) g.graph = std::move(*loaded);
  // The full build saves a flat node store: each file's block runs from its
  // File row to the next one.
  for (uint64_t id = 0; id < g.graph.node_count; ++id) {
    auto row = node_row(g.graph, id);
    EXPECT_TRUE(row) << id;
    if (!row || row->kind != NodeKind::File) continue;
    // A block's length is known only when the next File row turns up. With File rows at 0 and 5,
    // the visit to row 5 sets the first block's rows to 5 - 0 = 5.
    if (!g.universe.empty()) g.universe.back().rows = static_cast<uint32_t>(id - g.universe.back().first_row);
    // The key comes from the path relative to the source root. The rows value of 0 is a
    // placeholder until the next File row, or the end of the graph, closes the block.
    g.universe.push_back({file_key(tree_relative_path(row->path, root)), id, 0});
  }
  // No File row follows the last block, so the end of the graph closes it.
  if (!g.universe.empty())
    g.universe.back().rows = static_cast<uint32_t>(g.graph.node_count - g.universe.back().first_row);
  g.pack = open_products(g.dir, root);
  EXPECT_TRUE(g.pack);
  auto reach = read_file_no_follow(path_join(g.dir, "reach.bin"), 1ull << 30);
  EXPECT_TRUE(reach);
  if (reach) {
    std::vector<uint8_t> bytes(reach->begin(), reach->end());
    g.reach = read_reach_file(bytes);
  }
  return g;
}

// Finds a block by the path on its File row, written as the graph stores it, and so callers pass
// full source paths. The reference points into g.universe and holds only while that vector is
// alive and unchanged. A miss fails the test and gives a static empty entry, so the reference
// stays valid.
const FileTableEntry& block_of(const Generation& g, const std::string& path) {
  for (const FileTableEntry& e : g.universe) {
    auto row = node_row(g.graph, e.first_row);
    if (row && row->path == path) return e;
  }
  ADD_FAILURE() << "no block for " << path;
  static const FileTableEntry none{};
  return none;
}

// Takes the product that the build itself packed, so the scoped link starts from the same input as
// the full build and no source is parsed again here.
FileProduct stored_product(const Generation& g, const std::string& path) {
  auto bytes = product_bytes_for_path(g.pack.get(), path);
  EXPECT_TRUE(bytes) << path;
  auto product = decode_product_owned(*bytes);
  EXPECT_TRUE(product) << product.error().message;
  return std::move(*product);
}

// The row of each layout entity of a product, on a writer of its own.
std::vector<uint64_t> layout_of(const std::string& path, const FileProduct& product) {
  // On an empty writer the file's entities are numbered from 0, so the ids serve as offsets inside
  // the file's own block wherever that block lies in a generation.
  ShardedInterner in;
  GraphWriter w;
  // The product is copied because the caller's one is still needed: the session records point at
  // it.
  auto ids = apply_product_ids(in, path, FileProduct(product), w);
  EXPECT_TRUE(ids) << ids.error().message;
  return *ids;
}

using EdgeTuple = std::tuple<uint32_t, uint32_t, uint16_t>;

// The relation sits in the low byte of the kind. The high byte plays no part in the choice: 0x0102
// gives 2 and is kept, 0x0107 gives 7 and is dropped. The tuples still carry the full 16 bits, so
// a difference in the high byte fails a comparison.
bool link_relation(uint16_t kind) {
  const uint8_t rel = kind & 0xFF;
  return (rel >= 1 && rel <= 6) || rel == 10 || rel == 13 || rel == 14;
}

// The reference, data-flow and request edges a generation stores from a block.
std::vector<EdgeTuple> stored_edges(const Generation& g, const FileTableEntry& b) {
  std::vector<EdgeTuple> out;
  for (uint64_t n = b.first_row; n < b.first_row + b.rows; ++n) {
    auto targets = csr_targets(g.graph.forward, n);
    auto kinds = csr_kinds(g.graph.forward, n);
    EXPECT_TRUE(targets && kinds);
    for (size_t i = 0; i < targets->size(); ++i)
      if (link_relation((*kinds)[i])) out.emplace_back(static_cast<uint32_t>(n), (*targets)[i], (*kinds)[i]);
  }
  // Sorting makes the comparison independent of edge order, but repeats still count: an edge held
  // twice on one side and once on the other is a mismatch.
  std::sort(out.begin(), out.end());
  return out;
}

// The stored graph keeps request edges in the same adjacency as the others, so both lists of an
// outcome are merged before the comparison with stored_edges.
std::vector<EdgeTuple> scoped_edges(const ScopedFileOutcome& o) {
  std::vector<EdgeTuple> out;
  for (const auto* list : {&o.edges, &o.request_edges})
    for (const ScopedEdge& e : *list) out.emplace_back(e.source, e.target, e.kind);
  std::sort(out.begin(), out.end());
  return out;
}

// The tree of write_tree has 11 files, which gives 11 / 4 = 2. The lower bound of 1 matters for
// trees of fewer than four files, where the division gives 0.
uint64_t decode_cap_of(const Generation& g) { return std::max<uint64_t>(1, g.universe.size() / 4); }

// A tree built, one file rewritten, and the edited tree built afresh: the
// first generation is what the scoped link runs against, the second what it
// must agree with.
struct EditedTree {
  TempTree src, first, second;
  Generation prior, full;

  // The order matters: the first index must be built before the file is rewritten. The second
  // build goes to a separate directory, so it cannot reuse or replace the first generation.
  EditedTree(const std::string& file, std::string_view text) {
    write_tree(src.root(), kUtil, kApp);
    EXPECT_TRUE(run_build(src.root(), first.root()));
    put_old(src.path(file), text);
    EXPECT_TRUE(run_build(src.root(), second.root()));
    prior = open_generation(first.root(), src.root());
    full = open_generation(second.root(), src.root());
    EXPECT_TRUE(prior.reach);
  }
};

TEST(ScopedLinkBuild, DefsStableEditGivesTheEdgesOfAFullBuild) {
  Watchdog dog("scoped link against a full build");
  EditedTree t("app.py", kAppEdited);
  ASSERT_TRUE(t.prior.reach);
  const std::string app = t.src.path("app.py");
  // The product of the edited text comes from the second generation, while the block and its key
  // come from the first, since the link runs over the first universe.
  const FileProduct fresh = stored_product(t.full, app);
  const FileTableEntry& block = block_of(t.prior, app);
  // The record holds a pointer to fresh, so fresh has to outlive the link call.
  std::vector<SessionFileRecord> records = {{app, &fresh, layout_of(app, fresh), block.key}};
  ShardedInterner in;
  const ScopedLinkInputs inputs{in, t.prior.pack.get(), decode_cap_of(t.prior), &*t.prior.reach};
  auto out = scoped_link_files(inputs, t.prior.graph, t.prior.universe, records);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  // Node ids are compared directly, with no translation. That works because the edit adds and
  // removes no definition, so rows have the same ids in both generations.
  const std::vector<EdgeTuple> want = stored_edges(t.full, block_of(t.full, app));
  // Two empty lists would be equal as well, so this keeps the comparison below from passing
  // without testing anything.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(scoped_edges((*out)[0]), want);
}

TEST(ScopedLinkBuild, DefsChangedEditGivesTheEdgesOfAFullBuild) {
  Watchdog dog("scoped link of a defs-changed edit against a full build");
  EditedTree t("util.py", kUtilGrown);
  ASSERT_TRUE(t.prior.reach);
  const std::string util = t.src.path("util.py"), app = t.src.path("app.py");
  const FileProduct edited_product = stored_product(t.full, util);
  const FileProduct app_product = stored_product(t.prior, app);
  // The edited file is applied and sealed alone, so this graph holds just its rows. The link takes
  // those in place of the file's block in the prior graph.
  ShardedInterner seal_interner;
  GraphWriter fw;
  ASSERT_TRUE(apply_product_ids(seal_interner, util, FileProduct(edited_product), fw));
  auto seal = seal_graph(std::move(fw));
  ASSERT_TRUE(seal) << seal.error().message;
  // The one extra row is the new function extra. Blocks behind util.py therefore move up by one
  // id, which the expected edges of the full build already reflect.
  ASSERT_EQ(seal->node_count, block_of(t.prior, util).rows + 1u);

  std::vector<EditedFileRecord> edited = {
      {util, &edited_product, layout_of(util, edited_product), block_of(t.prior, util).key, &*seal}};
  // The text of app.py is unchanged, so its prior product still holds. It is linked again because
  // its edges point at rows of util.py that have moved.
  std::vector<DirtyFileRecord> dirty = {{app, &app_product, layout_of(app, app_product), block_of(t.prior, app).key}};
  ShardedInterner in;
  const ScopedLinkInputs inputs{in, t.prior.pack.get(), decode_cap_of(t.prior), &*t.prior.reach};
  auto out = scoped_link_defs_changed(inputs, t.prior.graph, t.prior.universe, edited, dirty);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  const std::vector<EdgeTuple> want_util = stored_edges(t.full, block_of(t.full, util));
  const std::vector<EdgeTuple> want_app = stored_edges(t.full, block_of(t.full, app));
  EXPECT_FALSE(want_util.empty());
  EXPECT_FALSE(want_app.empty());
  // Outcomes come back with the edited files first and the dirty files after them.
  EXPECT_EQ(scoped_edges((*out)[0]), want_util);
  EXPECT_EQ(scoped_edges((*out)[1]), want_app);
}

// Each caller of a precision tree, as a session over the tree's own
// generation, links exactly as the full build stored it.
class ScopedLinkPrecision : public ::testing::TestWithParam<PrecisionCase> {};

// A single generation plays both parts here: it is the prior state for the link and also the
// source of the expected edges. The caller's text is unchanged, so any difference comes from the
// scoped link.
TEST_P(ScopedLinkPrecision, SessionCallersGetTheEdgesOfAFullBuild) {
  Watchdog dog("scoped link of a precision tree");
  const PrecisionCase& c = GetParam();
  TempTree src, index;
  for (const auto& [path, text] : c.files) put_old(src.path(path), text);
  ASSERT_TRUE(run_build(src.root(), index.root()));
  Generation g = open_generation(index.root(), src.root());
  ASSERT_TRUE(g.reach);
  for (const std::string& caller : c.callers) {
    const std::string path = src.path(caller);
    const FileProduct product = stored_product(g, path);
    const FileTableEntry& block = block_of(g, path);
    std::vector<SessionFileRecord> records = {{path, &product, layout_of(path, product), block.key}};
    ShardedInterner in;
    // The cap is the whole file count rather than a quarter of it. These trees can be small, and a
    // closure that covers all of a tree must not be declined.
    const ScopedLinkInputs inputs{in, g.pack.get(), g.universe.size(), &*g.reach};
    auto out = scoped_link_files(inputs, g.graph, g.universe, records);
    ASSERT_TRUE(out) << caller << ": " << out.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(scoped_edges((*out)[0]), stored_edges(g, block)) << caller;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ScopedLinkPrecision, ::testing::ValuesIn(kPrecisionCases),
                         [](const ::testing::TestParamInfo<PrecisionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tembic

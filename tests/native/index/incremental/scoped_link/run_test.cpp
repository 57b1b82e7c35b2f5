// The scoped link run end to end: a small Python tree is linked whole, then
// edits of it are linked scoped against that generation and compared with a
// whole link of the edited tree.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "fs_fixture.h"
#include "graph/edge_kind.h"
#include "index/build_common/stages/apply_product_forms.h"
#include "index/incremental/scoped_link/overlay.h"
#include "index/build_common/stages/link_stage.h"
#include "resolve/request_matching.h"
#include "index/incremental/scoped_link/stages.h"
#include "index/full_build/writer_link_graph.h"
#include "ingest/pipeline/pending_rows.h"
#include "kg/graph_seal.h"
#include "kg/graph_writer.h"
#include "kg/kg_fixtures.h"
#include "language/qz_lang.h"
#include "resolve/reference_rows.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

using testing_kg::item;
using testing_kg::member;

// One source file of a test tree. Its index in the tree's vector is also its index in
// `Linked::universe` and `Linked::mappings`, so the tests address all three with the same number.
struct TreeFile {
  std::string path;
  FileProduct product;
};

// `scope` is an index into the file's layout, where 0 is the file itself and 1 its first entity.
// `category` is taken as a raw byte so that tests can pass values such as 7 and 9 beside the named
// kinds.
ProductRow call(uint32_t scope, std::string name, uint32_t at, uint8_t category = kRefCall) {
  ProductRow r;
  r.scope = scope;
  r.name = std::move(name);
  r.start = at;
  r.end = at + 4;
  r.category = category;
  return r;
}

// A plain call row with a receiver type added. The layout check carries the role through as
// `receiver_origin` and the qualifier kind as `mode`, which is why both are set beside the type
// name.
ProductRow receiver_call(uint32_t scope, std::string name, std::string type, uint32_t at) {
  ProductRow r = call(scope, std::move(name), at);
  r.receiver_type = std::move(type);
  r.receiver_type_role = 1;
  r.qualifier_kind = 2;
  return r;
}

// `position` is the slot in the call, counted over all arguments. When a literal in slot 1 is
// skipped, the argument after it still reports position 2.
CallArgument arg(std::string text, uint16_t position, ArgumentClass cls = ArgumentClass::Identifier) {
  CallArgument a;
  a.text = std::move(text);
  a.position = position;
  a.cls = cls;
  return a;
}

// The bytes depend on the seed alone, so two definitions given the same seed have identical
// signatures. Seed 7 gives 7, 10, 13 and so on up to 196; the cast wraps sums above 255.
// `definition` is a layout index like a row's scope.
SketchRecord sketch(uint32_t definition, uint8_t seed) {
  SketchRecord s;
  s.definition = definition;
  for (size_t i = 0; i < 64; ++i) s.sketch[i] = static_cast<uint8_t>(seed + i * 3);
  s.shingles = 40;
  return s;
}

// a.py: helper(value), class Widget with run; helper calls run on a Widget.
FileProduct a_product(bool extra_def) {
  // With `extra_def` a new function comes first in the outline, which moves each later entity one
  // place down the layout and each later node of the tree one id up.
  FileProduct p;
  if (extra_def) p.items.push_back(item("extra", SymbolKind::Function, "(extra)", 0, 5));
  p.items.push_back(item("helper", SymbolKind::Function, "(value)", 10, 40));
  OutlineItem widget = item("Widget", SymbolKind::Class, "", 50, 90);
  widget.members = {member("run", SymbolKind::Method, "(self)")};
  p.items.push_back(widget);
  // The layout index of helper: 1 directly after the file entity, or 2 when extra stands before
  // it. The rows, parameters and sketch below must all use it, or they would describe extra
  // instead.
  const uint32_t helper = extra_def ? 2 : 1;
  p.rows = {receiver_call(helper, "run", "Widget", 20)};
  // Scope 1 is extra itself here, so the new definition also brings a new reference edge from a
  // node the prior generation does not have.
  if (extra_def) p.rows.push_back(call(1, "helper", 2));
  p.returns = {{"helper", "int"}};
  p.entity_params = {{helper, {{"value", std::nullopt}}}};
  p.sketches = {sketch(helper, 7)};
  return p;
}

// b.py imports a.py; main calls helper with one argument, run on a Widget,
// something defined nowhere, a kind-7 row and an argument of kind 3.
FileProduct b_product(bool edited) {
  // The flag changes the name of one called function and nothing in `items`. The layout therefore
  // stays file plus main, and a mapping taken from the unedited tree still fits the edited
  // product.
  FileProduct p;
  p.items = {item("main", SymbolKind::Function, "()", 0, 80)};
  // Scope 0 makes the file the importer. This import is what the session's imports are compared on
  // against the carried reach graph.
  p.rows.push_back(call(0, "a.py", 1, kRefImport));
  ProductRow h = call(1, "helper", 10);
  // Three arguments for a helper that takes one parameter: x can flow into it, the literal is
  // skipped, and y is recorded at position 2 with no parameter to reach.
  h.arguments = {arg("x", 0), arg("1", 1, ArgumentClass::Literal), arg("y", 2)};
  p.rows.push_back(h);
  p.rows.push_back(receiver_call(1, "run", "Widget", 20));
  p.rows.push_back(call(1, edited ? "elsewhere" : "nowhere", 30));
  p.rows.push_back(call(1, "helper", 40, 7));
  // The method and path equal the name of the route in c.py, so the whole link and the scoped link
  // both have a request edge to find, with main as its source.
  p.requests = {{"GET", "/users", 1, 60, 70}};
  // Seed 7 is also the seed of helper in a.py, so the two signatures are equal and the whole link
  // has a similar pair that crosses files.
  p.sketches = {sketch(1, 7)};
  return p;
}

// c.py: another helper and a route.
FileProduct c_product() {
  // The second helper makes that name ambiguous. A session holding b.py alone must therefore
  // decode both a.py and c.py, the closure of two files that the decode cap tests count on.
  FileProduct p;
  p.items = {item("helper", SymbolKind::Function, "(other)", 0, 20), item("GET /users", SymbolKind::Route, "", 30, 40)};
  p.rows = {call(1, "main", 5)};
  return p;
}

// The order is part of the fixture: the tests use index 0 for a.py, 1 for b.py and 2 for c.py.
std::vector<TreeFile> tree_v1() {
  return {{"a.py", a_product(false)}, {"b.py", b_product(false)}, {"c.py", c_product()}};
}

// The writer seam of the link stage, keeping the edges the stage appends.
class RecordingGraph final : public LinkGraph {
 public:
  // Takes over the writer, so nodes must be applied and their counts read before the recorder is
  // built.
  explicit RecordingGraph(GraphWriter w) : inner(std::move(w)) {}
  // Public because `link_whole` takes the sealed graph from it once the link stage is done.
  WriterLinkGraph inner;
  std::vector<ResolvedEdge> appended;
  uint64_t node_count() const override { return inner.node_count(); }
  std::span<const uint32_t> edge_sources() const override { return inner.edge_sources(); }
  std::span<const uint32_t> edge_targets() const override { return inner.edge_targets(); }
  std::span<const uint16_t> edge_kinds() const override { return inner.edge_kinds(); }
  uint8_t node_kind(uint64_t row) const override { return inner.node_kind(row); }
  std::optional<LinkNodeView> node_view(uint64_t row) const override { return inner.node_view(row); }
  // Edges are copied before they are passed on, in the order of the calls. That order is what the
  // scoped outcomes are compared with, as the equality checks on edge vectors are order-sensitive.
  void append_edges(std::span<const ResolvedEdge> edges) override {
    appended.insert(appended.end(), edges.begin(), edges.end());
    inner.append_edges(edges);
  }
  Status<> seal() override { return inner.seal(); }
};

// A tree linked whole, as a generation the scoped link runs against.
struct Linked {
  // The sealed graph of the whole link, which the scoped runs read as the prior generation.
  KnowledgeGraph graph;
  std::vector<ResolvedEdge> edges;  // appended by the link stage
  std::vector<EvidenceRecord> evidence;
  std::vector<FileTableEntry> universe;  // one block per file, tree order
  // Rows are relative to the file's first row. In a block starting at 10, the value 3 means node
  // 13, so the same mapping still holds when earlier files grow and the block moves.
  std::vector<std::vector<uint64_t>> mappings;  // per file: the row of each layout entity
  // Encoded rather than kept as structs, so that a scoped run goes through the product decoder for
  // its closure files.
  std::map<std::string, std::vector<uint8_t>> products;  // encoded, by path
  // Empty when the reach file could not be read. Tests assert it before they dereference it.
  std::optional<ReachGraph> reach;
};

// Applies each file's product to one writer, spills the pending rows, runs the link stage over
// them and keeps everything the scoped runs and the comparisons need. Failures are `EXPECT`s,
// since a function returning a value cannot use gtest's `ASSERT` macros.
Linked link_whole(const std::vector<TreeFile>& files, size_t workers = 2) {
  Linked out;
  TempTree tree;
  ShardedInterner in;
  GraphWriter w;
  PendingRows pending;
  for (const TreeFile& f : files) {
    // Read before the product is applied: the node count is then the id of the file's first row,
    // and the growth of the count afterwards is the size of its block.
    const uint64_t first = w.node_count();
    // A copy is handed over because `f.product` is still needed intact for the encoding below.
    auto rows = apply_product(in, f.path, FileProduct(f.product), w, pending.refs, &pending);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<uint64_t> mapping;
    // The canonical rows carry ids of the whole graph; subtracting `first` makes them relative to
    // the block.
    for (const CanonicalRow& r : *rows) mapping.push_back(r.node - first);
    out.mappings.push_back(std::move(mapping));
    out.universe.push_back({file_key(f.path), first, static_cast<uint32_t>(w.node_count() - first)});
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(encode_product(f.product, bytes));
    out.products[f.path] = std::move(bytes);
  }
  auto set = SpillSet::create(tree.path(".refs.spill"));
  EXPECT_TRUE(set);
  EXPECT_TRUE(write_pending_rows(*set, std::move(pending), 0));
  // The writers are closed before the link stage is given their paths, so that the records are in
  // the files when it reads them.
  for (auto& s : set->writers) EXPECT_TRUE(s.close());
  LinkInput input;
  add_side_references(input, set->refs().side_list());
  input.refs_spill = set->writers[0].path();
  input.spilled = set->writers[0].records();
  LinkSpillSet spills;
  // The order must match the spill set's writers: writer 0 holds the references, and writers 1 to
  // 5 hold arguments, parameters, returns, signatures and requests. A swapped entry would point
  // the link at records of another kind.
  SpillEntry* entries[] = {&spills.args, &spills.params, &spills.rets, &spills.sigs, &spills.reqs};
  for (size_t i = 0; i < 5; ++i) *entries[i] = {set->writers[i + 1].path(), 0, set->writers[i + 1].records()};

  RecordingGraph graph(std::move(w));
  LinkOptions options;
  options.workers = workers;
  // The matcher is plugged in through the options; the request edges compared later come from it.
  options.match_requests = match_request_records;
  auto linked = link_stage(in, graph, std::move(input), std::move(spills), std::nullopt, options);
  EXPECT_TRUE(linked) << linked.error().message;
  // Taken after the link stage has returned, when all of its appended edges are recorded.
  out.edges = std::move(graph.appended);
  out.evidence = std::move(linked->evidence);
  out.reach = read_reach_file(linked->reach_bin);
  // Nothing here calls `seal` directly, so the check below also expects the link stage to have
  // sealed the graph it was given.
  auto sealed = graph.inner.take_sealed();
  EXPECT_TRUE(sealed.has_value());
  out.graph = std::move(*sealed);
  return out;
}

// The returned function holds a reference to `prior`, which must outlive it. It ignores the pack
// argument, which is why the runs can pass a null pack, and it returns a copy of the bytes, or
// nothing for a path the tree does not have.
ProductFetch fetch_from(const Linked& prior) {
  return [&prior](const ProductPack*, std::string_view path) -> std::optional<std::vector<uint8_t>> {
    auto it = prior.products.find(std::string(path));
    if (it == prior.products.end()) return std::nullopt;
    return it->second;
  };
}

// The range is half open: a block with first row 10 and 4 rows holds nodes 10 to 13, and a block
// of no rows holds none.
bool in_block(const FileTableEntry& b, uint64_t node) { return node >= b.first_row && node < b.first_row + b.rows; }

// The low byte of an edge kind is the relation, so the comparison masks off the high byte, which
// would otherwise make graded edges differ from the bare relation code.
bool is_request_edge(const ResolvedEdge& e) {
  const uint16_t rel = e.kind & 0xFF;
  return rel == relation_code(EdgeRelation::Requests) || rel == relation_code(EdgeRelation::Notifies);
}

// What a whole link gave the files of `block`: reference edges (with their
// data_flows edges), request edges, and evidence, each in link order.
struct FileLinks {
  // Request edges are kept apart because `ScopedFileOutcome` reports them in a vector of their
  // own.
  std::vector<ResolvedEdge> edges, requests;
  std::vector<EvidenceRecord> evidence;
};

// An edge belongs to the file of its source and evidence to the file of its `from` node, so edges
// coming in from other files are not counted. Appending in one pass keeps the link order within
// each list.
FileLinks links_of(const Linked& whole, const FileTableEntry& block) {
  FileLinks out;
  for (const ResolvedEdge& e : whole.edges) {
    // Similar pairs are left out: a scoped outcome carries signature rows for them rather than
    // finished edges.
    if (!in_block(block, e.source) || (e.kind & 0xFF) == relation_code(EdgeRelation::SimilarTo)) continue;
    (is_request_edge(e) ? out.requests : out.edges).push_back(e);
  }
  for (const EvidenceRecord& e : whole.evidence)
    if (in_block(block, e.from)) out.evidence.push_back(e);
  return out;
}

// Compares element by element, order included. The size assertion guards the indexing below it;
// when it fails it leaves this helper, and the calling test goes on.
void expect_same_links(const ScopedFileOutcome& scoped, const FileLinks& whole, const std::string& what) {
  EXPECT_EQ(scoped.edges, whole.edges) << what;
  EXPECT_EQ(scoped.request_edges, whole.requests) << what;
  ASSERT_EQ(scoped.evidence.size(), whole.evidence.size()) << what;
  for (size_t i = 0; i < scoped.evidence.size(); ++i) EXPECT_TRUE(scoped.evidence[i] == whole.evidence[i]) << what << i;
}

// Builds the callback that the session entry points call with their view of the prior graph. `in`
// and `prior` are captured by reference and `reach` as a pointer, so all three must live until the
// run has ended.
ScopedLinkRun run_with(ShardedInterner& in, const Linked& prior, uint64_t cap, const ReachGraph* reach) {
  return [&in, &prior, cap, reach](const PriorView& view, std::span<const ScopedFile> session) {
    return scoped_link(in, view, nullptr, fetch_from(prior), session, cap, reach);
  };
}

// The tree before and after a body edit of b.py, each linked whole, and the
// session record of the edited file.
struct BodyEditOfB {
  // Members are initialised in declaration order, and `whole` is linked from `v2`, so `v2` has to
  // stay declared before it.
  Linked prior = link_whole(tree_v1());
  std::vector<TreeFile> v2 = [] {
    std::vector<TreeFile> files = tree_v1();
    files[1].product = b_product(true);
    return files;
  }();
  Linked whole = link_whole(v2);
  // The records point into `v2` and use the prior tree's mapping and key for the edited product.
  // That is valid because the edit leaves the definitions alone. The object must outlive the
  // returned records.
  std::vector<SessionFileRecord> records() const {
    return {{"b.py", &v2[1].product, prior.mappings[1], prior.universe[1].key}};
  }
};

TEST(ScopedLinkRun, DefsStableEditLinksAsTheWholeEditedTree) {
  Watchdog dog("scoped link, defs-stable");
  BodyEditOfB edit;
  const Linked& prior = edit.prior;
  const Linked& whole = edit.whole;
  ASSERT_TRUE(prior.reach);

  // A fresh interner: `link_whole` used its own, so the run cannot lean on string ids left over
  // from the whole link.
  ShardedInterner in;
  std::vector<SessionFileRecord> records = edit.records();
  // The cap is 2 because helper is defined in a.py and c.py, both outside the session. The renamed
  // call, elsewhere, adds no file.
  auto out = scoped_link_files(prior.graph, prior.universe, records, run_with(in, prior, 2, &*prior.reach));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  const ScopedFileOutcome& b = (*out)[0];
  expect_same_links(b, links_of(whole, whole.universe[1]), "b.py");

  // The fixture exercises calls, an argument flow, a request edge and the
  // kind-7 row read as a call (two helper calls, one data_flows edge).
  auto count = [&](uint16_t rel) {
    return std::count_if(b.edges.begin(), b.edges.end(), [&](const ResolvedEdge& e) { return (e.kind & 0xFF) == rel; });
  };
  // The three are the two helper calls, one of them the kind-7 row, and the call of run.
  EXPECT_GE(count(kRelCalls), 3);
  // One edge from two recorded arguments: helper has a single parameter, so x at position 0 has a
  // target and y at position 2 has none.
  EXPECT_EQ(count(relation_code(EdgeRelation::DataFlows)), 1);
  EXPECT_EQ(b.request_edges.size(), 1u);
  ASSERT_EQ(b.dataflow.size(), 2u);  // x and y; the literal of kind 3 is skipped
  EXPECT_EQ(b.dataflow[0].expression, std::optional<std::string>("x"));
  EXPECT_EQ(b.dataflow[1].position, 2u);
  // The call of elsewhere, a name none of the three files defines.
  EXPECT_EQ(b.tallies.external, 1u);
  ASSERT_EQ(b.signature_rows.size(), 1u);
  // main is layout entity 1, so its node is the block's first row plus the mapping's entry 1.
  EXPECT_EQ(b.signature_rows[0].node, prior.universe[1].first_row + prior.mappings[1][1]);
}

TEST(ScopedLinkRun, DefsChangedEditLinksAsTheWholeEditedTree) {
  Watchdog dog("scoped link, defs-changed");
  const Linked prior = link_whole(tree_v1());
  ASSERT_TRUE(prior.reach);
  std::vector<TreeFile> v3 = tree_v1();
  v3[0].product = a_product(true);
  const Linked whole = link_whole(v3);
  // Confirms that the edit moves ids: b.py's block starts one row later in the new tree than in
  // the prior one.
  ASSERT_EQ(whole.universe[0].rows, prior.universe[0].rows + 1);

  // The edited file's fresh seal and its layout on it.
  GraphWriter fw;
  // This writer holds a.py alone, so its node ids already count from the file's first row and need
  // no subtraction, unlike the ones in `link_whole`.
  auto rows = compute_canonical_ids(fw, "a.py", v3[0].product.items);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<uint64_t> mapping;
  for (const CanonicalRow& r : *rows) mapping.push_back(r.node);
  // Sealing consumes the writer, so the canonical ids are computed first.
  auto seal = seal_graph(std::move(fw));
  ASSERT_TRUE(seal) << seal.error().message;

  ShardedInterner in;
  std::vector<EditedFileRecord> edited = {{"a.py", &v3[0].product, mapping, prior.universe[0].key, &*seal}};
  // b.py is unchanged but calls into a.py, whose nodes move, so it has to be linked again. Its own
  // definitions are as before, and the prior mapping still fits.
  std::vector<DirtyFileRecord> dirty = {{"b.py", &v3[1].product, prior.mappings[1], prior.universe[1].key}};
  // A cap of 1 is enough: a.py and b.py are both in the session, which leaves c.py as the one file
  // with a helper to fetch.
  auto out =
      scoped_link_defs_changed(prior.graph, prior.universe, edited, dirty, run_with(in, prior, 1, &*prior.reach));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 2u);
  // Outcomes come with the edited files first and the dirty ones after them. Both are compared
  // with blocks of the new tree, hence in the new id space.
  expect_same_links((*out)[0], links_of(whole, whole.universe[0]), "a.py");
  expect_same_links((*out)[1], links_of(whole, whole.universe[1]), "b.py");
  // b.py's calls into a.py land on the moved ids.
  EXPECT_FALSE((*out)[1].edges.empty());
}

TEST(ScopedLinkRun, SameOutcomesOnOneAndEightThreads) {
  Watchdog dog("scoped link, threads");
  const Linked prior = link_whole(tree_v1());
  ASSERT_TRUE(prior.reach);
  std::vector<TreeFile> v = tree_v1();
  auto link_on = [&](int threads) {
    // The arena bounds how many threads the parallel work inside `execute` may use.
    tbb::task_arena arena(threads);
    // Holds an error until the lambda assigns it, so a run that never happened would fail the
    // checks below rather than pass as an empty result.
    ScopedResult<std::vector<ScopedFileOutcome>> out = fail(ScopedError("not run"));
    arena.execute([&] {
      // One interner per run, so the order in which threads intern names in one run cannot affect
      // the other.
      ShardedInterner in;
      std::vector<SessionFileRecord> records;
      for (size_t i = 0; i < v.size(); ++i)
        records.push_back({v[i].path, &v[i].product, prior.mappings[i], prior.universe[i].key});
      out = scoped_link_files(prior.graph, prior.universe, records, run_with(in, prior, 3, &*prior.reach));
    });
    return out;
  };
  auto one = link_on(1), eight = link_on(8);
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(eight) << eight.error();
  ASSERT_EQ(one->size(), eight->size());
  for (size_t i = 0; i < one->size(); ++i) {
    EXPECT_EQ((*one)[i].edges, (*eight)[i].edges);
    EXPECT_EQ((*one)[i].request_edges, (*eight)[i].request_edges);
    EXPECT_EQ((*one)[i].signature_rows, (*eight)[i].signature_rows);
    ASSERT_EQ((*one)[i].evidence.size(), (*eight)[i].evidence.size());
    for (size_t k = 0; k < (*one)[i].evidence.size(); ++k)
      EXPECT_TRUE((*one)[i].evidence[k] == (*eight)[i].evidence[k]);
  }
  // The whole tree linked scoped is the whole link.
  const Linked whole = link_whole(v);
  // The session is the unedited tree, so the prior mappings and keys apply to each file, and each
  // outcome must equal its file's share of the whole link.
  for (size_t i = 0; i < v.size(); ++i) expect_same_links((*one)[i], links_of(whole, whole.universe[i]), v[i].path);
}

TEST(ScopedLinkRun, SessionOfTheWholeTreeFetchesNothing) {
  const Linked prior = link_whole(tree_v1());
  ASSERT_TRUE(prior.reach);
  std::vector<TreeFile> v = tree_v1();
  std::vector<SessionFileRecord> records;
  for (size_t i = 0; i < v.size(); ++i)
    records.push_back({v[i].path, &v[i].product, prior.mappings[i], prior.universe[i].key});
  size_t fetched = 0;
  // Returns nothing as well as counting, so a fetch would also make the run fail for want of a
  // product.
  ProductFetch counting = [&](const ProductPack*, std::string_view) -> std::optional<std::vector<uint8_t>> {
    ++fetched;
    return std::nullopt;
  };
  ShardedInterner in;
  // The closure size is read from the phase trace, so tracing is switched on before the run and
  // stderr is captured around it.
  ScopedEnv trace("TEMBIC_PHASE_TRACE", "1");
  testing::internal::CaptureStderr();
  auto out = scoped_link_files(prior.graph, prior.universe, records,
                               [&](const PriorView& view, std::span<const ScopedFile> session) {
                                 return scoped_link(in, view, nullptr, counting, session, 1, &*prior.reach);
                               });
  // The capture is ended before the assertion below, which may leave the test early.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fetched, 0u);
  // Call names: helper, main, nowhere, run (the kind-7 row's name is helper).
  EXPECT_NE(err.find("scoped: closure 0 files over 4 call names (3 session files)"), std::string::npos) << err;
  EXPECT_NE(err.find("scoped: closure decoded"), std::string::npos);
  EXPECT_NE(err.find("scoped: table ready"), std::string::npos);
}

TEST(ScopedLinkRun, DeclinesOfTheRun) {
  const Linked prior = link_whole(tree_v1());
  ASSERT_TRUE(prior.reach);
  std::vector<TreeFile> v = tree_v1();
  // b.py calls helper, defined in a.py and c.py: a closure of two files.
  std::vector<SessionFileRecord> b = {{"b.py", &v[1].product, prior.mappings[1], prior.universe[1].key}};
  // Runs the same prior generation with one ingredient varied per call: the fetch, the cap, the
  // reach graph or the session. Each run gets its own interner, so an earlier decline leaves
  // nothing behind for the next.
  auto run = [&](const ProductFetch& fetch, uint64_t cap, const ReachGraph* reach,
                 std::span<const SessionFileRecord> records) {
    ShardedInterner in;
    return scoped_link_files(prior.graph, prior.universe, records,
                             [&](const PriorView& view, std::span<const ScopedFile> session) {
                               return scoped_link(in, view, nullptr, fetch, session, cap, reach);
                             });
  };
  const ProductFetch stored = fetch_from(prior);
  // The cap is inclusive: a closure of 2 files links at cap 2 and is declined at cap 1.
  EXPECT_TRUE(run(stored, 2, &*prior.reach, b)) << "a closure at the cap links";
  EXPECT_EQ(run(stored, 1, &*prior.reach, b).error(), "scoped: closure of 2 files exceeds the decode cap (1)");
  EXPECT_EQ(run(stored, 2, nullptr, b).error(),
            "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline");

  // Hides one closure file and passes the others through, so the message must name c.py and not
  // a.py, which was found.
  ProductFetch without_c = [&](const ProductPack* p, std::string_view path) {
    return path == "c.py" ? std::nullopt : stored(p, path);
  };
  EXPECT_EQ(run(without_c, 2, &*prior.reach, b).error(), "scoped: no packed product for c.py");
  ProductFetch damaged = [&](const ProductPack* p, std::string_view path) {
    auto bytes = stored(p, path);
    // Overwrites the first byte, part of the magic that the decoder checks, and leaves the length
    // as it was.
    if (bytes && path == "c.py") (*bytes)[0] = 'X';
    return bytes;
  };
  EXPECT_EQ(run(damaged, 2, &*prior.reach, b).error(), "scoped: product decode (c.py): bad product magic");

  // Importing c.py as well diverges from the carried reach graph; importing
  // a.py twice does not.
  FileProduct twice = v[1].product, more = v[1].product;
  // The same target again, so the set of imported files is unchanged and the run still links.
  twice.rows.push_back(call(0, "a.py", 2, kRefImport));
  more.rows.push_back(call(0, "c.py", 2, kRefImport));
  std::vector<SessionFileRecord> r_twice = {{"b.py", &twice, prior.mappings[1], prior.universe[1].key}};
  std::vector<SessionFileRecord> r_more = {{"b.py", &more, prior.mappings[1], prior.universe[1].key}};
  EXPECT_TRUE(run(stored, 2, &*prior.reach, r_twice));
  EXPECT_EQ(run(stored, 2, &*prior.reach, r_more).error(),
            "scoped: session imports diverge from the carried reach graph \u2014 declining to the full pipeline");

  // Layout errors come first, the lowest session file's first.
  FileProduct bad_scope = v[1].product;
  bad_scope.rows.push_back(call(2, "helper", 90));  // entity 2 of a layout of 2
  // One entry short: the layout below has five entities, namely the file, f, C, m and n.
  std::vector<uint64_t> four = {0, 1, 1, 1};
  FileProduct five_layout;
  five_layout.items = {item("f", SymbolKind::Function), item("C", SymbolKind::Class)};
  five_layout.items[1].members = {member("m", SymbolKind::Method), member("n", SymbolKind::Method)};
  // Both files are broken, each in its own way, so the message shows which was reported. The cap
  // of 9 in the runs below keeps the closure size from being a cause.
  std::vector<SessionFileRecord> layouts = {
      {"b.py", &bad_scope, prior.mappings[1], prior.universe[1].key},
      {"a.py", &five_layout, four, prior.universe[0].key},
  };
  EXPECT_EQ(run(stored, 9, &*prior.reach, layouts).error(), "scoped: entity index outside the file layout");
  // With the order reversed the mapping length error is reported, which shows that position in the
  // session decides and not the kind of error.
  std::swap(layouts[0], layouts[1]);
  EXPECT_EQ(run(stored, 9, &*prior.reach, layouts).error(), "scoped: layout mapping length 4 != fresh layout 5");
}

TEST(ScopedLinkRun, LayoutCheckOfOneFile) {
  ShardedInterner in;
  FileProduct p;
  p.items = {item("f", SymbolKind::Function)};
  // An import given an argument, to show that arguments of rows that are not calls are dropped.
  ProductRow import = call(1, "lib.py", 0, kRefImport);
  import.arguments = {arg("ignored", 0)};
  ProductRow typed = call(1, "make", 5);
  typed.receiver_type = "Maker";
  typed.qualifier_kind = 3;
  typed.receiver_type_role = 1;
  typed.arguments = {arg("a", 0), arg("b", 1, ArgumentClass::Literal), arg("c", 2, ArgumentClass::Member)};
  // Both the category and the qualifier kind lie outside the values the rows use elsewhere; the
  // row must still come out as a reference, attributed to the file.
  ProductRow odd = call(0, "odd", 9, 9);
  odd.qualifier_kind = 7;
  p.rows = {import, typed, odd};
  // The layout has entities 0 and 1, so a request of entity 2 is left out of the result. A
  // reference row with such a scope is an error instead, as `DeclinesOfTheRun` shows.
  p.requests = {{"GET", "/x", 1, 1, 2}, {"GET", "/y", 2, 3, 4}};  // the second outside the layout
  // The sketch of definition 2 is dropped in the same way, leaving one signature row.
  p.sketches = {sketch(2, 1), sketch(1, 1)};
  // Entity 0 maps to row 0 and entity 1 to row 3 of a block of 4 rows starting at node 100, so the
  // file is node 100 and make's caller is node 103.
  const ScopedFile f{"s.py", &p, {0, 3}, 100, 4};
  auto out = par_scoped_layout_check(in, std::span<const ScopedFile>(&f, 1));
  ASSERT_TRUE(out) << out.error();
  const ScopedLayout& l = (*out)[0];
  ASSERT_EQ(l.references.size(), 3u);
  EXPECT_EQ(l.references[0].source, 103u);
  EXPECT_EQ(l.references[0].kind, kRefImport);
  // Looked up after the check, which must have interned the receiver's name for the ids to agree.
  EXPECT_EQ(l.references[1].receiver_id, in.intern_find("Maker"));
  EXPECT_EQ(l.references[1].receiver_origin, 1u);
  EXPECT_EQ(l.references[1].mode, 3u);
  // Kind 9 reads as a call, sub-kind 7 as mode 0: as in a whole build.
  EXPECT_EQ(l.references[2].kind, kRefCall);
  EXPECT_EQ(l.references[2].mode, 0u);
  EXPECT_EQ(l.references[2].source, 100u);
  EXPECT_EQ(l.references[0].path_id, in.intern_find("s.py"));
  ASSERT_EQ(l.arguments.size(), 2u);  // the import passes none, the literal is skipped
  EXPECT_EQ(l.arguments[1].expression, std::optional<std::string>("c"));
  EXPECT_EQ(l.arguments[1].position, 2u);
  // The row names plus the receiver type. Argument texts such as a and c are not among them.
  EXPECT_EQ(l.names, (std::set<std::string>{"Maker", "lib.py", "make", "odd"}));
  EXPECT_EQ(l.list_names, (std::set<std::string>{"Maker"}));
  // The import's target is missing here, while the row of kind 9 counts, since it is read as a
  // call.
  EXPECT_EQ(l.call_names, (std::set<std::string>{"make", "odd"}));
  ASSERT_EQ(l.requests.size(), 1u);
  EXPECT_EQ(l.requests[0].node, 103u);
  ASSERT_EQ(l.signature_rows.size(), 1u);
  EXPECT_EQ(l.signature_rows[0].node, 103u);

  // Row 4 is the first one past a block of 4 rows: node 104, where the last valid node is 103.
  const ScopedFile edge{"s.py", &p, {0, 4}, 100, 4};
  EXPECT_EQ(par_scoped_layout_check(in, std::span<const ScopedFile>(&edge, 1)).error(),
            "scoped: layout mapping outside the file's rows");
}

TEST(ScopedLinkRun, ClosureFileWithoutABlock) {
  const Linked prior = link_whole(tree_v1());
  DefsStableView view(prior.graph, prior.universe);
  // gone.py has readable product bytes and a key the universe does not hold, so the missing block
  // is the one reason to fail.
  std::vector<ClosureFile> files = {{"a.py", prior.universe[0].key, prior.products.at("a.py")},
                                    {"gone.py", 12345, prior.products.at("c.py")}};
  EXPECT_EQ(par_decode_products(view, files).error(), "scoped: gone.py missing from the universe");

  // Of several failing files the first in closure order is named, whatever
  // the thread count.
  std::vector<ClosureFile> many;
  for (int i = 0; i < 40; ++i)
    many.push_back({"a" + std::to_string(i) + ".py", prior.universe[0].key, prior.products.at("a.py")});
  // Three files fail for different reasons: bytes cut short at 17, an unknown key at 29, no bytes
  // at 33. The expected message is that of index 17, even if a later file fails sooner on another
  // thread.
  many[17].bytes.resize(8);
  many[29].file_key = 999;
  many[33].bytes.clear();
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_EQ(par_decode_products(view, many).error(), "scoped: product decode (a17.py): truncated product")
          << threads;
    });
  }
  // Drops gone.py, so the remaining a.py decodes and gets its first node from its universe block.
  files.pop_back();
  auto decoded = par_decode_products(view, files);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ((*decoded)[0].first_node, prior.universe[0].first_row);
  EXPECT_EQ((*decoded)[0].product.returns.size(), 1u);
}

// A prior view that counts the name lookups it answers.
class CountingView final : public PriorView {
 public:
  // Keeps a reference, so the wrapped view must outlive this one.
  explicit CountingView(const PriorView& inner) : inner_(inner) {}
  std::vector<NameCandidate> candidates_by_name(std::string_view name) const override {
    // Guards the counter against lookups made from several threads at once.
    std::lock_guard lock(mu_);
    ++asked[std::string(name)];
    return inner_.candidates_by_name(name);
  }
  std::vector<std::pair<uint64_t, std::string>> files() const override { return inner_.files(); }
  std::vector<std::pair<uint64_t, std::string>> routes_and_channels() const override {
    return inner_.routes_and_channels();
  }
  std::optional<uint64_t> block_base(uint64_t key) const override { return inner_.block_base(key); }
  // Mutable because the lookup that counts is const; public so that the test can copy it out after
  // the run.
  mutable std::map<std::string, int> asked;

 private:
  const PriorView& inner_;
  mutable std::mutex mu_;
};

// The closure's names are among the table's: the link asks the prior view
// for each name once, and links as the whole edited tree all the same.
TEST(ScopedLinkRun, EachNameIsLookedUpOnce) {
  Watchdog dog("scoped link, one lookup per name");
  BodyEditOfB edit;
  const Linked& prior = edit.prior;
  const Linked& whole = edit.whole;
  ASSERT_TRUE(prior.reach);
  ShardedInterner in;
  std::map<std::string, int> asked;
  std::vector<SessionFileRecord> records = edit.records();
  auto out = scoped_link_files(prior.graph, prior.universe, records,
                               [&](const PriorView& view, std::span<const ScopedFile> session) {
                                 CountingView counting(view);
                                 auto linked = scoped_link(in, counting, nullptr, fetch_from(prior), session, 2,
                                                           &*prior.reach);
                                 // Copied out here because the counting view ends with this
                                 // callback.
                                 asked = counting.asked;
                                 return linked;
                               });
  ASSERT_TRUE(out) << out.error();
  expect_same_links((*out)[0], links_of(whole, whole.universe[1]), "b.py");
  // helper and run are call names as well as names of the table.
  EXPECT_TRUE(asked.contains("helper"));
  EXPECT_TRUE(asked.contains("run"));
  // On an empty map this loop would check nothing, so the two lookups asserted before it make sure
  // that names were counted at all.
  for (const auto& [name, n] : asked) EXPECT_EQ(n, 1) << name;
}

// Products are fetched on the pool, in closure order; of several files
// without one, the first in closure order is named whatever the threads.
TEST(ScopedLinkRun, ClosureFetchNamesTheFirstFileWithoutAProduct) {
  Watchdog dog("scoped link, closure fetch");
  const Linked prior = link_whole(tree_v1());
  std::vector<std::pair<std::string, uint64_t>> closure;
  // Forty entries with keys 100 to 139, so a result in the wrong place shows up in both its path
  // and its key.
  for (int i = 0; i < 40; ++i) closure.emplace_back("f" + std::to_string(i) + ".py", 100 + i);
  const std::set<std::string> missing = {"f13.py", "f21.py", "f38.py"};
  // Each product is simply the bytes of its own path, which lets a fetched entry be traced back to
  // the file it was asked for.
  const ProductFetch fetch = [&](const ProductPack*, std::string_view path) -> std::optional<std::vector<uint8_t>> {
    if (missing.contains(std::string(path))) return std::nullopt;
    return std::vector<uint8_t>(path.begin(), path.end());
  };
  for (int threads : {1, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_EQ(par_fetch_products(nullptr, fetch, closure).error(), "scoped: no packed product for f13.py")
          << threads;
      // A fetch that succeeds for each path, to check the order of the results rather than the
      // choice of the error.
      const ProductFetch all = [](const ProductPack*, std::string_view path) {
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(path.begin(), path.end()));
      };
      auto fetched = par_fetch_products(nullptr, all, closure);
      ASSERT_TRUE(fetched) << fetched.error();
      ASSERT_EQ(fetched->size(), closure.size());
      for (size_t i = 0; i < closure.size(); ++i) {
        EXPECT_EQ((*fetched)[i].path, closure[i].first);
        EXPECT_EQ((*fetched)[i].file_key, closure[i].second);
        EXPECT_EQ(std::string((*fetched)[i].bytes.begin(), (*fetched)[i].bytes.end()), closure[i].first);
      }
    });
  }
  // No fetch given: the stored product of the pack, and none without a pack.
  EXPECT_EQ(par_fetch_products(nullptr, {}, {{"a.py", prior.universe[0].key}}).error(),
            "scoped: no packed product for a.py");
}

// A name defined more often than one lookup task takes: its candidates come
// in NodeId order, the same on one thread and on eight.
TEST(ScopedLinkRun, CandidatesOfACommonNameInNodeOrder) {
  Watchdog dog("scoped link, common name");
  // Three files of 700 classes, each class with a method named common, make 2100 definitions of
  // that name. Class names repeat across the files, so a container alone does not identify a
  // candidate.
  std::vector<TreeFile> files;
  for (int f = 0; f < 3; ++f) {
    FileProduct p;
    for (uint32_t i = 0; i < 700; ++i) {
      // Spans are 5 long and start 10 apart, so classes do not overlap, and the last one ends at
      // 6995, before rare at 7000.
      OutlineItem k = item("K" + std::to_string(i), SymbolKind::Class, "", i * 10, i * 10 + 5);
      k.members = {member("common", SymbolKind::Method, "(self)")};
      p.items.push_back(std::move(k));
    }
    p.items.push_back(item("rare", SymbolKind::Function, "()", 7000, 7005));
    files.push_back({"m" + std::to_string(f) + ".py", std::move(p)});
  }
  const Linked prior = link_whole(files);
  DefsStableView view(prior.graph, prior.universe);
  std::vector<NameCandidate> one, eight;
  tbb::task_arena(1).execute([&] { one = view.candidates_by_name("common"); });
  tbb::task_arena(8).execute([&] { eight = view.candidates_by_name("common"); });
  ASSERT_EQ(one.size(), 2100u);
  EXPECT_EQ(one, eight);
  for (size_t i = 0; i < one.size(); ++i) {
    if (i > 0) {
      // Strictly less, so this rules out a candidate listed twice as well as one out of order.
      EXPECT_LT(one[i - 1].node, one[i].node);
    }
    // With 700 candidates per file in node order, the quotient gives the file and the remainder
    // the class: candidate 1401 is in file 2, container K1.
    const FileTableEntry& block = prior.universe[i / 700];
    EXPECT_TRUE(in_block(block, one[i].node)) << i;
    EXPECT_EQ(one[i].file_key, block.key);
    EXPECT_EQ(one[i].path, files[i / 700].path);
    EXPECT_EQ(one[i].container, std::optional<std::string>("K" + std::to_string(i % 700))) << i;
  }
  EXPECT_EQ(view.candidates_by_name("rare").size(), 3u);

  // A cache of the looked-up names lends its lists in place, and the closure
  // over it is the closure over the view; other names go to the view.
  const std::vector<std::string> names = {"common", "rare"};
  const CandidateCache cache(view, names);
  const std::vector<NameCandidate>* held = cache.held_candidates("common");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, one);
  // Compares pointers, not contents: a second request must lend the same list again.
  EXPECT_EQ(cache.held_candidates("common"), held);
  EXPECT_EQ(cache.held_candidates("absent"), nullptr);
  EXPECT_EQ(view.held_candidates("common"), nullptr);
  // One session file, a list name that is cached, and two call names of which absent is not, so
  // the closure goes through both the cached lists and the lookup that falls back to the view.
  const std::vector<std::string> session = {files[1].path}, lists = {"common"}, calls = {"rare", "absent"};
  EXPECT_EQ(collect_closure(cache, session, lists, calls), collect_closure(view, session, lists, calls));
}

}  // namespace
}  // namespace tembic

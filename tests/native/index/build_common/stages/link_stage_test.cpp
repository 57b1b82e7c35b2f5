/*
 * Runs the link stage on an in-memory graph with real spill files in a temporary tree, and checks
 * the edges, counters, evidence, errors and thread ends that result. LinkFixture fills a
 * MemoryGraph with nodes, writes pending rows to spill files, and records their paths and counts
 * in the stage's input. Tests pass this on as it is, or first change a count, remove a file or
 * raise a stop request. A successful run consumes the spill files and adds edges to the graph, so
 * each run needs a fixture of its own.
 */
#include "index/build_common/stages/link_stage.h"

#include <gtest/gtest.h>

#include <stdexcept>


#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "graph/edge_kind.h"
#include "graph/node_kind.h"
#include "ingest/pipeline/pending_rows.h"
#include "live_threads.h"
#include "watchdog.h"

namespace tembic {
namespace {

constexpr uint8_t kFile = 0, kFunction = 8;

// An in-memory graph writer behind the link stage's seam.
class MemoryGraph : public LinkGraph {
 public:
  struct Node {
    uint8_t kind;
    std::string name, path;
    bool exported;
  };
  std::vector<Node> nodes;
  // Three parallel arrays: edge i is src[i], dst[i] and kinds[i]. The low byte of a kind is the
  // relation and the high byte is the grade.
  std::vector<uint32_t> src, dst;
  std::vector<uint16_t> kinds;
  // Set only by seal(), so tests use it to tell a stage that ran to its end from one that stopped
  // early.
  bool sealed = false;

  // Returns the row of the new node, which serves as its id in edges and pending rows. Rows are
  // never removed, so ids stay valid.
  uint64_t add(uint8_t kind, std::string name, std::string path, bool exported = false) {
    nodes.push_back({kind, std::move(name), std::move(path), exported});
    return nodes.size() - 1;
  }
  void edge(uint32_t s, uint32_t t, uint16_t k) {
    src.push_back(s);
    dst.push_back(t);
    kinds.push_back(k);
  }
  uint64_t node_count() const override { return nodes.size(); }
  std::span<const uint32_t> edge_sources() const override { return src; }
  std::span<const uint32_t> edge_targets() const override { return dst; }
  std::span<const uint16_t> edge_kinds() const override { return kinds; }
  // The row must be below node_count(). Only node_view answers an out-of-range row, with nullopt.
  uint8_t node_kind(uint64_t row) const override { return nodes[row].kind; }
  std::optional<LinkNodeView> node_view(uint64_t row) const override {
    if (row >= nodes.size()) return std::nullopt;
    const Node& n = nodes[row];
    // Rows of one file share one stored path (its offset stands for it).
    const uint32_t off = static_cast<uint32_t>(std::hash<std::string>{}(n.path) & 0xFFFF);
    return LinkNodeView{n.kind, n.name, n.path, off, static_cast<uint32_t>(n.path.size()), n.exported};
  }
  // Goes through edge() so that the three arrays keep the same length.
  void append_edges(std::span<const ResolvedEdge> e) override {
    for (const auto& x : e) edge(x.source, x.target, x.kind);
  }
  Status<> seal() override {
    sealed = true;
    return Unit{};
  }
};

// A small tree: two files with a call, a tie-free same-file call, an external
// call, an import, a route and a request site, arguments, and two copies of
// one function with the same signature.
struct LinkFixture {
  TempTree tree;
  ShardedInterner in;
  MemoryGraph graph;
  LinkInput input;
  LinkSpillSet spills;

  InternId id(std::string_view s) { return *in.intern_name(s); }

  // Works in three steps: nodes and their file edges, then pending rows that refer to those nodes,
  // then the spill files and the stage input that describes them. Rows 0 to 3 belong to src/a.py
  // and rows 4 to 7 to src/b.py.
  LinkFixture() {
    const uint64_t a = graph.add(kFile, "a.py", "src/a.py");
    const uint64_t helper_a = graph.add(kFunction, "helper", "src/a.py", true);
    const uint64_t main_a = graph.add(kFunction, "main", "src/a.py", true);
    const uint64_t copy1 = graph.add(kFunction, "copy", "src/a.py");
    const uint64_t b = graph.add(kFile, "b.py", "src/b.py");
    const uint64_t helper_b = graph.add(kFunction, "helper", "src/b.py", true);
    const uint64_t route = graph.add(node_kind_byte(NodeKind::Route), "GET /users", "src/b.py");
    const uint64_t copy2 = graph.add(kFunction, "copy", "src/b.py");
    // Each file gets an edge of relation 0 to every node that carries its path.
    for (uint64_t d : {helper_a, main_a, copy1}) graph.edge(static_cast<uint32_t>(a), static_cast<uint32_t>(d), 0);
    for (uint64_t d : {helper_b, route, copy2}) graph.edge(static_cast<uint32_t>(b), static_cast<uint32_t>(d), 0);

    PendingRows rows;
    auto ref = [&](uint64_t owner, std::string_view name, std::string_view path, uint8_t kind, uint32_t at) {
      RefRow r;
      r.owner = owner;
      r.name_id = id(name);
      r.path_id = id(path);
      r.kind = kind;
      r.flag = 1;
      r.pos1 = at;
      r.pos2 = at + 5;
      rows.refs.push_back(r);
    };
    // 40 rounds of four calls give 160 references. "helper" exists in both files and is called
    // once from each, "main" exists only in src/a.py, and "nowhere" has no node. So 120 calls can
    // be linked and 40 are external.
    for (int rep = 0; rep < 40; ++rep) {
      ref(main_a, "helper", "src/a.py", 0, 10 + rep * 10);
      ref(main_a, "nowhere", "src/a.py", 0, 11 + rep * 10);
      ref(copy2, "helper", "src/b.py", 0, 12 + rep * 10);
      ref(helper_b, "main", "src/b.py", 0, 13 + rep * 10);
    }
    // An import names the path of the other file. It is the 161st and last reference.
    ref(a, "src/b.py", "src/a.py", kRefImport, 1);
    // The range 10 to 15 and the owner are those of the first "helper" call in round 0, so this
    // argument belongs to that call and can flow into the helper of src/a.py.
    rows.args.push_back({std::string("x"), std::nullopt, main_a, 10, 15, 0, 0, 0});
    rows.params.push_back({{"value"}, helper_a});
    rows.rets.push_back({"helper", "int"});
    SigRow sig;
    // 40 lies above the signing floor of 32 tokens that the stage names in its note, so both
    // copies take part in pairing.
    sig.value = 40;
    // The bytes wrap at 256, so i = 52 gives 260 and is stored as 4. The content does not matter
    // as long as both copies carry the same bytes.
    for (size_t i = 0; i < 64; ++i) sig.signature[i] = static_cast<uint8_t>(i * 5);
    sig.node = copy1;
    rows.sigs.push_back(sig);
    sig.node = copy2;
    rows.sigs.push_back(sig);
    rows.reqs.push_back({"GET", "/users", main_a, 0, 0});

    auto set = SpillSet::create(tree.path(".refs.spill"));
    EXPECT_TRUE(set);
    EXPECT_TRUE(write_pending_rows(*set, std::move(rows), 0));
    // The writers are closed before the stage opens the same files by path.
    for (auto& w : set->writers) EXPECT_TRUE(w.close());
    add_side_references(input, set->refs().side_list());
    input.refs_spill = set->writers[0].path();
    input.spilled = set->writers[0].records();
    SpillEntry* entries[] = {&spills.args, &spills.params, &spills.rets, &spills.sigs, &spills.reqs};
    // Writer 0 holds the references, so entry i belongs to writer i + 1. The array above must list
    // the entries in the writers' order, or a spill would be read as another record type.
    for (size_t i = 0; i < 5; ++i) *entries[i] = {set->writers[i + 1].path(), 0, set->writers[i + 1].records()};
  }
};

RequestLinks match_all(std::span<const RouteSite> routes, std::span<const RequestRecord> sites) {
  RequestLinks out;
  out.sites = sites.size();
  for (const auto& s : sites) {
    for (const auto& r : routes) out.requests.push_back({s.node, r.node, 95});
  }
  out.linked = out.requests.size();
  return out;
}

// The mask drops the grade in the high byte, so edges of one relation count together whatever
// their grade.
size_t count_relation(const MemoryGraph& g, uint16_t rel) {
  size_t n = 0;
  for (uint16_t k : g.kinds) n += (k & 0xFF) == rel;
  return n;
}

TEST(LinkStage, FixtureTreeLinksTheSameOnOneAndManyResolvers) {
  Watchdog dog("link stage");
  LinkFixture one, many;
  LinkOptions opt1{1, match_all}, opt4{4, match_all};
  // No pairing handle is passed here, while the second run gets one that was started beforehand.
  // Both ways must give the same graph.
  auto r1 = link_stage(one.in, one.graph, one.input, one.spills, std::nullopt, opt1);
  auto handle = spawn_similarity_pairing(many.spills);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(*handle);
  // Starting the pairing takes over the signature records. The count drops to 0 so that the stage
  // does not read them again.
  EXPECT_EQ(many.spills.sigs.count, 0u);
  auto r4 = link_stage(many.in, many.graph, many.input, many.spills, std::move(*handle), opt4);
  ASSERT_TRUE(r1) << r1.error().message;
  ASSERT_TRUE(r4) << r4.error().message;
  EXPECT_TRUE(one.graph.sealed);

  // Whole arrays are compared, so the edges must also be in the same order, however many resolvers
  // did the work.
  EXPECT_EQ(one.graph.src, many.graph.src);
  EXPECT_EQ(one.graph.dst, many.graph.dst);
  EXPECT_EQ(one.graph.kinds, many.graph.kinds);
  EXPECT_EQ(r1->evidence, r4->evidence);
  EXPECT_EQ(r1->reach_bin, r4->reach_bin);
  EXPECT_EQ(r1->dataflow.size(), r4->dataflow.size());
  // One evidence entry per spilled reference, external calls and the import included: 161.
  EXPECT_EQ(r1->evidence.size(), one.input.spilled);

  // Same-file calls resolve exactly; "nowhere" is external.
  EXPECT_EQ(r1->counters.external, 40u);
  // Three linked calls in each of the 40 rounds.
  EXPECT_EQ(count_relation(one.graph, kRelCalls), 120u);
  EXPECT_EQ(count_relation(one.graph, relation_code(EdgeRelation::SimilarTo)), 2u);
  EXPECT_EQ(count_relation(one.graph, relation_code(EdgeRelation::Requests)), 1u);
  EXPECT_EQ(count_relation(one.graph, relation_code(EdgeRelation::DataFlows)), 1u);
  ASSERT_EQ(r1->dataflow.size(), 1u);
  EXPECT_EQ(r1->dataflow[0].parameter, 0);
  EXPECT_EQ(r1->pairing.kept, 1u);
  // One pair was kept, but the list is empty by now; the pair lives on as the two edges counted
  // above.
  EXPECT_TRUE(r1->pairing.pairs.empty());
  ASSERT_TRUE(r1->requests);
  EXPECT_EQ(r1->requests->sites, 1u);
  EXPECT_FALSE(r1->reach_bin.empty());
  // The similar pair's edges go both ways with grade 100.
  for (size_t i = 0; i < one.graph.kinds.size(); ++i) {
    if ((one.graph.kinds[i] & 0xFF) == relation_code(EdgeRelation::SimilarTo)) {
      EXPECT_EQ(one.graph.kinds[i] >> 8, 100);
    }
  }
  // Every spill is consumed.
  for (const std::string& p : {one.input.refs_spill, one.spills.args.path, one.spills.sigs.path, one.spills.reqs.path}) {
    EXPECT_EQ(entry_type(p), EntryType::Missing) << p;
  }
}

TEST(LinkStage, WithoutSpillSetOnlyReferencesAreLinked) {
  LinkFixture f;
  auto r = link_stage(f.in, f.graph, f.input, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  // Without a spill set there are no signatures to pair, which is reported as a note and not as an
  // error.
  EXPECT_EQ(r->pairing.note, "no definition reached the signing floor (32 tokens)");
  EXPECT_FALSE(r->requests);
  EXPECT_EQ(count_relation(f.graph, relation_code(EdgeRelation::SimilarTo)), 0u);
  EXPECT_EQ(count_relation(f.graph, relation_code(EdgeRelation::DataFlows)), 0u);
  EXPECT_EQ(entry_type(f.spills.args.path), EntryType::Regular);  // untouched
}

TEST(LinkStage, EmptyMissingSpillsAndRequestsWithoutRoutes) {
  LinkFixture f;
  // Drop the route node's kind: request records meet an empty route list.
  for (auto& n : f.graph.nodes) {
    if (n.kind == node_kind_byte(NodeKind::Route)) n.kind = kFunction;
  }
  ASSERT_TRUE(remove_file_no_follow(f.spills.params.path));
  f.spills.params.count = 0;  // a count of 0 whose file is missing
  // 99 is a value the matcher cannot report here, so the later check for 0 also proves that the
  // matcher was called.
  size_t routes_seen = 99;
  LinkOptions opt;
  opt.match_requests = [&](std::span<const RouteSite> routes, std::span<const RequestRecord> sites) {
    routes_seen = routes.size();
    RequestLinks l;
    l.sites = sites.size();
    return l;
  };
  auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt, opt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(routes_seen, 0u);
  EXPECT_EQ(count_relation(f.graph, relation_code(EdgeRelation::Requests)), 0u);
  // Without parameters the argument still binds, by position.
  ASSERT_EQ(r->dataflow.size(), 1u);
  EXPECT_EQ(r->dataflow[0].parameter, 0);
}

TEST(LinkStage, SpillErrorsEndTheStage) {
  {
    LinkFixture f;
    // The file holds one argument record, and the raised count claims two. The stage compares the
    // two numbers and must fail before it seals the graph.
    f.spills.args.count += 1;
    auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "arg spill holds 1 records, absorber wrote 2 \xE2\x80\x94 torn scratch");
    EXPECT_FALSE(f.graph.sealed);
  }
  {
    LinkFixture f;
    // The file has two records of 76 bytes, 152 in all, where three would need 228. This error
    // comes from starting the pairing, before any link stage runs.
    f.spills.sigs.count = 3;
    auto r = spawn_similarity_pairing(f.spills);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sig spill holds 152 bytes for 3 records of 76 \xE2\x80\x94 torn scratch");
  }
  {
    // A refs spill one record short: the read error after the chunk is resolved.
    LinkFixture f;
    f.input.spilled += 1;
    auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  }
  {
    // A missing refs spill: its open error once the pairing is joined.
    LinkFixture f;
    ASSERT_TRUE(remove_file_no_follow(f.input.refs_spill));
    auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(f.input.refs_spill), std::string::npos) << r.error().message;
  }
}

// Rows enough that pairing them outlasts a stage that fails at once.
std::vector<SigRow> many_signatures(size_t n) {
  std::vector<SigRow> rows(n);
  // A fixed nonzero seed makes the rows the same on every run. Zero would not work, since the
  // xorshift step below maps zero to zero.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    rows[i].node = i;
    // Above the floor of 32 tokens, so that the rows count for pairing.
    rows[i].value = 40;
    for (uint8_t& b : rows[i].signature) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x % 16);  // few values: shared bands, small buckets
    }
  }
  return rows;
}

// However the stage ends, the pairing it was handed has ended with it.
TEST(LinkStage, EveryWayOutEndsThePairing) {
  Watchdog dog("link stage pairing");
  // The pool's own threads stay alive between tests, so the checks compare with this starting
  // number and not with zero.
  const size_t pool = started_pool_named("similarity pair");
  {
    LinkFixture f;
    // The wrong argument count makes the stage fail while the handed-over pairing still has 100000
    // rows to work through.
    f.spills.args.count += 1;
    auto r = link_stage(f.in, f.graph, f.input, f.spills, PairingHandle(many_signatures(100000)));
    ASSERT_FALSE(r);
    // Counted right after the return, with no waiting, so the stage itself must have waited for
    // the pairing.
    EXPECT_EQ(live_threads_named("similarity pair"), pool);
  }
  {
    LinkFixture f;
    StopRequest stop;
    stop.raise();
    LinkOptions opt;
    // The options hold only a pointer, so the stop request must outlive the stage call.
    opt.stop = &stop;
    auto r = link_stage(f.in, f.graph, f.input, f.spills, PairingHandle(many_signatures(100000)), opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInterruptedText);
    EXPECT_EQ(live_threads_named("similarity pair"), pool);
  }
}

// The side spills are read on a thread beside the table build; however the
// stage ends, that thread has ended with it, and its read error is the
// stage's.
TEST(LinkStage, EveryWayOutEndsTheSideSpillReader) {
  Watchdog dog("link stage side spill reader");
  const size_t pool = started_pool_named("side spill read");
  {
    LinkFixture f;
    StopRequest stop;
    stop.raise();
    LinkOptions opt;
    opt.stop = &stop;
    auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt, opt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInterruptedText);
    EXPECT_EQ(live_threads_named("side spill read"), pool);
  }
  {
    LinkFixture f;
    // Here the reader itself fails: the parameter spill holds one record and the count says two.
    // The error must travel from the reader's thread into the stage's result.
    f.spills.params.count += 1;
    auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("torn scratch"), std::string::npos) << r.error().message;
    EXPECT_EQ(live_threads_named("side spill read"), pool);
    EXPECT_FALSE(f.graph.sealed);
  }
}

TEST(LinkStage, RaisedStopEndsTheStageUnsealed) {
  LinkFixture f;
  StopRequest stop;
  stop.raise();
  LinkOptions opt;
  opt.stop = &stop;
  auto r = link_stage(f.in, f.graph, f.input, f.spills, std::nullopt, opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kInterruptedText);
  // A graph left by an interrupted stage must not look finished.
  EXPECT_FALSE(f.graph.sealed);
}

}  // namespace
}  // namespace tembic

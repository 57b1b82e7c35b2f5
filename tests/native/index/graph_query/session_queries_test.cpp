// The session's typed queries: traversals on writer graphs (cycles, a
// diamond, grades, shared neighbours, a damaged adjacency), related rows
// against the graph verbs' lines, evidence rows, node degrees, the minimum
// grade, and the search of a pinned generation.
#include "index/graph_query/session_queries.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "base/xxh3.h"
#include "graph_query_fixtures.h"
#include "index/graph_query/graph_verbs.h"
#include "index/search/open_index_cache.h"
#include "index/search/search_fixtures.h"

namespace tembic {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in tembic and not in the
// unnamed namespace below, where that lookup would miss it. Failed comparisons of evidence rows
// then show readable fields; a row without a target prints "-".
void PrintTo(const WhyEvidence& e, std::ostream* os) {
  *os << "{to " << (e.to ? std::to_string(*e.to) : "-") << ", " << e.relation << ", " << e.outcome << ", " << e.grade
      << ", " << e.reason << ", from " << e.from << ", span " << e.span_start << ".." << e.span_end << ", candidates "
      << e.candidates << "}";
}

namespace {

using testing_kg::item;

// Sets the name alone. With `all` left unset, a name that matches two nodes makes the traversal
// and related queries answer with the ambiguous outcome instead of rows.
SymbolSelector named(std::string name) {
  SymbolSelector s;
  s.name = std::move(name);
  return s;
}

std::vector<OutlineItem> functions(std::initializer_list<const char*> names) {
  std::vector<OutlineItem> items;
  for (const char* n : names) items.push_back(item(n, SymbolKind::Function, std::string("def ") + n + "()"));
  return items;
}

// A call cycle (ca, cb), a diamond (da calls db before dc, both call dd), a
// fan of grades from g0 (calls of 100 to gx, 40 to gh which calls gd at 100,
// 0 to gs, a reference of 100 to gr), two functions named start calling
// shared, and a near-duplicate pair.
void reach_writer(GraphWriter& w) {
  // The returned ids are used by position, in the order of the names passed in: c[0] is ca and
  // c[1] is cb. Reordering a name list silently rewires the edges below.
  const auto c = add_items(w, "/r/cycle.py", functions({"ca", "cb"}));
  const auto d = add_items(w, "/r/diamond.py", functions({"da", "db", "dc", "dd"}));
  const auto g = add_items(w, "/r/grades.py", functions({"g0", "gx", "gh", "gd", "gs", "gr"}));
  const auto s1 = add_items(w, "/r/s1.py", functions({"start"}));
  const auto s2 = add_items(w, "/r/s2.py", functions({"start", "shared"}));
  const auto calls = [](uint8_t grade) { return make_edge_kind(EdgeRelation::Calls, grade); };
  writer_push_edge(w, c[0], c[1], calls(100));
  writer_push_edge(w, c[1], c[0], calls(100));
  // The push order of da's two edges matters: db comes first, so a traversal meets dd through db
  // and reports db as its via node.
  writer_push_edge(w, d[0], d[1], calls(100));
  writer_push_edge(w, d[0], d[2], calls(100));
  // Grade 90 shows as "constrained" and dc's edge to the same node as "exact". The expected row
  // for dd therefore reveals which of the two edges was followed.
  writer_push_edge(w, d[1], d[3], calls(90));
  writer_push_edge(w, d[2], d[3], calls(100));
  writer_push_edge(w, g[0], g[1], calls(100));
  // gh is the one way to gd. A minimum grade above 40 loses gd as well, although the edge from gh
  // to gd has grade 100.
  writer_push_edge(w, g[0], g[2], calls(40));
  writer_push_edge(w, g[2], g[3], calls(100));
  writer_push_edge(w, g[0], g[4], calls(0));
  writer_push_edge(w, g[0], g[5], make_edge_kind(EdgeRelation::References, 100));
  // The two callers of shared get different grades, 100 and 85, so their rows can be told apart in
  // text. 85 is also the lowest grade that counts as constrained.
  writer_push_edge(w, s1[0], s2[1], calls(100));
  writer_push_edge(w, s2[0], s2[1], calls(85));
  // For a similar_to edge the grade field carries the similarity, so the "similar" verb reports
  // 91. The edge also adds one to the in-degree of dd and one to the out-degree of gx.
  writer_push_edge(w, g[1], d[3], make_edge_kind(EdgeRelation::SimilarTo, 91));
}

// One graph is saved for the whole suite and shared by its tests, which only read it. A test that
// needs a changed graph has to work on a copy of the directory, as the damaged adjacency test
// does.
class SessionGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    saved_ = new SavedGraph();
    GraphWriter w;
    reach_writer(w);
    save_writer_graph(std::move(w), *saved_);
  }
  static void TearDownTestSuite() {
    delete saved_;
    saved_ = nullptr;
  }
  // Stops a test before it reads a graph that was not saved; an empty directory name is the sign
  // of that.
  void SetUp() override { ASSERT_FALSE(saved_->dir.empty()); }
  static const KnowledgeGraph& g() { return saved_->graph; }
  static const std::string& dir() { return saved_->dir; }

 private:
  // A pointer rather than an object, so the graph lives exactly from suite set-up to suite
  // tear-down and not until static destruction.
  static inline SavedGraph* saved_ = nullptr;
};

// "name depth via-name relation grade direction" per step; "(no match)" or
// "(ambiguous: n, ...)" for the other outcomes.
std::vector<std::string> steps_of(const KnowledgeGraph& g, const ReachOutcome& out) {
  // The two outcomes without rows are handled first, because std::get further down throws when the
  // variant holds another alternative.
  if (std::holds_alternative<NoMatch>(out)) return {"(no match)"};
  if (const auto* amb = std::get_if<AmbiguousSelector>(&out)) {
    std::string s = "(ambiguous:";
    for (const NodeView& v : amb->candidates) s += " " + v.name + "@" + v.path;
    return {s + ")"};
  }
  std::vector<std::string> lines;
  for (const ReachStep& s : std::get<SelectorHits<ReachStep>>(out).rows) {
    // Traversal steps are expected to leave the flow expressions empty and both degrees at zero.
    // Degrees are filled in by session_nodes, which has its own test.
    EXPECT_TRUE(s.flow_exprs.empty());
    EXPECT_FALSE(s.node.in_degree || s.node.out_degree);
    // The via node is the one the step was taken from. In direction "in" that is the called node:
    // "db 1 dd calls constrained in" means db calls dd.
    lines.push_back(s.node.name + " " + std::to_string(s.depth) + " " + std::string(*node_name(g, s.via)) + " " +
                    s.relation + " " + s.grade + " " + s.edge_direction);
  }
  return lines;
}

TEST_F(SessionGraph, ReachableTable) {
  const std::vector<EdgeRelation> calls = {EdgeRelation::Calls};
  const std::vector<EdgeRelation> calls_refs = {EdgeRelation::Calls, EdgeRelation::References};
  auto all = [](std::string name) {
    SymbolSelector s = named(std::move(name));
    s.all = true;
    return s;
  };
  struct Case {
    const char* what;
    SymbolSelector sel;
    ReachDirection direction;
    std::vector<EdgeRelation> relations;
    std::optional<uint32_t> max_depth;
    uint8_t min_grade;
    std::vector<std::string> steps;
  };
  // Steps are compared as ordered lists: nearer depths first, then the order in which edges are
  // met. From dd inwards, db and dc come at depth 1; da follows at depth 2 through db, the first
  // of its two callees to be expanded, and is not listed again through dc. From g0 with minimum
  // 85, the edges of grade 40 and 0 are dropped, and gd disappears together with gh.
  const std::vector<Case> cases = {
      {"a cycle reports its other node once", named("ca"), ReachDirection::Out, calls, {}, 0,
       {"cb 1 ca calls exact out"}},
      {"a diamond reaches its bottom once, via the edge stored first", named("da"), ReachDirection::Out, calls, {}, 0,
       {"db 1 da calls exact out", "dc 1 da calls exact out", "dd 2 db calls constrained out"}},
      {"depth 1 keeps the direct neighbours", named("da"), ReachDirection::Out, calls, 1, 0,
       {"db 1 da calls exact out", "dc 1 da calls exact out"}},
      {"depth 0 gives no steps", named("da"), ReachDirection::Out, calls, 0, 0, {}},
      {"direction in gives the callers, then theirs", named("dd"), ReachDirection::In, calls, {}, 0,
       {"db 1 dd calls constrained in", "dc 1 dd calls exact in", "da 2 db calls exact in"}},
      {"every grade", named("g0"), ReachDirection::Out, calls, {}, 0,
       {"gx 1 g0 calls exact out", "gh 1 g0 calls heuristic out", "gs 1 g0 calls structural out",
        "gd 2 gh calls exact out"}},
      {"minimum 85 drops what only weaker edges reach", named("g0"), ReachDirection::Out, calls, {}, 85,
       {"gx 1 g0 calls exact out"}},
      {"the relation list chooses the edges", named("g0"), ReachDirection::Out, calls_refs, {}, 85,
       {"gx 1 g0 calls exact out", "gr 1 g0 references exact out"}},
      {"an empty relation list gives no steps", named("g0"), ReachDirection::Out, {}, {}, 0, {}},
      {"two start nodes each list the shared neighbour", all("start"), ReachDirection::Out, calls, {}, 0,
       {"shared 1 start calls exact out", "shared 1 start calls constrained out"}},
      {"two start nodes without all", named("start"), ReachDirection::Out, calls, {}, 0,
       {"(ambiguous: start@/r/s1.py start@/r/s2.py)"}},
      {"no match", named("nobody"), ReachDirection::Out, calls, {}, 0, {"(no match)"}},
      {"similar_to is a relation like the others", named("dd"), ReachDirection::In,
       {EdgeRelation::SimilarTo, EdgeRelation::Calls}, 1, 0,
       {"db 1 dd calls constrained in", "dc 1 dd calls exact in", "gx 1 dd similar_to constrained in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty depth means no limit, whereas 0 is a real limit that yields no steps, so the two
    // must stay distinct.
    auto out = session_reachable(g(), c.sel, c.direction, c.relations, c.max_depth, c.min_grade);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(steps_of(g(), *out), c.steps);
  }
  // The via of each shared step is its own start node.
  auto shared = session_reachable(g(), all("start"), ReachDirection::Out, calls, {}, 0);
  ASSERT_TRUE(shared);
  const auto& rows = std::get<SelectorHits<ReachStep>>(*shared).rows;
  // The size is asserted, not just expected, because the next lines index into the rows.
  ASSERT_EQ(rows.size(), 2u);
  // Both via nodes print as "start" in the table above, so only their ids show that each row
  // belongs to a different start node.
  EXPECT_EQ(rows[0].via, node_named(g(), "start", "/r/s1.py"));
  EXPECT_EQ(rows[1].via, node_named(g(), "start", "/r/s2.py"));
  // The name da does exist, so the error comes from the unknown kind alone and is not reported as
  // an empty match.
  auto bad = session_reachable(g(), [] {
    SymbolSelector s = named("da");
    s.kind = "fn";
    return s;
  }(), ReachDirection::Out, calls, {}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown symbol kind 'fn'");
}

// Overwrites `size` bytes at `at` of a file.
void patch_file(const std::string& path, size_t at, const void* bytes, size_t size) {
  // The second argument caps the read at 16 MiB (1 << 24 bytes).
  auto text = read_file_no_follow(path, 1u << 24);
  ASSERT_TRUE(text) << path;
  std::vector<uint8_t> b(text->begin(), text->end());
  // Keeps the copy inside the buffer and the file at its old length, so a patch changes values but
  // no positions.
  ASSERT_LE(at + size, b.size());
  std::memcpy(b.data() + at, bytes, size);
  ASSERT_TRUE(write_file_atomic(path, b));
}

TEST_F(SessionGraph, DamagedAdjacencyIsNeverReadOutside) {
  // A copy whose graph file sends da's first edge past the node universe and
  // makes dc's forward row end past the edge list.
  TempTree tree;
  // The damage goes into a copy because the other tests of the suite share the saved directory.
  const std::string copy = tree / "gen";
  ASSERT_NO_FATAL_FAILURE(copy_tree(dir(), copy));
  const uint64_t n = g().node_count;
  const uint64_t da = node_named(g(), "da", "/r/diamond.py"), dc = node_named(g(), "dc", "/r/diamond.py");
  const uint64_t da_first = g().forward.offsets[da];
  // The forward offsets start at byte 24 with 8 bytes per entry and n + 1 entries. The forward
  // targets begin after twice that room, 4 bytes each. With n = 10 they would start at 24 + 16 *
  // 11 = 200, and edge 3 would lie at byte 212.
  const uint64_t forward_targets = 24 + 16 * (n + 1);
  const uint32_t outside = 0xFFFFFFF0u;
  ASSERT_NO_FATAL_FAILURE(patch_file(copy + "/graph.bin", forward_targets + 4 * da_first, &outside, 4));
  const uint64_t past_end = g().forward.targets.size() + 1000;
  // Offset dc + 1 closes dc's row and also opens the row of the next node id, so this one value
  // damages both rows.
  ASSERT_NO_FATAL_FAILURE(patch_file(copy + "/graph.bin", 24 + 8 * (dc + 1), &past_end, 8));
  auto damaged = load_graph(copy);
  // Loading is expected to succeed in spite of the damage, which leaves it to the queries to check
  // targets and row bounds.
  ASSERT_TRUE(damaged) << damaged.error().message;
  // Proves that the byte position computed above hit da's first edge. With a wrong position the
  // checks below would be testing some other damage.
  ASSERT_EQ(damaged->forward.targets[da_first], outside);

  const std::vector<EdgeRelation> calls = {EdgeRelation::Calls};
  auto out = session_reachable(*damaged, named("da"), ReachDirection::Out, calls, {}, 0);
  ASSERT_TRUE(out) << out.error().message;
  // The edge that led to db now points outside and is skipped, while da's second edge still works.
  // dd is gone too: db is not reached, and dc's row cannot be read.
  EXPECT_EQ(steps_of(*damaged, *out), (std::vector<std::string>{"dc 1 da calls exact out"}));
  auto nodes = session_nodes(*damaged, named("dc"));
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  // An unusable row counts as degree 0. Subtracting the damaged offsets would have given more than
  // 1000.
  EXPECT_EQ((*nodes)[0].out_degree, 0u);
}

TEST_F(SessionGraph, NodesCarryBothDegrees) {
  // Every function also has the defines edge of its file.
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> in_out;
  };
  // Pairs are in-degree, then out-degree, over all relations. For gx, the defines edge and the
  // call from g0 make 2 in, and the similar_to edge to dd makes 1 out.
  const std::vector<Case> cases = {
      {"da", {{1, 2}}},
      {"dd", {{4, 0}}},  // db, dc, and gx by similarity
      {"gx", {{2, 1}}},
      {"start", {{1, 1}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the traversal, this query lists all matches even without `all`: "start" gives two
    // views, in the order of their files, and no ambiguous outcome.
    auto views = session_nodes(g(), named(c.name));
    ASSERT_TRUE(views) << views.error().message;
    ASSERT_EQ(views->size(), c.in_out.size());
    for (size_t i = 0; i < views->size(); ++i) {
      EXPECT_EQ((*views)[i].in_degree, c.in_out[i].first);
      EXPECT_EQ((*views)[i].out_degree, c.in_out[i].second);
      // The degrees are copied into a freshly loaded view, so the comparison after it covers the
      // remaining fields and does not depend on what degrees that view held.
      NodeView plain = *load_node_view(g(), (*views)[i].id);
      plain.in_degree = (*views)[i].in_degree;
      plain.out_degree = (*views)[i].out_degree;
      EXPECT_EQ((*views)[i], plain);
    }
  }
  auto none = session_nodes(g(), named("nobody"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The "eid:" prefix makes the name an external id. A malformed one is an error, while a plain
  // name without a match, as above, gives an empty list. The message quotes the text without its
  // prefix.
  auto bad = session_nodes(g(), named("eid:q"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "malformed external id 'q'");
}

TEST_F(SessionGraph, RelatedOutcomes) {
  struct Case {
    std::string verb;
    SymbolSelector sel;
    std::string message;
  };
  // The name matches nothing either, so the kind error expected below also shows that the kind is
  // checked before a match is looked for.
  SymbolSelector bad_kind = named("nobody");
  bad_kind.kind = "fn";
  // Verbs must match in exact case: "callers" is accepted and "Callers" is not.
  const std::vector<Case> errors = {
      {"node", named("dd"), "unknown graph verb 'node'"},
      {"Callers", named("dd"), "unknown graph verb 'Callers'"},
      {"nope", bad_kind, "unknown graph verb 'nope'"},  // the verb is checked first
      {"callers", bad_kind, "unknown symbol kind 'fn'"},
  };
  for (const Case& c : errors) {
    auto out = session_related(g(), c.verb, c.sel);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message, c.message);
  }
  auto none = session_related(g(), "callers", named("nobody"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<NoMatch>(*none));
  auto two = session_related(g(), "callers", named("start"));
  ASSERT_TRUE(two);
  const auto* amb = std::get_if<AmbiguousSelector>(&*two);
  ASSERT_NE(amb, nullptr);
  EXPECT_EQ(amb->candidates, (std::vector<NodeView>{*load_node_view(g(), node_named(g(), "start", "/r/s1.py")),
                                                    *load_node_view(g(), node_named(g(), "start", "/r/s2.py"))}));
  // The stored edge runs from gx to dd, and the query starts at dd, its target end. The value 91
  // serves twice: as the grade it reads "constrained", as the similarity it stays a number.
  auto similar = session_related(g(), "similar", named("dd"));
  ASSERT_TRUE(similar);
  const auto& rows = std::get<SelectorHits<RelatedRow>>(*similar).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node.name, "gx");
  EXPECT_EQ(rows[0].grade, "constrained");
  EXPECT_EQ(rows[0].similarity, 91);
  // A node that was found but has no importers gives hits with zero rows. That differs from
  // NoMatch, which says the selector found no node.
  auto empty = session_related(g(), "importers", named("dd"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::get<SelectorHits<RelatedRow>>(*empty).rows.empty());
}

// For every node and relation verb, the related rows and the graph verb's
// lines with ids name the same nodes with the same grades, in the same order.
void expect_related_matches_verb_lines(const KnowledgeGraph& g, const std::string& index_dir) {
  const std::vector<std::string> verbs = {"refs", "references", "callers", "importers",
                                          "typeusers", "implementors", "similar"};
  // Counts the rows seen over all nodes and verbs. Two empty lists are equal, so without the final
  // check a graph that gave no rows at all would pass.
  size_t compared = 0;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    for (const std::string& verb : verbs) {
      SymbolSelector sel;
      // Selecting by id names one node, so neither the no-match nor the ambiguous outcome is
      // expected and std::get below can take the hits directly.
      sel.node_id = id;
      sel.ids = true;
      auto related = session_related(g, verb, sel);
      // The verb reads the index directory while the related query uses the graph in memory, so
      // callers must pass a graph loaded from that same directory.
      auto text = run_index_graph(index_dir, verb, sel);
      ASSERT_TRUE(related && text);
      const auto& rows = std::get<SelectorHits<RelatedRow>>(*related).rows;
      std::vector<std::string> from_rows, from_text;
      for (const RelatedRow& r : rows) {
        from_rows.push_back(r.node.name + " [" + r.node.kind + "] " + r.node.path + " (id " +
                            std::to_string(r.node.id) + "; " + r.grade + ")");
        EXPECT_EQ(r.similarity.has_value(), verb == "similar");
      }
      // The message for an empty result is itself a line of text. Splitting it would put one entry
      // in from_text against zero rows.
      if (!text->starts_with("(no results")) {
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) from_text.push_back(line);
      }
      EXPECT_EQ(from_rows, from_text) << verb << " of node " << id;
      compared += rows.size();
    }
  }
  EXPECT_GT(compared, 0u);
}

TEST_F(SessionGraph, RelatedRowsMatchTheVerbLines) { expect_related_matches_verb_lines(g(), dir()); }

// Repeats the comparison on an index built from source files, whose edges are not limited to those
// written by hand above.
TEST_F(MultiLanguageTreeSuite, RelatedRowsMatchTheVerbLines) {
  auto g = load_graph(built().index_dir);
  ASSERT_TRUE(g) << g.error().message;
  expect_related_matches_verb_lines(*g, built().index_dir);
}

TEST(ParseMinGrade, Texts) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint8_t> grade;
    std::string message;
  };
  // An empty grade marks a text that must be refused. "heuristic" gives 1, not 0, so it still
  // shuts out edges of grade 0. Case is folded for ASCII letters only and blanks are not trimmed,
  // which the messages show: "exact " keeps its blank and "hÉuristic" its capital É.
  const std::vector<Case> cases = {
      {std::nullopt, 0, ""},
      {"", 0, ""},
      {"Exact", 100, ""},
      {"exact", 100, ""},
      {"CONSTRAINED", 85, ""},
      {"heuristic", 1, ""},
      {"structural", {}, "unknown grade 'structural' (exact | constrained | heuristic)"},
      {"Exact ", {}, "unknown grade 'exact ' (exact | constrained | heuristic)"},
      {"HÉURISTIC", {}, "unknown grade 'hÉuristic' (exact | constrained | heuristic)"},
  };
  for (const Case& c : cases) {
    auto g = parse_min_grade(c.text);
    if (c.grade) {
      ASSERT_TRUE(g) << g.error().message;
      EXPECT_EQ(*g, *c.grade);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message, c.message);
    }
  }
}

TEST(RelationDisplayName, Codes) {
  EXPECT_EQ(relation_display_name(0), "defines");
  EXPECT_EQ(relation_display_name(5), "of_type");
  // Code 9 has no name although codes on both sides of it do, so a plain upper bound would not be
  // enough to detect unknown codes.
  EXPECT_EQ(relation_display_name(9), "unknown");
  EXPECT_EQ(relation_display_name(14), "notifies");
  EXPECT_EQ(relation_display_name(15), "unknown");
  EXPECT_EQ(relation_display_name(255), "unknown");
}

// Node x of /r/why.py holds the references; slug and other are targets.
class SessionWhy : public ::testing::Test {
 protected:
  // Saves a new graph for each test, which lets one of them delete its evidence file without
  // affecting the others.
  void SetUp() override {
    GraphWriter w;
    const auto ids = add_items(w, "/r/why.py", functions({"x", "slug", "other"}));
    x_ = ids[0];
    slug_ = ids[1];
    other_ = ids[2];
    auto row = [&](uint32_t to, const char* name, uint8_t outcome, uint8_t grade, uint8_t reason, uint32_t start) {
      EvidenceRecord r;
      r.from = x_;
      r.to = to;
      r.relation = make_edge_kind(EdgeRelation::Calls, grade);
      r.span_start = start;
      r.span_end = start + 4;
      // The name is stored as the low 32 bits of its hash. A lookup by name has to cut its hash
      // the same way, or no unresolved row would match.
      r.name_hash = static_cast<uint32_t>(xxh3_64(name));
      r.reason = reason;
      r.grade = grade;
      r.outcome = outcome;
      r.candidate_count = outcome == kOutcomeMasked ? 3 : 1;
      return r;
    };
    // Rows with kNoNode can be found by name only through the hash; rows with a target are found
    // through the name of the target node. Reasons 0 and 15 are there because both must show as
    // "unknown".
    std::vector<EvidenceRecord> evidence = {
        row(kNoNode, "slug", kOutcomeExternal, 0, 0, 10),
        row(slug_, "slug", kOutcomeEdge, 100, 4, 20),
        row(kNoNode, "other", kOutcomeMasked, 0, 3, 30),
        row(kNoNode, "slug", kOutcomeExternal, 0, 15, 40),
        row(other_, "other", kOutcomeEdge, 90, 14, 50),
        row(kNoNode, "slug", kOutcomeExternal, 0, 1, 60),
    };
    // Gives the row at span 40 a relation code without a name. It has to happen before the save,
    // and since 9 sorts after the ungraded calls code, the row ends up behind the one at span 60.
    evidence[3].relation = 9;
    ASSERT_NO_FATAL_FAILURE(save_writer_graph(std::move(w), saved_, evidence));
  }

  SavedGraph saved_;
  uint32_t x_ = 0, slug_ = 0, other_ = 0;
};

TEST_F(SessionWhy, RowsByTargetOrByName) {
  const KnowledgeGraph& g = saved_.graph;
  auto ev = [&](std::optional<uint64_t> to, const char* relation, const char* outcome, const char* grade,
                const char* reason, uint32_t start, uint32_t candidates) {
    return WhyEvidence{to, relation, outcome, grade, reason, x_, start, start + 4, candidates};
  };
  // Grade 0 in an evidence row reads "unresolved", whereas an edge of grade 0 in a traversal step
  // reads "structural".
  const WhyEvidence external = ev({}, "calls", "external", "unresolved", "unknown", 10, 1);
  const WhyEvidence to_slug = ev(slug_, "calls", "edge", "exact", "same-file", 20, 1);
  const WhyEvidence masked = ev({}, "calls", "masked", "unresolved", "qualifier-tie", 30, 3);
  const WhyEvidence odd = ev({}, "unknown", "external", "unresolved", "unknown", 40, 1);
  const WhyEvidence later = ev({}, "calls", "external", "unresolved", "import-path", 60, 1);
  const WhyEvidence to_other = ev(other_, "calls", "edge", "constrained", "receiver-chained", 50, 1);
  struct Case {
    const char* what;
    std::optional<uint64_t> to;
    std::optional<std::string> name;
    std::vector<WhyEvidence> rows;
  };
  // A given target decides alone, and the name counts only without one. For "slug" the unresolved
  // rows come as 10, 60, 40 and then the edge at 20, so the result is not sorted by span.
  const std::vector<Case> cases = {
      {"a target", slug_, std::nullopt, {to_slug}},
      {"a target ignores the name", other_, "slug", {to_other}},
      {"a name: the unresolved rows first, then the edges to nodes of that name", {}, "slug",
       {external, later, odd, to_slug}},  // stored order: relation before span
      {"another name", {}, "other", {masked, to_other}},
      {"a name nobody used", {}, "nobody", {}},
      {"neither", {}, std::nullopt, {}},
      {"a target nothing resolved to", x_, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(session_why(g, x_, c.to, c.name), c.rows);
  }
  // slug is the target of evidence but the source of none, and rows are looked up by their source
  // node.
  EXPECT_TRUE(session_why(g, slug_, std::nullopt, "slug").empty());
  // This id does not fit in the record's 32-bit node field. Cut to 32 bits, 1 << 40 would become 0
  // and could name a real node.
  EXPECT_TRUE(session_why(g, uint64_t{1} << 40, std::nullopt, "slug").empty());
}

TEST(WhyEvidenceOf, NamesOfCodes) {
  struct Case {
    uint32_t to;
    uint16_t relation;
    uint8_t outcome, grade, reason;
    WhyEvidence shown;
  };
  // A target is shown only for an edge outcome: the masked row has `to` set to 5 and still shows
  // none. Grade 84 falls just short of constrained and reads "heuristic". The first row's relation
  // also carries grade 90, which must not disturb its name.
  const std::vector<Case> cases = {
      {5, make_edge_kind(EdgeRelation::References, 90), kOutcomeEdge, 90, 2,
       {5, "references", "edge", "constrained", "qualifier-match", 3, 7, 9, 4}},
      {kNoNode, 9, kOutcomeEdge, 0, 0, {{}, "unknown", "edge", "unresolved", "unknown", 3, 7, 9, 4}},
      {kNoNode, 20, 3, 1, 15, {{}, "unknown", "unknown", "heuristic", "unknown", 3, 7, 9, 4}},
      {kNoNode, 14, 255, 100, 13, {{}, "notifies", "unknown", "exact", "receiver-typed-tie", 3, 7, 9, 4}},
      {5, 1, kOutcomeMasked, 84, 8, {{}, "calls", "masked", "heuristic", "import-bound", 3, 7, 9, 4}},
  };
  for (const Case& c : cases) {
    EvidenceRecord r;
    // The source, span and candidate values all differ (3, 7, 9, 4), so two swapped fields would
    // fail the comparison.
    r.from = 3;
    r.to = c.to;
    r.relation = c.relation;
    r.outcome = c.outcome;
    r.grade = c.grade;
    r.reason = c.reason;
    r.span_start = 7;
    r.span_end = 9;
    r.candidate_count = 4;
    EXPECT_EQ(why_evidence_of(r), c.shown);
  }
}

TEST_F(SessionWhy, NoEvidenceFamilyGivesNothing) {
  ASSERT_TRUE(remove_file_no_follow(saved_.dir + "/evidence.bin"));
  // The graph is loaded again because the one in the fixture was loaded while the file still
  // existed. Loading must succeed without evidence, and both kinds of lookup then give empty
  // lists, not errors.
  auto g = load_graph(saved_.dir);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_TRUE(session_why(*g, x_, slug_, std::nullopt).empty());
  EXPECT_TRUE(session_why(*g, x_, std::nullopt, "slug").empty());
}

TEST(SessionSearch, StaysOnItsGeneration) {
  BuiltGeneration b;
  ASSERT_NO_FATAL_FAILURE(build_generation(small_tree(), b));
  auto pinned = open_generation_for_search(b.index_dir);
  ASSERT_TRUE(pinned) << pinned.error().message;
  auto first = session_search(**pinned, "slug", 10, {});
  ASSERT_TRUE(first) << first.error().message;
  // Makes the later comparison meaningful, since two empty results would be equal for any
  // generation.
  ASSERT_FALSE(first->empty());
  SourceFiles more = small_tree();
  // The added file defines another function named slug and one that calls it, so the same search
  // must answer differently on the new generation.
  more.push_back({"app/slugs.py", "def slug_all(items):\n    return [slug(i) for i in items]\n\n\ndef slug():\n"
                                  "    return 0\n"});
  ASSERT_NO_FATAL_FAILURE(build_generation(more, b));
  // Confirms that the second build made a generation of its own; otherwise the unchanged hits
  // below would prove nothing.
  ASSERT_NE(b.dir, (*pinned)->generation_dir);
  auto again = session_search(**pinned, "slug", 10, {});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  // Opening the same index directory again picks up the new generation, while the handle opened
  // earlier stays on the old one.
  auto live = open_generation_for_search(b.index_dir);
  ASSERT_TRUE(live) << live.error().message;
  auto live_hits = session_search(**live, "slug", 10, {});
  ASSERT_TRUE(live_hits) << live_hits.error().message;
  EXPECT_NE(*live_hits, *first);
  SearchFilter bad;
  bad.kind = "fn";
  auto failed = session_search(**pinned, "slug", 10, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unknown symbol kind 'fn'");
}

}  // namespace
}  // namespace tembic

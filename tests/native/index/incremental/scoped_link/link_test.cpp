/*
 * Checks the separate steps of the scoped link on small hand-made inputs, without building an
 * index. A fixed name table stands in for the prior generation, and a three-file import graph
 * serves the divergence and reach cases. The steps covered run from choosing which prior files to
 * decode, through the checks that decline a session, to the candidate table and the layout check.
 * Most refusals are compared by their exact text, so a changed message fails here.
 */
#include "index/incremental/scoped_link/link.h"

#include <gtest/gtest.h>

#include <map>

namespace tembic {
namespace {

// A prior view over a fixed name table.
class TableView final : public PriorView {
 public:
  // The transparent comparator lets find take the string_view as it is, without building a string
  // for each lookup.
  std::map<std::string, std::vector<NameCandidate>, std::less<>> names;
  std::vector<NameCandidate> candidates_by_name(std::string_view name) const override {
    auto it = names.find(name);
    return it == names.end() ? std::vector<NameCandidate>{} : it->second;
  }
  std::vector<std::pair<uint64_t, std::string>> file_list;
  std::vector<std::pair<uint64_t, std::string>> files() const override { return file_list; }
  std::vector<std::pair<uint64_t, std::string>> routes_and_channels() const override { return {}; }
  std::optional<uint64_t> block_base(uint64_t) const override { return std::nullopt; }
};

NameCandidate cand(std::string path, uint64_t node, uint64_t key) {
  NameCandidate c;
  c.path = std::move(path);
  c.node = node;
  c.file_key = key;
  return c;
}

bool python(std::string_view p) { return p.ends_with(".py"); }

// lib.py is a candidate for both helper and run but is listed once, with its file key 7. s.py is
// the session file itself, so its candidates add nothing. Only names in the call list pass through
// the language filter.
TEST(ScopedLink, ClosureGathersDistinctFilesOutsideTheSession) {
  TableView v;
  v.names["helper"] = {cand("lib.py", 3, 7), cand("s.py", 9, 1)};
  v.names["run"] = {cand("lib.py", 4, 7), cand("util.rs", 12, 8), cand("other.py", 20, 9)};
  v.names["local"] = {cand("s.py", 10, 1)};
  std::vector<std::string> session = {"s.py"};
  std::vector<std::string> lists = {"helper"};
  std::vector<std::string> calls = {"run", "local"};
  auto closure = collect_closure(v, session, lists, calls, python);
  // util.rs holds "run" but is not Python: the call-name pass leaves it out.
  EXPECT_EQ(closure, (std::vector<std::pair<std::string, uint64_t>>{{"lib.py", 7}, {"other.py", 9}}));

  // By default the call-name pass asks the language table.
  EXPECT_EQ(collect_closure(v, session, lists, calls), closure);

  // The only candidate for this name is in the session file, so nothing is left to decode and the
  // closure is empty.
  std::vector<std::string> only_local = {"local"};
  EXPECT_TRUE(collect_closure(v, session, {}, only_local, python).empty());
}

TEST(ScopedLink, DecodeCapAcceptsTheCapAndDeclinesOneMore) {
  EXPECT_TRUE(check_decode_cap(0, 1));
  EXPECT_TRUE(check_decode_cap(4, 4));
  auto over = check_decode_cap(5, 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "scoped: closure of 5 files exceeds the decode cap (4)");
}

TEST(ScopedLink, MissingReachGraphDeclines) {
  EXPECT_EQ(check_reach_present(nullptr).error(),
            "scoped: prior generation lacks reach.bin \u2014 declining to the full pipeline");
  // A graph with no nodes still counts as present: it has the single offset 0 and no targets. Only
  // a null pointer is declined.
  ReachGraph g;
  g.offsets = {0};
  EXPECT_TRUE(check_reach_present(&g));
}

// a.py -> b.py, a.py -> c.py, b.py -> c.py; paths sorted.
ReachGraph small_reach() {
  ReachGraph g;
  g.nodes = {"a.py", "b.py", "c.py"};
  // The targets of node i lie from offsets[i] up to offsets[i + 1], so there is one more offset
  // than there are nodes. a.py takes 0 to 2, which gives targets 1 and 2; c.py takes 3 to 3, which
  // is empty.
  g.offsets = {0, 2, 3, 3};
  g.targets = {1, 2, 2};
  return g;
}

// The imports of a session file are compared with the carried ones as a set. Order and repeats do
// not matter, while one import too few or too many declines the session.
TEST(ScopedLink, DivergenceTest) {
  ReachGraph g = small_reach();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::string> a = {"a.py"};
  struct Case {
    const char* name;
    Pairs pairs;
    bool agrees;
  };
  const Case cases[] = {
      {"same imports in another order", {{"a.py", "c.py"}, {"a.py", "b.py"}}, true},
      {"one file imported twice", {{"a.py", "b.py"}, {"a.py", "c.py"}, {"a.py", "b.py"}}, true},
      {"an import dropped", {{"a.py", "b.py"}}, false},
      {"an import added", {{"a.py", "b.py"}, {"a.py", "c.py"}, {"a.py", "d.py"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_divergence(a, c.pairs, g).ok(), c.agrees) << c.name;
  EXPECT_EQ(check_divergence(a, Pairs{{"a.py", "b.py"}}, g).error(),
            "scoped: session imports diverge from the carried reach graph \u2014 declining to the full pipeline");

  // A file absent from the reach graph agrees only when it imports nothing.
  std::vector<std::string> n = {"new.py"};
  EXPECT_TRUE(check_divergence(n, Pairs{}, g));
  EXPECT_FALSE(check_divergence(n, Pairs{{"new.py", "a.py"}}, g));

  // Ranges outside the lists never agree and are never read past.
  ReachGraph bad = g;
  // The range of a.py would run from 0 to 9, though there are only three targets.
  bad.offsets = {0, 9, 3, 3};
  EXPECT_FALSE(check_divergence(a, Pairs{{"a.py", "b.py"}, {"a.py", "c.py"}}, bad));
  bad = g;
  // The range is valid here, but target 7 names no node, as the graph has three. The pairs are the
  // true imports of a.py, so only the damaged graph can cause the refusal.
  bad.targets = {1, 7, 2};
  EXPECT_FALSE(check_divergence(a, Pairs{{"a.py", "b.py"}, {"a.py", "c.py"}}, bad));
}

TEST(ScopedLink, ReachWalkUsesSessionPairsThenTheCarriedGraph) {
  ReachGraph g = small_reach();
  std::vector<std::string> session = {"a.py"};
  // In the session a.py imports only b.py; b.py's edges come from the graph.
  std::vector<std::pair<std::string, std::string>> pairs = {{"a.py", "b.py"}};
  auto edges = scoped_reach_walk(session, pairs, g);
  // The carried edge from a.py to c.py is absent: the session's pairs replace a session file's
  // carried edges and are not added to them.
  EXPECT_EQ(edges, (std::vector<std::pair<std::string, std::string>>{{"a.py", "b.py"}, {"b.py", "c.py"}}));
}

TEST(ScopedLink, IncludeReachOfTheWalk) {
  ShardedInterner interner;
  ReachGraph g = small_reach();
  std::vector<std::string> session = {"a.py"};
  std::vector<std::pair<std::string, std::string>> pairs = {{"a.py", "b.py"}};
  auto reach = scoped_include_reach(interner, session, pairs, g);
  ASSERT_TRUE(reach) << reach.error();
  InternId a = interner.intern_find("a.py"), b = interner.intern_find("b.py"), c = interner.intern_find("c.py");
  // An id of 0 means the name was not interned. c.py appears in neither the session nor the pairs,
  // so a nonzero id shows that the walk through b.py brought it in.
  ASSERT_NE(c, 0u);
  EXPECT_TRUE(reach->reaches(a, b));
  EXPECT_TRUE(reach->reaches(a, c));
  EXPECT_FALSE(reach->reaches(c, a));
}

TEST(ScopedLink, TableOverThePriorView) {
  TableView v;
  v.file_list = {{0, "lib.py"}, {10, "s.py"}};
  NameCandidate top = cand("lib.py", 3, 7), method = cand("lib.py", 4, 7), stray = cand("lib.py", 5, 7);
  method.container = "Widget";
  stray.container = "Nobody";
  top.exported = 1;
  v.names["run"] = {top, method, stray};
  ShardedInterner interner;
  // Widget is interned before the build and Nobody is not. An owner is only looked up, so the
  // unknown container falls back to kUnreferencedOwner, and the last check shows that the build
  // did not intern it.
  ASSERT_TRUE(interner.intern_name("Widget"));
  // The view has no candidate for the second name, and the build still has to succeed.
  std::vector<std::string> names = {"run", "absent"};
  auto table = build_scoped_table(interner, v, names);
  ASSERT_TRUE(table) << table.error();
  auto cands = table->candidates_of(interner.intern_find("run"));
  ASSERT_EQ(cands.size(), 3u);
  EXPECT_EQ(cands[0].owner, 0u);
  EXPECT_TRUE(cands[0].exported);
  EXPECT_EQ(cands[1].owner, interner.intern_find("Widget"));
  EXPECT_EQ(cands[2].owner, interner.intern_find(kUnreferencedOwner));
  EXPECT_EQ(kUnreferencedOwner.size(), 26u);
  EXPECT_EQ(cands[0].file, interner.intern_find("lib.py"));
  EXPECT_EQ(table->file_node_of(interner.intern_find("s.py")), std::optional<uint64_t>(10));
  EXPECT_EQ(interner.intern_find("Nobody"), 0u);
}

TEST(ScopedLink, LayoutMappingChecks) {
  FileProduct p;
  p.items = {OutlineItem{}, OutlineItem{}};
  // Two items without members make three entities with the file itself, so a mapping of three
  // entries fits. Its values are offsets into the block's 3 rows, which makes 0 to 2 valid
  // wherever the block starts.
  ScopedFile f{"a.py", &p, {0, 1, 2}, 10, 3};
  EXPECT_TRUE(check_layout_mapping(f));
  f.layout_mapping = {0, 1, 3};
  EXPECT_EQ(check_layout_mapping(f).error(), "scoped: layout mapping outside the file's rows");
  // The file points at p, so it sees the removal: one item and the file make 2 entities against 3
  // mapping entries. The mapping still holds the bad offset 3, so the length is checked before the
  // range.
  p.items.pop_back();
  EXPECT_EQ(check_layout_mapping(f).error(), "scoped: layout mapping length 3 != fresh layout 2");
}

}  // namespace
}  // namespace tembic

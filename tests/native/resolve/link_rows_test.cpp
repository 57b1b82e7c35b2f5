/*
 * Follows a small in-memory graph into the table that references are linked against, and tests the
 * passes around it: call arguments, include roots and include reach. The owner pass reads
 * containment edges first, and the table build then combines owners, nodes and interned names into
 * candidates. One interner is shared along the way, and names must enter it before the build,
 * because a definition whose name was not interned gets no row. The last test chains the steps,
 * from graph to table to include links to serialized bytes.
 */
#include "resolve/link_rows.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <string>

#include "resolve/call_arguments.h"
#include "resolve/include_links.h"
#include "resolve/include_reach.h"

namespace tembic {
namespace {

// A written graph held in plain vectors, standing in for the graph writer.
class FakeGraph : public LinkGraphSource {
 public:
  struct Node {
    uint8_t kind;
    std::string name;
    std::string path;
    bool exported = false;
  };
  std::vector<Node> nodes;
  // Parallel arrays with one entry per edge, kept in the order of insertion. That order carries
  // meaning, since the owner pass lets the last containment edge decide.
  std::vector<uint32_t> src, dst;
  std::vector<uint16_t> kinds;

  // The returned row is the node's identity everywhere else: edges refer to it, owners are indexed
  // by it and candidates report it.
  uint32_t add(uint8_t kind, std::string name, std::string path, bool exported = false) {
    nodes.push_back({kind, std::move(name), std::move(path), exported});
    return static_cast<uint32_t>(nodes.size() - 1);
  }
  // Neither end is checked against the nodes, which lets a test add an edge that points outside
  // the graph.
  void edge(uint32_t s, uint32_t t, uint8_t rel) {
    src.push_back(s);
    dst.push_back(t);
    kinds.push_back(rel);
  }

  uint64_t node_count() const override { return nodes.size(); }
  std::span<const uint32_t> edge_sources() const override { return src; }
  std::span<const uint32_t> edge_targets() const override { return dst; }
  std::span<const uint16_t> edge_kinds() const override { return kinds; }
  // Has no bounds check, so the row must be below node_count(); node_view instead answers an
  // outside row with nullopt.
  uint8_t node_kind(uint64_t row) const override { return nodes[row].kind; }
  std::optional<LinkNodeView> node_view(uint64_t row) const override {
    if (row >= nodes.size()) return std::nullopt;
    const Node& n = nodes[row];
    // Rows of one file share the stored path: key the offset by the text.
    uint32_t off = static_cast<uint32_t>(std::hash<std::string>{}(n.path));
    return LinkNodeView{n.kind, n.name, n.path, off, static_cast<uint32_t>(n.path.size()), n.exported};
  }
};

constexpr uint8_t kFile = 0, kClass = 3, kFunction = 8, kMethod = 9, kImport = 15;

TEST(OwnerPass, LastContainmentEdgeWinsAndFilesOwnNothing) {
  FakeGraph g;
  uint32_t file = g.add(kFile, "", "a.py");
  uint32_t cls = g.add(kClass, "A", "a.py");
  uint32_t other = g.add(kClass, "B", "a.py");
  uint32_t m = g.add(kMethod, "m", "a.py");
  uint32_t top = g.add(kFunction, "f", "a.py");
  g.edge(file, top, 0);
  g.edge(cls, m, 7);
  g.edge(other, m, 8);  // later edge decides
  g.edge(cls, top, 1);  // a call is not containment
  g.edge(cls, 999, 0);  // target outside the graph
  auto owners = owner_pass(g);
  // There is one slot per node whether or not it has an owner, and the edge to row 999 adds none.
  ASSERT_EQ(owners.size(), 5u);
  EXPECT_EQ(owners[m].present, 1u);
  EXPECT_EQ(owners[m].row, other);
  // The only containment edge into this function comes from a File, and the class merely calls it,
  // so it stays without an owner.
  EXPECT_EQ(owners[top].present, 0u);
  EXPECT_EQ(owners[cls].present, 0u);
}

TEST(LinkRows, RowsOwnersSentinelAndFiles) {
  ShardedInterner in;
  FakeGraph g;
  uint32_t file = g.add(kFile, "", "pkg/a.py");
  uint32_t used_cls = g.add(kClass, "Used", "pkg/a.py");
  uint32_t quiet_cls = g.add(kClass, "Quiet", "pkg/a.py");
  uint32_t m1 = g.add(kMethod, "run", "pkg/a.py", true);
  uint32_t m2 = g.add(kMethod, "run", "pkg/a.py");
  uint32_t unnamed = g.add(kFunction, "never_referenced", "pkg/b.py");
  g.add(kImport, "run", "pkg/a.py");
  g.edge(file, used_cls, 0);
  g.edge(used_cls, m1, 7);
  g.edge(quiet_cls, m2, 7);
  // References of the build interned these names; "Quiet" and the function's name were never used.
  InternId run = *in.intern_name("run");
  InternId used = *in.intern_name("Used");
  auto owners = owner_pass(g);
  auto table = build_link_table(g, in, owners);
  ASSERT_TRUE(table);
  auto cands = table->candidates_of(run);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0].node, m1);
  EXPECT_EQ(cands[0].owner, used);
  EXPECT_TRUE(cands[0].exported);
  EXPECT_EQ(cands[1].node, m2);
  // The class Quiet has no id of its own, so its method gets a shared placeholder owner. This must
  // differ from 0, which stands for no owner and would make the method look like a free function.
  EXPECT_EQ(cands[1].owner, in.intern_find(kUnreferencedOwnerKey));
  EXPECT_NE(cands[1].owner, 0u);
  EXPECT_EQ(cands[0].file, in.intern_find("pkg/a.py"));
  ASSERT_EQ(table->candidates_of(used).size(), 1u);
  EXPECT_EQ(table->candidates_of(used)[0].owner, 0u);  // contained only by a File
  EXPECT_EQ(in.intern_find("never_referenced"), 0u);  // no row, not interned
  EXPECT_NE(in.intern_find("pkg/b.py"), 0u);  // yet its path is
  // The three rows are the class Used and the two run methods; Quiet and never_referenced have no
  // interned name.
  EXPECT_EQ(table->candidates.size(), 3u);  // the Import node gives nothing
  EXPECT_EQ(*table->file_node_of(in.intern_find("pkg/a.py")), file);
  // The path pkg/b.py is interned, but no File node was added for it, so only pkg/a.py has an
  // entry.
  EXPECT_EQ(table->file_nodes.size(), 1u);
  (void)unnamed;
}

// A graph of `files` files with `per_file` definitions each.
FakeGraph big_graph(ShardedInterner& in, int files, int per_file) {
  FakeGraph g;
  for (int f = 0; f < files; ++f) {
    std::string path = "dir" + std::to_string(f % 13) + "/file" + std::to_string(f) + ".c";
    uint32_t file = g.add(kFile, "", path);
    uint32_t cls = g.add(kClass, "C" + std::to_string(f % 50), path);
    g.edge(file, cls, 0);
    for (int d = 0; d + 1 < per_file; ++d) {
      // Names repeat every 300, so one name gathers candidates from files far apart. This makes
      // the merge join lists that come from different shards.
      uint32_t n = g.add(kMethod, "m" + std::to_string((f * 7 + d) % 300), path, d % 2 == 0);
      g.edge(cls, n, 7);
    }
  }
  // Only half of the method names and 17 of the 50 class names are interned. The graph thus covers
  // skipped rows and placeholder owners as well as the plain case.
  for (int i = 0; i < 300; i += 2) (void)in.intern_name("m" + std::to_string(i));
  for (int i = 0; i < 50; i += 3) (void)in.intern_name("C" + std::to_string(i));
  return g;
}

TEST(LinkRows, ParallelShardsMergeIntoTheSingleShardTable) {
  ShardedInterner in;
  // 4097 nodes: 241 files of 17 rows.
  FakeGraph g = big_graph(in, 241, 16);
  ASSERT_EQ(g.node_count(), 241u * 17u);
  g.add(kFunction, "m0", "tail.c");
  ASSERT_EQ(g.node_count(), 4098u);
  g.nodes.pop_back();
  g.add(kFunction, "m0", "tail.c");
  g.nodes.pop_back();
  ASSERT_EQ(g.node_count(), 4097u);
  auto owners = owner_pass(g);
  // Both results agree with eight groups for four threads and a floor of 4096 rows: 4097 / 8 is
  // raised to 4096, while 100000 / 8 = 12500 stands. The graph of 4097 nodes therefore splits into
  // a group of 4096 rows and a group of one.
  EXPECT_EQ(link_group_size(4097, 4), 4096u);
  EXPECT_EQ(link_group_size(100000, 4), 12500u);

  std::vector<std::string> traces;
  auto parallel = tbb::task_arena(4).execute(
      [&] { return build_link_table(g, in, owners, [&](std::string_view m) { traces.emplace_back(m); }); });
  ASSERT_TRUE(parallel);
  EXPECT_EQ(traces, (std::vector<std::string>{"table: owner pass done", "table: shards built", "table: finalized"}));

  LinkShardContext ctx{g, in, owners};
  const RowRange all{0, g.node_count()};
  // The reference table is built from one range over all rows. A shard is not finalized by its
  // builder, so table_finalize has to run before the two tables can be compared.
  auto single = build_table_shard(ctx, std::span<const RowRange>(&all, 1));
  ASSERT_TRUE(single);
  ASSERT_TRUE(table_finalize(*single));

  ASSERT_EQ(parallel->candidates.size(), single->candidates.size());
  // Comparing index by index requires the same order as well as the same content, so the merge may
  // not depend on which shard finishes first.
  for (size_t i = 0; i < single->candidates.size(); ++i) {
    const Candidate &a = parallel->candidates[i], &b = single->candidates[i];
    EXPECT_TRUE(a.node == b.node && a.owner == b.owner && a.file == b.file && a.kind == b.kind && a.exported == b.exported) << i;
  }
  EXPECT_EQ(parallel->distinct_names, single->distinct_names);
  EXPECT_EQ(parallel->file_nodes, single->file_nodes);
  for (int i = 0; i < 300; i += 2) {
    InternId name = in.intern_find("m" + std::to_string(i));
    auto pa = parallel->candidates_of(name);
    auto sa = single->candidates_of(name);
    ASSERT_EQ(pa.size(), sa.size());
    if (!pa.empty()) {
      // The two tables own separate arrays, so positions are compared as distances from the start
      // of each array, not as pointers.
      EXPECT_EQ(pa.data() - parallel->candidates.data(), sa.data() - single->candidates.data());
    }
  }
  ASSERT_EQ(parallel->basenames.size(), single->basenames.size());

  // Exactly 4096 nodes: one shard, no trace lines.
  g.nodes.pop_back();
  traces.clear();
  // Owners are computed again because the vector must match the reduced node count. The edge to
  // the removed row 4096 is still in the graph and now points outside it, a case the owner pass
  // ignores.
  auto small = build_link_table(g, in, owner_pass(g), [&](std::string_view m) { traces.emplace_back(m); });
  ASSERT_TRUE(small);
  EXPECT_TRUE(traces.empty());
}

TEST(BindCallArguments, KeywordsPositionsAndReceivers) {
  // The numbers after the optional keyword are the caller, the two values that mark the call site,
  // and the argument's position. The flag at the end marks a call made on a receiver.
  std::vector<ArgumentRecord> args = {
      {"x", std::nullopt, 5, 10, 20, 0, 1, true},  // receiver call, position 0
      {"y", "depth", 5, 10, 20, 1, 1, false},
      {"z", "nope", 5, 10, 20, 2, 1, false},
      {"w", std::nullopt, 5, 30, 40, 0, 2, false},
      {std::nullopt, std::nullopt, 6, 10, 20, 0, 3, true},
  };
  // The index finds records by caller and call site together. Asking for caller 5 at 10, 20
  // therefore yields x, y and z but leaves out w, which belongs to the site at 30, 40.
  auto keys = argument_key_index(args);
  // Callee 9 has self in second place, which tests that only a first parameter of that kind causes
  // a shift.
  std::vector<ParameterRecord> params = {{7, {"self", "depth"}}, {8, {"cls", "a"}}, {9, {"a", "self"}}};

  auto b = bind_call_arguments(5, 7, 10, 20, args, keys, params);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].parameter, 1u);  // shifted past self
  EXPECT_EQ(*b[0].expression, "x");
  EXPECT_EQ(b[0].caller, 5u);
  EXPECT_EQ(b[0].callee, 7u);
  EXPECT_EQ(b[1].parameter, 1u);  // keyword depth
  // The keyword nope matches no parameter of callee 7, so the argument is kept without one, and
  // its position 2 is still reported.
  EXPECT_EQ(b[2].parameter, kNoParameter);
  EXPECT_EQ(b[2].position, 2u);

  // A positional receiver argument without a self-like first parameter keeps its position.
  auto other = bind_call_arguments(6, 9, 10, 20, args, keys, params);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].parameter, 0u);
  EXPECT_FALSE(other[0].expression);
  // A first parameter named cls shifts the argument just as self does, from position 0 to
  // parameter 1.
  EXPECT_EQ(bind_call_arguments(6, 8, 10, 20, args, keys, params)[0].parameter, 1u);
  // No parameter list: position for positionals, none for keywords.
  auto unknown = bind_call_arguments(5, 100, 10, 20, args, keys, params);
  // Nothing is known about callee 100, so no shift is made even though x comes from a receiver
  // call.
  EXPECT_EQ(unknown[0].parameter, 0u);
  EXPECT_EQ(unknown[1].parameter, kNoParameter);
  // A call site without argument records binds nothing, even with parameters.
  EXPECT_TRUE(bind_call_arguments(5, 7, 11, 20, args, keys, params).empty());
  EXPECT_TRUE(bind_call_arguments(5, 7, 10, 20, {}, {}, params).empty());
}

TEST(IncludeRoots, LearnedFromWrittenPathsUnderIncludeTexts) {
  ShardedInterner in;
  ResolutionTable t;
  // A root is what stands before the include text in a known path: src/foo/bar.h with the text
  // foo/bar.h gives src. The path foo/bar.h equals the text and has nothing in front of it, so it
  // adds no root.
  for (const char* p : {"src/foo/bar.h", "lib/foo/bar.h", "foo/bar.h", "/foo/bar.h", "other/bar.h"}) {
    ASSERT_TRUE(table_add_file(t, in, p, 1));
  }
  ASSERT_TRUE(table_finalize(t));
  // Planted before the pass runs, to show that learning replaces earlier roots instead of adding
  // to them.
  t.include_roots["stale"] = 9;
  auto imp = [&](const char* text, const char* path) {
    ReferenceItem r;
    r.kind = kRefImport;
    r.name_id = *in.intern_name(text);
    r.path_id = *in.intern_name(path);
    return r;
  };
  std::vector<ReferenceItem> imports = {imp("foo/bar.h", "a.c"), imp("foo/bar.h", "b.c"), imp("bar.h", "c.c"),
                                        imp("/bar.h", "d.c"), imp("nothing/here.h", "e.c")};
  ASSERT_TRUE(learn_include_roots(in, t, imports));
  EXPECT_FALSE(t.support_of("stale"));
  EXPECT_EQ(t.support_of("src"), 2u);  // the same include in two files counts twice
  EXPECT_EQ(t.support_of("lib"), 2u);
  EXPECT_EQ(t.support_of(""), 2u);  // from /foo/bar.h
  // The text bar.h would match the end of other/bar.h, yet a text without a directory teaches no
  // root, and neither does the absolute /bar.h.
  EXPECT_FALSE(t.support_of("other"));
  EXPECT_EQ(t.include_roots.size(), 3u);

}

TEST(ReachSerialisation, SortedUniqueNodesAndEdges) {
  ShardedInterner in;
  auto id = [&](const char* t) { return *in.intern_name(t); };
  auto none = serialize_include_reach(in, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 24u);

  std::vector<IncludePair> pairs = {{id("src/main.c"), id("src/util.h")},
                                    {id("src/main.c"), id("src/util.h")},
                                    {id("b.h"), id("b.h")},
                                    {id("src/main.c"), id("b.h")}};
  auto bytes = serialize_include_reach(in, pairs);
  ASSERT_TRUE(bytes);
  auto g = read_reach_file(*bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes, (std::vector<std::string>{"b.h", "src/main.c", "src/util.h"}));
  // Nodes are numbered by sorted text, not by id: b.h is 0, src/main.c is 1 and src/util.h is 2.
  // The repeated pair is stored once and the self edge of b.h is kept, which leaves the edges 0 to
  // 0, 1 to 0 and 1 to 2. The last offset repeats because src/util.h includes nothing.
  EXPECT_EQ(g->offsets, (std::vector<uint32_t>{0, 1, 3, 3}));
  EXPECT_EQ(g->targets, (std::vector<uint32_t>{0, 0, 2}));
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

// The import phases end to end: roots, bindings, pairs and reach, then the
// reach image, on a small C and Python tree.
TEST(IncludeLinks, PhasesInOrderFromImportsToReachBytes) {
  ShardedInterner in;
  FakeGraph g;
  for (const char* p : {"src/main.c", "src/util.h", "include/lib/api.h", "app/models.py"}) g.add(kFile, "", p);
  g.add(kClass, "Model", "app/models.py", true);
  auto id = [&](const char* t) { return *in.intern_name(t); };
  // Without this the class would get no row in the table, and the import in app/views.py would
  // have nothing to bind to.
  id("Model");
  auto table = build_link_table(g, in, owner_pass(g));
  ASSERT_TRUE(table);
  auto imp = [&](const char* text, const char* path) {
    ReferenceItem r;
    r.kind = kRefImport;
    r.name_id = id(text);
    r.path_id = id(path);
    return r;
  };
  std::vector<ReferenceItem> imports = {imp("./util.h", "src/main.c"), imp("lib/api.h", "src/util.h"),
                                        imp("Model", "app/views.py")};
  std::vector<std::string> phases;
  auto links = prepare_include_links(in, *table, imports, [&](std::string_view m) { phases.emplace_back(m); });
  ASSERT_TRUE(links);
  // The order is part of the contract: lib/api.h is found only through the root include, so roots
  // must be learned before the reach is built.
  EXPECT_EQ(phases, (std::vector<std::string>{"link: include-roots learn", "link: import-binding seed",
                                              "link: include-reach build", "link: include-reach done"}));
  EXPECT_EQ(table->support_of("include"), 1u);
  // Row 4 is the class Model, added after the four files at rows 0 to 3.
  EXPECT_EQ(table->binding_of(id("app/views.py"), id("Model")), 4u);
  // The two C includes give one pair each, while the Python import becomes a binding and adds
  // none.
  ASSERT_EQ(links->pairs.size(), 2u);
  // src/main.c does not include the header directly and reaches it through src/util.h; the next
  // check shows that reach follows only the direction of the includes.
  EXPECT_TRUE(links->reach.reaches(id("src/main.c"), id("include/lib/api.h")));
  EXPECT_FALSE(links->reach.reaches(id("include/lib/api.h"), id("src/main.c")));
  auto bytes = serialize_include_reach(in, links->pairs);
  ASSERT_TRUE(bytes);
  auto graph = read_reach_file(*bytes);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->nodes, (std::vector<std::string>{"include/lib/api.h", "src/main.c", "src/util.h"}));
  // Only direct includes are stored: src/main.c points to node 2 and src/util.h to node 0. The
  // indirect reach from src/main.c to the header is not written.
  EXPECT_EQ(graph->targets, (std::vector<uint32_t>{2, 0}));
}

}  // namespace
}  // namespace tembic

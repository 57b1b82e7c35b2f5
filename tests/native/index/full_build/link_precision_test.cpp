// What calls link to in a built tree: only callable definitions of a family
// the caller reaches, enum variants only where they are in scope, receivers
// to members (a module's functions when the receiver names the module, a
// base class's methods through self), names a Go package or the files
// including a C file share. Each case builds a small tree and compares every
// call edge it stores, and the import edges where it lists them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs_fixture.h"
#include "graph/adjacency.h"
#include "graph/node_kind.h"
#include "index/driver/build_driver.h"
#include "index/generation/graph_load.h"
#include "kg/node_access.h"
#include "index/link_precision_fixtures.h"
#include "watchdog.h"

namespace tembic {
namespace {

// The edges of one relation (calls 1, imports 3) of a built tree, with paths
// relative to its root; a file node is its path alone.
std::set<std::string> relation_edges(const std::string& index_dir, const std::string& root, uint8_t relation) {
  std::set<std::string> out;
  auto graph = load_graph(index_dir);
  EXPECT_TRUE(graph) << graph.error().message;
  if (!graph) return out;
  auto rel = [&](std::string_view p) { return std::string(p.substr(p.rfind(root) == 0 ? root.size() + 1 : 0)); };
  for (uint64_t n = 0; n < graph->node_count; ++n) {
    auto targets = csr_targets(graph->forward, n);
    auto kinds = csr_kinds(graph->forward, n);
    if (!targets || !kinds) continue;
    for (size_t i = 0; i < targets->size(); ++i) {
      if (((*kinds)[i] & 0xFF) != relation) continue;
      auto from = node_row(*graph, n);
      auto to = node_row(*graph, (*targets)[i]);
      if (!from || !to) continue;
      auto end = [&](const auto& row) {
        return row.kind == NodeKind::File ? rel(row.path) : rel(row.path) + ":" + std::string(row.name);
      };
      out.insert(end(*from) + " -> " + end(*to));
    }
  }
  return out;
}

class LinkPrecision : public ::testing::TestWithParam<PrecisionCase> {};

TEST_P(LinkPrecision, StoresExactlyTheseCallEdges) {
  Watchdog dog("link precision build");
  const PrecisionCase& c = GetParam();
  TempTree src, out;
  for (const auto& [path, text] : c.files) put_old(src.path(path), text);
  auto built = run_build(src.root(), out.root());
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(relation_edges(out.root(), src.root(), 1), c.calls);
  if (c.imports) {
    EXPECT_EQ(relation_edges(out.root(), src.root(), 3), *c.imports);
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, LinkPrecision, ::testing::ValuesIn(kPrecisionCases),
                         [](const ::testing::TestParamInfo<PrecisionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tembic

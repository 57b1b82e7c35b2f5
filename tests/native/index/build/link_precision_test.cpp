// What calls link to in a built tree: only callable definitions of a family
// the caller reaches, enum variants only where they are in scope, receivers
// to members (a module's functions when the receiver names the module, a
// base class's methods through self). Each case builds a small tree and
// compares every call edge it stores.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs_fixture.h"
#include "graph/adjacency.h"
#include "index/driver/build_driver.h"
#include "index/generation/graph_load.h"
#include "kg/node_access.h"
#include "index/link_precision_fixtures.h"
#include "watchdog.h"

namespace tembic {
namespace {

// The call edges of a built tree, with paths relative to its root.
std::set<std::string> call_edges(const std::string& index_dir, const std::string& root) {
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
      if (((*kinds)[i] & 0xFF) != 1) continue;
      auto from = node_row(*graph, n);
      auto to = node_row(*graph, (*targets)[i]);
      if (!from || !to) continue;
      out.insert(rel(from->path) + ":" + std::string(from->name) + " -> " + rel(to->path) + ":" +
                 std::string(to->name));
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
  EXPECT_EQ(call_edges(out.root(), src.root()), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Trees, LinkPrecision, ::testing::ValuesIn(kPrecisionCases),
                         [](const ::testing::TestParamInfo<PrecisionCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tembic

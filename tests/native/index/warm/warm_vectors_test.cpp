// The surface vectors of a warm-up on a tree of several blocks of node ids,
// with Import nodes in some blocks and not in others: the rows are the
// non-Import nodes in id order, each row its node's surface quantised as a
// query is, the same on one thread and on four.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ann/embed.h"
#include "ann/index.h"
#include "ann/quant.h"
#include "index/search/search_fixtures.h"
#include "index/warm/warm_progress.h"
#include "index/warm/warm_vectors.h"
#include "kg/directory_prefix.h"
#include "kg/node_access.h"
#include "scoped_env.h"

namespace tembic {
namespace {

bool operator==(const WarmRows& a, const WarmRows& b) {
  return a.dim == b.dim && a.stride == b.stride && a.ids == b.ids && a.codes == b.codes && a.scales == b.scales &&
         a.norms == b.norms;
}

TEST(WarmSurfaceRows, RowsOfEveryBlockInIdOrder) {
  BuiltGeneration g;
  // Over 32,768 node ids, in blocks of a 128th of them; every third file
  // imports os, so the blocks hold rows of differing counts.
  ASSERT_NO_FATAL_FAILURE(build_generation(word_tree(100, 340, 11), g));
  ASSERT_GT(g.graph.node_count, uint64_t{2} * 16384);
  const std::string prefix = common_directory_prefix(g.graph);
  ScopedEnv quiet("TEMBIC_PROGRESS", "0");
  WarmProgress progress;
  const WarmRows one = tbb::task_arena(1).execute([&] { return surface_rows(g.graph, prefix, progress); });
  const WarmRows many = tbb::task_arena(4).execute([&] { return surface_rows(g.graph, prefix, progress); });
  EXPECT_TRUE(one == many);

  const uint32_t stride = static_cast<uint32_t>(ann_stride(kLexicalHashingWidth));
  ASSERT_EQ(one.dim, kLexicalHashingWidth);
  ASSERT_EQ(one.stride, stride);
  uint64_t imports = 0, r = 0;
  std::array<float, kLexicalHashingWidth> row;
  for (uint64_t id = 0; id < g.graph.node_count; ++id) {
    const std::optional<NodeRecord> node = node_row(g.graph, id);
    ASSERT_TRUE(node) << id;
    if (node->kind == NodeKind::Import) {
      ++imports;
      continue;
    }
    ASSERT_LT(r, one.count());
    ASSERT_EQ(one.ids[r], id) << "row " << r;
    embed_node_record(*node, LexicalHashing{}, row, prefix);
    const QuantizedQuery q = quantize_query_int8(kLexicalHashingWidth, stride, row);
    ASSERT_TRUE(std::equal(q.codes.begin(), q.codes.end(), one.codes.begin() + static_cast<std::ptrdiff_t>(r * stride)))
        << "row " << r;
    ASSERT_EQ(one.scales[r], q.scale) << "row " << r;
    ASSERT_EQ(one.norms[r], q.sq_norm) << "row " << r;
    ++r;
  }
  EXPECT_GT(imports, 0u);
  EXPECT_EQ(r, one.count());
  EXPECT_EQ(one.codes.size(), one.count() * stride);
  EXPECT_EQ(one.scales.size(), one.count());
  EXPECT_EQ(one.norms.size(), one.count());
}

}  // namespace
}  // namespace tembic

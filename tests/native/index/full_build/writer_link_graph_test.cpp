/*
 * Links one hand-made reference through a WriterLinkGraph built on a real GraphWriter, then takes
 * the sealed graph from it. The reference goes through a spill file, as link_stage reads its input
 * from a path and a record count.
 */
#include "index/full_build/writer_link_graph.h"

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "ingest/pipeline/pending_rows.h"
#include "kg/kg_fixtures.h"

namespace tembic {
namespace {

// Scans the rows in order and returns the first match. The path is needed because both files
// define "helper". Row 0 is also a valid row, so a miss is recorded as a test failure.
uint64_t row_named(const GraphWriter& w, std::string_view name, std::string_view path) {
  for (uint64_t r = 0; r < w.node_count(); ++r) {
    auto v = writer_node_view(w, r);
    if (v && *v && (*v)->name == name && (*v)->path == path) return r;
  }
  ADD_FAILURE() << name << " in " << path;
  return 0;
}

TEST(WriterLinkGraph, LinksAndSealsARealWriter) {
  GraphWriter w;
  testing_kg::add_file(w, "src/a.py", {"helper", "main"});
  testing_kg::add_file(w, "src/b.py", {"helper"});
  const uint64_t main_a = row_named(w, "main", "src/a.py");
  const uint64_t helper_a = row_named(w, "helper", "src/a.py");
  // Read before the writer is moved into the graph; the sealed graph must have the same count, so
  // linking adds no nodes.
  const uint64_t nodes = w.node_count();

  ShardedInterner in;
  TempTree tree;
  auto set = SpillSet::create(tree.path(".refs.spill"));
  ASSERT_TRUE(set);
  PendingRows rows;
  RefRow r;
  r.owner = main_a;
  r.name_id = *in.intern_name("helper");
  r.path_id = *in.intern_name("src/a.py");
  r.flag = 1;
  rows.refs.push_back(r);
  ASSERT_TRUE(write_pending_rows(*set, std::move(rows), 0));
  for (auto& wr : set->writers) ASSERT_TRUE(wr.close());
  LinkInput input{set->writers[0].path(), {}, set->writers[0].records(), {}};

  WriterLinkGraph graph(std::move(w));
  auto out = link_stage(in, graph, input, std::nullopt, std::nullopt, LinkOptions{2, {}});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(out->evidence.size(), 1u);
  // The reference names "helper" with path src/a.py, so it must reach that file's helper and not
  // the one in src/b.py.
  EXPECT_EQ(out->evidence[0].to, helper_a);
  EXPECT_EQ(out->evidence[0].outcome, kOutcomeEdge);
  auto kg = graph.take_sealed();
  ASSERT_TRUE(kg);
  EXPECT_EQ(kg->node_count, nodes);
}

}  // namespace
}  // namespace tembic

/*
 * Checks how a resolution table turns appended definitions into grouped candidate ranges, and how
 * it finds files by path or basename. Entries wait in a pending list until finalizing groups them
 * by name and records each name's start and count in a slot. A merge of unfinished shards must
 * give the same table as finalizing all rows at once.
 */
#include "resolve/resolution_table.h"

#include <gtest/gtest.h>

#include "resolve_fixtures.h"

namespace tembic {
namespace {

using testing::TableFixture;

// Reduces candidates to their node numbers, so that one comparison checks both membership and
// order.
std::vector<uint64_t> nodes(std::span<const Candidate> cs) {
  std::vector<uint64_t> out;
  for (const auto& c : cs) out.push_back(c.node);
  return out;
}

TEST(ResolutionTable, EmptyFinalizeLeavesNothing) {
  ResolutionTable t;
  ASSERT_TRUE(table_finalize(t));
  EXPECT_TRUE(t.candidates.empty());
  EXPECT_EQ(t.distinct_names, 0u);
}

TEST(ResolutionTable, GroupsPendingEntriesByFirstAppearance) {
  TableFixture f;
  InternId a = f.id("a"), b = f.id("b"), path = f.id("p.c");
  f.table.append_pending(a, Candidate{1, 0, path, 8, false});  // x
  f.table.append_pending(b, Candidate{2, 0, path, 8, false});  // y
  f.table.append_pending(a, Candidate{3, 0, path, 8, false});  // z
  f.finalize();
  EXPECT_TRUE(f.table.pending.empty());
  // Names keep the order in which they first appeared and entries keep theirs within a name: a
  // gets 1 and 3, then b gets 2.
  EXPECT_EQ(nodes(f.table.candidates), (std::vector<uint64_t>{1, 3, 2}));
  // The slots are copied, because table_slot can lengthen the list it returns a reference into.
  const TableSlot sa = table_slot(f.table, a), sb = table_slot(f.table, b);
  EXPECT_EQ(sa.start, 0u);
  EXPECT_EQ(sa.count, 2u);
  EXPECT_EQ(sb.start, 2u);
  EXPECT_EQ(sb.count, 1u);
  EXPECT_EQ(f.table.distinct_names, 2u);
  EXPECT_EQ(nodes(f.table.candidates_of(a)), (std::vector<uint64_t>{1, 3}));
}

TEST(ResolutionTable, NameBeyondItsSlotListHasNoCandidates) {
  TableFixture f;
  InternId a = f.id("a");
  f.def("a", "p.c");
  f.finalize();
  // Another id of a's shard past the list's end.
  const InternId beyond = a + 10;
  EXPECT_TRUE(f.table.candidates_of(beyond).empty());
  // Measured after the read-only lookup and before table_slot, which grows the list up to the
  // requested name.
  const size_t before = f.table.slots[intern_shard_of(a)].size();
  TableSlot& s = table_slot(f.table, beyond);
  EXPECT_EQ(s.start, kSlotUnset);
  EXPECT_EQ(s.count, 0u);
  // A list already long enough keeps its length; otherwise it ends right after the new slot.
  EXPECT_EQ(f.table.slots[intern_shard_of(a)].size(), std::max<size_t>(before, intern_local_of(beyond) + 1));
}

TEST(ResolutionTable, FilesByPathAndSortedBasename) {
  TableFixture f;
  uint64_t n1 = f.file("src/a/util.h");
  uint64_t n2 = f.file("lib/util.h");
  uint64_t n3 = f.file("Makefile");
  f.file("lib/util.h");  // registered twice: one entry survives
  f.finalize();
  const auto* list = f.table.files_named("util.h");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, "lib/util.h");
  // The basename list keeps the node of the first registration, although the path lookup below
  // gives the later one.
  EXPECT_EQ((*list)[0].node, n2);
  EXPECT_EQ((*list)[1].path, "src/a/util.h");
  EXPECT_EQ((*list)[1].node, n1);
  ASSERT_NE(f.table.files_named("Makefile"), nullptr);
  EXPECT_EQ(*f.table.file_node_of(f.id("Makefile")), n3);
  // A later registration of a path replaces its node.
  EXPECT_EQ(*f.table.file_node_of(f.id("lib/util.h")), n3 + 1);
  // A trailing slash is ignored when the last piece is taken.
  EXPECT_EQ(path_basename("a/b/"), "b");
  EXPECT_EQ(path_basename("plain"), "plain");
}

TEST(ResolutionTable, MergedShardsEqualOneFinalisedShard) {
  TableFixture f;
  std::vector<std::pair<InternId, Candidate>> rows;
  for (int i = 0; i < 50; ++i) {
    InternId name = f.id("n" + std::to_string(i % 7));
    // Seven names and three paths repeat over the 50 rows, so every name has candidates in more
    // than one shard.
    rows.push_back({name, Candidate{static_cast<uint64_t>(i), 0, f.id("f" + std::to_string(i % 3)), 8, i % 2 == 0}});
  }
  ResolutionTable whole;
  std::vector<ResolutionTable> shards(3);
  for (size_t i = 0; i < rows.size(); ++i) {
    whole.append_pending(rows[i].first, rows[i].second);
    // The shards take consecutive runs, rows 0 to 16, 17 to 33 and 34 to 49. Merging them in shard
    // order can therefore restore the order of the whole table.
    shards[i * 3 / rows.size()].append_pending(rows[i].first, rows[i].second);
  }
  ASSERT_TRUE(table_add_file(whole, f.in, "x/a.h", 1));
  // All tables share one interner, without which their ids could not be compared.
  ASSERT_TRUE(table_add_file(shards[0], f.in, "x/a.h", 1));
  ASSERT_TRUE(table_add_file(whole, f.in, "y/a.h", 2));
  ASSERT_TRUE(table_add_file(shards[2], f.in, "y/a.h", 2));
  ASSERT_TRUE(table_finalize(whole));
  // The shards go in with their entries still pending; the merge does the grouping.
  auto merged = table_merge(std::move(shards));
  ASSERT_TRUE(merged);
  EXPECT_EQ(nodes(merged->candidates), nodes(whole.candidates));
  EXPECT_EQ(merged->distinct_names, whole.distinct_names);
  for (int i = 0; i < 7; ++i) {
    InternId name = f.in.intern_find("n" + std::to_string(i));
    EXPECT_EQ(nodes(merged->candidates_of(name)), nodes(whole.candidates_of(name)));
  }
  EXPECT_EQ(merged->file_nodes, whole.file_nodes);
  ASSERT_EQ(merged->files_named("a.h")->size(), 2u);
  EXPECT_EQ((*merged->files_named("a.h"))[0].path, "x/a.h");
}

}  // namespace
}  // namespace tembic

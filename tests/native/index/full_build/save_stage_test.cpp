/*
 * Runs save_stage on an empty sealed graph and a pack writer handle started beforehand, then
 * inspects the staging directory it leaves. One case expects three named stores and no regular
 * file outside a generation's set, the other a failing pack writer and an empty directory. Both
 * compare pack writer thread counts from before the start and after the save.
 */
#include "index/full_build/save_stage.h"

#include <gtest/gtest.h>

#include <string>

#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "index/generation/generation.h"
#include "kg/graph_seal.h"
#include "live_threads.h"
#include "watchdog.h"

namespace tembic {
namespace {

KnowledgeGraph empty_graph() {
  auto g = seal_graph(GraphWriter{});
  EXPECT_TRUE(g) << g.error().message;
  return g ? std::move(*g) : KnowledgeGraph{};
}

PackWriterHandle pack_into(const std::string& staging) {
  auto h = PackWriterHandle::start(make_pack_writer_link(staging, nullptr, std::nullopt, false), {});
  EXPECT_TRUE(h) << h.error().message;
  return h ? std::move(*h) : PackWriterHandle{};
}

// Each file the save writes is one of a generation's files.
TEST(SaveStage, WritesOnlyGenerationFiles) {
  Watchdog dog("save stage");
  // Taken before pack_into starts a writer, so equality after save_stage means that the writer's
  // threads have ended by then.
  const size_t pool = started_pool_named("pack writer");
  TempTree staging;
  const KnowledgeGraph graph = empty_graph();
  PackWriterHandle pack = pack_into(staging.root());
  LinkOutput linked;
  linked.reach_bin = {1, 2, 3};
  ASSERT_TRUE(save_stage({staging.root(), staging.root(), "", 0, false, nullptr}, graph, std::move(linked), pack));
  EXPECT_EQ(live_threads_named("pack writer"), pool);
  auto names = list_dir(staging.root());
  ASSERT_TRUE(names);
  for (const char* n : {"graph.bin", "reach.bin", "products.pack"})
    EXPECT_EQ(entry_type(staging / n), EntryType::Regular) << n;
  for (const std::string& n : *names) {
    // Entries that are not regular files are passed over, so a subdirectory would not fail this
    // check.
    if (entry_type(staging / n) == EntryType::Regular) {
      EXPECT_TRUE(is_generation_file(n)) << n;
    }
  }
}

// The pack writer's failure is the save's, before any store is written.
TEST(SaveStage, ThePackWritersErrorComesFirst) {
  Watchdog dog("save stage pack error");
  const size_t pool = started_pool_named("pack writer");
  TempTree staging;
  const KnowledgeGraph graph = empty_graph();
  // Nothing creates "gone", yet pack_into expects the start itself to succeed. The failure
  // therefore surfaces in save_stage, and the path in its message identifies it.
  PackWriterHandle pack = pack_into(staging / "gone");
  auto st = save_stage({staging.root(), staging.root(), "", 0, false, nullptr}, graph, LinkOutput{}, pack);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("gone"), std::string::npos) << st.error().message;
  EXPECT_EQ(live_threads_named("pack writer"), pool);
  auto names = list_dir(staging.root());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace tembic

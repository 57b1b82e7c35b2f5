/*
 * Runs the commit step on staging directories filled by hand with a manifest and scratch files. A
 * raised stop must end it before anything is published or deleted; otherwise the scratch is
 * dropped, the directory becomes gen/<id> and CURRENT leads to it. The `StagingDir` object is kept
 * alive throughout, since the commit works on the path it owns.
 */
#include "index/full_build/commit_stage.h"

#include <gtest/gtest.h>

#include <string>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "index/full_build/stream_stage.h"
#include "index/generation/generation.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/pack_writer.h"
#include "kg/graph_seal.h"

namespace tembic {
namespace {

// A staging generation holding a manifest and every scratch file a stream
// leaves behind.
StagingDir staged_with_scratch(const std::string& index_dir) {
  auto staging = StagingDir::create(index_dir);
  EXPECT_TRUE(staging);
  if (!staging) return StagingDir{};
  const std::string dir = staging->path();
  EXPECT_TRUE(write_manifest(Manifest{}, path_join(dir, "manifest.bin")));
  // The companion files derive their names from the spill path. Their content does not matter to
  // these tests, only whether the files exist afterwards.
  const std::string spill = refs_spill_path(dir);
  for (const char* ext : {"args", "params", "rets", "sigs", "reqs"})
    EXPECT_TRUE(write_file_atomic(spill_companion_path(spill, ext), std::string_view("s")));
  for (const std::string& p : {spill, path_join(dir, "strings.heap.tmp"), pack_spool_path(dir)})
    EXPECT_TRUE(write_file_atomic(p, std::string_view("s")));
  // `*staging` is not the name of a local variable, so without the explicit move the return would
  // try to copy it.
  return std::move(*staging);
}

TEST(CommitStage, StopHoldsTheCommitBackAndLeavesTheStagingAsItWas) {
  TempTree index;
  const StagingDir held = staged_with_scratch(index.root());
  const std::string& staging = held.path();
  StopRequest stop;
  // Raised before the call, so the commit sees it at its first check; the spill file still being
  // there shows that cleanup had not begun.
  stop.raise();
  std::optional<KnowledgeGraph> graph = seal_graph(GraphWriter{}).value();
  auto id = commit_stage({index.root(), index.root(), staging, nullptr, &stop}, graph);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, kInterruptedText);
  EXPECT_EQ(entry_type(index / "CURRENT"), EntryType::Missing);
  EXPECT_EQ(entry_type(refs_spill_path(staging)), EntryType::Regular);
}

TEST(CommitStage, ScratchGoesAndCurrentNamesTheNewGeneration) {
  TempTree index;
  const StagingDir held = staged_with_scratch(index.root());
  std::optional<KnowledgeGraph> graph = seal_graph(GraphWriter{}).value();
  auto id = commit_stage({index.root(), index.root(), held.path(), nullptr, nullptr}, graph);
  ASSERT_TRUE(id) << id.error().message;
  // The commit empties the caller's optional, so the graph must not be used after a successful
  // call.
  EXPECT_FALSE(graph.has_value());
  EXPECT_TRUE(is_content_id(*id));
  EXPECT_EQ(current_generation_dir(index.root()), index / ("gen/" + *id));
  auto names = list_dir(index / ("gen/" + *id));
  ASSERT_TRUE(names);
  // A leftover scratch file would be listed here and fail, as its name is not one a generation may
  // contain.
  for (const std::string& n : *names) EXPECT_TRUE(is_generation_file(n)) << n;

  // The same content a second time gives the same identifier.
  const StagingDir again = staged_with_scratch(index.root());
  // An empty optional is accepted too. The identifier still matches, so it depends on neither the
  // graph object nor the name of the staging directory.
  std::optional<KnowledgeGraph> none;
  auto id2 = commit_stage({index.root(), current_generation_dir(index.root()), again.path(), nullptr, nullptr}, none);
  ASSERT_TRUE(id2) << id2.error().message;
  EXPECT_EQ(*id2, *id);
}

}  // namespace
}  // namespace tembic

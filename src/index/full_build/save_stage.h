// The save stage of a full build: the products-pack writer joined (its pack
// is then complete in the staging generation), the new node store's map made
// for the build's layout, and the sealed graph with the link's records
// (evidence, data flow, signatures, "reach.bin") saved beside it by
// `save_kg_parallel`, whose savers it waits for.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/build_common/stages/link_stage.h"
#include "index/build_common/stages/pack_writer_handle.h"
#include "kg/knowledge_graph.h"

namespace tembic {

class BuildProgress;

struct SaveStageInput {
  std::string staging;    // the staging generation
  std::string root_text;  // the root the bucketed layout keys files under
  std::string prior_gen;  // the live generation whose unchanged slabs are carried; empty for none
  uint64_t file_count = 0;  // files of the manifest, which fix the bucket count
  bool bucketed = false;
  BuildProgress* progress = nullptr;  // null for none
  const StopRequest* stop = nullptr;  // checked by the savers between buckets; null for none
};

// The first error of: the pack writer (its own, or "pack writer panicked:
// ..."), the bucketed layout's check of the graph, then each saver in the
// order of `KgSaveOutcome`. The pack writer has ended whatever the outcome.
Status<> save_stage(const SaveStageInput& in, const KnowledgeGraph& graph, LinkOutput linked, PackWriterHandle& pack);

}  // namespace tembic

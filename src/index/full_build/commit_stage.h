// The commit stage of a full build: the last poll of the stop request, the
// stream's scratch files removed from the staging generation, the sealed
// graph released, and the staging generation committed (commit_generation:
// content id, place or reuse, flush, `CURRENT` switched, sweep).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/stop_request.h"
#include "kg/knowledge_graph.h"

namespace tembic {

class BuildProgress;

struct CommitStageInput {
  std::string index_dir;
  std::string prior_gen;  // live when the build started (current_generation_dir)
  std::string staging;    // complete: every store and "manifest.bin" written
  BuildProgress* progress = nullptr;  // null for none
  const StopRequest* stop = nullptr;
};

// The content id of the new live generation. A raised stop request fails
// it with `kInterruptedText` before anything is removed; once the commit has
// begun it no longer holds it back. `graph` is released before the staging
// directory is renamed, as it may map a file inside it.
Result<std::string> commit_stage(const CommitStageInput& in, std::optional<KnowledgeGraph>& graph);

}  // namespace tembic

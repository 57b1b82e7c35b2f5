/*
 * Carries a finished staging directory over to the live generation, polling for a stop once,
 * before the scratch files are removed, and letting go of the graph just before the commit.
 */
#include "index/full_build/commit_stage.h"

#include "index/build_common/build_progress.h"
#include "index/full_build/stream_stage.h"
#include "index/generation/commit.h"

namespace tembic {

Result<std::string> commit_stage(const CommitStageInput& in, std::optional<KnowledgeGraph>& graph) {
  if (stop_raised(in.stop)) return fail_msg(kInterruptedText);
  remove_stream_scratch(in.staging);
  if (in.progress != nullptr) in.progress->phase("committing");
  graph.reset();
  return commit_generation(in.index_dir, in.prior_gen, in.staging);
}

}  // namespace tembic

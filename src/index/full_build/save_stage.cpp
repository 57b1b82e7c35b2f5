/*
 * Gathers the results of the stream and link stages into one save job, moving the link's records
 * into it, and runs that job once the pack is finished and the bucket map made.
 */
#include "index/full_build/save_stage.h"

#include <optional>
#include <vector>

#include "index/build_common/build_progress.h"
#include "index/build_common/stages/dataflow_rows.h"
#include "index/full_build/kg_save.h"
#include "kg/node_store.h"

namespace tembic {

Status<> save_stage(const SaveStageInput& in, const KnowledgeGraph& graph, LinkOutput linked, PackWriterHandle& pack) {
  // The bucketed layout keys files under the root; the flat one has no plan.
  std::optional<BucketSaveRequest> plan;
  if (in.bucketed) plan = BucketSaveRequest{in.root_text, in.file_count};

  if (auto st = pack.finish(); !st) return st;

  auto map = bucket_map_for_save(graph, plan);
  if (!map) return fail(std::move(map).error());

  if (in.progress != nullptr) in.progress->phase("saving");
  KgSaveJob job;
  job.dir = in.staging;
  job.graph = &graph;
  job.plan = plan;
  // The savers refuse a job that has a plan but no map.
  job.map = *map;
  // Left unset for an empty string, so the savers see no previous generation, not an empty path.
  if (!in.prior_gen.empty()) job.prior_gen = in.prior_gen;
  job.reach = std::move(linked.reach_bin);
  job.evidence = std::move(linked.evidence);
  job.dataflow = dataflow_rows_of(std::move(linked.dataflow));
  job.sigs = std::move(linked.pairing.rows);
  job.stop = in.stop;
  return save_kg_parallel(std::move(job)).first_error();
}

}  // namespace tembic

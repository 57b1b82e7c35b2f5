#include "index/incremental/defs_changed/identity.h"

#include <utility>

#include "base/phase_trace.h"
#include "index/incremental/defs_changed/edges.h"
#include "index/incremental/defs_changed/evidence.h"
#include "index/incremental/defs_changed/families.h"
#include "kg/dataflow_file.h"
#include "kg/generation_carry.h"
#include "kg/name_index.h"
#include "kg/sig_store.h"
#include "kg/usage_family.h"

namespace tembic {

// Evidence, edges, graph cache, usage, sigs, data flow and names, in this
// order, each traced when done; the first failure ends the surgery with its
// message (a "graph.bin" or "graph.stamp" that cannot be written excepted).
Status<> defs_changed_later_phases(const DefsChangedContext& ctx) {
  auto prior_session = defs_changed_evidence_phase(ctx);
  if (!prior_session) return fail(std::move(prior_session).error());
  auto rewritten = defs_changed_edges_phase(ctx);
  if (!rewritten) return fail(std::move(rewritten).error());
  if (auto st = defs_changed_graph_cache(ctx, *rewritten); !st) return st;

  const UsagePairs usage = defs_changed_usage_pairs(ctx.plan, *prior_session);
  const BucketMap& successor = *ctx.identity.successor;
  if (auto st = usage_delta(ctx.staging_dir, ctx.prior_dir, successor.bucket_count(), usage.removed, usage.added);
      !st)
    return st;
  phase_trace("defs-changed surgery: usage done");

  if (auto st = save_sigs(ctx.staging_dir, ctx.plan.sig_rows, successor, ctx.prior_dir); !st) return st;
  phase_trace("defs-changed surgery: sigs done");

  auto dataflow = defs_changed_dataflow_rows(ctx);
  if (!dataflow) return fail(std::move(dataflow).error());
  if (auto st = save_dataflow(ctx.staging_dir, std::move(*dataflow)); !st) return st;
  // A prior without "reach.bin" leaves none; any staging entry of that name
  // is replaced by the prior file.
  if (auto carried = carry_graph_file(ctx.prior_dir, ctx.staging_dir, "reach.bin"); !carried)
    return fail(std::move(carried).error());
  phase_trace("defs-changed surgery: dataflow done");

  auto names = defs_changed_name_rows(ctx);
  if (!names) return fail(std::move(names).error());
  phase_trace("defs-changed surgery: names sorted");
  if (auto st = write_names_index(ctx.staging_dir, *names); !st) return st;
  phase_trace("defs-changed surgery: names done");
  return Unit{};
}

}  // namespace tembic

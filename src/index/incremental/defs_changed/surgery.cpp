/*
 * Builds the staging generation in a fixed order: carry the prior stores, work out the row
 * identity, settle the SCC sizes, write the node store, then hand over to the later phases. One
 * context carries the state between the steps, so the identity must exist before it and the
 * call-change answer before the sizes. The first error returns at once and undoes nothing.
 */
#include "index/incremental/defs_changed/surgery.h"

#include <vector>

#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/incremental/defs_changed/identity.h"
#include "index/incremental/defs_changed/nodes.h"
#include "kg/generation_carry.h"
#include "kg/node_store.h"

namespace tembic {

namespace {


}  // namespace

Status<> defs_changed_surgery(const std::string& staging_dir, const std::string& prior_dir,
                              const KnowledgeGraph& prior, std::span<const SealEntry> seals,
                              const DefsChangedPlan& plan) {
  // Entry checks, then the five store families carried (every entry a
  // regular file). From here on a changed file replaces its carried link
  // through a ".tmp" name and a rename.
  std::shared_ptr<const BucketMap> prior_map = read_bucket_map(prior_dir);
  if (!prior_map) return fail_msg("defs-changed: prior has no bucketed node store");
  if (plan.session_files.empty() || plan.edited_files.empty()) return fail_msg("defs-changed: empty plan");
  // Only the counts are compared here, one seal for each edited file; the file keys are not looked
  // at in this check.
  if (seals.size() != plan.edited_files.size()) return fail_msg("defs-changed: seal set disagrees with the edited set");
  if (auto st = carry_generation_families(prior_dir, staging_dir, {.stores = true}, CarryEntries::Refuse); !st)
    return st;

  auto identity = build_surgery_identity(*prior_map, plan, seals);
  if (!identity) return fail(std::move(identity).error());
  DefsChangedContext ctx{.staging_dir = staging_dir,
                         .prior_dir = prior_dir,
                         .prior = prior,
                         .seals = seals,
                         .plan = plan,
                         .prior_map = prior_map,
                         .identity = std::move(*identity)};
  phase_trace("defs-changed surgery: identity ready");

  auto changed = session_calls_changed(ctx);
  if (!changed) return fail(std::move(changed).error());
  ctx.calls_changed = *changed;
  // The sizes are computed only when the calls changed; otherwise ctx.scc_sizes keeps its initial
  // value, and calls_changed is the record of which case holds.
  if (ctx.calls_changed) {
    auto sizes = successor_scc_sizes(ctx);
    if (!sizes) return fail(std::move(sizes).error());
    ctx.scc_sizes = std::move(*sizes);
  }
  phase_trace("defs-changed surgery: scc done");

  auto toc = read_node_toc_file(prior_dir);
  if (!toc) return fail_msg("defs-changed: prior node TOC unreadable");
  if (auto st = write_successor_node_store(ctx, std::move(*toc)); !st) return st;
  phase_trace("defs-changed surgery: nodes done");

  return defs_changed_later_phases(ctx);
}

}  // namespace tembic

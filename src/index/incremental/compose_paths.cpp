/*
 * Composes a new index generation from a prior one and a set of edited files, in three variants.
 * Each variant fills a FastPath with callbacks and hands it to run_compose_frame. A planning
 * callback leaves its result in locals that the surgery callback reads, so surgery depends on
 * planning having succeeded. Planning declines by returning false or an empty optional, while
 * surgery reports failure as an error. The test hooks are process-wide atomics, shared by all
 * builds in the process.
 */
#include "index/incremental/compose_paths.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/incremental/defs_changed/path.h"
#include "index/incremental/defs_changed/surgery.h"
#include "index/incremental/defs_stable/session.h"
#include "index/incremental/defs_stable/surgery.h"
#include "index/incremental/frame/file_passes.h"
#include "index/incremental/respan/path.h"
#include "index/incremental/scoped_link/pairing.h"
#include "kg/sig_store.h"
#include "resolve/include_reach.h"
#include "index/incremental/respan/surgery.h"
#include "resolve/interner.h"
#include "index/test_hooks.h"

namespace tembic {

BuildEnding compose_respan(const std::string& index_dir, const std::string& prior_gen, const ComposeInputs& inputs,
                           const CompiledRules& rules, const PriorGraph& prior) {
  ShardedInterner interner;
  // Filled one file at a time by `per_file` and read as a whole by `surgery`. The callbacks
  // capture these locals by reference, so `path` must not be used after this function returns.
  std::vector<RespanFilePlan> plans;
  FastPath path{.name = "respan", .note = kRespanNote, .respanned = true};
  path.admit = [](std::span<const ManifestEntry* const> edited) { return edited.size() <= kRespanMaxEditedFiles; };
  path.per_file = [&](const EditedFile& file, const ProductPack& products) {
    const RespanFileContext ctx{products, interner, inputs.root_text, *prior.bucket_map, prior.graph};
    std::optional<RespanFilePlan> plan = respan_file_plan(file, ctx);
    if (plan) plans.push_back(std::move(*plan));
    // Still true after the move above: moving the contained plan out leaves the optional engaged.
    return plan.has_value();
  };
  path.surgery = [&](const std::string& staging, const std::string& prior_dir) -> Result<SurgeryTally> {
    if (auto st = respan_surgery(staging, prior_dir, plans, loaded_slabs_of(prior.graph, prior_dir)); !st)
      return fail(std::move(st).error());
    // This route links no references again, so it hands back a default tally.
    return SurgeryTally{};
  };
  return run_compose_frame(path, index_dir, prior_gen, inputs, rules);
}

namespace {

std::atomic<DefsStableCommitTestHook> g_defs_stable_hook{nullptr};
std::atomic<DefsChangedCommitTestHook> g_defs_changed_hook{nullptr};
std::atomic<DefsChangedPlanTestHook> g_defs_changed_plan_hook{nullptr};

// Steps after the per-file pass: the scoped link of the edited files
// against the prior universe, the repaired near-clone pairing over the prior
// sigs family, and the session. None declines (traced where the path has a
// line).
std::optional<AssembledSession> defs_stable_session(std::vector<EditedFileResult> results, ShardedInterner& interner,
                                                    const ProductPack& products, const PriorGraph& prior,
                                                    const std::string& prior_gen, uint64_t manifest_entries) {
  const BucketMap& map = *prior.bucket_map;
  std::vector<SessionFileRecord> records;
  records.reserve(results.size());
  // Each record points at the `fresh` member inside `results`, so `results` must not be moved or
  // resized while the records are in use.
  for (const EditedFileResult& r : results) records.push_back({r.path, &r.fresh, r.applied_ids, r.file_key});

  // The prior reach graph; a missing or rejected file leaves none, which the
  // scoped link declines with its own reason.
  std::optional<ReachGraph> reach;
  if (auto bytes = MappedFile::open(path_join(prior_gen, "reach.bin"))) reach = read_reach_file(bytes->bytes());
  // A quarter of the manifest's entries, rounded down but at least 1: 40 entries give 10, while 3
  // entries give 0 and are raised to 1.
  const ScopedLinkInputs link_inputs{interner, &products, std::max<uint64_t>(1, manifest_entries / 4),
                                     reach ? &*reach : nullptr};
  auto outcomes = scoped_link_files(link_inputs, prior.graph, map.files(), records);
  if (!outcomes) {
    phase_trace("defs-stable: scoped resolution declined: " + outcomes.error());
    return std::nullopt;
  }
  phase_trace("defs-stable: scoped resolution done");

  // From here on, a signature family that cannot be opened or read, or prior pairs that cannot be
  // extracted, decline the route without a trace line of their own.
  std::optional<SigFamily> sigs = open_sigs(prior_gen);
  if (!sigs) return std::nullopt;
  std::optional<std::vector<StoredSigRow>> stored = read_sig_rows(*sigs, map);
  if (!stored) return std::nullopt;
  std::vector<SigRow> sig_rows;
  sig_rows.reserve(stored->size());
  for (const StoredSigRow& r : *stored) sig_rows.push_back({r.signature, r.node, r.shingles});
  phase_trace("defs-stable: sigs family loaded");

  auto pairs = similar_pairs(prior.graph);
  if (!pairs) return std::nullopt;
  phase_trace("defs-stable: prior pairs extracted");

  std::vector<SigSwapEntry> swaps;
  // Pairs outcome i with result i, which relies on the link returning outcomes in the order of the
  // records. Just the signature rows are moved out; the rest of each outcome is still needed for
  // the assembly below.
  swaps.reserve(outcomes->size());
  for (size_t i = 0; i < outcomes->size() && i < results.size(); ++i)
    swaps.push_back({results[i].file_key, std::move((*outcomes)[i].signature_rows)});
  auto pairing = scoped_pair_similar(map.files(), map.bucket_count(), std::move(sig_rows), *pairs, swaps);
  if (!pairing) {
    phase_trace("defs-stable: pairing repair declined: " + pairing.error());
    return std::nullopt;
  }
  // Drops the pointers into `results` before its contents are moved into the session.
  records.clear();
  return assemble_defs_stable_session(std::move(results), std::move(*outcomes), std::move(*pairing));
}

}  // namespace

void set_defs_stable_commit_test_hook(DefsStableCommitTestHook hook) { g_defs_stable_hook.store(hook); }

BuildEnding compose_defs_stable(const std::string& index_dir, const std::string& prior_gen,
                                const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph& prior) {
  ShardedInterner interner;
  // Set by `edited_step` and dereferenced without a check by `surgery`, which therefore needs an
  // `edited_step` that returned files.
  std::optional<AssembledSession> assembled;
  std::vector<std::string> edited_paths;
  FastPath path{.name = "defs-stable", .note = kDefsStableNote};
  path.edited_step = [&](std::span<const ManifestEntry* const> edited,
                         const ProductPack& products) -> std::optional<std::vector<EditedFile>> {
    const FilePassContext ctx{rules,       products,       interner, inputs.root_text, *prior.bucket_map,
                              prior.graph, inputs.file_size_limit, inputs.touched};
    auto results = run_defs_stable_pass(edited, ctx);
    if (!results) return std::nullopt;
    std::vector<EditedFile> files(results->size());
    // Takes what is needed from each result before the whole vector is moved into
    // defs_stable_session: the product is moved into `files`, the path is copied for the test
    // hook. Results are matched to manifest entries by position, so both must be in the same
    // order.
    for (size_t i = 0; i < results->size(); ++i) {
      files[i].entry = edited[i];
      files[i].fresh = std::move((*results)[i].product);
      edited_paths.push_back((*results)[i].path);
    }
    assembled = defs_stable_session(std::move(*results), interner, products, prior, prior_gen,
                                    inputs.manifest->entries.size());
    if (!assembled) return std::nullopt;
    return files;
  };
  path.surgery = [&](const std::string& staging, const std::string& prior_dir) -> Result<SurgeryTally> {
    if (auto st = defs_stable_surgery(staging, prior_dir, prior.graph, assembled->session); !st)
      return fail(std::move(st).error());
    // Reached after a successful surgery only. The pointer is loaded once, so the null test and
    // the call see the same hook even if another thread replaces it in between.
    if (auto hook = g_defs_stable_hook.load()) hook(edited_paths, assembled->session.similar_dirty_ids);
    // Confident resolutions count as resolved, and ties are reported as ambiguous instead of being
    // added to them.
    const ResolveTallies& t = assembled->tallies;
    return SurgeryTally{.resolved = t.resolved_confident,
                        .ambiguous = t.resolved_tie,
                        .external = t.external,
                        .masked = t.masked};
  };
  return run_compose_frame(path, index_dir, prior_gen, inputs, rules);
}

void set_defs_changed_commit_test_hook(DefsChangedCommitTestHook hook) { g_defs_changed_hook.store(hook); }

void set_defs_changed_plan_test_hook(DefsChangedPlanTestHook hook) { g_defs_changed_plan_hook.store(hook); }

BuildEnding compose_defs_changed(const std::string& index_dir, const std::string& prior_gen,
                                 const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph& prior) {
  ShardedInterner interner;
  // Carries the whole plan from `edited_step` to `surgery`, which dereferences it unchecked.
  std::optional<DefsChangedBuild> built;
  FastPath path{.name = "defs-changed", .note = kDefsChangedNote};
  path.edited_step = [&](std::span<const ManifestEntry* const> edited,
                         const ProductPack& products) -> std::optional<std::vector<EditedFile>> {
    const DefsChangedPathContext ctx{rules, interner, inputs, prior, prior_gen};
    built = build_defs_changed_plan(edited, products, ctx);
    if (!built) return std::nullopt;
    // Only the file list is moved out. The seals, plan, paths and tally stay in `built` for the
    // surgery step.
    return std::move(built->files);
  };
  path.surgery = [&](const std::string& staging, const std::string& prior_dir) -> Result<SurgeryTally> {
    auto st = defs_changed_surgery(staging, prior_dir, prior.graph, built->seals, built->plan);
    if (st)
      if (auto hook = g_defs_changed_hook.load())
        hook(built->edited_paths, built->dirty_paths, built->plan.similar_dirty_ids);
    // Unlike the commit hook above, this one runs whether or not the surgery succeeded, and before
    // a failure is returned, so it can observe the plan in both cases.
    if (auto hook = g_defs_changed_plan_hook.load()) hook(prior_dir, *built);
    if (!st) return fail(std::move(st).error());
    return built->tally;
  };
  return run_compose_frame(path, index_dir, prior_gen, inputs, rules);
}

}  // namespace tembic

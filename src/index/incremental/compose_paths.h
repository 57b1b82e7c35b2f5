// The three incremental fast paths the build driver tries, in this order,
// after the stamp-only commit declines: respan (edits that only move spans),
// defs-stable (edits that keep every edited file's definitions) and
// defs-changed (edits that change the definitions of a few files). Each runs
// the shared frame (frame/compose_frame.h) under its own name and compose note.
// Respan takes at most 64 edited files, plans each (respan/path.h) and
// commits through the respan surgery. Defs-stable runs its per-file pass on
// the pool, links the edited files against the prior universe, repairs the
// near-clone pairing and commits through its surgery
// (defs_stable/surgery.h). Defs-changed builds its plan (defs_changed/path.h)
// and hands it to its surgery (defs_changed/surgery.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "index/incremental/frame/compose_frame.h"
#include "index/incremental/defs_changed/plan.h"
#include "kg/bucket_map.h"
#include "outline/rule_set.h"

namespace tembic {

inline constexpr const char* kRespanNote =
    "respan compose: relations carried byte-identically from the prior generation (a span-only edit cannot change "
    "them); the passes did not run this build";
inline constexpr const char* kDefsStableNote =
    "defs-stable compose: unchanged files' relations carried byte-identically; the edited files re-resolved against "
    "the prior universe and the near-clone pair set repaired over the sigs family";
inline constexpr const char* kDefsChangedNote =
    "defs-changed compose: the edited files and their usage-dirty referrers re-resolved against the successor "
    "universe; every other file's relations carried byte-identically under the shift law";

// Each takes the index directory, its live generation `prior_gen`, the
// build's inputs and rules and the driver's PriorGraph (only read), and
// runs on the caller's thread.
BuildEnding compose_respan(const std::string& index_dir, const std::string& prior_gen, const ComposeInputs& inputs,
                           const CompiledRules& rules, const PriorGraph& prior);
BuildEnding compose_defs_stable(const std::string& index_dir, const std::string& prior_gen,
                                const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph& prior);
BuildEnding compose_defs_changed(const std::string& index_dir, const std::string& prior_gen,
                                 const ComposeInputs& inputs, const CompiledRules& rules, const PriorGraph& prior);

// For tests: when set, called after each successful defs-stable surgery
// with the edited files' paths and the nodes whose near-clone pairs changed.
using DefsStableCommitHook = void (*)(std::span<const std::string> edited_paths,
                                      std::span<const uint32_t> similar_dirty_ids);
void set_defs_stable_commit_hook(DefsStableCommitHook hook);

// For tests: when set, called after each successful defs-changed surgery
// with the edited files' paths (manifest order), the dirty files' paths
// (ascending by key) and the successor nodes whose near-clone pairs are
// rebuilt.
using DefsChangedCommitHook = void (*)(std::span<const std::string> edited_paths,
                                       std::span<const std::string> dirty_paths,
                                       std::span<const uint32_t> similar_dirty_ids);
void set_defs_changed_commit_hook(DefsChangedCommitHook hook);

// For tests: what the defs-changed path handed its surgery in one build.
struct DefsChangedTestPlan {
  std::string prior_dir;  // the generation the plan was made over
  SealSet seals;          // the records' product bytes already sent to the pack
  DefsChangedPlan plan;
  std::vector<std::string> edited_paths;  // manifest order
  std::vector<std::string> dirty_paths;   // ascending by key
  std::shared_ptr<const BucketMap> successor_map;
};

// For tests: when set, the defs-changed path moves its seal set and plan
// into `*slot` once its surgery has returned, whatever it returned.
void set_defs_changed_plan_capture(DefsChangedTestPlan* slot);
DefsChangedTestPlan* defs_changed_plan_capture();

}  // namespace tembic

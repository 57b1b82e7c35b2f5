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

#include <string>

#include "index/incremental/frame/compose_frame.h"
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

}  // namespace tembic

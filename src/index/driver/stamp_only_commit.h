// The stamp-only commit: when up to `kStampOnlyMaxChanged` (64) files of the
// tree were touched (size or modification time changed) but re-extract to
// the product records the live generation already holds, a new generation
// is committed that carries every store of the live one by hard link (or
// copy), with only the new manifest and the stamp fields (size, time,
// content digest) of those records changed. No pipeline, link or graph
// build runs.
#pragma once

#include <string>

#include "index/build_common/build_ending.h"
#include "index/build_common/compose_inputs.h"
#include "outline/rule_set.h"

namespace tembic {

inline constexpr const char* kStampOnlyNote = "carried forward from prior generation (stamp-only commit)";

// Committed: the report of the new live generation. Declined: some
// precondition does not hold (the reason says which), and nothing was
// published. Failed: an error after the staging directory
// "gen/.staging-<pid>-<n>" was created (which is then removed), or of the
// commit. The live generation `prior_gen` is never written: every
// changed pack file is a new file built in memory, never one written through
// a link shared with it. Runs on the caller's thread.
BuildEnding commit_stamp_only(const std::string& index_dir, const std::string& prior_gen, const ComposeInputs& in,
                              const CompiledRules& rules);

}  // namespace tembic

// The defs-changed surgery: a staging directory made into a complete
// generation for an edit that changed the definitions of a few files, from
// the prior generation, the seal set and the plan of the defs-changed path.
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "index/incremental/defs_changed/plan.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// Writes the generation in `staging_dir` (existing, empty) from `prior_dir`
// (never written), the prior graph, the seal set and the plan. An error of
// the file system (Error::io) fails the path; any other is a refusal with one
// message, and the path then falls back to the full pipeline.
// Before the carry: "defs-changed: prior has no bucketed node store",
// "defs-changed: empty plan", "defs-changed: seal set disagrees with the
// edited set" (the staging directory stays empty). Then the carry's errors,
// those of `build_surgery_identity`, of the SCC phase and of the node store
// (defs_changed/nodes.h), "defs-changed: prior node TOC unreadable", and
// the later phases' result. A refusal leaves what was written so far.
Status<> defs_changed_surgery(const std::string& staging_dir, const std::string& prior_dir,
                              const KnowledgeGraph& prior, std::span<const SealEntry> seals,
                              const DefsChangedPlan& plan);

}  // namespace tembic

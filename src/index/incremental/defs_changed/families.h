// The last families of a defs-changed surgery, after the graph cache: the
// usage family from the prior one (the prior session evidence's pairs out,
// the session's in), the sigs family from the plan's rows, "dataflow.bin"
// (carried rows in successor ids, then the session's) with "reach.bin"
// carried, and "names.idx" (carried entries in successor ids, then the
// seals' names).
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "index/incremental/defs_changed/evidence.h"
#include "index/incremental/defs_changed/identity.h"
#include "kg/dataflow_file.h"
#include "kg/name_index.h"
#include "kg/usage_family.h"

namespace tembic {

// The usage pairs a defs-changed surgery removes and adds: removed, every
// (name word, file key) of the prior session evidence; added, every (name
// word, file key) of the plan's session evidence, ascending, without
// duplicates.
struct UsagePairs {
  std::unordered_set<UsageRow, UsageRowHash> removed;
  std::vector<UsageRow> added;
};
UsagePairs defs_changed_usage_pairs(const DefsChangedPlan& plan, const PriorSessionEvidence& prior_session);

// The rows of the successor "dataflow.bin", unsorted: every prior row of a
// file outside the session with both nodes in successor ids, then each
// session file's rows in plan order. Errors: "defs-changed: prior dataflow
// unreadable", "defs-changed: dataflow row outside the universe",
// "defs-changed: a carried row targets the edited block".
Result<std::vector<DataflowRow>> defs_changed_dataflow_rows(const DefsChangedContext& ctx);

// The entries of the successor "names.idx", sorted by (hash, row): every
// prior entry outside the edited blocks whose row translates, in successor
// ids, and one entry per named row of each seal. Error: "defs-changed: prior
// generation has no name index".
Result<std::vector<NameRow>> defs_changed_name_rows(const DefsChangedContext& ctx);

}  // namespace tembic

// The identity of a defs-changed surgery and the state its phases share. The
// identity is the row translation of the successor universe (`RowIdentity`,
// the one the defs-changed path builds for the same edited files) with each
// edited block's seal and prior bucket, the touched buckets, the successor
// bucket map (bases and file table, files nested in an edited block
// included), the session keys and the session files' successor ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/incremental/defs_changed/plan.h"
#include "index/incremental/defs_changed/row_identity.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"
#include "resolve/link_rows.h"

namespace tembic {

// What the surgery keeps of an edited block beside its `IdentityBlock`.
struct SurgeryBlock {
  const KnowledgeGraph* seal = nullptr;  // the file's fresh rows, borrowed from the seal set
  uint32_t bucket = 0;                   // the last prior bucket whose base is at or below the block's first row
};

struct DefsChangedIdentity {
  RowIdentity rows;                   // the blocks ascending by prior first row, and the shifts
  std::vector<SurgeryBlock> blocks;   // one per block of `rows`, in that order
  std::vector<uint32_t> touched;      // the blocks' buckets, ascending, without duplicates
  // The successor bucket bases and file table (prior table order).
  std::shared_ptr<const BucketMap> successor;
  std::vector<uint64_t> session_keys;    // ascending, without duplicates
  std::vector<RowRange> session_ranges;  // [first, second) of each session file, in plan order
};

// The identity of `plan` and `seals` over the prior node store `prior`. Each
// edited file is looked up in the prior file table and its seal in `seals`,
// both by key in order. Errors, in this order: "defs-changed: edited file
// outside the prior universe", "defs-changed: unmoved set disagrees with the
// prior block" (mask length other than the block's rows), "defs-changed:
// edited file has no seal", "defs-changed: fresh seal beyond the row space";
// then "defs-changed: file table overlaps an edited block" (a file starting
// inside an edited block on a row that is not unmoved), the node limit when
// the successor universe outgrows 32-bit ids, and "defs-changed: session
// file outside the universe".
Result<DefsChangedIdentity> build_surgery_identity(const BucketMap& prior, const DefsChangedPlan& plan,
                                                   std::span<const SealEntry> seals);

// The successor row of a prior row, or "defs-changed: a carried row targets
// the edited block" when it has none.
Result<uint32_t> translate_row_or_fail(const DefsChangedIdentity& identity, uint64_t row);

// The index (in identity order) of the edited block whose prior rows hold
// `row`, or none.
std::optional<size_t> find_edited_block(const DefsChangedIdentity& identity, uint64_t row);

// Whether `file_key` is a session file's.
bool is_session_key(const DefsChangedIdentity& identity, uint64_t file_key);

// What the surgery's phases receive: built by `defs_changed_surgery` once
// its identity is ready, the SCC state set by its SCC phase. Everything
// borrowed outlives the call.
struct DefsChangedContext {
  std::string staging_dir;  // the generation being written
  std::string prior_dir;    // the live generation; never written
  const KnowledgeGraph& prior;
  std::span<const SealEntry> seals;
  const DefsChangedPlan& plan;
  std::shared_ptr<const BucketMap> prior_map;  // prior bases and file table
  DefsChangedIdentity identity;
  bool calls_changed = false;  // some session file's calls differ from its prior ones
  // Each successor row's `scc_size`, when the calls changed; the stored
  // values stand otherwise.
  std::optional<std::vector<uint32_t>> scc_sizes;
};

// The phases after the node store (evidence, edges, graph cache, usage,
// sigs, data flow, names). The surgery returns their result.
Status<> defs_changed_later_phases(const DefsChangedContext& ctx);

}  // namespace tembic

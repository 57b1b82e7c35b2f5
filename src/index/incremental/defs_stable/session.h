// The session a defs-stable edit hands to its surgery: per edited file its new
// rows and what the scoped link resolved for it, the repaired near-clone
// pairs with the nodes whose pairs changed, and the sig rows to save; the
// file blocks of the session in the prior node store and their index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "index/incremental/frame/file_passes.h"
#include "index/incremental/scoped_link/link.h"
#include "index/incremental/scoped_link/pairing.h"
#include "kg/bucket_map.h"
#include "kg/respan_row.h"
#include "kg/sig_store.h"
#include "resolve/call_arguments.h"
#include "resolve/evidence_record.h"
#include "resolve/resolve_drivers.h"
#include "resolve/similarity.h"

namespace tembic {

struct StableSessionFile {
  std::vector<RespanRow> rows;  // one per row of the file's block, in row order
  std::vector<EvidenceRecord> evidence;
  std::vector<ScopedEdge> resolved_edges;  // log phase 2, calls among them
  std::vector<ScopedEdge> request_edges;   // requests and notifies
  std::vector<ArgumentBinding> dataflow_rows;
  uint64_t file_key = 0;
};

struct DefsStableSession {
  std::vector<StableSessionFile> files;  // in edited-file order
  std::vector<SimilarPair> similar_pairs;  // the repaired pair set
  std::vector<uint32_t> similar_dirty_ids;  // ascending, unique
  std::vector<StoredSigRow> sig_rows;
};

struct AssembledSession {
  DefsStableSession session;
  ResolveTallies tallies;  // summed over the files
};

// The session of the per-file results and their scoped outcomes, walked
// together up to the shorter list, with the repaired pairing; each outcome's
// signature rows are dropped. None when a sig row's NodeId exceeds 32 bits.
std::optional<AssembledSession> assemble_defs_stable_session(std::vector<EditedFileResult> results,
                                                             std::vector<ScopedFileOutcome> outcomes,
                                                             ScopedPairing pairing);

// A session file's block in the prior node store and the bucket holding its
// first row.
struct StableBlock {
  uint64_t first_row = 0;
  uint64_t bucket = 0;
  uint32_t rows = 0;
};

struct BlockIndexEntry {
  uint64_t first_row = 0;
  uint64_t end_row = 0;
  uint64_t ordinal = 0;  // the session file
  auto operator<=>(const BlockIndexEntry&) const = default;
};

struct StableBlocks {
  std::vector<StableBlock> blocks;  // in session order
  std::vector<BlockIndexEntry> index;  // ascending
};

// The last bucket whose first row is at most `row` (`bases` closed by the
// total row count).
uint64_t bucket_of_row(std::span<const uint64_t> bases, uint64_t row);

// One block per session file, from the prior file table. Errors:
// "defs-stable: file outside the prior universe", "defs-stable: node row
// count moved — not defs-stable".
Result<StableBlocks> stable_blocks(const BucketMap& map, const DefsStableSession& session);

// The session file whose block holds `row`, or none.
std::optional<uint64_t> edited_block_of(std::span<const BlockIndexEntry> index, uint64_t row);

}  // namespace tembic

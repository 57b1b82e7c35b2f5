// What a defs-changed build hands its surgery: the plan (the re-resolved
// files' evidence, edges and data flow, the edited files' unmoved masks, the
// repaired near-clone pairs, the nodes whose pairs are rebuilt and the sig
// rows to save, all in successor ids) and the seal set (each edited file's
// key with its per-file record, whose seal becomes the file's successor
// block).
#pragma once

#include <cstdint>
#include <vector>

#include "index/incremental/frame/file_passes.h"
#include "index/incremental/scoped_link/link.h"
#include "kg/sig_store.h"
#include "resolve/call_arguments.h"
#include "resolve/evidence_record.h"
#include "resolve/similarity.h"

namespace tembic {

// One edge of a session file: u32 source, u32 target, u16 kind (relation |
// grade << 8), in successor ids.
using EdgeItem = ScopedEdge;

// One re-resolved file: an edited file or a usage-dirty referrer.
struct SessionFileEntry {
  std::vector<EvidenceRecord> evidence;
  std::vector<EdgeItem> resolved_edges;  // calls among them
  std::vector<EdgeItem> request_edges;   // requests and notifies
  std::vector<ArgumentBinding> dataflow_rows;
  uint64_t file_key = 0;
};

// One edited file whose block of node rows is replaced.
struct EditedFileEntry {
  uint64_t file_key = 0;
  // One byte per row of the file's prior block: 1 when the row keeps its
  // offset inside the file's successor block.
  std::vector<uint8_t> unmoved_mask;
};

struct DefsChangedPlan {
  // The edited files in manifest order, then the dirty files ascending by key.
  std::vector<SessionFileEntry> session_files;
  std::vector<EditedFileEntry> edited_files;  // manifest order
  std::vector<SimilarPair> similar_pairs;     // the repaired pair set, ascending by (a, b, grade)
  std::vector<uint32_t> similar_dirty_ids;    // ascending, unique
  std::vector<StoredSigRow> sig_rows;         // as `save_sigs` takes them
};

// One element of the seal set: an edited file's key and its per-file
// record; the surgery reads the record's `seal`.
struct SealEntry {
  uint64_t file_key = 0;
  DefsChangedFileRecord record;
};

// One entry per edited file, in manifest order.
using SealSet = std::vector<SealEntry>;

}  // namespace tembic

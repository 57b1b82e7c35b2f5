// The evidence phase of a defs-changed surgery: only the buckets that hold a
// session file are rewritten. Their records of session files are set aside
// as the prior session evidence (the usage phase removes their pairs), every
// other record moves into successor ids, and the session's evidence is
// appended; every other evidence slab stays the carried link.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "index/incremental/defs_changed/identity.h"
#include "index/incremental/defs_changed/plan.h"
#include "kg/bucket_map.h"
#include "resolve/evidence_record.h"

namespace tembic {

// The successor buckets that hold a session file: each file's bucket is the
// last one whose successor base is at or below the file's successor first
// row. A session file missing from `successor_files` adds nothing.
std::set<uint32_t> evidence_rewrite_buckets(std::span<const SessionFileEntry> session_files,
                                            std::span<const FileTableEntry> successor_files,
                                            std::span<const uint64_t> successor_bases);

// The prior records of each session file, by file key, in slab order.
using PriorSessionEvidence = std::unordered_map<uint64_t, std::vector<EvidenceRecord>>;

// Rewrites the evidence slabs of the rewrite buckets and "evidence/toc.bin"
// in the staging generation (through ".tmp" names), then traces
// "defs-changed surgery: evidence done". Errors: "defs-changed: prior
// evidence unreadable", "defs-changed: prior evidence TOC unreadable",
// "defs-changed: evidence row outside the universe", "defs-changed: a
// carried row targets the edited block", "defs-changed: evidence TOC too
// short", and those of `encode_evidence_slab` and the file system.
Result<PriorSessionEvidence> defs_changed_evidence_phase(const DefsChangedContext& ctx);

}  // namespace tembic

// Walk reuse for large, often edited C files: the previous walk's outline
// matches, pending references, type-parameter spans and sketches are kept
// outside the edit's dirty region (shifted after it), only the top-level
// nodes touching the region are walked again, and the results are spliced.
// Every step checks its invariants and otherwise falls back to the full
// walk; the result is always what a full walk gives. Internal to ingest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/reference_table.h"
#include "core/node_ref.h"
#include "ingest/refs/definition_table.h"
#include "ingest/refs/reference_row.h"
#include "ingest/pipeline/tree_cache.h"
#include "ingest/refs/walk_capture.h"
#include "outline/combined_extractor.h"
#include "outline/outline_item.h"

namespace tembic {

struct DirtyRegion {
  uint32_t old_start = 0;
  uint32_t old_end = 0;
  uint32_t new_start = 0;
  uint32_t new_end = 0;
  int64_t delta = 0;
};

// Offsets of the line starts of a text: 0, then after every line feed.
using LineStarts = std::vector<uint32_t>;
LineStarts line_starts_of(std::string_view text);

// The region of the old text whose results are discarded, widened to whole
// captured matches; none when a length or bound does not fit 32 bits.
std::optional<DirtyRegion> compute_dirty_region(std::span<const CapturedMatch> matches, const ReuseBundle& edit);

std::vector<CapturedMatch> capture_matches(std::span<const OutlineMatch> matches);
std::vector<CapturedRef> capture_refs(std::span<const PendingRef> refs);
std::vector<CapturedLocalName> capture_local_names(std::span<const LocalName> locals);
// The definition spans by index, clamped to 32 bits.
std::vector<std::pair<uint32_t, uint32_t>> captured_definition_spans(std::span<const DefinitionSpan> spans);

// Writes one "[walk-reuse] {path}: {message}" line to standard error.
void walk_reuse_trace(std::string_view path, std::string_view message);

// The outline splice. On success the merged raw matches (before ++ fresh ++
// after) and the counts for the trace line; none means a full outline walk
// (the reason already traced when `trace`).
struct OutlineSplice {
  std::vector<OutlineMatch> matches;
  size_t retained = 0;
  size_t fresh = 0;
};
std::optional<OutlineSplice> splice_outline(const CombinedExtractor& extractor, const NodeRef& root,
                                            std::string_view text, const WalkCapture& capture,
                                            const DirtyRegion& region, std::vector<RecoveryEvent>& events,
                                            std::string_view path, bool trace);

// The reference splice: pending references, type-parameter spans and sketch
// records of the whole file. `targets` are all sketch targets of the new
// file; only those inside the dirty range are walked. None means a full
// reference walk (traced).
struct ReferenceSplice {
  std::vector<PendingRef> pending;
  std::vector<LocalName> locals;
  std::vector<SketchRecord> sketches;
};
std::optional<ReferenceSplice> splice_references(const NodeRef& root, std::string_view text,
                                                 const WalkCapture& capture, const DirtyRegion& region,
                                                 const CompiledRefSpec& ref_table, const DefinitionTables& tables,
                                                 std::span<const DefinitionSpan> targets, uint64_t seed,
                                                 std::string_view path, bool trace);

}  // namespace tembic

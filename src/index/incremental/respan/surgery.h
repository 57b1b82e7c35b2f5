// The respan surgery: a staging directory made into a complete generation
// for a span-only edit. The five store families are carried by hard link;
// the node slabs, the evidence slabs of the buckets that hold an edited file
// and the data-flow rows get the edited files' new spans; "names.idx",
// "graph.bin" and "reach.bin" are carried and "graph.stamp" renewed.
// Relations are never recomputed; the files written are flushed by the
// commit of the staging generation (FileFlush::ByCommit). Each step that
// succeeds ends with a phase line ("respan surgery: carry done", "... nodes
// done", "... evidence done", "... dataflow done", "... graph files done").
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kg/respan_row.h"
#include "segment/segment.h"

namespace tembic {

// An old span and its new place.
using SpanKey = std::pair<uint32_t, uint32_t>;
// (name hash, old start, old end): the name hash is the low 32 bits of the
// XXH3-64 of a reference's name.
using NamedSpanKey = std::tuple<uint32_t, uint32_t, uint32_t>;

// One edited file: one RespanRow per row of its block in row order, its
// reference rows' spans keyed with and without the name, and its file key.
struct RespanFilePlan {
  std::vector<RespanRow> rows;
  std::map<NamedSpanKey, SpanKey> reference_spans;
  std::map<SpanKey, SpanKey> position_spans;
  uint64_t file_key = 0;
};

// Writes the generation in `staging_dir` from `prior_dir` with the plans'
// spans. Refusals, each "respan: " and the reason: "prior generation has no
// bucketed node store", "duplicate file in plan", "a planned file is not in
// the prior generation", "prior evidence unreadable", "prior evidence TOC
// unreadable", "evidence row outside the universe", "evidence row has no
// span mapping — not a respan edit", "evidence row count moved — not a
// respan edit", "evidence TOC too short", "family TOC missing after carry",
// "prior dataflow unreadable", "dataflow row outside the universe",
// "dataflow row has no span mapping — not a respan edit"; those of
// `respan_node_slabs`; an entry of a carried family or a carried graph file
// that is not a regular file ("<path>: carried family entry is not a regular
// file: {}", "<path>: carried graph file is not a regular file: {}"); and
// the file system's errors, which are no refusals (Error::io). The node slabs, the evidence and the data flow are
// rewritten side by side; of their refusals, the first in that order is
// returned, and any other refusal stops it at once. The staging directory is
// left as it stands; no file of `prior_dir` is ever written. `prior_slabs`,
// when given, are the prior node slabs as already mapped (a graph loaded from
// `prior_dir`), as respan_node_slabs takes them.
Status<> respan_surgery(const std::string& staging_dir, const std::string& prior_dir,
                        std::span<const RespanFilePlan> plans, std::span<const Segment> prior_slabs = {});

}  // namespace tembic

// The edge store and the graph cache of a defs-changed surgery. The edges
// phase rewrites the slab of every bucket that holds a dirty row (a row of a
// session file, or a node whose near-clone pairs are rebuilt) or an edited
// block, walking the prior slab source by source on the premise that each
// run lists its edges in non-decreasing log phase; every other slab stays the
// carried link. The graph cache then builds the forward adjacency of the
// successor graph from the rewritten rows and, for every other bucket, the
// prior graph's adjacency in successor ids, merges the reverse one in the
// full build's log order from the prior in-edges in successor ids, and
// writes "graph.bin" and "graph.stamp" (a failed write is dropped).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "index/incremental/defs_changed/identity.h"
#include "kg/bucket_map.h"
#include "kg/edge_slab.h"
#include "resolve/similarity.h"

namespace tembic {

// Successor rows whose edges are rebuilt, by successor bucket: every row of
// every session range of the identity (under the bucket of the range's first
// row) and every node whose pairs are rebuilt (under its own bucket).
struct DirtyRows {
  std::map<uint32_t, std::set<uint32_t>> by_bucket;
  std::set<uint32_t> all;  // the union of the buckets' sets
};
DirtyRows defs_changed_dirty_rows(const DefsChangedIdentity& identity, std::span<const uint32_t> similar_dirty_ids);

// The similar_to rows of each dirty source: every pair in both directions,
// each direction kept only when its source is dirty. Errors: those of
// `edge_row`.
using SimilarMap = std::unordered_map<uint32_t, std::vector<EdgeSlabRow>>;
Result<SimilarMap> defs_changed_similar_map(std::span<const SimilarPair> pairs, const DirtyRows& dirty,
                                            const BucketMap& successor);

// The new rows of bucket `b` from its prior rows, sorted by local source.
// Outside the edited blocks a clean source keeps its run; a dirty source
// keeps its structural and co-change rows and, inside a session range, takes
// its resolved and request rows from the session file, outside every range
// keeps its prior resolved and request rows; its similar_to rows are always
// those of `similar`. An edited block's rows come from its seal's structural
// edges, then the prior co-change rows of each unmoved row, then the
// session's rows. Every prior row kept whose target lies in an edited file
// must name an unmoved offset. Errors: "defs-changed: untranslatable carried
// source", "defs-changed: prior edge run interleaves log phases — premise
// violated", "defs-changed: a non-dirty edge targets the edited block",
// "defs-changed: prior edge slab rows out of source order", "defs-changed:
// edited file missing from the plan", and those of `edge_row`.
Result<std::vector<EdgeSlabRow>> defs_changed_bucket_edges(const DefsChangedContext& ctx, uint32_t b,
                                                           std::span<const EdgeSlabRow> prior_rows,
                                                           const DirtyRows& dirty, const SimilarMap& similar);

// The new rows of every rewritten bucket, kept for the graph cache.
using RewrittenEdgeRows = std::map<uint32_t, std::vector<EdgeSlabRow>>;

// The edges phase: the slabs of the rewritten buckets and "edges/toc.bin"
// written through ".tmp" names, then the trace "defs-changed surgery: edges
// done". Errors: those of `defs_changed_bucket_edges` and `read_edge_slab`,
// "defs-changed: prior edge TOC unreadable", "defs-changed: edge TOC too
// short", and the file system's.
Result<RewrittenEdgeRows> defs_changed_edges_phase(const DefsChangedContext& ctx);

// Both adjacencies of the successor graph as three parallel sequences:
// rewritten buckets from their rows, every other bucket from the prior
// adjacency through the row identity. Errors: "defs-changed: edge dst
// outside the universe" (a target file the successor table lacks, or an
// offset not below that file's successor row count), "defs-changed: a
// non-dirty edge targets the edited block".
struct SuccessorEdgeList {
  std::vector<uint32_t> sources, targets;
  std::vector<uint16_t> kinds;
};
Result<SuccessorEdgeList> defs_changed_edge_list(const DefsChangedContext& ctx,
                                                 const RewrittenEdgeRows& rewritten);

// The graph cache phase: the edge list, the forward adjacency and (by
// `merge_in_edges`) the reverse one as a fork-join pair, the node store
// digest of the staging slabs, then "graph.bin" and "graph.stamp" when a
// stamp can be computed (a write error is dropped), traced "defs-changed
// surgery: graph cache done". Errors: those of `defs_changed_edge_list`, of
// reading a staging node slab, of building the forward adjacency and of
// `merge_in_edges`.
Status<> defs_changed_graph_cache(const DefsChangedContext& ctx, const RewrittenEdgeRows& rewritten);

}  // namespace tembic

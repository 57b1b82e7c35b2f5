// The edge-store half of a defs-stable surgery. First half: the consulted
// buckets (those of the edited blocks and of every node whose near-clone
// pairs changed) with their prior slabs, whether the calls graph changed
// (compared file by file, stopping at the first that differs) and, only
// then, the new scc_size of every node. Second half: the slabs of the
// buckets with touched nodes rewritten in the staging generation with their
// table-of-contents entries, then the adjacency of "graph.bin" from the
// rewritten rows and the prior adjacency elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "graph/adjacency.h"
#include "index/incremental/defs_stable/session.h"
#include "kg/bucket_map.h"
#include "kg/edge_slab.h"
#include "kg/knowledge_graph.h"

namespace tembic {

struct EdgeConsultation {
  std::set<uint32_t> consulted;
  std::map<uint32_t, std::vector<EdgeSlabRow>> slabs;  // the consulted buckets' prior rows
  // file key -> (first row, rows) of every file of the table
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> file_starts;
  // One value per node when the calls graph changed; none otherwise.
  std::optional<std::vector<uint32_t>> scc_size;
};

// The first half over the prior generation `prior_dir`. Errors: those of
// `read_edge_slab`, "defs-stable: edge slab outside the consulted set",
// "defs-stable: edge destination outside the universe" (a target file not in
// the table, or an offset not below its row count).
Result<EdgeConsultation> consult_edge_store(const DefsStableSession& session, const BucketMap& map,
                                            const StableBlocks& blocks, const std::string& prior_dir,
                                            const KnowledgeGraph& prior);

// The new rows of every rewritten bucket.
using RewrittenSlabs = std::map<uint32_t, std::vector<EdgeSlabRow>>;

// Rewrites, in `staging_dir`, the edge slab of every bucket with touched
// nodes and then "edges/toc.bin", both replacing the carried files through
// ".tmp" names. In a touched node's run the structural and co-change rows are
// kept, the resolved and request rows come from the session inside an edited
// block and stay as they were elsewhere, and the similar_to rows are those of
// the repaired pairs. Errors: "defs-stable: edge slab outside the consulted
// set", "defs-stable: prior edge TOC unreadable", "defs-stable: prior edge
// run interleaves log phases — premise violated", "defs-stable: prior edge
// slab rows out of source order", "defs-stable: edge TOC too short", those of
// `edge_row`, and the file system's.
Result<RewrittenSlabs> rewrite_edge_slabs(const DefsStableSession& session, const BucketMap& map,
                                          const StableBlocks& blocks, const EdgeConsultation& consulted,
                                          const std::string& prior_dir, const std::string& staging_dir);

// Both adjacencies of the staging generation: forward, the rewritten
// buckets' rows and the prior adjacency for every other bucket; reverse, every
// node's prior in-edges in their order with the replaced ones taken out and
// the session's and repaired pairs' edges put in where the full build's edge
// log places them (so "graph.bin" equals the full build's); then "graph.bin" and
// "graph.stamp" under the stamp of the staging edge table and
// `node_store_digest` (a write error is ignored; no stamp, no files). An
// edit that leaves both adjacencies as they were is found from the rewritten
// buckets and the edited edges alone, without building them: the prior
// "graph.bin" of `prior_dir` is then linked when it is a regular file holding
// exactly their bytes, and written from the prior adjacencies otherwise.
// Error: "defs-stable: edge destination outside the universe" for a row whose
// target file is not in the table or whose offset is not below its row count.
Status<> write_defs_stable_graph(const DefsStableSession& session, const BucketMap& map, const StableBlocks& blocks,
                                 const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                                 const KnowledgeGraph& prior, const std::string& prior_dir,
                                 const std::string& staging_dir, uint64_t node_store_digest);

// Whether the rewritten edges leave both prior adjacencies as they were and,
// when they do, whether the prior "graph.bin" holds exactly their bytes:
// worked out without the node store, so it can run beside the node slabs.
struct GraphCarry {
  bool adjacencies_unchanged = false;
  bool prior_file_holds = false;
};
GraphCarry defs_stable_graph_carry(const DefsStableSession& session, const BucketMap& map, const StableBlocks& blocks,
                                   const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                                   const KnowledgeGraph& prior, const std::string& prior_dir);
// The same as above, with `carry` as defs_stable_graph_carry gave it.
Status<> write_defs_stable_graph(const DefsStableSession& session, const BucketMap& map, const StableBlocks& blocks,
                                 const EdgeConsultation& consulted, const RewrittenSlabs& rewritten,
                                 const KnowledgeGraph& prior, const std::string& prior_dir,
                                 const std::string& staging_dir, uint64_t node_store_digest, const GraphCarry& carry);

// The edge's part of the edge log the full build seals: its log phase, the
// notifies edges after the requests edges of the last phase.
uint8_t edge_log_part(uint16_t kind);

// An edge put into its target's in-edges at its place in that log: by
// `part`; within a part the resolved, request and structural edges by file
// (`place` the file's first row), each file's in list order (`seq`), and the
// similar_to edges by source (`place` the source).
struct LoggedEdge {
  uint32_t target = 0, source = 0;
  uint8_t part = 0;
  uint64_t place = 0;
  uint64_t seq = 0;
  uint16_t kind = 0;
  auto key() const { return std::tuple(target, part, place, seq); }
};

// No successor row (a prior row that is gone).
constexpr uint32_t kNoRow = UINT32_MAX;

// The prior in-edges a merge starts from: the prior reverse adjacency, each
// prior row's successor row (`kNoRow` when gone; empty when ids stay), and
// per prior row the bit set of the log phases whose edges from it are
// replaced (bit p for log phase p).
struct PriorInEdges {
  const CsrAdjacency& reverse;
  std::span<const uint32_t> successor_of;
  std::span<const uint8_t> replaced_phases;
};

// The reverse adjacency over `n` successor nodes in the full build's order:
// every node's prior in-edges in their order, less the replaced ones and
// those from gone rows, in successor ids, with `added` merged in at their
// places in the log. `targets` are the forward edges' targets, whose counts
// the result must match. Errors, prefixed with `path`: ": prior adjacencies
// disagree (invariant)", ": edge endpoint outside the universe", ": reverse
// adjacency disagrees with the rewritten edges (invariant)".
Result<CsrAdjacency> merge_in_edges(const PriorInEdges& prior, std::vector<LoggedEdge> added,
                                    std::span<const uint32_t> targets, uint64_t n, std::string_view path);

}  // namespace tembic

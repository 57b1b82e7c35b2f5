// KnowledgeGraph: a sealed or loaded generation's graph. Its node view is a
// list of slabs (column segments, one for a sealed or flat graph, one per
// bucket for a bucketed store), each with its resolved column table and its
// string heap, located by bucket entries ordered by base. It also holds the
// forward and reverse adjacency and, when loaded, the name index. Immutable
// once assembled; readers share it across threads.
//
// Two kinds of graph share this type, told apart by `generation_dir`:
//  - sealed (seal_graph, by a build): `generation_dir` empty, no name index,
//    the None evidence backing; its one heap is the writer's, in memory or a
//    mapping of the streamed heap file named in `heap_files`;
//  - loaded (load_generation): `generation_dir` names the generation, the
//    name index when "names.idx" was readable, its evidence family.
//
// Borrowed texts: the names, paths and signatures node readers hand out
// (NodeRecord, node_name, node_path, heap_str_of_row) point into `heaps`.
// They stay valid while the graph, or a copy of the heap they came from, is
// alive; moving the graph keeps them valid (heaps share their owner). They
// dangle once the graph and every copy of that heap are gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "graph/adjacency.h"
#include "segment/segment.h"
#include "segment/shared_bytes.h"

namespace tembic {

struct EvidenceBacking;

// The node columns of one slab, resolved once at assembly.
struct NodeColumnTable {
  SegmentColumnView kind, name_off, name_len, path_off, path_len, sig_off, sig_len, content_hash, flags;
  std::optional<SegmentColumnView> span_start, span_end, eid_lo, eid_hi, scc_size;
};

struct BucketEntry {
  uint64_t base = 0;
  uint64_t rows = 0;
  uint32_t slab = 0;
};

// names.idx as loaded: n hashes ascending, then n node ids.
struct NameIndex {
  ColumnArray<uint64_t> hashes;
  ColumnArray<uint64_t> ids;
};

// The shared None evidence backing.
std::shared_ptr<const EvidenceBacking> no_evidence();

struct KnowledgeGraph {
  CsrAdjacency forward;
  CsrAdjacency reverse;
  uint64_t node_count = 0;
  std::optional<NameIndex> names;
  std::vector<Segment> slabs;
  std::vector<NodeColumnTable> tables;
  std::vector<SharedBytes> heaps;        // heaps[i] belongs to slabs[i]
  std::vector<std::string> heap_files;   // the file behind heaps[i], when file-backed; else empty
  std::vector<BucketEntry> buckets;      // ordered by base (stable)
  // The generation a loaded graph came from; empty for a sealed graph.
  std::string generation_dir;
  // The XXH3-64 of the bytes of `slabs` in order, as one stream, when the
  // loader took it (a bucketed generation hashes its slabs as it checks
  // them); generation_stamp gives it without another pass.
  std::optional<uint64_t> node_digest;
  // Never null: a loaded generation's evidence family, else (a sealed graph,
  // a generation without one) the None backing.
  std::shared_ptr<const EvidenceBacking> evidence = no_evidence();
};

// The slabs of `g` when it is a graph loaded from generation `dir`, which
// then stand for that generation's slab files; else none.
std::span<const Segment> loaded_slabs_of(const KnowledgeGraph& g, const std::string& dir);

// Names of the node columns, in the order a node slab holds them.
inline constexpr const char* kNodeColumnNames[14] = {
    "kind",         "name_off", "name_len", "path_off", "path_len", "sig_off",  "sig_len",
    "content_hash", "eid_lo",   "eid_hi",   "flags",    "span_start", "span_end", "scc_size"};

// Builds the column tables and the node view. Errors: "node slabs and heap
// slabs disagree", "node segment missing a required column".
Result<KnowledgeGraph> assemble_graph_from_slabs(std::vector<Segment> slabs, std::vector<SharedBytes> heaps,
                                                 std::vector<BucketEntry> buckets, CsrAdjacency forward,
                                                 CsrAdjacency reverse);
Result<KnowledgeGraph> graph_from_sealed_segment(Segment slab, SharedBytes heap, CsrAdjacency forward,
                                                 CsrAdjacency reverse);

// The neighbour queries on a graph's reverse adjacency.
Result<std::vector<std::pair<uint64_t, uint8_t>>> edges_of_relation(const KnowledgeGraph& g, uint64_t node,
                                                                    uint8_t relation);
Result<std::optional<NodeId>> container_of(const KnowledgeGraph& g, uint64_t node);
Result<uint64_t> usage_in_degree(const KnowledgeGraph& g, uint64_t node);

}  // namespace tembic

/*
 * Assembles a KnowledgeGraph from node slabs, their string heaps and bucket entries, resolving
 * each slab's columns by name once and refusing a slab that lacks a required one. The one-slab
 * entry point wraps its arguments in vectors and goes through the same assembly. The neighbour
 * queries at the end forward to the adjacency functions, passing the reverse side.
 */
#include "kg/knowledge_graph.h"

#include <algorithm>

#include "kg/evidence.h"

namespace tembic {
namespace {

std::optional<SegmentColumnView> column_named(const Segment& s, const char* name) {
  auto pos = find_segment_column(s, name);
  if (!pos) return std::nullopt;
  return segment_column(s, *pos);
}

}  // namespace

// The function-local static is built once, on the first call and thread-safely, so callers share
// one object and the pointer is not null.
std::shared_ptr<const EvidenceBacking> no_evidence() {
  static const auto none = std::make_shared<const EvidenceBacking>();
  return none;
}

// The emptiness test keeps a sealed graph from matching an empty `dir`. Paths are compared as
// plain text, so another spelling of the same directory gives an empty span. The span borrows
// g.slabs.
std::span<const Segment> loaded_slabs_of(const KnowledgeGraph& g, const std::string& dir) {
  if (g.generation_dir.empty() || g.generation_dir != dir) return {};
  return g.slabs;
}

Result<KnowledgeGraph> assemble_graph_from_slabs(std::vector<Segment> slabs, std::vector<SharedBytes> heaps,
                                                 std::vector<BucketEntry> buckets, CsrAdjacency forward,
                                                 CsrAdjacency reverse) {
  if (slabs.size() != heaps.size()) return fail_msg("node slabs and heap slabs disagree");
  KnowledgeGraph g;
  g.tables.reserve(slabs.size());
  for (const Segment& s : slabs) {
    NodeColumnTable t;
    SegmentColumnView* required[] = {&t.kind,    &t.name_off, &t.name_len,     &t.path_off, &t.path_len,
                                     &t.sig_off, &t.sig_len,  &t.content_hash, &t.flags};
    // Runs parallel to `required`: name i fills pointer i, so both lists and the loop bound of 9
    // must change together.
    const char* required_names[] = {"kind",    "name_off", "name_len",     "path_off", "path_len",
                                    "sig_off", "sig_len",  "content_hash", "flags"};
    for (size_t i = 0; i < 9; ++i) {
      auto v = column_named(s, required_names[i]);
      if (!v) return fail_msg("node segment missing a required column");
      *required[i] = *v;
    }
    // A slab without these columns still assembles; the field stays nullopt and readers must test
    // it.
    t.span_start = column_named(s, "span_start");
    t.span_end = column_named(s, "span_end");
    t.eid_lo = column_named(s, "eid_lo");
    t.eid_hi = column_named(s, "eid_hi");
    t.scc_size = column_named(s, "scc_size");
    g.node_count += s.row_count();
    g.tables.push_back(t);
  }
  // Entries with equal bases keep the caller's order: with bases 0, 5, 5 and rows 5, 0, 3, the
  // empty bucket stays ahead of the three-row one. Each entry carries its slab number, so the
  // slabs themselves need no reordering.
  std::stable_sort(buckets.begin(), buckets.end(), [](const BucketEntry& a, const BucketEntry& b) { return a.base < b.base; });
  g.slabs = std::move(slabs);
  g.heaps = std::move(heaps);
  g.heap_files.assign(g.heaps.size(), std::string());
  g.buckets = std::move(buckets);
  g.forward = std::move(forward);
  g.reverse = std::move(reverse);
  return g;
}

Result<KnowledgeGraph> graph_from_sealed_segment(Segment slab, SharedBytes heap, CsrAdjacency forward,
                                                 CsrAdjacency reverse) {
  // Read before the slab is moved from below.
  uint64_t rows = slab.row_count();
  std::vector<Segment> slabs;
  slabs.push_back(std::move(slab));
  std::vector<SharedBytes> heaps;
  heaps.push_back(std::move(heap));
  return assemble_graph_from_slabs(std::move(slabs), std::move(heaps), {BucketEntry{0, rows, 0}}, std::move(forward),
                                   std::move(reverse));
}

Result<std::vector<std::pair<uint64_t, uint8_t>>> edges_of_relation(const KnowledgeGraph& g, uint64_t node,
                                                                    uint8_t relation) {
  return edges_of_relation(g.reverse, node, relation);
}
Result<std::optional<NodeId>> container_of(const KnowledgeGraph& g, uint64_t node) {
  return container_of(g.reverse, node);
}
Result<uint64_t> usage_in_degree(const KnowledgeGraph& g, uint64_t node) { return usage_in_degree(g.reverse, node); }

}  // namespace tembic

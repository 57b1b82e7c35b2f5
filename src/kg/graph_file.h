// "graph.bin" ("HPGT", version 1): both adjacencies of a generation as six
// flat arrays that a reader maps and uses in place; and "graph.stamp"
// ("TGST", version 1), the node and edge digests the cache was built from.
// Writers publish through a temporary name unique to the writer, flushed to
// stable storage, so two writers of one generation never share a file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/atomic_file.h"
#include "base/result.h"
#include "graph/adjacency.h"
#include "segment/segment.h"

namespace tembic {

struct GraphStamp {
  uint64_t node_digest = 0;
  uint64_t edge_digest = 0;
  bool operator==(const GraphStamp&) const = default;
};

struct GraphFileContents {
  CsrAdjacency forward;
  CsrAdjacency reverse;
  uint32_t node_count = 0;
};

// The edge digest: XXH3-64 over each edge slab's XXH3-64, 8 bytes each, in order.
uint64_t edge_digest_of(std::span<const uint64_t> edge_slab_hashes);

// The header and the six arrays.
Status<> write_graph_contents(const CsrAdjacency& forward, const CsrAdjacency& reverse, uint64_t node_count,
                              AtomicFileWriter& out);
Status<> write_graph_bin(const std::string& gen_dir, const CsrAdjacency& forward, const CsrAdjacency& reverse,
                         uint64_t node_count, const GraphStamp& stamp);
Status<> write_graph_stamp(const std::string& gen_dir, const GraphStamp& stamp);
// Whether dir/graph.bin is a regular file (not through a link) holding
// exactly the bytes `write_graph_contents` gives for these adjacencies.
bool graph_file_holds(const std::string& gen_dir, const CsrAdjacency& forward, const CsrAdjacency& reverse,
                      uint64_t node_count);

// Views into one read-only mapping of dir/graph.bin. Errors (Io): "truncated
// graph file", "bad graph file magic", "unsupported graph file version", and
// the column-section messages.
Result<GraphFileContents, SegmentError> read_graph_bin(const std::string& gen_dir);

// Whether dir/graph.stamp is exactly 24 bytes of "TGST", version 1 and `stamp`.
bool graph_stamp_matches(const std::string& gen_dir, const GraphStamp& stamp);

}  // namespace tembic

// "graph.bin" ("HPGT", version 1): both adjacencies of a generation as six
// flat arrays that a reader maps and uses in place; and "graph.stamp"
// ("TGST", version 2, 32 bytes: the node and edge digests the cache was built
// from, then the XXH3-64 of the "graph.bin" it describes), so a cache whose
// bytes changed since is rebuilt like a stale one. A stamp of version 1,
// which named no file digest, never matches.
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
// Writes "graph.bin", then the stamp of `stamp` and of the bytes written.
Status<> write_graph_bin(const std::string& gen_dir, const CsrAdjacency& forward, const CsrAdjacency& reverse,
                         uint64_t node_count, const GraphStamp& stamp);
// Writes the stamp of `stamp` for the "graph.bin" now in `gen_dir` (one
// carried from another generation), hashing that file. Fails when it cannot
// be mapped.
Status<> write_graph_stamp(const std::string& gen_dir, const GraphStamp& stamp);
// Whether dir/graph.bin is a regular file (not through a link) holding
// exactly the bytes `write_graph_contents` gives for these adjacencies.
bool graph_file_holds(const std::string& gen_dir, const CsrAdjacency& forward, const CsrAdjacency& reverse,
                      uint64_t node_count);

// Views into one read-only mapping of dir/graph.bin. Errors (Io): "truncated
// graph file", "bad graph file magic", "unsupported graph file version", and
// the column-section messages.
Result<GraphFileContents, SegmentError> read_graph_bin(const std::string& gen_dir);

// "graph.bin" read as read_graph_bin does, for a graph of `node_count` nodes
// and `edge_count` edges, when dir/graph.stamp is exactly 32 bytes of
// "TGST", version 2, `stamp` and the XXH3-64 of the very mapping that is
// read; none otherwise (a missing, short, foreign or stale stamp, a changed
// or unreadable "graph.bin", another edge count). The length must be the one
// its header gives (40 + 16N + 12E bytes) before anything is hashed. A file
// of that length whose header names another node count is returned
// unhashed: it is no cache of this generation, and the loader refuses it as
// a graph of another node universe.
std::optional<GraphFileContents> read_stamped_graph_bin(const std::string& gen_dir, const GraphStamp& stamp,
                                                        uint64_t node_count, uint64_t edge_count);

// Whether dir/graph.stamp is a stamp of this version for `stamp` and names
// the digest of dir/graph.bin as it is.
bool graph_stamp_matches(const std::string& gen_dir, const GraphStamp& stamp);

}  // namespace tembic

// The bucketed edge store: "edges/toc.bin" ("TEDT", version 1) and one slab
// per node-store bucket ("TEDG", version 1) with the bucket's outgoing edges,
// sources relative to the bucket base and targets as (file key, index in
// file), so an unchanged bucket keeps its bytes and is carried by hard link.
// `save_edge_store` runs the node store and name index savers beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/result.h"
#include "base/stop_request.h"
#include "base/toc_header.h"
#include "kg/bucket_map.h"
#include "kg/bucketed_family.h"
#include "kg/graph_file.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// An edge slab: magic, version 1, bucket (u32 each), row count (u64), then
// rows of source row (u32), target file key (u64), target row (u32), kind (u16).
inline constexpr uint32_t kEdgeSlabMagic = 0x47444554;  // "TEDG"
inline constexpr uint64_t kEdgeSlabHeader = 20;
inline constexpr uint64_t kEdgeRowSize = 18;

// The one writer of that layout: the header, then each row.
inline void put_edge_slab_header(ByteWriter& w, uint32_t bucket, uint64_t rows) {
  w.u32(kEdgeSlabMagic);
  w.u32(1);
  w.u32(bucket);
  w.u64(rows);
}
inline void put_edge_slab_row(ByteWriter& w, uint32_t source_offset, uint64_t target_key, uint32_t target_offset,
                              uint16_t kind) {
  w.u32(source_offset);
  w.u64(target_key);
  w.u32(target_offset);
  w.u16(kind);
}
// "edges/toc.bin": header and (rows, length, digest) bucket records.
inline constexpr uint64_t kMaxEdgeTocBytes = toc_max_bytes(SlabTocRecord::kSize);
// Its header, for the save and its patches.
const FamilyToc& edge_toc_format();

struct EdgeTocEntry {
  uint64_t edges = 0;
  uint64_t length = 0;
  uint64_t digest = 0;
  bool operator==(const EdgeTocEntry&) const = default;
};

// The slab of one bucket, its rows the bucket's edges. Error: "edge endpoint
// outside the node universe".
Result<EncodedSlab> encode_edge_bucket(const KnowledgeGraph& g, const BucketMap& map, uint32_t bucket);

std::optional<std::vector<EdgeTocEntry>> read_edge_toc(std::span<const uint8_t> bytes);

struct EdgeStoreSave {
  Result<uint64_t> nodes = fail_msg("not run");  // the node saver's node digest
  Status<> names = fail_msg("not run");
  Status<> edges = fail_msg("not run");
};
// The three savers' results, joined in this order; a saver that died gives
// "nodes/heap saver panicked" or "names saver panicked".
// A raised `stop` ends the node and edge savers between buckets with "build
// interrupted".
EdgeStoreSave save_edge_store(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                              const std::optional<std::string>& prior_gen_dir, const StopRequest* stop = nullptr);

// (node digest, edge digest over the slab hashes of dir/edges/toc.bin), or
// none when that table of contents cannot be read.
std::optional<GraphStamp> compute_graph_stamp(const std::string& gen_dir, uint64_t node_digest);

// The number of edges dir/edges/toc.bin lists (its entries' rows added up,
// saturating), or none when that table of contents cannot be read: the edge
// count of a relation graph built from the store.
std::optional<uint64_t> edge_store_rows(const std::string& gen_dir);

}  // namespace tembic

// The node store of a generation, in two layouts:
//  - bucketed: "nodes/toc.bin" ("TNTC", version 2) and per bucket a node slab
//    NNNN.tseg (a column segment, offsets relative to the slab's heap) and a
//    heap slab NNNN.heap (the bucket's byte range of the sealed heap);
//  - flat: "nodes.tseg" (all node columns) and "strings.heap" (the whole heap).
// A bucketed save needs the graph in bucket-major canonical order (files
// grouped by bucket, buckets ascending); with the previous generation it
// hard-links every slab whose entry is unchanged and writes the rest, then
// removes stale slabs and ".tmp" leftovers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "base/toc_header.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"

namespace tembic {

struct FamilyToc;

inline constexpr uint32_t kNodeTocMagic = 0x43544E54;  // "TNTC"
inline constexpr uint32_t kNodeTocVersion = 2;
struct NodeTocEntry {
  uint32_t rows = 0;
  uint64_t node_len = 0;
  uint64_t node_hash = 0;
  uint64_t heap_len = 0;
  uint64_t heap_hash = 0;
  bool operator==(const NodeTocEntry&) const = default;
};
// Its record: rows as u32, then the node slab's and the heap slab's length
// and digest as u64.
struct NodeTocRecord {
  using Entry = NodeTocEntry;
  static constexpr uint64_t kSize = 36;
  static void put(ByteWriter& w, const Entry& e) {
    w.u32(e.rows);
    w.u64(e.node_len);
    w.u64(e.node_hash);
    w.u64(e.heap_len);
    w.u64(e.heap_hash);
  }
  static void get(ByteReader& r, Entry& e) {
    r.u32(e.rows);
    r.u64(e.node_len);
    r.u64(e.node_hash);
    r.u64(e.heap_len);
    r.u64(e.heap_hash);
  }
  static uint64_t rows(const Entry& e) { return e.rows; }
};
// The file table after the records: a u64 count, then per file its key and
// first row as u64 and its rows as u32.
inline constexpr uint64_t kFileTableRecordSize = 20;
void put_file_table(ByteWriter& w, std::span<const FileTableEntry> files);
// Header, bucket records, then the file table.
inline constexpr uint64_t kMaxNodeTocBytes = toc_max_bytes(NodeTocRecord::kSize) + 8 + kMaxFileTableBytes;
// The header of "nodes/toc.bin", for the save and its patches.
const FamilyToc& node_toc_format();

struct NodeToc {
  uint32_t bucket_count = 0;
  uint64_t total_rows = 0;
  std::vector<NodeTocEntry> entries;
  std::vector<FileTableEntry> files;
};

struct BucketPlan {
  uint32_t bucket_count = 0;
  std::vector<uint64_t> bounds;  // B + 1 rows
  std::vector<FileTableEntry> files;
};

struct NodeSlabImage {
  std::vector<uint8_t> image;
  uint64_t image_hash = 0;
  uint64_t heap_lo = 0;
  uint64_t heap_hi = 0;
  uint64_t heap_len = 0;
  uint64_t heap_hash = 0;
  uint32_t rows = 0;
  NodeTocEntry toc_entry() const { return {rows, image.size(), image_hash, heap_len, heap_hash}; }
};

struct BucketSaveRequest {
  std::string root;
  uint64_t file_count = 0;
};

Result<BucketPlan> check_bucketed_save(const KnowledgeGraph& g, std::string_view root, uint64_t file_count);
// No request: a flat save, no map. With one: the plan's map.
Result<std::shared_ptr<const BucketMap>> bucket_map_for_save(const KnowledgeGraph& g,
                                                             const std::optional<BucketSaveRequest>& request);
Result<std::vector<NodeSlabImage>> build_node_slabs(const KnowledgeGraph& g, std::span<const uint64_t> bounds,
                                                    uint32_t bucket_count);
// Returns the node digest: one streaming XXH3-64 over every node slab file's
// bytes in bucket order (the node half of the graph stamp).
// A raised `stop` ends the save between buckets with "build interrupted".
Result<uint64_t> save_nodes(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                            const std::optional<std::string>& prev_gen_dir, const StopRequest* stop = nullptr);
// The node digest of a stored node store: every "nodes/NNNN.tseg" of the
// generation read whole, in bucket order, into one streaming XXH3-64. Error:
// the first slab that cannot be read.
Result<uint64_t> node_store_digest(const std::string& gen_dir, uint32_t bucket_count);

// Parses "nodes/toc.bin". None unless: 20 bytes of header, "TNTC", version
// 2, 1 <= B <= 4096, the bucket records present and their rows adding up to
// the total; a file count F of at most the total (every file's block holds
// at least its File row) with its F records present; first rows never
// decreasing and each block ending within the total. Bytes after the file
// table are ignored.
std::optional<NodeToc> read_node_toc(std::span<const uint8_t> bytes);
// The bytes of "nodes/toc.bin" in `gen_dir` that read_node_toc reads: the
// file is mapped and only the header, the bucket records and the file table
// its header and file count announce are copied (fewer when the file is
// shorter, and no file table for a count above the total rows, so that the
// readers refuse it as before), so trailing bytes cost nothing. None when it
// is missing, a link, not a regular file, longer than kMaxNodeTocBytes or
// cannot be mapped.
std::optional<std::vector<uint8_t>> read_node_toc_file(const std::string& gen_dir);
std::vector<uint8_t> encode_node_toc(const NodeToc& toc);
std::shared_ptr<const BucketMap> read_bucket_map(const std::string& gen_dir);
// The map of a parsed table of contents: bases from the bucket row counts.
std::shared_ptr<const BucketMap> bucket_map_of_toc(NodeToc toc);

// Owned copies of rows [start, end) of a column. Errors: "column vanished
// mid-save", "column not sliceable".
Result<std::vector<uint8_t>> copy_u8_column_range(const Segment& s, size_t column, uint64_t start, uint64_t end);
Result<std::vector<uint32_t>> copy_u32_column_range(const Segment& s, size_t column, uint64_t start, uint64_t end);
Result<std::vector<uint64_t>> copy_u64_column_range(const Segment& s, size_t column, uint64_t start, uint64_t end);

// The flat layout: "nodes.tseg" and "strings.heap" of a single-segment graph.
Status<> save_nodes_flat(const KnowledgeGraph& g, const std::string& gen_dir);

}  // namespace tembic

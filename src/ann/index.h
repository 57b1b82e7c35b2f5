// "ann.bin", the vector index of a generation: one vector per indexed node,
// stored for one of three search tiers. The file comes from outside the
// module, so the reader checks every section against the file's length
// before making a view of it, and the graph's entry point and edge count
// against its sections; the graph's contents (each offset and neighbour) are
// not verified here, and the search guards its reads of them instead.
//
// Layout (little-endian), n = count, d = dim, w = sketch_words, E =
// edge_count, s = stride (d rounded up to a multiple of 16):
//   header, 48 bytes: u32 magic 0x414E4E35, u32 dim, u64 count, u32 tier,
//     u32 sketch_words, u32 entry_point, 4 bytes not read, u64 edge_count,
//     u64 stamp;
//   ids: n u64 node ids at 48;
//   tiers Exact and Sketch: rows, n × d f32, then sketches, n × w u64 (bit j
//     of word i set when component 64i + j is not negative);
//   tier Vamana: offsets (n + 1 u64), scales (n f32), norms (n f32, squared
//     norms), neighbours (E u32 row numbers; row r's are neighbours[offsets[r]
//     .. offsets[r+1]]), codes (n × s int8, zero past d).
// Each section starts where the previous one ends; bytes after the last are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ann/column_backing.h"
#include "base/result.h"

namespace tembic {

class BufferedFileWriter;

inline constexpr uint32_t kAnnMagic = 0x414E4E35;
inline constexpr uint64_t kAnnHeaderSize = 48;

inline constexpr const char* kTruncatedAnnIndex = "truncated ann index";
inline constexpr const char* kBadAnnIndexMagic = "bad ann index magic";
inline constexpr const char* kAnnRowsPastNodes = "ann index has more rows than its generation has nodes";
inline constexpr const char* kAnnEntryOutsideRows = "ann index entry point outside its rows";
inline constexpr const char* kAnnEdgeCountDisagrees = "ann index edge count disagrees with its offsets";

enum class AnnTier : uint8_t { Exact = 0, Sketch = 1, Vamana = 2 };

// The bytes of a code row of `dim` components: dim rounded up to a multiple
// of 16.
inline uint64_t ann_stride(uint64_t dim) { return (dim + 15) / 16 * 16; }

// The proximity graph and the int8 codes of a `Vamana` index, all views of
// the mapping.
struct VamanaSections {
  ColumnBacking<uint64_t> offsets;     // n + 1 entries
  ColumnBacking<uint32_t> scales;      // f32 (read with f32_at)
  ColumnBacking<uint32_t> norms;       // f32, squared norms
  ColumnBacking<uint32_t> neighbours;  // row numbers
  ColumnBacking<uint8_t> codes;        // n × stride int8 codes
  uint64_t stride = 0;
};

// An opened vector index; immutable, shared by reference between searches
// on any number of threads.
struct AnnIndex {
  ColumnBacking<uint64_t> ids;  // row -> node id, n entries
  AnnTier tier = AnnTier::Exact;
  uint64_t dim = 0;
  uint64_t stamp = 0;
  uint32_t entry_point = 0;
  uint64_t sketch_words = 0;  // 0 for Vamana
  // Tier Vamana only.
  std::optional<VamanaSections> graph;
  // Tiers Exact and Sketch: copied out of the file, so aligned whatever the
  // file; n × dim and n × sketch_words elements.
  std::vector<float> rows;
  std::vector<uint64_t> sketches;

  uint64_t count() const { return ids.size(); }
};

// Maps `path` and decodes it. Errors: the mapping's own (naming the path),
// then "truncated ann index" (fewer than 4 bytes), "bad ann index magic",
// "truncated ann index" (fewer than 20), "bad ann config tag {tier}" (tier 3
// or more), "truncated ann index" (fewer than 48); a section view's error
// (column_backing.h) for ids and the Vamana sections, in file order; and
// "truncated ann index" when the rows or sketches of tiers Exact and Sketch
// run past the end. A Vamana index of n rows must also start its walk below
// row n (n > 0) "ann index entry point outside its rows", and its offsets
// must begin at 0 and end at the edge count "ann index edge count disagrees
// with its offsets". On error nothing of the index is kept.
Result<AnnIndex> open_ann_index(const std::string& path);
// The same for an index of a generation of `max_rows` nodes, one vector per
// node at most: a header counting more rows is refused ("ann index has more
// rows than its generation has nodes") before anything is viewed or copied.
Result<AnnIndex> open_ann_index(const std::string& path, uint64_t max_rows);

// The header's dim and stamp, read from the first 48 bytes without mapping
// the file; nothing when it is not a regular file, cannot be opened, is
// shorter than 48 bytes or has another magic. Nothing else is examined.
std::optional<std::pair<uint64_t, uint64_t>> peek_ann_header(const std::string& path);

// The sections of a tier Vamana index to be written: row r is node ids[r],
// its int8 codes at r × stride (stride = ann_stride(dim), zero past dim),
// its scale and squared norm; its neighbours at [offsets[r], offsets[r + 1])
// of `neighbours` (n + 1 offsets); the walk starts at `entry_point`.
struct VamanaContent {
  uint32_t dim = 0;
  std::span<const uint64_t> ids;
  std::span<const int8_t> codes;
  std::span<const float> scales;
  std::span<const float> norms;
  std::span<const uint64_t> offsets;
  std::span<const uint32_t> neighbours;
  uint32_t entry_point = 0;
};

// "ann.bin" of tier Vamana for `index`, stamped `stamp`, nothing after the
// last section; an index of no rows is written as tier Exact, header only.
Status<> write_vamana_ann(const VamanaContent& index, uint64_t stamp, BufferedFileWriter& out);

// "ann.stamp": the generation stamp the vector index was written for, 8
// bytes little-endian.
inline constexpr uint64_t kAnnStampSize = 8;
std::vector<uint8_t> encode_ann_stamp(uint64_t stamp);
// The stamp "ann.stamp" at `path` holds: none unless it is a regular file
// (never a link) of exactly 8 bytes.
std::optional<uint64_t> read_ann_stamp(const std::string& path);

}  // namespace tembic

/*
 * Converts between slab bytes and row lists, one bucket at a time, and builds a single row from an
 * edge's node ids. Encoding goes through the writers of edge_store.h and hashes the finished
 * bytes, so a re-encoded slab comes with the digest that belongs to it. Decoding keeps the stored
 * row order and does not sort.
 */
#include "kg/edge_slab.h"

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/xxh3.h"
#include "graph/edge_kind.h"
#include "kg/edge_store.h"

namespace tembic {

Result<std::vector<EdgeSlabRow>> read_edge_slab(const std::string& path, uint32_t bucket) {
  auto file = MappedFile::open(path);
  if (!file) return fail(std::move(file).error());
  std::span<const uint8_t> s = file->bytes();
  // The size test must come first: the reads after it are dereferenced unchecked.
  if (s.size() < kEdgeSlabHeader || *read_le_at<uint32_t>(s, 0) != kEdgeSlabMagic ||
      *read_le_at<uint32_t>(s, 8) != bucket)
    return fail_msg("defs-stable: prior edge slab header mismatch");
  const uint64_t n = *read_le_at<uint64_t>(s, 12);
  // The count is file data, so it must match the real length before it sizes the vector: two rows
  // need 20 + 2 * 18 = 56 bytes.
  auto body = checked_mul(n, kEdgeRowSize);
  if (!body || *body != s.size() - kEdgeSlabHeader) return fail_msg("defs-stable: prior edge slab length mismatch");
  std::vector<EdgeSlabRow> rows(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = kEdgeSlabHeader + i * kEdgeRowSize;
    rows[i].source_offset = *read_le_at<uint32_t>(s, at);
    rows[i].target_key = *read_le_at<uint64_t>(s, at + 4);
    rows[i].target_offset = *read_le_at<uint32_t>(s, at + 12);
    rows[i].kind = *read_le_at<uint16_t>(s, at + 16);
  }
  return rows;
}

EncodedEdgeSlab encode_edge_slab(uint32_t bucket, std::span<const EdgeSlabRow> rows) {
  ByteWriter w;
  w.reserve(kEdgeSlabHeader + kEdgeRowSize * rows.size());
  put_edge_slab_header(w, bucket, rows.size());
  for (const EdgeSlabRow& r : rows) put_edge_slab_row(w, r.source_offset, r.target_key, r.target_offset, r.kind);
  EncodedEdgeSlab out;
  out.bytes = w.take();
  out.digest = XXH3_64bits(out.bytes.data(), out.bytes.size());
  return out;
}

Result<EdgeSlabRow> edge_row(const BucketMap& map, uint64_t bucket_first_row, uint64_t source, uint64_t target,
                             uint16_t kind) {
  auto slot = target < map.total_rows() ? bucket_map_lookup(map, target) : std::nullopt;
  if (!slot) return fail_msg("defs-stable: edge endpoint outside the universe");
  // Testing for a source below the base first keeps the unsigned subtraction from wrapping.
  if (source < bucket_first_row || source - bucket_first_row > UINT32_MAX)
    return fail_msg("defs-stable: source beyond its bucket");
  return EdgeSlabRow{slot->first, static_cast<uint32_t>(source - bucket_first_row), slot->second, kind};
}

uint8_t edge_log_phase(uint16_t kind) {
  // Indexed by relation code: 11 gives phase 1, 12 gives 3, 13 and 14 give 4.
  static constexpr uint8_t kPhase[15] = {0, 2, 2, 2, 2, 2, 2, 0, 0, 2, 2, 1, 3, 4, 4};
  const uint8_t relation = edge_relation_code(kind);
  return relation < 15 ? kPhase[relation] : 2;
}

bool pair_set_eq(const PairSet& a, const PairSet& b) {
  // Sets hold no duplicates, so equal sizes and one-way containment prove equality.
  if (a.size() != b.size()) return false;
  for (const auto& p : a)
    if (!b.contains(p)) return false;
  return true;
}

}  // namespace tembic

// The table-of-contents header every bucketed family shares (products pack,
// nodes, signatures, usage, edges, evidence): magic, version, bucket count
// and total row count, 20 bytes little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/byte_io.h"
#include "base/storage_identity.h"

namespace tembic {

struct TocHeader {
  uint32_t magic = 0;  // the family's four magic bytes, little-endian
  uint32_t version = 0;
  uint32_t bucket_count = 0;
  uint64_t total_rows = 0;
};
inline constexpr uint64_t kTocHeaderSize = 20;

// The header, or none when fewer than 20 bytes.
inline std::optional<TocHeader> read_toc_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kTocHeaderSize) return std::nullopt;
  TocHeader h;
  h.magic = *read_le_at<uint32_t>(bytes, 0);
  h.version = *read_le_at<uint32_t>(bytes, 4);
  h.bucket_count = *read_le_at<uint32_t>(bytes, 8);
  h.total_rows = *read_le_at<uint64_t>(bytes, 12);
  return h;
}

// The header as every family's table of contents opens with it.
inline void put_toc_header(ByteWriter& w, const TocHeader& h) {
  w.u32(h.magic);
  w.u32(h.version);
  w.u32(h.bucket_count);
  w.u64(h.total_rows);
}

// A table of contents of fixed-size bucket records has a known largest size,
// since a family has at most kMaxBuckets buckets.
constexpr uint64_t toc_max_bytes(uint64_t record_size) { return kTocHeaderSize + uint64_t{kMaxBuckets} * record_size; }

// Tables with one record per indexed file (the manifest, the node store's
// file table, the products pack's paths and index) are refused beyond 1 GiB:
// tens of millions of files, far more than one index holds.
inline constexpr uint64_t kMaxFileTableBytes = uint64_t{1} << 30;

// The four magic bytes of `m` (its first four) as the little-endian word.
constexpr uint32_t toc_magic(std::string_view m) {
  return static_cast<uint32_t>(static_cast<uint8_t>(m[0])) | static_cast<uint32_t>(static_cast<uint8_t>(m[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(m[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(m[3])) << 24;
}

}  // namespace tembic

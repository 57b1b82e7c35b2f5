// The sigs family: token signatures of a generation's signed definitions,
// "sigs/toc.bin" ("TSGT", version 2) and one slab per node-store bucket
// ("TSGS", version 2, 80-byte rows keyed by file key and row in file), so an
// unchanged bucket keeps a byte-identical slab and is carried by hard link.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "kg/bucketed_family.h"
#include "kg/bucket_map.h"
#include "segment/shared_bytes.h"

namespace tembic {

using TokenSignatureBytes = std::array<uint8_t, 64>;

struct StoredSigRow {
  TokenSignatureBytes signature{};
  uint32_t node = 0;
  uint32_t shingles = 0;
  bool operator==(const StoredSigRow&) const = default;
};

// One row as a slab holds it.
struct SigSlabRow {
  uint64_t file_key = 0;
  uint32_t row_in_file = 0;
  uint32_t shingles = 0;
  TokenSignatureBytes signature{};
};

// A slab's record: rows, length (20 + 80 x rows), XXH3-64 of the whole slab.
using SigTocEntry = SlabTocEntry;

// The entry of bucket b over the sorted slab rows, bucket j holding rows
// [bounds[j], bounds[j + 1]), hashed as the slab bytes would be, without
// building the slab. An index or bounds out of range is an error (invariant).
Result<SigTocEntry> sig_bucket_digest(std::span<const SigSlabRow> rows, std::span<const uint64_t> bounds, uint32_t b);
// The bytes of bucket b's slab.
std::vector<uint8_t> encode_sig_slab(std::span<const SigSlabRow> rows, uint32_t b);

// Errors: "sigs family requires node bases", "sig row outside the node
// universe", "sig row below the id space", "build interrupted" once `stop` is
// raised, or the file system's.
Status<> save_sigs(const std::string& gen_dir, std::span<const StoredSigRow> rows, const BucketMap& map,
                   const std::optional<std::string>& prev_gen_dir, const StopRequest* stop = nullptr);

std::optional<std::vector<SigTocEntry>> read_sigs_toc(const std::string& toc_path);

struct SigFamily {
  using Bucket = OpenedSlab;
  std::vector<std::optional<Bucket>> buckets;  // none: an empty bucket
};
std::optional<SigFamily> open_sigs(const std::string& gen_dir);
// The rows with NodeIds of the target node store; none when a row names a
// file or a row that store does not have.
std::optional<std::vector<StoredSigRow>> read_sig_rows(const SigFamily& family, const BucketMap& map);

bool is_sigs_family_file(std::string_view rel);

}  // namespace tembic

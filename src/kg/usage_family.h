// The usage family: a bucketed on-disk multimap of (u32 key, u64 value) rows
// under "usage/": "toc.bin" ("TUST", version 1) and one slab NNNN.idx
// ("TUSG", version 1, 12-byte rows) per bucket, the bucket of a row being
// key AND (B - 1). A full save writes every bucket (carrying unchanged slabs
// of the prior generation); a delta rewrites only the buckets whose rows
// changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "kg/bucketed_family.h"
#include "segment/shared_bytes.h"

namespace tembic {

struct UsageRow {
  uint32_t key = 0;
  uint64_t value = 0;
  auto operator<=>(const UsageRow&) const = default;
};

struct UsageRowHash {
  size_t operator()(const UsageRow& r) const { return std::hash<uint64_t>()(r.value * 0x9E3779B97F4A7C15ull ^ r.key); }
};

using UsageTocEntry = SlabTocEntry;

EncodedSlab encode_usage_slab(std::span<const UsageRow> bucket_rows, uint32_t bucket);

// Errors: "usage family requires a bucket count", "build interrupted" once
// `stop` is raised, or the file system's.
Status<> save_usage(const std::string& gen_dir, std::vector<UsageRow> rows, uint32_t bucket_count,
                    const std::optional<std::string>& prior_gen_dir, const StopRequest* stop = nullptr);

std::optional<std::vector<UsageTocEntry>> read_usage_toc(const std::string& path);

struct UsageFamily {
  using Bucket = OpenedSlab;
  std::vector<UsageTocEntry> entries;
  std::vector<std::optional<Bucket>> buckets;  // none: an empty bucket
  // The rows of one bucket, in (key, value) order.
  std::vector<UsageRow> rows_of(uint32_t bucket) const;
};
std::optional<UsageFamily> open_usage(const std::string& gen_dir);

// The file keys stored for `name`: its key is the low 32 bits of the XXH3-64
// of its bytes, its bucket that key AND (bucket count - 1); the keys of the
// bucket's rows with an equal key, in row order (names with equal keys share
// them). Nothing for a bucket outside the family or without a slab.
std::vector<uint64_t> usage_referrers(const UsageFamily& family, std::string_view name);

// The successor's family from the prior one: every bucket keeps its prior
// rows minus `removed` plus `added` (a row both removed and added stays).
// Clean buckets are carried by hard link (or copy), or left alone in place.
// Errors: "usage family requires a bucket count", "usage delta requires a
// readable prior family", "usage delta: bucket count moved", "usage delta:
// prior TOC unreadable", "usage delta: TOC too short", or the file system's.
Status<> usage_delta(const std::string& successor_gen, const std::string& prior_gen, uint32_t bucket_count,
                     const std::unordered_set<UsageRow, UsageRowHash>& removed, std::span<const UsageRow> added);

// Makes the prior slab `name` appear in the successor's usage directory
// (nothing when the update is in place).
Status<> carry_usage_slab(bool in_place, const std::string& prior_gen, const std::string& name,
                          const std::string& successor_usage_dir);

// "usage/toc.bin", or "usage/" with one to five decimal digits and ".idx".
bool is_usage_family_file(std::string_view rel);

}  // namespace tembic

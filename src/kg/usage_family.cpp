/*
 * Stores sorted, duplicate-free key and value rows in buckets chosen by the low bits of the key,
 * and looks names up in them. A full save sorts the rows once and encodes a slab from each
 * bucket's range; a delta merges removed and added rows into the prior slabs and patches the prior
 * table of contents. Both use the same encoder, so equal rows give equal bytes and digests, which
 * is what lets an unchanged slab be recognised. Lookups search the slab bytes directly and depend
 * on the ascending row order that both writers keep.
 */
#include "kg/usage_family.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/toc_header.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kTocMagic = 0x54535554;   // "TUST"
constexpr uint32_t kSlabMagic = 0x47535554;  // "TUSG"
constexpr uint64_t kSlabHeader = 20, kRowSize = 12;

// Orders by bucket before key, so buckets are contiguous after sorting: with mask 3, key 5 (bucket
// 1) comes before key 2 (bucket 2). Within a bucket the order is key, then value.
bool bucket_less(uint32_t mask, const UsageRow& a, const UsageRow& b) {
  uint32_t ba = a.key & mask, bb = b.key & mask;
  if (ba != bb) return ba < bb;
  return a < b;
}

FamilyToc usage_toc() { return {store_family("usage"), kTocMagic, 1, toc_max_bytes(kSlabTocEntrySize)}; }

}  // namespace

EncodedSlab encode_usage_slab(std::span<const UsageRow> rows, uint32_t bucket) {
  ByteWriter w;
  w.reserve(kSlabHeader + kRowSize * rows.size());
  w.u32(kSlabMagic);
  w.u32(1);
  w.u32(bucket);
  w.u64(rows.size());
  for (const auto& r : rows) {
    w.u32(r.key);
    w.u64(r.value);
  }
  EncodedSlab s;
  s.rows = rows.size();
  s.bytes = w.take();
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

Status<> save_usage(const std::string& gen_dir, std::vector<UsageRow> rows, uint32_t B,
                    const std::optional<std::string>& prior_gen_dir, const StopRequest* stop) {
  // With B at 0 the mask below would wrap to all ones and index far beyond the single bound. The
  // mask reaches each bucket only when B is a power of two.
  if (B == 0) return fail_msg("usage family requires a bucket count");
  const uint32_t mask = B - 1;
  // Equal rows share a bucket and end up adjacent, which is what unique needs to drop duplicates.
  std::sort(rows.begin(), rows.end(), [mask](const UsageRow& a, const UsageRow& b) { return bucket_less(mask, a, b); });
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<uint64_t> bounds(uint64_t{B} + 1, 0);
  // Counts are stored one slot to the right, then summed into start offsets; bucket b ends up as
  // rows bounds[b] to bounds[b + 1].
  for (const UsageRow& r : rows) ++bounds[(r.key & mask) + 1];
  for (uint32_t b = 1; b <= B; ++b) bounds[b] += bounds[b - 1];

  // The callback captures rows and bounds by reference; neither may change until the save returns.
  EncodedSlabCodec codec(usage_toc(), B, [&](uint32_t b) -> Result<EncodedSlab> {
    return encode_usage_slab(std::span(rows).subspan(bounds[b], bounds[b + 1] - bounds[b]), b);
  });
  return save_bucketed_family(codec, usage_toc(), B, gen_dir, prior_gen_dir, stop);
}

std::optional<std::vector<UsageTocEntry>> read_usage_toc(const std::string& path) {
  return read_slab_toc(path, kTocMagic, 1);
}

std::optional<UsageFamily> open_usage(const std::string& gen_dir) {
  auto toc = read_usage_toc(path_join(path_join(gen_dir, "usage"), "toc.bin"));
  if (!toc) return std::nullopt;
  auto slabs = open_family_slabs(gen_dir, store_family("usage"), *toc, kSlabMagic, 1, kSlabHeader, kRowSize);
  if (!slabs) return std::nullopt;
  UsageFamily fam;
  // The entries are moved out only after open_family_slabs has used them.
  fam.entries = std::move(*toc);
  fam.buckets = std::move(*slabs);
  return fam;
}

// Decodes into a fresh vector, so the result stays valid after the family is gone.
std::vector<UsageRow> UsageFamily::rows_of(uint32_t bucket) const {
  std::vector<UsageRow> out;
  if (bucket >= buckets.size() || !buckets[bucket]) return out;
  ByteReader r(buckets[bucket]->slab.bytes());
  r.seek(kSlabHeader);
  out.resize(buckets[bucket]->rows);
  for (auto& row : out) {
    r.u32(row.key);
    r.u64(row.value);
  }
  return out;
}

std::vector<uint64_t> usage_referrers(const UsageFamily& family, std::string_view name) {
  const auto key = static_cast<uint32_t>(XXH3_64bits(name.data(), name.size()));
  const uint64_t count = family.buckets.size();
  const uint32_t bucket = key & static_cast<uint32_t>(count - 1);
  std::vector<uint64_t> out;
  // This also covers a family without buckets: count - 1 then wraps to all ones, the bucket equals
  // the key, and any key is at least 0.
  if (bucket >= count || !family.buckets[bucket]) return out;
  const std::span<const uint8_t> bytes = family.buckets[bucket]->slab.bytes();
  const uint64_t rows = family.buckets[bucket]->rows;
  // Row 2 has its key at 20 + 12 x 2 = 44 and its value 4 bytes later, at 48.
  auto key_at = [&](uint64_t i) { return *read_le_at<uint32_t>(bytes, kSlabHeader + kRowSize * i); };
  // The first row whose key is not below the name's.
  uint64_t lo = 0, hi = rows;
  // For keys 3, 7, 7, 9 and a search for 7, the range shrinks from 0..4 to 0..2, 0..1 and 1..1, so
  // lo ends at row 1; the scan below then takes rows 1 and 2 and stops at 9.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (key_at(mid) < key) lo = mid + 1;
    else hi = mid;
  }
  for (uint64_t i = lo; i < rows && key_at(i) == key; ++i)
    out.push_back(*read_le_at<uint64_t>(bytes, kSlabHeader + kRowSize * i + 4));
  return out;
}

Status<> carry_usage_slab(bool in_place, const std::string& prior_gen, const std::string& name,
                          const std::string& successor_usage_dir) {
  // Relies on the successor's directory already holding this slab, so there is nothing to link.
  if (in_place) return Unit{};
  const std::string from = path_join(path_join(prior_gen, "usage"), name), to = path_join(successor_usage_dir, name);
  if (auto carried = hard_link_or_copy(from, to); !carried) return fail(std::move(carried).error());
  return Unit{};
}

Status<> usage_delta(const std::string& successor_gen, const std::string& prior_gen, uint32_t B,
                     const std::unordered_set<UsageRow, UsageRowHash>& removed, std::span<const UsageRow> added) {
  if (B == 0) return fail_msg("usage family requires a bucket count");
  auto prior = open_usage(prior_gen);
  if (!prior) return fail_msg("usage delta requires a readable prior family");
  phase_trace("usage delta: prior store open");
  if (prior->buckets.size() != B) return fail_msg("usage delta: bucket count moved");
  const uint32_t mask = B - 1;
  // Splits both change lists by bucket up front, so that a bucket's work reads just its own lists.
  std::vector<std::vector<UsageRow>> gone(B), come(B);
  for (const UsageRow& r : removed) gone[r.key & mask].push_back(r);
  // The set iterates in no fixed order; sorting allows both the comparison with the added rows and
  // the binary search below.
  for (auto& g : gone) std::sort(g.begin(), g.end());
  for (const UsageRow& r : added) come[r.key & mask].push_back(r);
  for (auto& c : come) std::sort(c.begin(), c.end());  // the merge needs ascending order

  const std::string dir = path_join(successor_gen, "usage");
  // Must be determined before make_dirs, after which the directory would exist in either case.
  const bool in_place = entry_type(dir) == EntryType::Directory;
  if (!in_place)
    if (auto r = make_dirs(dir); !r) return r;
  // The patch starts from the prior bytes, so a carried bucket keeps its record without being
  // touched.
  auto toc_bytes = read_family_toc(prior_gen, usage_toc());
  if (!toc_bytes) return fail_msg("usage delta: prior TOC unreadable");
  auto toc = FamilyTocPatch<SlabTocRecord>::of_bytes(usage_toc(), std::move(*toc_bytes));
  if (!toc || toc->bucket_count() != B) return fail_msg("usage delta: TOC too short");

  std::atomic<uint64_t> wrote{0}, linked{0};
  auto status = for_each_bucket(B, nullptr, [&](uint32_t b) -> Status<> {
    const std::string name = slab_name(b, ".idx");
    // Both lists are empty, or the same rows leave and return; the bucket is carried without
    // decoding its rows.
    if (gone[b] == come[b]) {
      ++linked;
      return carry_usage_slab(in_place, prior_gen, name, dir);
    }
    // Prior rows minus the removed ones, plus the added ones: a row both
    // removed and added is still in use and stays.
    std::vector<UsageRow> kept;
    for (const UsageRow& r : prior->rows_of(b))
      if (!std::binary_search(gone[b].begin(), gone[b].end(), r)) kept.push_back(r);
    std::vector<UsageRow> merged;
    merged.reserve(kept.size() + come[b].size());
    // set_union keeps the larger number of repeats, so duplicates among the added rows survive it:
    // 1, 3 with 3, 3, 5 gives 1, 3, 3, 5, and unique then leaves 1, 3, 5.
    std::set_union(kept.begin(), kept.end(), come[b].begin(), come[b].end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    EncodedSlab slab = encode_usage_slab(merged, b);
    // Lists that differ can still change nothing, such as removing a row that was absent or adding
    // one already there. The merged slab then matches the prior record and the old file is
    // carried.
    if (toc->record(b).length == slab.bytes.size() && toc->record(b).digest == slab.digest) {
      ++linked;
      return carry_usage_slab(in_place, prior_gen, name, dir);
    }
    // The record is set only once the slab has been written, and a callback sets no bucket's
    // record but its own.
    if (auto r = toc->write_slab(successor_gen, b, 0, slab.bytes); !r) return r;
    toc->set_record(b, slab.entry());
    ++wrote;
    return Unit{};
  });
  if (!status) return status;
  if (std::getenv("TEMBIC_PHASE_TRACE"))
    phase_trace("usage delta: par loop done (" + std::to_string(wrote.load()) + " wrote, " +
                std::to_string(linked.load()) + " linked)");

  // Reached only when each bucket succeeded; a failed one returns above, before the patched table
  // of contents is finished.
  return toc->finish(successor_gen);
}

bool is_usage_family_file(std::string_view rel) { return is_family_file("usage", rel); }

}  // namespace tembic

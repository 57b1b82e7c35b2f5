#include "kg/usage_family.h"

#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/toc_header.h"
#include "base/xxh3.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kTocMagic = 0x54535554;   // "TUST"
constexpr uint32_t kSlabMagic = 0x47535554;  // "TUSG"
constexpr uint64_t kSlabHeader = 20, kRowSize = 12, kEntrySize = 24;

bool bucket_less(uint32_t mask, const UsageRow& a, const UsageRow& b) {
  uint32_t ba = a.key & mask, bb = b.key & mask;
  if (ba != bb) return ba < bb;
  return a < b;
}

std::vector<uint8_t> encode_toc(std::span<const UsageTocEntry> entries) {
  ByteWriter w;
  w.reserve(kTocHeaderSize + kEntrySize * entries.size());
  uint64_t total = 0;
  for (const auto& e : entries) total += e.rows;
  w.u32(kTocMagic);
  w.u32(1);
  w.u32(static_cast<uint32_t>(entries.size()));
  w.u64(total);
  for (const auto& e : entries) {
    w.u64(e.rows);
    w.u64(e.length);
    w.u64(e.digest);
  }
  return w.take();
}

// Runs `step(b)` for every bucket on the pool; the first error wins and
// stops buckets not yet started.
template <class F>
Status<> for_each_bucket(uint32_t B, F step) {
  std::mutex lock;
  std::optional<Error> first;
  std::atomic<bool> stop{false};
  tbb::parallel_for(uint32_t{0}, B, [&](uint32_t b) {
    if (stop.load(std::memory_order_relaxed)) return;
    Status<> r = step(b);
    if (r) return;
    std::lock_guard<std::mutex> g(lock);
    if (!first) first = std::move(r).error();
    stop = true;
  });
  if (first) return fail(std::move(*first));
  return Unit{};
}

}  // namespace

EncodedUsageSlab encode_usage_slab(std::span<const UsageRow> rows, uint32_t bucket) {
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
  EncodedUsageSlab s;
  s.rows = rows.size();
  s.bytes = w.take();
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

Status<> save_usage(const std::string& gen_dir, std::vector<UsageRow> rows, uint32_t B,
                    const std::optional<std::string>& prior_gen_dir) {
  if (B == 0) return fail_msg("usage family requires a bucket count");
  const std::string dir = path_join(gen_dir, "usage");
  if (auto r = make_dirs(dir); !r) return r;
  const uint32_t mask = B - 1;
  std::sort(rows.begin(), rows.end(), [mask](const UsageRow& a, const UsageRow& b) { return bucket_less(mask, a, b); });
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

  std::optional<std::vector<UsageTocEntry>> prior;
  std::string prior_dir;
  if (prior_gen_dir) {
    prior_dir = path_join(*prior_gen_dir, "usage");
    prior = read_usage_toc(path_join(prior_dir, "toc.bin"));
    if (prior && prior->size() != B) prior.reset();
  }
  std::vector<uint64_t> bounds(uint64_t{B} + 1, 0);
  for (const UsageRow& r : rows) ++bounds[(r.key & mask) + 1];
  for (uint32_t b = 1; b <= B; ++b) bounds[b] += bounds[b - 1];

  std::vector<EncodedUsageSlab> slabs(B);
  tbb::parallel_for(uint32_t{0}, B, [&](uint32_t b) {
    slabs[b] = encode_usage_slab(std::span(rows).subspan(bounds[b], bounds[b + 1] - bounds[b]), b);
  });
  std::vector<UsageTocEntry> entries(B);
  for (uint32_t b = 0; b < B; ++b) entries[b] = {slabs[b].rows, slabs[b].bytes.size(), slabs[b].digest};

  for (uint32_t b = 0; b < B; ++b) {
    const std::string name = slab_name(b, ".idx");
    if (auto r = carry_or_write_slab(path_join(prior_dir, name), path_join(dir, name), prior && (*prior)[b] == entries[b],
                                     entries[b].length, entries[b].digest, slabs[b].bytes);
        !r)
      return r;
  }
  if (auto r = replace_file(path_join(dir, "toc.bin"), encode_toc(entries)); !r) return r;
  if (auto names = list_dir(dir))
    for (const std::string& n : *names)
      if (is_stale_slab_entry(n, {".idx"}, B)) (void)remove_file_no_follow(path_join(dir, n));
  return Unit{};
}

std::optional<std::vector<UsageTocEntry>> read_usage_toc(const std::string& path) {
  auto m = MappedFile::open(path);
  if (!m) return std::nullopt;
  return read_toc_entries<UsageTocEntry>(m->bytes(), kTocMagic, 1, kEntrySize, [](ByteReader& r, UsageTocEntry& e) {
    r.u64(e.rows);
    r.u64(e.length);
    r.u64(e.digest);
    return e.rows;
  });
}

std::optional<UsageFamily> open_usage(const std::string& gen_dir) {
  const std::string dir = path_join(gen_dir, "usage");
  auto toc = read_usage_toc(path_join(dir, "toc.bin"));
  if (!toc) return std::nullopt;
  UsageFamily fam;
  fam.entries = *toc;
  for (uint32_t b = 0; b < toc->size(); ++b) {
    const UsageTocEntry& e = (*toc)[b];
    const std::string path = path_join(dir, slab_name(b, ".idx"));
    if (entry_type(path) != EntryType::Regular) return std::nullopt;
    if (e.rows == 0) {
      auto m = MappedFile::open(path);
      if (!m || m->size() != e.length) return std::nullopt;
      fam.buckets.emplace_back();
      continue;
    }
    auto m = MappedFile::open(path);
    if (!m || m->size() != e.length) return std::nullopt;
    auto body = checked_mul(e.rows, kRowSize);
    auto want = body ? checked_add(kSlabHeader, *body) : std::nullopt;
    auto bytes = m->bytes();
    auto magic = read_le_at<uint32_t>(bytes, 0), version = read_le_at<uint32_t>(bytes, 4),
         index = read_le_at<uint32_t>(bytes, 8);
    auto rows = read_le_at<uint64_t>(bytes, 12);
    if (!magic || *magic != kSlabMagic || *version != 1 || *index != b || *rows != e.rows || !want ||
        bytes.size() != *want)
      return std::nullopt;
    fam.buckets.push_back(UsageFamily::Bucket{SharedBytes::mapped(std::move(*m)), e.rows});
  }
  return fam;
}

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

Status<> carry_usage_slab(bool in_place, const std::string& prior_gen, const std::string& name,
                          const std::string& successor_usage_dir) {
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
  std::vector<std::vector<UsageRow>> gone(B), come(B);
  for (const UsageRow& r : removed) gone[r.key & mask].push_back(r);
  for (auto& g : gone) std::sort(g.begin(), g.end());
  for (const UsageRow& r : added) come[r.key & mask].push_back(r);
  for (auto& c : come) std::sort(c.begin(), c.end());  // the merge needs ascending order

  const std::string dir = path_join(successor_gen, "usage");
  const bool in_place = entry_type(dir) == EntryType::Directory;
  if (!in_place)
    if (auto r = make_dirs(dir); !r) return r;
  auto toc_bytes = read_file_no_follow(path_join(path_join(prior_gen, "usage"), "toc.bin"), toc_max_bytes(kEntrySize));
  if (!toc_bytes) return fail_msg("usage delta: prior TOC unreadable");

  std::vector<std::optional<UsageTocEntry>> written(B);
  std::atomic<uint64_t> wrote{0}, linked{0};
  auto status = for_each_bucket(B, [&](uint32_t b) -> Status<> {
    const std::string name = slab_name(b, ".idx");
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
    std::set_union(kept.begin(), kept.end(), come[b].begin(), come[b].end(), std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    EncodedUsageSlab slab = encode_usage_slab(merged, b);
    const uint64_t at = kTocHeaderSize + kEntrySize * uint64_t{b};
    auto plen = read_le_at<uint64_t>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(toc_bytes->data()), toc_bytes->size()), at + 8);
    auto phash = read_le_at<uint64_t>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(toc_bytes->data()), toc_bytes->size()), at + 16);
    if (!plen || !phash) return fail_msg("usage delta: TOC too short");
    if (*plen == slab.bytes.size() && *phash == slab.digest) {
      ++linked;
      return carry_usage_slab(in_place, prior_gen, name, dir);
    }
    if (auto r = replace_file(path_join(dir, name), slab.bytes); !r) return r;
    written[b] = UsageTocEntry{slab.rows, slab.bytes.size(), slab.digest};
    ++wrote;
    return Unit{};
  });
  if (!status) return status;
  if (std::getenv("TEMBIC_PHASE_TRACE"))
    phase_trace("usage delta: par loop done (" + std::to_string(wrote.load()) + " wrote, " +
                std::to_string(linked.load()) + " linked)");

  std::vector<uint8_t> toc(toc_bytes->begin(), toc_bytes->end());
  uint64_t total = *read_le_at<uint64_t>(toc, 12);
  for (uint32_t b = 0; b < B; ++b) {
    if (!written[b]) continue;
    const uint64_t at = kTocHeaderSize + kEntrySize * uint64_t{b};
    if (!range_fits(at, kEntrySize, toc.size())) return fail_msg("usage delta: TOC too short");
    uint64_t old_rows = *read_le_at<uint64_t>(toc, at);
    total = total - old_rows + written[b]->rows;  // wrapping, as the entries are patched
    std::memcpy(&toc[at], &written[b]->rows, 8);
    std::memcpy(&toc[at + 8], &written[b]->length, 8);
    std::memcpy(&toc[at + 16], &written[b]->digest, 8);
  }
  std::memcpy(&toc[12], &total, 8);
  return replace_file(path_join(dir, "toc.bin"), toc);
}

bool is_usage_family_file(std::string_view rel) { return is_family_file("usage", rel); }

}  // namespace tembic

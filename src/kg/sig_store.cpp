#include "kg/sig_store.h"

#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kTocMagic = 0x54475354;   // "TSGT"
constexpr uint32_t kSlabMagic = 0x53475354;  // "TSGS"
constexpr uint32_t kVersion = 2;
constexpr uint64_t kSlabHeader = 20, kRowSize = 80, kEntrySize = 24;

void slab_header(ByteWriter& w, uint32_t b, uint64_t rows) {
  w.u32(kSlabMagic);
  w.u32(kVersion);
  w.u32(b);
  w.u64(rows);
}

void put_row(ByteWriter& w, const SigSlabRow& r) {
  w.u64(r.file_key);
  w.u32(r.row_in_file);
  w.u32(r.shingles);
  w.bytes(std::span<const uint8_t>(r.signature));
}

}  // namespace

Result<SigTocEntry> sig_bucket_digest(std::span<const SigSlabRow> rows, std::span<const uint64_t> bounds, uint32_t b) {
  if (uint64_t{b} + 1 >= bounds.size()) return fail_msg("sig bucket index beyond the bucket bounds (invariant)");
  const uint64_t lo = bounds[b], hi = bounds[b + 1];
  if (lo > hi || hi > rows.size()) return fail_msg("sig bucket bounds out of order (invariant)");
  Xxh3Stream h;
  ByteWriter head;
  slab_header(head, b, hi - lo);
  h.bytes(head.buffer().data(), head.size());
  for (uint64_t i = lo; i < hi; ++i) {
    h.u64(rows[i].file_key);
    h.u32(rows[i].row_in_file);
    h.u32(rows[i].shingles);
    h.bytes(rows[i].signature.data(), rows[i].signature.size());
  }
  return SigTocEntry{hi - lo, kSlabHeader + kRowSize * (hi - lo), h.digest()};
}

Result<std::vector<SigTocEntry>> digest_sig_buckets_parallel(std::span<const SigSlabRow> rows,
                                                             std::span<const uint64_t> bounds) {
  if (bounds.size() < 2) return fail_msg("sigs family requires node bases");
  const auto B = static_cast<uint32_t>(bounds.size() - 1);
  std::vector<std::optional<Result<SigTocEntry>>> out(B);
  tbb::parallel_for(uint32_t{0}, B, [&](uint32_t b) { out[b] = sig_bucket_digest(rows, bounds, b); });
  std::vector<SigTocEntry> entries;
  entries.reserve(B);
  for (auto& e : out) {
    if (!*e) return fail(std::move(*e).error());
    entries.push_back(**e);
  }
  return entries;
}

std::vector<uint8_t> encode_sig_slab(std::span<const SigSlabRow> rows, uint32_t b) {
  ByteWriter w;
  w.reserve(kSlabHeader + kRowSize * rows.size());
  slab_header(w, b, rows.size());
  for (const auto& r : rows) put_row(w, r);
  return w.take();
}

Status<> save_sigs(const std::string& gen_dir, std::span<const StoredSigRow> rows, const BucketMap& map,
                   const std::optional<std::string>& prev_gen_dir) {
  const std::vector<uint64_t>& bases = map.bases();
  if (bases.size() < 2) return fail_msg("sigs family requires node bases");
  const auto B = static_cast<uint32_t>(bases.size() - 1);
  const std::string dir = path_join(gen_dir, "sigs");
  const bool existed = entry_type(dir) == EntryType::Directory;
  if (!existed)
    if (auto r = make_dirs(dir); !r) return r;

  struct Keyed {
    uint32_t bucket;
    SigSlabRow row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (const StoredSigRow& r : rows) {
    auto slot = bucket_map_lookup(map, r.node);
    if (!slot) return fail_msg("sig row outside the node universe");
    auto it = std::upper_bound(bases.begin(), bases.end(), uint64_t{r.node});
    if (it == bases.begin()) return fail_msg("sig row below the id space");
    auto bucket = static_cast<uint32_t>(std::min<ptrdiff_t>(it - bases.begin() - 1, B - 1));
    keyed.push_back({bucket, SigSlabRow{slot->first, slot->second, r.shingles, r.signature}});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.bucket, a.row.file_key, a.row.row_in_file, a.row.shingles) <
           std::tie(b.bucket, b.row.file_key, b.row.row_in_file, b.row.shingles);
  });
  std::vector<SigSlabRow> sorted;
  sorted.reserve(keyed.size());
  std::vector<uint64_t> bounds(B + 1, 0);
  for (const Keyed& k : keyed) {
    sorted.push_back(k.row);
    ++bounds[k.bucket + 1];
  }
  for (uint32_t b = 1; b <= B; ++b) bounds[b] += bounds[b - 1];

  std::optional<std::vector<SigTocEntry>> prev;
  std::string prev_dir;
  if (prev_gen_dir) {
    prev_dir = path_join(*prev_gen_dir, "sigs");
    prev = read_sigs_toc(path_join(prev_dir, "toc.bin"));
    if (prev && prev->size() != B) prev.reset();
  }
  auto entries = digest_sig_buckets_parallel(sorted, bounds);
  if (!entries) return fail(std::move(entries).error());

  for (uint32_t b = 0; b < B; ++b) {
    const std::string name = slab_name(b, ".bin");
    const std::string to = path_join(dir, name);
    if (prev && (*prev)[b] == (*entries)[b]) {
      const std::string from = path_join(prev_dir, name);
      const SigTocEntry& e = (*entries)[b];
      // Kept or linked only when the file really holds the bytes the entry names.
      if (existed && file_has_digest(to, e.length, e.digest)) continue;
      if (!same_file_path(from, to) && file_has_digest(from, e.length, e.digest)) {
        (void)remove_file_no_follow(to);
        if (::link(from.c_str(), to.c_str()) == 0) continue;
      }
    }
    std::span<const SigSlabRow> slice(sorted.data() + bounds[b], bounds[b + 1] - bounds[b]);
    if (auto r = replace_file(to, encode_sig_slab(slice, b)); !r) return r;
  }

  ByteWriter toc;
  uint64_t total = 0;
  for (const auto& e : *entries) total += e.rows;
  toc.u32(kTocMagic);
  toc.u32(kVersion);
  toc.u32(B);
  toc.u64(total);
  for (const auto& e : *entries) {
    toc.u64(e.rows);
    toc.u64(e.length);
    toc.u64(e.digest);
  }
  if (auto r = replace_file(path_join(dir, "toc.bin"), toc.buffer()); !r) return r;

  if (auto names = list_dir(dir))
    for (const std::string& n : *names)
      if (is_stale_slab_entry(n, {".bin"}, B)) (void)remove_file_no_follow(path_join(dir, n));
  return Unit{};
}

std::optional<std::vector<SigTocEntry>> read_sigs_toc(const std::string& toc_path) {
  auto m = MappedFile::open(toc_path);
  if (!m) return std::nullopt;
  auto toc = read_toc_entries<SigTocEntry>(m->bytes(), kTocMagic, kVersion, kEntrySize, [](ByteReader& r, SigTocEntry& e) {
    r.u64(e.rows);
    r.u64(e.length);
    r.u64(e.digest);
    return e.rows;
  });
  if (toc && toc->size() > kMaxBuckets) return std::nullopt;
  return toc;
}

std::optional<SigFamily> open_sigs(const std::string& gen_dir) {
  const std::string dir = path_join(gen_dir, "sigs");
  auto toc = read_sigs_toc(path_join(dir, "toc.bin"));
  if (!toc) return std::nullopt;
  SigFamily fam;
  for (uint32_t b = 0; b < toc->size(); ++b) {
    const SigTocEntry& e = (*toc)[b];
    const std::string path = path_join(dir, slab_name(b, ".bin"));
    auto m = MappedFile::open(path);
    if (!m || m->size() != e.length) return std::nullopt;
    if (e.rows == 0) {
      fam.buckets.emplace_back();
      continue;
    }
    auto body = checked_mul(e.rows, kRowSize);
    auto want = body ? checked_add(kSlabHeader, *body) : std::nullopt;
    auto bytes = m->bytes();
    auto magic = read_le_at<uint32_t>(bytes, 0), version = read_le_at<uint32_t>(bytes, 4),
         index = read_le_at<uint32_t>(bytes, 8);
    auto rows = read_le_at<uint64_t>(bytes, 12);
    if (!magic || *magic != kSlabMagic || *version != kVersion || *index != b || *rows != e.rows || !want ||
        bytes.size() != *want)
      return std::nullopt;
    fam.buckets.push_back(SigFamily::Bucket{SharedBytes::mapped(std::move(*m)), e.rows});
  }
  return fam;
}

std::optional<std::vector<StoredSigRow>> read_sig_rows(const SigFamily& family, const BucketMap& map) {
  uint64_t total = 0;
  for (const auto& b : family.buckets)
    if (b) total += b->rows;
  std::vector<StoredSigRow> out;
  out.reserve(total);
  for (const auto& b : family.buckets) {
    if (!b) continue;
    ByteReader r(b->slab.bytes());
    r.seek(kSlabHeader);
    for (uint64_t i = 0; i < b->rows; ++i) {
      uint64_t key;
      uint32_t row, shingles;
      std::span<const uint8_t> sig;
      if (!r.u64(key) || !r.u32(row) || !r.u32(shingles) || !r.bytes(64, sig)) return std::nullopt;
      auto node = map.node_of(key, row);
      if (!node || *node > 0xFFFFFFFFull) return std::nullopt;
      StoredSigRow s;
      std::memcpy(s.signature.data(), sig.data(), 64);
      s.node = static_cast<uint32_t>(*node);
      s.shingles = shingles;
      out.push_back(s);
    }
  }
  return out;
}

bool is_sigs_family_file(std::string_view rel) { return is_family_file("sigs", rel); }

}  // namespace tembic

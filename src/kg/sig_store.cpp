/*
 * Turns node-addressed signature rows into per-bucket slabs and back. Saving looks each node up in
 * the bucket map, sorts the rows into bucket order and passes them to the shared family saver
 * through a codec that can digest a bucket without building its bytes. Opening reads the table of
 * contents and then the slabs it describes; reading asks the caller's map for the node id behind
 * each file key and row. The slab layout is spelled out in the encoder, the digest and the reader,
 * so the three must change together.
 */
#include "kg/sig_store.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kTocMagic = 0x54475354;   // "TSGT"
constexpr uint32_t kSlabMagic = 0x53475354;  // "TSGS"
constexpr uint32_t kVersion = 2;
// The header is three u32 and a u64 row count (12 + 8); a row is 8 for the file key, 4 for its
// row, 4 for the shingles and 64 for the signature. Lengths in the table of contents are computed
// from these two numbers, so they must match what is written.
constexpr uint64_t kSlabHeader = 20, kRowSize = 80;

void slab_header(ByteWriter& w, uint32_t b, uint64_t rows) {
  w.u32(kSlabMagic);
  w.u32(kVersion);
  w.u32(b);
  w.u64(rows);
}

// sig_bucket_digest repeats this field order by hand; changing one without the other makes the
// recorded digest differ from the slab on disk.
void put_row(ByteWriter& w, const SigSlabRow& r) {
  w.u64(r.file_key);
  w.u32(r.row_in_file);
  w.u32(r.shingles);
  w.bytes(std::span<const uint8_t>(r.signature));
}

FamilyToc sigs_toc() { return {store_family("sigs"), kTocMagic, kVersion, toc_max_bytes(kSlabTocEntrySize)}; }

// Sig slabs: each bucket's entry digested by streaming; a slab is encoded
// only when it is written.
class SigCodec {
 public:
  using Entry = SigTocEntry;
  // Holds views, not copies: the rows and bounds must outlive the codec, as the locals of
  // save_sigs do.
  SigCodec(std::span<const SigSlabRow> rows, std::span<const uint64_t> bounds) : rows_(rows), bounds_(bounds) {}

  Result<Entry> encode(uint32_t b) const { return sig_bucket_digest(rows_, bounds_, b); }
  SlabFile file(const Entry& e, size_t) const { return {e.length, e.digest}; }
  SlabBytes bytes(uint32_t b, size_t) const {
    return SlabBytes::owned(encode_sig_slab(rows_.subspan(bounds_[b], bounds_[b + 1] - bounds_[b]), b));
  }
  uint64_t rows(const Entry& e) const { return e.rows; }
  void put(ByteWriter& w, const Entry& e) const { SlabTocRecord::put(w, e); }
  std::optional<std::vector<Entry>> parse(std::span<const uint8_t> bytes) const {
    return parse_slab_toc(bytes, kTocMagic, kVersion);
  }

 private:
  std::span<const SigSlabRow> rows_;
  std::span<const uint64_t> bounds_;
};

}  // namespace

Result<SigTocEntry> sig_bucket_digest(std::span<const SigSlabRow> rows, std::span<const uint64_t> bounds, uint32_t b) {
  // The bounds have one entry more than there are buckets. Widening b first keeps b + 1 from
  // wrapping to 0 at the largest u32.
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
  // Three rows give a length of 20 + 80 x 3 = 260. An empty bucket still gets an entry: 0 rows,
  // length 20 and the digest of its header alone.
  return SigTocEntry{hi - lo, kSlabHeader + kRowSize * (hi - lo), h.digest()};
}

std::vector<uint8_t> encode_sig_slab(std::span<const SigSlabRow> rows, uint32_t b) {
  ByteWriter w;
  w.reserve(kSlabHeader + kRowSize * rows.size());
  slab_header(w, b, rows.size());
  for (const auto& r : rows) put_row(w, r);
  return w.take();
}

Status<> save_sigs(const std::string& gen_dir, std::span<const StoredSigRow> rows, const BucketMap& map,
                   const std::optional<std::string>& prev_gen_dir, const StopRequest* stop) {
  const std::vector<uint64_t>& bases = map.bases();
  if (bases.size() < 2) return fail_msg("sigs family requires node bases");
  const auto B = static_cast<uint32_t>(bases.size() - 1);
  struct Keyed {
    uint32_t bucket;
    SigSlabRow row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (const StoredSigRow& r : rows) {
    auto slot = bucket_map_lookup(map, r.node);
    if (!slot) return fail_msg("sig row outside the node universe");
    // Finds the last base not above the node, which also steps over empty buckets: with bases 0,
    // 5, 5, 9, node 5 lands on the 9 at index 3 and so belongs to bucket 2, not to the empty
    // bucket 1.
    auto it = std::upper_bound(bases.begin(), bases.end(), uint64_t{r.node});
    if (it == bases.begin()) return fail_msg("sig row below the id space");
    auto bucket = static_cast<uint32_t>(std::min<ptrdiff_t>(it - bases.begin() - 1, B - 1));
    keyed.push_back({bucket, SigSlabRow{slot->first, slot->second, r.shingles, r.signature}});
  }
  // Bucket comes first so that each bucket is one contiguous range; the keys after it make the
  // slab independent of the order in which the caller lists distinct nodes.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.bucket, a.row.file_key, a.row.row_in_file, a.row.shingles) <
           std::tie(b.bucket, b.row.file_key, b.row.row_in_file, b.row.shingles);
  });
  std::vector<SigSlabRow> sorted;
  sorted.reserve(keyed.size());
  std::vector<uint64_t> bounds(B + 1, 0);
  // Counts go one slot to the right so that the running sum below turns them into start offsets:
  // counts 2, 0, 3 become bounds 0, 2, 2, 5.
  for (const Keyed& k : keyed) {
    sorted.push_back(k.row);
    ++bounds[k.bucket + 1];
  }
  // Swapping with an empty vector releases the keyed copy before the save; clear() would keep its
  // capacity.
  std::vector<Keyed>().swap(keyed);
  for (uint32_t b = 1; b <= B; ++b) bounds[b] += bounds[b - 1];

  SigCodec codec(sorted, bounds);
  return save_bucketed_family(codec, sigs_toc(), B, gen_dir, prev_gen_dir, stop);
}

std::optional<std::vector<SigTocEntry>> read_sigs_toc(const std::string& toc_path) {
  auto toc = read_slab_toc(toc_path, kTocMagic, kVersion);
  if (toc && toc->size() > kMaxBuckets) return std::nullopt;
  return toc;
}

std::optional<SigFamily> open_sigs(const std::string& gen_dir) {
  auto toc = read_sigs_toc(path_join(path_join(gen_dir, "sigs"), "toc.bin"));
  if (!toc) return std::nullopt;
  auto slabs = open_family_slabs(gen_dir, store_family("sigs"), *toc, kSlabMagic, kVersion, kSlabHeader, kRowSize);
  if (!slabs) return std::nullopt;
  return SigFamily{std::move(*slabs)};
}

std::optional<std::vector<StoredSigRow>> read_sig_rows(const SigFamily& family, const BucketMap& map) {
  // Each bucket fills its own share of the rows, on the pool.
  std::vector<uint64_t> starts(family.buckets.size() + 1, 0);
  // An empty bucket adds nothing, so its start equals the next one's and the output has no gaps.
  for (size_t b = 0; b < family.buckets.size(); ++b)
    starts[b + 1] = starts[b] + (family.buckets[b] ? family.buckets[b]->rows : 0);
  std::vector<StoredSigRow> out(starts.back());
  std::atomic<bool> refused{false};
  // Buckets write to disjoint ranges of the presized output, so the rows need no lock; the refusal
  // flag is the one thing they share for writing.
  par::parallel_for(size_t{0}, family.buckets.size(), [&](size_t b) {
    const auto& bucket = family.buckets[b];
    if (!bucket) return;
    ByteReader r(bucket->slab.bytes());
    r.seek(kSlabHeader);
    // Relaxed order is enough here because the flag merely cuts work short; the result is decided
    // by the check after the loop has finished.
    for (uint64_t i = 0; i < bucket->rows && !refused.load(std::memory_order_relaxed); ++i) {
      uint64_t key;
      uint32_t row, shingles;
      std::span<const uint8_t> sig;
      std::optional<uint64_t> node;
      if (r.u64(key) && r.u32(row) && r.u32(shingles) && r.bytes(64, sig)) node = map.node_of(key, row);
      // Covers a short read as well as a key or row the map does not know, since the node then
      // stays unset. Ids above 32 bits are refused because the cast below would truncate them.
      if (!node || *node > 0xFFFFFFFFull) {
        refused = true;
        return;
      }
      StoredSigRow& s = out[starts[b] + i];
      std::memcpy(s.signature.data(), sig.data(), 64);
      s.node = static_cast<uint32_t>(*node);
      s.shingles = shingles;
    }
  });
  if (refused) return std::nullopt;
  return out;
}

bool is_sigs_family_file(std::string_view rel) { return is_family_file("sigs", rel); }

}  // namespace tembic

/*
 * Saves evidence rows, which link a referencing node to a referenced one, and reads them back by
 * referencing node. Without a bucket map they go into one flat file of plain node ids; with one
 * they are split into a slab per bucket, where nodes are stored relative to the bucket or as file
 * key and index. Saving sorts first, because the bucket split and the binary searches of the
 * readers depend on rows being grouped by ascending referencing node. Opening checks sizes and
 * headers once, and the row readers then rely on those checks. A slab can also have spans replaced
 * in place when its row order survives.
 */
#include "kg/evidence.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/toc_header.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "kg/usage_family.h"

namespace tembic {
namespace {

constexpr uint32_t kFlatMagic = 0x44564554;  // "TEVD"
constexpr uint32_t kTocMagic = 0x54564554;   // "TEVT"
constexpr uint32_t kSlabMagic = 0x42564554;  // "TEVB"
// The sizes follow from the writers below: a flat row is 8 bytes of node ids and 28 of shared
// fields, a slab row 16 bytes of local node, file key and index and 26 of shared fields, and a
// slab candidate a u64 key and a u32 index.
constexpr uint64_t kFlatHeader = 24, kFlatRow = 36, kSlabHeader = 28, kSlabRow = 42, kSlabCand = 12;
constexpr uint64_t kAllOnes64 = ~uint64_t{0};

// A record and a lean row have the same field names; `cands` gives a row's
// candidate list.
template <class Row>
auto fields(const Row& r) {
  // `from` leads the tuple, which groups the rows of one node. The stored candidate length is left
  // out, as the lists themselves are compared after the tuple.
  return std::tuple(r.from, r.to, r.relation, r.span_start, r.span_end, r.name_hash, r.reason, r.grade, r.outcome,
                    r.candidate_count);
}

bool lists_less(std::span<const uint32_t> a, std::span<const uint32_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The save order (see `evidence_less`).
template <class Row, class Cands>
bool rows_less(const Row& a, const Row& b, const Cands& cands) {
  // Candidate lists are looked at only when the other fields tie; a list that is a prefix of
  // another sorts first, so {3} precedes {3, 5}.
  auto fa = fields(a), fb = fields(b);
  if (fa != fb) return fa < fb;
  return lists_less(cands(a), cands(b));
}

std::span<const uint32_t> record_candidates(const EvidenceRecord& r) { return r.candidate_list(); }

// The candidates of lean rows, from their side array.
struct RowCandidates {
  // Held by reference: the rows must outlive this object.
  const EvidenceRows& rows;
  std::span<const uint32_t> operator()(const EvidenceRow& r) const { return rows.candidates_of(r); }
};

// Where a slab row's referencing and referenced nodes stand: the local node,
// and the referenced node as (file key, index).
struct SlabKey {
  uint32_t local = 0;
  uint64_t key = 0;
  uint32_t index = 0;
  auto tied() const { return std::tie(local, key, index); }
};

// The slab order: the slab key, then the fields after the endpoints, then
// the candidate lists.
template <class Row, class Cands>
bool slab_row_less(const SlabKey& ka, const Row& a, const SlabKey& kb, const Row& b, const Cands& cands) {
  // The referenced node compares by file key and index, not by node id, so rows of one local node
  // can change places against the save order: ids 5 and 9 in files with keys 80 and 20 swap.
  if (ka.tied() != kb.tied()) return ka.tied() < kb.tied();
  auto ta = std::tuple(a.relation, a.span_start, a.span_end, a.name_hash, a.reason, a.grade, a.outcome,
                       a.candidate_count);
  auto tb = std::tuple(b.relation, b.span_start, b.span_end, b.name_hash, b.reason, b.grade, b.outcome,
                       b.candidate_count);
  if (ta != tb) return ta < tb;
  return lists_less(cands(a), cands(b));
}

// (file key, index) of a node, all ones for "no node"; none when unmapped.
std::optional<std::pair<uint64_t, uint32_t>> identity_of(const BucketMap& map, uint32_t node) {
  // Handled before the lookup because kNoNode marks an absence and is not an id to resolve;
  // node_of_identity turns the same pair back.
  if (node == kNoNode) return std::pair{kAllOnes64, kNoNode};
  return bucket_map_lookup(map, node);
}

uint32_t node_of_identity(const BucketMap& map, uint64_t key, uint32_t index) {
  if (key == kAllOnes64 && index == kNoNode) return kNoNode;
  auto n = map.node_of(key, index);
  // An identity the map does not know reads as "no node" and does not fail the row, as does an id
  // that would not fit below kNoNode.
  return n && *n < kNoNode ? static_cast<uint32_t>(*n) : kNoNode;
}

// Folds a stored byte other than 1 or 2 to 0, so 7 reads as 0.
uint8_t read_outcome(uint8_t stored) { return stored == 1 || stored == 2 ? stored : 0; }

// A row's fields after its endpoints, the same in both layouts but for the
// two reserved bytes a flat row has after the candidate length; `start` is
// the row's first entry in the candidate section.
template <class Row>
void put_row_fields(ByteWriter& w, const Row& r, bool flat, uint32_t start) {
  // This order is tied to get_row_fields and to the byte offsets used on slab images: in a slab
  // row these fields begin at byte 16, which puts the outcome at 24, the spans at 30 and the first
  // candidate at 38.
  w.u32(r.name_hash);
  w.u16(r.relation);
  w.u8(r.reason);
  w.u8(r.grade);
  w.u8(r.outcome);
  w.u8(r.candidate_len);
  if (flat) w.u16(0);
  w.u32(r.candidate_count);
  w.u32(r.span_start);
  w.u32(r.span_end);
  w.u32(start);
}

// Reads what put_row_fields wrote into `e` (candidates aside); returns the
// stored candidate length and the first candidate entry.
std::pair<uint8_t, uint32_t> get_row_fields(ByteReader& r, EvidenceRecord& e, bool flat) {
  uint8_t len = 0;
  uint16_t reserved = 0;
  uint32_t start = 0;
  r.u32(e.name_hash);
  r.u16(e.relation);
  r.u8(e.reason);
  r.u8(e.grade);
  r.u8(e.outcome);
  r.u8(len);
  if (flat) r.u16(reserved);
  r.u32(e.candidate_count);
  r.u32(e.span_start);
  r.u32(e.span_end);
  r.u32(start);
  e.outcome = read_outcome(e.outcome);
  // The stored length is returned and not put into `e`, because the decoders raise e.candidate_len
  // themselves for each candidate they really read.
  return {len, start};
}

// Bucket `bucket`'s slab of rows from `base` on, sorted by `evidence_less`
// (or any order: equal local endpoints are sorted again here).
template <class Row, class Cands>
Result<EncodedEvidenceSlab> encode_slab(uint32_t bucket, uint64_t base, std::span<const Row> rows, const Cands& cands,
                                        const BucketMap& map) {
  // The key is worked out once per row, not at each comparison, and the sort moves these small
  // entries while the caller's rows stay where they are.
  struct Keyed {
    SlabKey at;
    const Row* row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  uint64_t cand_total = 0;
  for (const auto& r : rows) {
    // save_evidence has tested this already, but encode_evidence_slab reaches this point directly.
    if (r.candidate_len > 8) return fail_msg("evidence row with more than 8 candidates (invariant violation)");
    auto id = identity_of(map, r.to);
    if (!id) return fail_msg("evidence id outside the node universe");
    // `from` must not lie below `base`, or the subtraction wraps; save_bucketed proves this while
    // it splits the rows.
    keyed.push_back({{static_cast<uint32_t>(r.from - base), id->first, id->second}, &r});
    cand_total += r.candidate_len;
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const Keyed& a, const Keyed& b) { return slab_row_less(a.at, *a.row, b.at, *b.row, cands); });
  ByteWriter w;
  w.reserve(kSlabHeader + kSlabRow * rows.size() + kSlabCand * cand_total);
  w.u32(kSlabMagic);
  w.u32(3);
  w.u32(bucket);
  w.u64(rows.size());
  w.u64(cand_total);
  // A running total gives each row its first candidate entry: lengths 2, 0 and 3 get starts 0, 2
  // and 2, with 5 entries in all.
  uint32_t start = 0;
  for (const Keyed& k : keyed) {
    const Row& r = *k.row;
    w.u32(k.at.local);
    w.u64(k.at.key);
    w.u32(k.at.index);
    put_row_fields(w, r, false, start);
    start += r.candidate_len;
  }
  // Candidates must follow in the same sorted order as the rows, since the starts written above
  // count entries in that order.
  for (const Keyed& k : keyed)
    for (uint32_t c : cands(*k.row)) {
      auto id = identity_of(map, c);
      if (!id) return fail_msg("evidence id outside the node universe");
      w.u64(id->first);
      w.u32(id->second);
    }
  EncodedEvidenceSlab s;
  s.rows = rows.size();
  s.candidates = cand_total;
  s.bytes = w.take();
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

Status<> save_flat(const std::string& gen_dir, const EvidenceRows& evidence) {
  const std::span<const EvidenceRow> rows = evidence.rows();
  uint64_t total_candidates = 0;
  for (const auto& r : rows) total_candidates += r.candidate_len;
  // Starts are stored as u32, so the running total below must fit one.
  if (total_candidates > 0xFFFFFFFFull) return fail_msg("evidence candidate section exceeds the u32 ceiling");
  ByteWriter w;
  w.reserve(kFlatHeader + kFlatRow * rows.size() + 4 * total_candidates);
  w.u32(kFlatMagic);
  w.u32(2);
  w.u64(rows.size());
  w.u64(total_candidates);
  uint32_t start = 0;
  for (const auto& r : rows) {
    w.u32(r.from);
    w.u32(r.to);
    put_row_fields(w, r, true, start);
    start += r.candidate_len;
  }
  for (const auto& r : rows)
    for (uint32_t c : evidence.candidates_of(r)) w.u32(c);
  phase_trace("evidence: write start");
  const std::string path = path_join(gen_dir, "evidence.bin");
  auto f = AtomicFileWriter::create(path, path + ".tmp");
  if (!f) return fail(std::move(f).error());
  if (auto r = f->write(w.buffer()); !r) return r;
  phase_trace("evidence: save done");
  if (auto r = f->finish(); !r) return r;
  // open_evidence prefers evidence/toc.bin, so a bucketed family left behind would hide the flat
  // file. It is removed only after the new file is finished, so a failed write leaves the old
  // family in place.
  remove_bucketed_family(gen_dir, store_family("evidence"));
  return Unit{};
}

// Evidence slabs: encoded in memory, bucket b holding the rows from
// starts[b] on.
class EvidenceCodec {
 public:
  using Entry = EvidenceTocEntry;
  // `starts` has one entry more than there are buckets, its last being the end of the rows. The
  // rows, starts and map are held by reference and must outlive the codec.
  EvidenceCodec(const EvidenceRows& rows, std::span<const size_t> starts, const BucketMap& map)
      : rows_(rows), starts_(starts), map_(map), slabs_(starts.size() - 1) {}

  // Keeps the encoded slab in the bucket's own element of slabs_ and returns just its table entry,
  // so bytes() can hand the slab out later.
  Result<Entry> encode(uint32_t b) {
    auto s = encode_slab(b, map_.bases()[b], rows_.rows().subspan(starts_[b], starts_[b + 1] - starts_[b]),
                         RowCandidates{rows_}, map_);
    if (!s) return fail(std::move(s).error());
    slabs_[b] = std::move(*s);
    return slabs_[b].entry();
  }
  SlabFile file(const Entry& e, size_t) const { return {e.length, e.digest}; }
  // Borrowed from slabs_, so the view ends when release() empties that bucket.
  SlabBytes bytes(uint32_t b, size_t) const { return SlabBytes::borrowed(slabs_[b].bytes); }
  void release(uint32_t b) { slabs_[b] = EncodedEvidenceSlab{}; }
  uint64_t rows(const Entry& e) const { return e.rows; }
  void put(ByteWriter& w, const Entry& e) const { EvidenceTocRecord::put(w, e); }
  std::optional<std::vector<Entry>> parse(std::span<const uint8_t> bytes) const { return read_evidence_toc(bytes); }

 private:
  const EvidenceRows& rows_;
  std::span<const size_t> starts_;
  const BucketMap& map_;
  std::vector<EncodedEvidenceSlab> slabs_;
};

// Takes the rows, which go once the evidence slabs are written and the usage
// rows drawn from them.
Status<> save_bucketed(const std::string& gen_dir, EvidenceRows evidence, const BucketMap& map,
                       const std::optional<std::string>& prior_gen_dir, const StopRequest* stop) {
  // Views the storage of `evidence`, so it must not be used once `evidence` is reset below.
  const std::span<const EvidenceRow> rows = std::as_const(evidence).rows();
  const auto& bases = map.bases();
  const auto B = static_cast<uint32_t>(bases.size() - 1);
  // One pass over the sorted rows finds where each bucket begins: bases 0, 10, 20 and rows from
  // nodes 3, 10, 12 give starts 0, 1, 3. A bucket without rows gets the same start as the next
  // one.
  std::vector<size_t> starts(B + 1, rows.size());
  size_t at = 0;
  for (uint32_t b = 0; b < B; ++b) {
    starts[b] = at;
    // This can fire only for the first bucket: for later ones the loop below has already passed
    // the rows under their base.
    if (at < rows.size() && rows[at].from < bases[b]) return fail_msg("evidence row below its bucket base");
    while (at < rows.size() && rows[at].from < bases[b + 1]) ++at;
  }
  starts[B] = at;
  // Rows left over here come from nodes at or past the last base.
  if (at != rows.size()) return fail_msg("evidence row beyond the node id space");

  phase_trace("evidence: write start");
  EvidenceCodec codec(evidence, starts, map);
  if (auto r = save_bucketed_family(codec, evidence_toc_format(), B, gen_dir, prior_gen_dir, stop); !r) return r;

  // One usage row per evidence row, pairing the name hash with the file key of the referencing
  // node; repeated pairs are passed on as they are.
  std::vector<UsageRow> usage;
  usage.reserve(rows.size());
  for (const auto& r : rows)
    if (auto slot = bucket_map_lookup(map, r.from)) usage.push_back({r.name_hash, slot->first});
  // Frees the evidence before the usage save to keep peak memory down. The codec still refers to
  // it but is not called again.
  evidence = EvidenceRows{};
  if (auto r = save_usage(gen_dir, std::move(usage), B, prior_gen_dir, stop); !r) return r;

  // The flat file goes last, after both families are saved. The result is ignored because a
  // leftover one is not read while evidence/toc.bin is a regular file.
  phase_trace("evidence: save done");
  (void)remove_file_no_follow(path_join(gen_dir, "evidence.bin"));
  return Unit{};
}

// The first of `rows` rows, sorted by the node `from_at(i)` gives, whose node
// is `node` or later.
template <class FromAt>
uint64_t first_row_from(uint64_t rows, uint64_t node, FromAt from_at) {
  // Rows before `lo` are below `node` and rows from `hi` on are not, until the two meet. Nodes 2,
  // 5, 5, 9 searched for 5 give row 1; when no row qualifies the result is `rows`, which callers
  // must test before reading.
  uint64_t lo = 0, hi = rows;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (from_at(mid) < node) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

EvidenceRecord decode_flat_row(ByteReader& r, std::span<const uint8_t> cands) {
  EvidenceRecord e;
  r.u32(e.from);
  r.u32(e.to);
  const auto [len, start] = get_row_fields(r, e, true);
  const uint64_t have = cands.size() / 4;
  // Stops at the end of the section as well as at the stored length and at eight, so a start near
  // the end yields fewer candidates: length 3 from entry 9 of 10 gives one. A start past the end
  // gives none.
  for (uint64_t i = start; i < have && e.candidate_len < std::min<uint8_t>(len, 8); ++i)
    e.candidates[e.candidate_len++] = *read_le_at<uint32_t>(cands, 4 * i);
  return e;
}

EvidenceRecord decode_slab_row(const EvidenceBacking::Bucket& bk, uint64_t i, uint64_t base, const BucketMap& map) {
  auto b = bk.slab.bytes();
  ByteReader r(b);
  // The row index is not checked here; callers keep it below the bucket's row count.
  r.seek(kSlabHeader + kSlabRow * i);
  EvidenceRecord e;
  uint32_t local = 0, index = 0;
  uint64_t key = 0;
  r.u32(local);
  r.u64(key);
  r.u32(index);
  const auto [len, start] = get_row_fields(r, e, false);
  // Turns the bucket-relative node into an id under the current map. The referenced node and the
  // candidates are resolved through the map too, so ids follow the map and not the one in force
  // when the slab was written.
  e.from = static_cast<uint32_t>(base + local);
  e.to = node_of_identity(map, key, index);
  // The candidate section begins after the last row, so its place depends on the row count.
  const uint64_t cand_at = kSlabHeader + kSlabRow * bk.rows;
  for (uint64_t c = start; c < bk.candidates && e.candidate_len < std::min<uint8_t>(len, 8); ++c) {
    uint64_t off = cand_at + kSlabCand * c;
    e.candidates[e.candidate_len++] =
        node_of_identity(map, *read_le_at<uint64_t>(b, off), *read_le_at<uint32_t>(b, off + 8));
  }
  return e;
}

}  // namespace

bool evidence_less(const EvidenceRecord& a, const EvidenceRecord& b) { return rows_less(a, b, record_candidates); }

Result<EncodedEvidenceSlab> encode_evidence_slab(uint32_t bucket, uint64_t base, std::span<const EvidenceRecord> rows,
                                                 const BucketMap& map) {
  return encode_slab(bucket, base, rows, record_candidates, map);
}

const FamilyToc& evidence_toc_format() {
  static const FamilyToc toc{store_family("evidence"), kTocMagic, 3, toc_max_bytes(EvidenceTocRecord::kSize)};
  return toc;
}

std::optional<std::vector<EvidenceTocEntry>> read_evidence_toc(std::span<const uint8_t> bytes) {
  return read_toc_records<EvidenceTocRecord>(bytes, kTocMagic, 3);
}

Status<> save_evidence(const std::string& gen_dir, EvidenceRows rows, const BucketMap* map,
                       const std::optional<std::string>& prior_gen_dir, const StopRequest* stop) {
  // Tested before the sort, whose comparisons follow the candidate lists, and for both layouts, as
  // save_flat has no test of its own.
  for (const auto& r : std::as_const(rows).rows())
    if (r.candidate_len > 8) return fail_msg("evidence row with more than 8 candidates (invariant violation)");
  phase_trace("evidence: sort start");
  // The rows move, their candidates stay in the side array.
  const std::span<EvidenceRow> order = rows.rows();
  const RowCandidates cands{rows};
  par::parallel_sort(order.begin(), order.end(),
                     [&](const EvidenceRow& a, const EvidenceRow& b) { return rows_less(a, b, cands); });
  phase_trace("evidence: encode start");
  if (!map) return save_flat(gen_dir, rows);
  // Two bases bound one bucket; with fewer, the bucket count in save_bucketed would be zero or
  // wrap.
  if (map->bases().size() < 2) return fail_msg("bucketed evidence requires node bases");
  return save_bucketed(gen_dir, std::move(rows), *map, prior_gen_dir, stop);
}

EvidenceBacking open_evidence(const std::string& gen_dir) {
  // Returned whenever a check fails, so a caller gets a complete backing or this default one, not
  // part of the data.
  EvidenceBacking none;
  const std::string toc_path = path_join(gen_dir, "evidence/toc.bin");
  // A regular evidence/toc.bin decides the layout: if it or a slab turns out damaged the result is
  // `none`, with no fallback to evidence.bin.
  if (entry_type(toc_path) == EntryType::Regular) {
    auto bytes = read_file_no_follow(toc_path, toc_max_bytes(EvidenceTocRecord::kSize));
    if (!bytes) return none;
    auto toc = read_evidence_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    auto map = read_bucket_map(gen_dir);
    if (!toc || !map || map->bases().size() != toc->size() + 1) return none;
    EvidenceBacking out;
    out.kind = EvidenceBacking::Kind::Bucketed;
    out.map = map;
    for (uint32_t b = 0; b < toc->size(); ++b) {
      const EvidenceTocEntry& e = (*toc)[b];
      auto m = MappedFile::open(path_join(gen_dir, "evidence/" + slab_name(b, ".bin")));
      if (!m || m->size() != e.length) return none;
      out.total_rows += e.rows;
      // An empty bucket keeps its place as an empty optional, so that positions in `buckets` stay
      // equal to bucket numbers. Readers must test the optional before using it.
      if (e.rows == 0 && e.candidates == 0) {
        out.buckets.emplace_back();
        continue;
      }
      auto s = m->bytes();
      // A slab of 27 bytes or less cannot hold the 28-byte header, and this test must precede the
      // unchecked reads.
      if (s.size() <= 27 || *read_le_at<uint32_t>(s, 0) != kSlabMagic || *read_le_at<uint32_t>(s, 4) != 3 ||
          *read_le_at<uint32_t>(s, 8) != b)
        return none;
      uint64_t n = *read_le_at<uint64_t>(s, 12), k = *read_le_at<uint64_t>(s, 20);
      // The counts come from the file, so products and sums are overflow checked and must then
      // match the length exactly: 2 rows and 3 candidates need 28 + 84 + 36 = 148 bytes. Later row
      // reads rest on this.
      auto rows_bytes = checked_mul(n, kSlabRow), cand_bytes = checked_mul(k, kSlabCand);
      if (n != e.rows || !rows_bytes || !cand_bytes) return none;
      auto size = checked_add(kSlabHeader, *rows_bytes);
      if (!size || !checked_add(*size, *cand_bytes) || *size + *cand_bytes != s.size()) return none;
      out.buckets.push_back(EvidenceBacking::Bucket{SharedBytes::mapped(std::move(*m)), n, k});
    }
    // The slabs' digests, on the pool: one damaged slab and no evidence is served.
    std::atomic<bool> damaged{false};
    // Workers only ever set the flag, so their order does not matter, and it is read after the
    // loop has ended.
    par::parallel_for(uint32_t{0}, static_cast<uint32_t>(toc->size()), [&](uint32_t b) {
      if (!out.buckets[b]) return;
      const std::span<const uint8_t> s = out.buckets[b]->slab.bytes();
      if (XXH3_64bits(s.data(), s.size()) != (*toc)[b].digest) damaged = true;
    });
    if (damaged) return none;
    return out;
  }
  auto m = MappedFile::open(path_join(gen_dir, "evidence.bin"));
  if (!m) return none;
  auto s = m->bytes();
  if (s.size() <= 23 || *read_le_at<uint32_t>(s, 0) != kFlatMagic || *read_le_at<uint32_t>(s, 4) != 2) return none;
  uint64_t r = *read_le_at<uint64_t>(s, 8), c = *read_le_at<uint64_t>(s, 16);
  auto rb = checked_mul(r, kFlatRow), cb = checked_mul(c, 4);
  if (!rb || !cb) return none;
  // The same exact fit for the flat layout: 2 rows and 5 candidates need 24 + 72 + 20 = 116 bytes.
  auto size = checked_add(kFlatHeader, *rb);
  if (!size || !checked_add(*size, *cb) || *size + *cb != s.size()) return none;
  EvidenceBacking out;
  out.kind = EvidenceBacking::Kind::Flat;
  out.flat = SharedBytes::mapped(std::move(*m));
  out.flat_rows = r;
  out.total_rows = r;
  return out;
}

std::vector<EvidenceRecord> evidence_for_node(const EvidenceBacking& bk, uint32_t node) {
  std::vector<EvidenceRecord> out;
  if (node == kNoNode) return out;
  if (bk.kind == EvidenceBacking::Kind::Flat) {
    auto b = bk.flat.bytes();
    auto from_at = [&](uint64_t i) { return *read_le_at<uint32_t>(b, kFlatHeader + kFlatRow * i); };
    const uint64_t lo = first_row_from(bk.flat_rows, node, from_at);
    // What follows the rows is exactly the candidate section, as open_evidence matched the file
    // size.
    auto cands = b.subspan(kFlatHeader + kFlatRow * bk.flat_rows);
    // Rows of one node are adjacent, so the run ends at the first other node.
    for (uint64_t i = lo; i < bk.flat_rows && from_at(i) == node; ++i) {
      ByteReader r(b);
      r.seek(kFlatHeader + kFlatRow * i);
      out.push_back(decode_flat_row(r, cands));
    }
    return out;
  }
  if (bk.kind != EvidenceBacking::Kind::Bucketed) return out;
  const auto& bases = bk.map->bases();
  // The bucket is the one before the first base above `node`: with bases 0, 100, 250, node 100
  // falls in bucket 1. Reaching either end means the node lies below the first base or at or past
  // the last.
  auto it = std::upper_bound(bases.begin(), bases.end(), uint64_t{node});
  if (it == bases.begin() || it == bases.end()) return out;
  const size_t b = static_cast<size_t>(it - bases.begin() - 1);
  if (b >= bk.buckets.size() || !bk.buckets[b]) return out;
  const auto& bucket = *bk.buckets[b];
  // Slab rows are sorted by the node relative to the bucket base, so the search must use that
  // form.
  const uint64_t local = node - bases[b];
  auto s = bucket.slab.bytes();
  auto local_at = [&](uint64_t i) { return *read_le_at<uint32_t>(s, kSlabHeader + kSlabRow * i); };
  const uint64_t lo = first_row_from(bucket.rows, local, local_at);
  for (uint64_t i = lo; i < bucket.rows && local_at(i) == local; ++i)
    out.push_back(decode_slab_row(bucket, i, bases[b], *bk.map));
  return out;
}

// Gives the rows in slab order, which can differ from evidence_less. A flat backing, an unknown
// bucket and an empty one all give an empty list.
std::vector<EvidenceRecord> decode_evidence_slab(const EvidenceBacking& bk, uint32_t bucket) {
  std::vector<EvidenceRecord> out;
  if (bk.kind != EvidenceBacking::Kind::Bucketed || bucket >= bk.buckets.size() || !bk.buckets[bucket]) return out;
  const auto& b = *bk.buckets[bucket];
  for (uint64_t i = 0; i < b.rows; ++i) out.push_back(decode_slab_row(b, i, bk.map->bases()[bucket], *bk.map));
  return out;
}

std::optional<EvidenceSlabImage> EvidenceSlabImage::of(const EvidenceBacking& bk, uint32_t bucket) {
  if (bk.kind != EvidenceBacking::Kind::Bucketed || bucket >= bk.buckets.size() || !bk.buckets[bucket])
    return std::nullopt;
  const EvidenceBacking::Bucket& b = *bk.buckets[bucket];
  // open_evidence checked the header and that the sizes add up to the slab.
  const std::span<const uint8_t> s = b.slab.bytes();
  // Accepts a slab only if its stored fields are ones the encoder writes: an outcome up to 2, at
  // most eight candidates, and starts that are the running total of the lengths. Decoding would
  // quietly fold or cut other values, so decoded rows would no longer match the bytes.
  uint64_t start = 0;
  for (uint64_t i = 0; i < b.rows; ++i) {
    const uint64_t at = kSlabHeader + kSlabRow * i;
    const uint8_t outcome = s[at + 24], len = s[at + 25];
    if (outcome > 2 || len > 8 || *read_le_at<uint32_t>(s, at + 38) != start) return std::nullopt;
    start += len;
  }
  // The lengths must also use up the candidate section, leaving no entry without a row.
  if (start != b.candidates) return std::nullopt;
  EvidenceSlabImage image;
  // The image points into `bk`, its bucket and its map, so `bk` must stay alive and unmoved while
  // the image is in use.
  image.bucket_ = &b;
  image.map_ = bk.map.get();
  image.base_ = bk.map->bases()[bucket];
  return image;
}

// The stored fields of a slab row: local node u32 at 0, file key u64 at 4,
// index u32 at 12, name hash u32 at 16, relation u16 at 20, reason, grade,
// outcome and candidate length u8 at 22 to 25, candidate count u32 at 26,
// span start and end u32 at 30 and 34, first candidate u32 at 38.
uint32_t EvidenceSlabImage::field(uint64_t row, uint64_t at) const {
  // Unchecked: `row` must be below the row count and `at` the offset of a u32 field.
  return *read_le_at<uint32_t>(bytes(), kSlabHeader + kSlabRow * row + at);
}
uint32_t EvidenceSlabImage::from(uint64_t row) const { return static_cast<uint32_t>(base_ + field(row, 0)); }
uint32_t EvidenceSlabImage::name_hash(uint64_t row) const { return field(row, 16); }
uint32_t EvidenceSlabImage::span_start(uint64_t row) const { return field(row, 30); }
uint32_t EvidenceSlabImage::span_end(uint64_t row) const { return field(row, 34); }

std::optional<PatchedBytes> patch_evidence_spans(const EvidenceSlabImage& image,
                                                 std::span<const EvidenceSpanPatch> patches) {
  const uint64_t n = image.rows();
  PatchedBytes out(image.bytes());
  // Settled before the first edit; the binary search over the patches below needs them in
  // ascending order.
  for (size_t i = 0; i < patches.size(); ++i)
    if (patches[i].row >= n || (i > 0 && patches[i - 1].row >= patches[i].row)) return std::nullopt;
  // A row as the encoder orders it, with its new span when it has one.
  struct Ordered {
    SlabKey at;
    EvidenceRecord row;
  };
  auto ordered = [&](uint64_t i) {
    Ordered o;
    // The key is taken from the stored bytes and not from the decoded row, where an identity
    // unknown to the map would have become kNoNode.
    o.at = {image.field(i, 0), *read_le_at<uint64_t>(image.bytes(), kSlabHeader + kSlabRow * i + 4), image.field(i, 12)};
    o.row = decode_slab_row(*image.bucket_, i, image.base_, *image.map_);
    // Neighbours that have a patch of their own are compared with their new spans, not the stored
    // ones.
    auto p = std::lower_bound(patches.begin(), patches.end(), i,
                              [](const EvidenceSpanPatch& e, uint64_t row) { return e.row < row; });
    if (p != patches.end() && p->row == i) {
      o.row.span_start = p->span_start;
      o.row.span_end = p->span_end;
    }
    return o;
  };
  auto in_order = [&](const Ordered& a, const Ordered& b) {
    // Ties count as in order: only a later row that sorts strictly before the earlier one is
    // refused.
    return !slab_row_less(b.at, b.row, a.at, a.row, record_candidates);
  };
  // Checking each patched row against its two neighbours is enough, as pairs without a patch keep
  // their stored order. With equal keys and relations and span starts 10, 20, 30, moving the
  // middle one to 35 is refused unless the third moves as well, say to 40.
  for (const EvidenceSpanPatch& p : patches) {
    const Ordered row = ordered(p.row);
    if (p.row > 0 && !in_order(ordered(p.row - 1), row)) return std::nullopt;
    if (p.row + 1 < n && !in_order(row, ordered(p.row + 1))) return std::nullopt;
    // One eight-byte edit covers both spans, since the end at byte 34 directly follows the start
    // at byte 30.
    std::optional<std::span<uint8_t>> spans = out.edit(kSlabHeader + kSlabRow * p.row + 30, 8);
    if (!spans) return std::nullopt;
    std::memcpy(spans->data(), &p.span_start, 4);
    std::memcpy(spans->data() + 4, &p.span_end, 4);
  }
  return out;
}

bool is_evidence_family_file(std::string_view rel) { return is_family_file("evidence", rel); }

}  // namespace tembic

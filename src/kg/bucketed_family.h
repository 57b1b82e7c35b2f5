// The one engine behind every bucketed family a generation saves ("nodes",
// "edges", "evidence", "usage", "sigs"). A family is "<family>/toc.bin" (the
// 20-byte header, one fixed-size record per bucket, then what the family
// appends) and per bucket one slab file per suffix of the family ("0003.bin").
// A family supplies only its codec; the engine does the rest:
//  1. runs every bucket on the data-parallel pool: encodes it, carries each
//     slab file whose bucket record the previous generation's table of
//     contents holds unchanged and whose file still has exactly those bytes
//     (it already is that file, or it is hard-linked to it), writes the
//     others ("<name>.tmp", flush, rename), then lets the codec release the
//     bucket; the first error wins and buckets not yet started are skipped;
//  2. writes the table of contents last, so a family whose save stopped or
//     failed has none;
//  3. removes slab files of buckets beyond the bucket count and ".tmp"
//     leftovers.
// A raised stop request ends the save between buckets with "build
// interrupted", before the table of contents is written.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/result.h"
#include "base/safe_fs.h"
#include "base/stop_request.h"
#include "base/toc_header.h"
#include "kg/store_conventions.h"
#include "segment/shared_bytes.h"

namespace tembic {

// One slab file as its bucket record names it.
struct SlabFile {
  uint64_t length = 0;
  uint64_t digest = 0;  // XXH3-64 of the whole file
  bool operator==(const SlabFile&) const = default;
};

// The bytes of a slab file the engine writes: borrowed from the codec (valid
// until the save returns), or made on demand and owned here.
class SlabBytes {
 public:
  static SlabBytes borrowed(std::span<const uint8_t> bytes) {
    SlabBytes s;
    s.borrowed_ = bytes;
    return s;
  }
  static SlabBytes owned(std::vector<uint8_t> bytes) {
    SlabBytes s;
    s.owned_ = std::move(bytes);
    return s;
  }
  std::span<const uint8_t> span() const { return owned_ ? std::span<const uint8_t>(*owned_) : borrowed_; }

 private:
  std::span<const uint8_t> borrowed_;
  std::optional<std::vector<uint8_t>> owned_;
};

// The header of a family's table of contents, and the most bytes a previous
// one may have.
struct FamilyToc {
  const GenerationFamily& family;
  uint32_t magic = 0;
  uint32_t version = 0;
  uint64_t max_bytes = 0;
};

// The family named `name` of the layout table (which always holds the five
// store families).
const GenerationFamily& store_family(std::string_view name);
// How many slab files a bucket of `family` has (one per suffix).
size_t slab_files_per_bucket(const GenerationFamily& family);

// What a family supplies. `encode`, `file`, `bytes` and `release` run for one
// bucket at a time, concurrently for different buckets; the others run on the
// saving thread. Three members are optional: `release(b)`, called once bucket
// b's files are written or carried, to drop what `encode(b)` kept;
// `total_rows()`, the header's total where it is not the sum of the records'
// rows; and `put_tail(w)`, what follows the records.
template <class C>
concept BucketCodec = requires(C& c, const C& cc, uint32_t b, size_t f, ByteWriter& w,
                               const typename C::Entry& e, std::span<const uint8_t> bytes) {
  { c.encode(b) } -> std::same_as<Result<typename C::Entry>>;
  { cc.file(e, f) } -> std::same_as<SlabFile>;         // file f of a bucket record
  { cc.bytes(b, f) } -> std::same_as<SlabBytes>;       // asked only for files that are written
  { cc.rows(e) } -> std::convertible_to<uint64_t>;     // a record's share of the header's total
  { cc.put(w, e) };                                    // a record in the table of contents
  { cc.parse(bytes) } -> std::same_as<std::optional<std::vector<typename C::Entry>>>;  // a whole table
  { typename C::Entry{} == typename C::Entry{} } -> std::convertible_to<bool>;
};

// Runs step(b) for every bucket on the data-parallel pool; the first error
// wins and buckets not yet started are skipped. A raised `stop` (possibly
// null) fails the buckets not yet started with "build interrupted".
Status<> for_each_bucket(uint32_t bucket_count, const StopRequest* stop, const std::function<Status<>(uint32_t)>& step);

// The family's "toc.bin" in `gen_dir`, as bytes; none when it is missing, a
// link, not a regular file or longer than `toc.max_bytes`.
std::optional<std::vector<uint8_t>> read_family_toc(const std::string& gen_dir, const FamilyToc& toc);

namespace bucketed_family_detail {

// Whether file `to` is carried from `from`: the record is unchanged and the
// prior file holds those bytes.
bool carry_slab(const std::string& from, const std::string& to, bool record_unchanged, SlabFile file);
// Removes slab files of buckets at or beyond `bucket_count`, and ".tmp" files.
void sweep_stale_slabs(const std::string& dir, const GenerationFamily& family, uint32_t bucket_count);

}  // namespace bucketed_family_detail

// Saves the family's directory under `gen_dir` (its slabs, then its table of
// contents) from the codec, carrying what it can from `prior_gen_dir`.
// Errors: the codec's first, "build interrupted" once `stop` (possibly null)
// is raised, or the file system's.
template <BucketCodec C>
Status<> save_bucketed_family(C& codec, const FamilyToc& toc, uint32_t bucket_count, const std::string& gen_dir,
                              const std::optional<std::string>& prior_gen_dir, const StopRequest* stop) {
  namespace d = bucketed_family_detail;
  using Entry = typename C::Entry;
  const std::string dir = path_join(gen_dir, std::string(toc.family.name));
  if (auto r = make_dirs(dir); !r) return r;

  std::optional<std::vector<Entry>> prior;
  if (auto bytes = prior_gen_dir ? read_family_toc(*prior_gen_dir, toc) : std::nullopt) prior = codec.parse(*bytes);
  if (prior && prior->size() != bucket_count) prior.reset();
  const std::string prior_dir = prior_gen_dir ? path_join(*prior_gen_dir, std::string(toc.family.name)) : std::string();

  // Each bucket is encoded, its files carried or written, and released on its own, so
  // only the buckets in flight are held in memory.
  const size_t files = slab_files_per_bucket(toc.family);
  std::vector<Entry> entries(bucket_count);
  if (auto r = for_each_bucket(bucket_count, stop,
                               [&](uint32_t b) -> Status<> {
                                 auto e = codec.encode(b);
                                 if (!e) return fail(std::move(e).error());
                                 entries[b] = std::move(*e);
                                 for (size_t f = 0; f < files; ++f) {
                                   // Each file of a bucket is carried on its own: a node slab
                                   // whose spans moved keeps its unchanged heap slab.
                                   const bool unchanged =
                                       prior && codec.file((*prior)[b], f) == codec.file(entries[b], f);
                                   const std::string name =
                                       slab_name(b, f == 0 ? toc.family.suffix : toc.family.second_suffix);
                                   const std::string to = path_join(dir, name);
                                   if (d::carry_slab(path_join(prior_dir, name), to, unchanged, codec.file(entries[b], f)))
                                     continue;
                                   if (auto w = replace_file(to, codec.bytes(b, f).span()); !w) return w;
                                 }
                                 if constexpr (requires { codec.release(b); }) codec.release(b);
                                 return Unit{};
                               });
      !r)
    return r;
  if (stop_raised(stop)) return fail_msg(kInterruptedText);

  uint64_t total = 0;
  for (const Entry& e : entries) total += codec.rows(e);
  if constexpr (requires { codec.total_rows(); }) total = codec.total_rows();
  ByteWriter w;
  put_toc_header(w, TocHeader{toc.magic, toc.version, bucket_count, total});
  for (const Entry& e : entries) codec.put(w, e);
  if constexpr (requires { codec.put_tail(w); }) codec.put_tail(w);
  if (auto r = replace_file(path_join(dir, "toc.bin"), w.buffer()); !r) return r;
  d::sweep_stale_slabs(dir, toc.family, bucket_count);
  return Unit{};
}

// The table of contents of a family whose records are (rows, length,
// digest), as "edges", "usage" and "sigs" have.
struct SlabTocEntry {
  uint64_t rows = 0;
  uint64_t length = 0;
  uint64_t digest = 0;
  bool operator==(const SlabTocEntry&) const = default;
};
// Its record: rows, length and digest as u64.
struct SlabTocRecord {
  using Entry = SlabTocEntry;
  static constexpr uint64_t kSize = 24;
  static void put(ByteWriter& w, const Entry& e) {
    w.u64(e.rows);
    w.u64(e.length);
    w.u64(e.digest);
  }
  static void get(ByteReader& r, Entry& e) {
    r.u64(e.rows);
    r.u64(e.length);
    r.u64(e.digest);
  }
  static uint64_t rows(const Entry& e) { return e.rows; }
};
inline constexpr uint64_t kSlabTocEntrySize = SlabTocRecord::kSize;
std::optional<std::vector<SlabTocEntry>> parse_slab_toc(std::span<const uint8_t> bytes, uint32_t magic,
                                                        uint32_t version);
// The same of the regular file at `path` (not a link), mapped.
std::optional<std::vector<SlabTocEntry>> read_slab_toc(const std::string& path, uint32_t magic, uint32_t version);

// A rewrite of some buckets of a family that a previous generation saved,
// into a new generation whose family directory already holds the prior
// files (carried by link). The prior table of contents (read_family_toc) is
// parsed through the family's record layout; each rewritten bucket's slab files are written
// through "<name>.tmp" and a rename, so a carried link is replaced and the
// prior file is never written; `finish` writes the table of contents as the
// save does: the header with the records' rows summed, every record (the
// replaced ones, the others as they were), then what followed the records
// (the node store's file table, the products pack's paths) or a new tail.
// Different buckets may be written and set from different threads.
template <TocRecordLayout L>
class FamilyTocPatch {
 public:
  using Entry = typename L::Entry;

  // None when `prior_toc` is not a table of the family's magic and version
  // whose records are all present and add up to its total.
  static std::optional<FamilyTocPatch> of_bytes(const FamilyToc& toc, std::vector<uint8_t> prior_toc,
                                                FileFlush flush = FileFlush::OnFinish) {
    auto records = read_toc_records<L>(prior_toc, toc.magic, toc.version);
    if (!records) return std::nullopt;
    const uint64_t tail_at = kTocHeaderSize + L::kSize * records->size();
    return FamilyTocPatch(toc, std::move(*records), std::vector<uint8_t>(prior_toc.begin() + tail_at, prior_toc.end()),
                          flush);
  }

  uint32_t bucket_count() const { return static_cast<uint32_t>(records_.size()); }
  // Bucket b's record; b below bucket_count().
  const Entry& record(uint32_t b) const { return records_[b]; }
  // False when b is beyond the table.
  bool set_record(uint32_t b, const Entry& e) {
    if (b >= records_.size()) return false;
    records_[b] = e;
    return true;
  }
  // What follows the records.
  std::span<const uint8_t> tail() const { return tail_; }
  void set_tail(std::vector<uint8_t> tail) { tail_ = std::move(tail); }

  // Writes file `f` of bucket b (0: the family's suffix, 1: its second) in
  // the family's directory under `gen_dir`.
  Status<> write_slab(const std::string& gen_dir, uint32_t b, size_t f, std::span<const uint8_t> bytes) const {
    return replace_file(slab_path(gen_dir, b, f), bytes, flush_);
  }
  Status<> write_slab(const std::string& gen_dir, uint32_t b, size_t f, const PatchedBytes& bytes) const {
    return replace_file(slab_path(gen_dir, b, f), bytes, flush_);
  }
  // Writes "<family>/toc.bin" under `gen_dir`.
  Status<> finish(const std::string& gen_dir) const {
    uint64_t total = 0;
    for (const Entry& e : records_) total += L::rows(e);
    ByteWriter w;
    w.reserve(kTocHeaderSize + L::kSize * records_.size() + tail_.size());
    put_toc_header(w, TocHeader{magic_, version_, bucket_count(), total});
    for (const Entry& e : records_) L::put(w, e);
    w.bytes(tail_);
    return replace_file(path_join(family_dir(gen_dir), "toc.bin"), w.buffer(), flush_);
  }

 private:
  FamilyTocPatch(const FamilyToc& toc, std::vector<Entry> records, std::vector<uint8_t> tail, FileFlush flush)
      : family_(&toc.family), magic_(toc.magic), version_(toc.version), records_(std::move(records)),
        tail_(std::move(tail)), flush_(flush) {}
  std::string family_dir(const std::string& gen_dir) const { return path_join(gen_dir, std::string(family_->name)); }
  std::string slab_path(const std::string& gen_dir, uint32_t b, size_t f) const {
    return path_join(family_dir(gen_dir), slab_name(b, f == 0 ? family_->suffix : family_->second_suffix));
  }

  const GenerationFamily* family_;  // an entry of the layout table
  uint32_t magic_, version_;
  std::vector<Entry> records_;
  std::vector<uint8_t> tail_;
  FileFlush flush_;
};

// A slab encoded in memory, with its row count and digest.
struct EncodedSlab {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t digest = 0;
  SlabTocEntry entry() const { return {rows, bytes.size(), digest}; }
};

// The codec of a family whose slabs are encoded in memory and whose records
// are (rows, length, digest): `encode_bucket` makes bucket b's slab.
class EncodedSlabCodec {
 public:
  using Entry = SlabTocEntry;
  EncodedSlabCodec(const FamilyToc& toc, uint32_t bucket_count, std::function<Result<EncodedSlab>(uint32_t)> encode_bucket)
      : magic_(toc.magic), version_(toc.version), slabs_(bucket_count), encode_bucket_(std::move(encode_bucket)) {}

  Result<Entry> encode(uint32_t b) {
    auto s = encode_bucket_(b);
    if (!s) return fail(std::move(s).error());
    slabs_[b] = std::move(*s);
    return slabs_[b].entry();
  }
  SlabFile file(const Entry& e, size_t) const { return {e.length, e.digest}; }
  SlabBytes bytes(uint32_t b, size_t) const { return SlabBytes::borrowed(slabs_[b].bytes); }
  void release(uint32_t b) { slabs_[b] = EncodedSlab{}; }
  uint64_t rows(const Entry& e) const { return e.rows; }
  void put(ByteWriter& w, const Entry& e) const { SlabTocRecord::put(w, e); }
  std::optional<std::vector<Entry>> parse(std::span<const uint8_t> bytes) const {
    return parse_slab_toc(bytes, magic_, version_);
  }

 private:
  uint32_t magic_, version_;
  std::vector<EncodedSlab> slabs_;
  std::function<Result<EncodedSlab>(uint32_t)> encode_bucket_;
};

// Every slab of a family by its table of contents: each mapped, of the
// length its record gives, and (when it has rows) opening with the slab
// header (magic, version, bucket as u32, row count as u64) and exactly
// `header_size + row_size * rows` bytes long. None on any mismatch; a bucket
// without rows is none in the list.
struct OpenedSlab {
  SharedBytes slab;  // the whole mapped file
  uint64_t rows = 0;
};
std::optional<std::vector<std::optional<OpenedSlab>>> open_family_slabs(const std::string& gen_dir,
                                                                        const GenerationFamily& family,
                                                                        std::span<const SlabTocEntry> entries,
                                                                        uint32_t slab_magic, uint32_t slab_version,
                                                                        uint64_t header_size, uint64_t row_size);

// A bucketed family an earlier save left in a directory now saved flat: its
// table of contents and slab files by name, then the folder when empty.
void remove_bucketed_family(const std::string& gen_dir, const GenerationFamily& family);

}  // namespace tembic

// The evidence family: one row per reference the link stage examined (who
// referenced, what it resolved to or why not, grade, reason, candidates,
// where). Flat "evidence.bin" ("TEVD", version 2), or bucketed
// "evidence/toc.bin" ("TEVT", version 3) with one slab per node-store bucket
// ("TEVB", version 3) that stores its own nodes relative to the bucket base
// and every other node as (file key, index in file), so unchanged buckets
// keep their bytes and are carried by hard link. A bucketed save also writes
// the usage family.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_io.h"
#include "base/patched_bytes.h"
#include "base/result.h"
#include "base/stop_request.h"
#include "kg/bucket_map.h"
#include "resolve/evidence_record.h"
#include "segment/shared_bytes.h"

namespace tembic {

struct FamilyToc;

// `EvidenceRecord` (resolve/evidence_record.h): one row; `EvidenceRows`: a
// build's rows held lean, as the save takes them.

// The save order: from, to, relation, span start and end, name hash, reason,
// grade, outcome and candidate count, then the candidates entry by entry, a
// shorter list first.
bool evidence_less(const EvidenceRecord& a, const EvidenceRecord& b);

struct EvidenceTocEntry {
  uint64_t rows = 0;
  uint64_t candidates = 0;
  uint64_t length = 0;
  uint64_t digest = 0;
  bool operator==(const EvidenceTocEntry&) const = default;
};
// Its record in "evidence/toc.bin": rows, candidates, length and digest as
// u64.
struct EvidenceTocRecord {
  using Entry = EvidenceTocEntry;
  static constexpr uint64_t kSize = 32;
  static void put(ByteWriter& w, const Entry& e) {
    w.u64(e.rows);
    w.u64(e.candidates);
    w.u64(e.length);
    w.u64(e.digest);
  }
  static void get(ByteReader& r, Entry& e) {
    r.u64(e.rows);
    r.u64(e.candidates);
    r.u64(e.length);
    r.u64(e.digest);
  }
  static uint64_t rows(const Entry& e) { return e.rows; }
};
struct EncodedEvidenceSlab {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t candidates = 0;
  uint64_t digest = 0;
  EvidenceTocEntry entry() const { return {rows, candidates, bytes.size(), digest}; }
};
// Error: "evidence id outside the node universe".
Result<EncodedEvidenceSlab> encode_evidence_slab(uint32_t bucket, uint64_t base, std::span<const EvidenceRecord> rows,
                                                 const BucketMap& map);

std::optional<std::vector<EvidenceTocEntry>> read_evidence_toc(std::span<const uint8_t> bytes);
// The header of "evidence/toc.bin", for the save and its patches.
const FamilyToc& evidence_toc_format();

// No map: the flat layout. Errors: "bucketed evidence requires node bases",
// "evidence row below its bucket base", "evidence row beyond the node id
// space", "evidence id outside the node universe", the usage family's,
// "build interrupted" once `stop` is raised (bucketed only), or the file
// system's.
Status<> save_evidence(const std::string& gen_dir, EvidenceRows rows, const BucketMap* map,
                       const std::optional<std::string>& prior_gen_dir, const StopRequest* stop = nullptr);

struct EvidenceBacking {
  enum class Kind : uint8_t { None, Flat, Bucketed };
  Kind kind = Kind::None;
  SharedBytes flat;  // Flat: the whole file
  uint64_t flat_rows = 0;
  std::shared_ptr<const BucketMap> map;  // Bucketed
  struct Bucket {
    SharedBytes slab;
    uint64_t rows = 0;
    uint64_t candidates = 0;
  };
  std::vector<std::optional<Bucket>> buckets;
  uint64_t total_rows = 0;
};
// Never fails: any problem, a bucket slab that does not match the digest of
// its table of contents included, gives the None backing.
EvidenceBacking open_evidence(const std::string& gen_dir);
std::vector<EvidenceRecord> evidence_for_node(const EvidenceBacking& b, uint32_t node);
std::vector<EvidenceRecord> decode_evidence_slab(const EvidenceBacking& b, uint32_t bucket);

// New evidence span of one row of a slab, by row index.
struct EvidenceSpanPatch {
  uint64_t row = 0;
  uint32_t span_start = 0, span_end = 0;
};

// A bucket's slab of an opened bucketed backing, read in place: the stored
// fields of a row without decoding it. Only a slab laid out as the encoder
// lays it out opens: every row's outcome one the reader keeps, at most 8
// candidates a row, and the rows' candidate entries following each other
// from the first to the last of the candidate section.
class EvidenceSlabImage {
 public:
  static std::optional<EvidenceSlabImage> of(const EvidenceBacking& b, uint32_t bucket);
  uint64_t rows() const { return bucket_->rows; }
  // The referencing node: the bucket base plus the stored local node.
  uint32_t from(uint64_t row) const;
  uint32_t name_hash(uint64_t row) const;
  uint32_t span_start(uint64_t row) const;
  uint32_t span_end(uint64_t row) const;
  std::span<const uint8_t> bytes() const { return bucket_->slab.bytes(); }

 private:
  friend std::optional<PatchedBytes> patch_evidence_spans(const EvidenceSlabImage&,
                                                          std::span<const EvidenceSpanPatch>);
  uint32_t field(uint64_t row, uint64_t at) const;
  const EvidenceBacking::Bucket* bucket_ = nullptr;
  const BucketMap* map_ = nullptr;
  uint64_t base_ = 0;
};

// The slab of `image` with the spans of `patches` (rows ascending, each at
// most once) replaced, when that is the slab encode_evidence_slab writes
// for the slab's rows so patched: every patched row still sorts between its
// neighbours. The order of the other rows and the stored node identities
// are taken as the encoder wrote them (the slab matched the digest of its
// table of contents when it was opened). None otherwise; decoding, patching
// and encode_evidence_slab then give the slab.
std::optional<PatchedBytes> patch_evidence_spans(const EvidenceSlabImage& image,
                                                 std::span<const EvidenceSpanPatch> patches);

bool is_evidence_family_file(std::string_view rel);

}  // namespace tembic

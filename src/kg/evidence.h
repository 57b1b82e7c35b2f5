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

#include "base/result.h"
#include "base/stop_request.h"
#include "kg/bucket_map.h"
#include "resolve/evidence_record.h"
#include "segment/shared_bytes.h"

namespace tembic {

// `EvidenceRecord` (resolve/evidence_record.h): one row; `EvidenceRows`: a
// build's rows held lean, as the save takes them.

// The save order: from, to, relation, span start and end, name hash, reason,
// grade, outcome and candidate count, then the candidates entry by entry, a
// shorter list first.
bool evidence_less(const EvidenceRecord& a, const EvidenceRecord& b);

struct EncodedEvidenceSlab {
  std::vector<uint8_t> bytes;
  uint64_t rows = 0;
  uint64_t candidates = 0;
  uint64_t digest = 0;
};
// Error: "evidence id outside the node universe".
Result<EncodedEvidenceSlab> encode_evidence_slab(uint32_t bucket, uint64_t base, std::span<const EvidenceRecord> rows,
                                                 const BucketMap& map);

struct EvidenceTocEntry {
  uint64_t rows = 0;
  uint64_t candidates = 0;
  uint64_t length = 0;
  uint64_t digest = 0;
  bool operator==(const EvidenceTocEntry&) const = default;
};
std::optional<std::vector<EvidenceTocEntry>> read_evidence_toc(std::span<const uint8_t> bytes);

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

bool is_evidence_family_file(std::string_view rel);

}  // namespace tembic

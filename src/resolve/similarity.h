// Similarity pairing: near-duplicate definitions found by banding their token
// signatures (16 bands of 4 bytes), scored by the share of equal signature
// bytes, kept at 0.7 similarity or more, at most 8 best partners per
// definition. Deterministic whatever the number of pool threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pipeline/pending_rows.h"

namespace tembic {

// `SigRow` (pending_rows.h): signature, node, and the shingle count in `value`.

struct SimilarPair {
  uint64_t a = 0;  // a < b
  uint64_t b = 0;
  uint8_t grade = 0;  // 70 to 100
  friend bool operator==(const SimilarPair&, const SimilarPair&) = default;
};

struct PairingResult {
  std::vector<SimilarPair> pairs;  // ascending by (a, b)
  std::optional<std::string> note;  // why nothing was found, or the ceiling
  uint64_t kept = 0;
  uint64_t rows_in = 0;
  uint64_t oversized_buckets = 0;
  std::vector<SigRow> rows;  // sorted, one per node (as given when fewer than 2)
};

inline constexpr size_t kSimilarityBands = 16;
inline constexpr size_t kFullPairingBucket = 64;
inline constexpr uint64_t kCandidateCeiling = 8'000'000;
inline constexpr size_t kPartnersPerDefinition = 8;

// The grade of two signatures equal in `matches` of 64 bytes, or none below 0.7.
std::optional<uint8_t> similarity_grade(uint32_t matches);

// Band `band` (0 to 15) of a row's signature: its 4 bytes as one value.
uint32_t band_value(const SigRow& r, size_t band);

// The grade the pairing gives two rows: none when their shingle counts differ
// by more than half or their signatures agree below 0.7.
std::optional<uint8_t> pair_grade(const SigRow& x, const SigRow& y);

// Pairs the rows. Never fails; reads TEMBIC_PHASE_TRACE for its trace lines.
PairingResult pair_similar(std::vector<SigRow> rows);

}  // namespace tembic

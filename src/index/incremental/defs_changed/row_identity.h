// The successor universe of a defs-changed build: each edited file's block of
// prior rows replaced by its fresh rows, every other prior row kept in order
// and moved by the size changes of the edited blocks before it (the shift
// law). `RowIdentity` translates prior NodeIds into that space; with it the
// successor bucket map, the prior signature rows and the prior near-clone
// pairs are carried over. The shift list agrees with `DefsChangedOverlay`'s
// for the same blocks, so rows land where the scoped link placed them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "kg/bucket_map.h"
#include "kg/sig_store.h"
#include "resolve/similarity.h"

namespace tembic {

// One edited file as the identity sees it.
struct IdentityBlock {
  // One byte per prior row of the file: 1 when the fresh row at the same
  // offset carries an equal definition.
  std::vector<uint8_t> unmoved_mask;
  uint64_t prior_first = 0;
  uint64_t prior_end = 0;        // one past the file's last prior row
  uint64_t successor_first = 0;  // the block's first row in the successor universe
  uint64_t file_key = 0;
  uint32_t fresh_rows = 0;  // node count of the file's seal
};

// What `build_row_identity` takes for one edited file.
struct IdentityBlockInput {
  std::span<const uint8_t> unmoved_mask;
  uint64_t prior_first_row = 0;
  uint32_t prior_rows = 0;
  uint32_t fresh_rows = 0;
  uint64_t file_key = 0;
};

struct RowIdentity {
  std::vector<IdentityBlock> blocks;  // ascending by prior first row
  // One entry per block plus one, the first 0: entry k is the total change
  // of the first k blocks, a two's-complement u64 (a net shrink wraps).
  std::vector<uint64_t> shifts;
};

RowIdentity build_row_identity(std::span<const IdentityBlockInput> files);

// The number of blocks whose prior end row is at or below `row`.
size_t blocks_ending_by(std::span<const IdentityBlock> blocks, uint64_t row);

// The successor of a prior row: outside every block, the row moved by the
// shift of the blocks before it; inside a block, the same offset of the
// successor block when the mask keeps it and the fresh block reaches it;
// none otherwise.
std::optional<uint64_t> translate_row(const RowIdentity& identity, uint64_t row);

// The successor bucket map: bases moved by the blocks ending at or before
// them, edited files at their successor blocks with their fresh counts, other
// files at their translated first rows. Error: "defs-changed: file block
// without a successor row".
Result<std::shared_ptr<const BucketMap>> successor_bucket_map(const RowIdentity& identity, const BucketMap& prior);

// A prior sig row in successor ids.
struct TranslatedSigRow {
  TokenSignatureBytes signature{};
  uint64_t node = 0;
  uint32_t shingles = 0;
  bool operator==(const TranslatedSigRow&) const = default;
};

// The rows whose node has a successor, in order, in successor ids.
std::vector<TranslatedSigRow> translate_sig_rows(const RowIdentity& identity, std::span<const StoredSigRow> rows);

// A prior sig row of an edited file that has no successor row: a definition
// the edit deleted, or one that moved to another offset of the file.
struct DepartedSigRow {
  uint64_t file_key = 0;
  TokenSignatureBytes signature{};
  uint32_t shingles = 0;
  bool operator==(const DepartedSigRow&) const = default;
};

// The rows whose node has no successor, in order, with their file's key.
std::vector<DepartedSigRow> departed_sig_rows(const RowIdentity& identity, std::span<const StoredSigRow> rows);

struct TranslatedPairs {
  std::vector<SimilarPair> kept;  // both ends translated, a <= b, ascending by (a, b, grade)
  std::vector<uint32_t> orphans;  // successors whose partner has none, in pair order
};

TranslatedPairs translate_prior_pairs(const RowIdentity& identity, std::span<const SimilarPair> pairs);

}  // namespace tembic

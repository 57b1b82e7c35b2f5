/*
 * Turns prior rows into successor rows by sorting the edited blocks once, keeping their running
 * size changes and finding a row's place by binary search. build_row_identity runs first; the
 * other functions only read its blocks and shifts. Prior nodes go through translate_row, while
 * bucket bases take a shift alone and edited files take their block's stored position.
 */
#include "index/incremental/defs_changed/row_identity.h"

#include <algorithm>
#include <tuple>

namespace tembic {

RowIdentity build_row_identity(std::span<const IdentityBlockInput> files) {
  RowIdentity id;
  id.blocks.reserve(files.size());
  for (const IdentityBlockInput& f : files) {
    IdentityBlock b;
    b.unmoved_mask.assign(f.unmoved_mask.begin(), f.unmoved_mask.end());
    b.prior_first = f.prior_first_row;
    b.prior_end = f.prior_first_row + f.prior_rows;
    b.file_key = f.file_key;
    b.fresh_rows = f.fresh_rows;
    id.blocks.push_back(std::move(b));
  }
  // Stable, as the overlay's order of blocks with one first row.
  std::stable_sort(id.blocks.begin(), id.blocks.end(),
                   [](const IdentityBlock& a, const IdentityBlock& b) { return a.prior_first < b.prior_first; });
  id.shifts.reserve(id.blocks.size() + 1);
  id.shifts.push_back(0);
  // Replacing prior rows 10 to 14 with 7 fresh rows leaves the block at 10 and makes the next
  // shift 10 + 7 - 15 = 2. A second block, 20 to 23 with 1 fresh row, then starts at 22, and the
  // shift 22 + 1 - 24 wraps to minus 1, so row 30 lands on 29.
  for (IdentityBlock& b : id.blocks) {
    b.successor_first = b.prior_first + id.shifts.back();
    id.shifts.push_back(b.successor_first + b.fresh_rows - b.prior_end);
  }
  return id;
}

size_t blocks_ending_by(std::span<const IdentityBlock> blocks, uint64_t row) {
  // The search needs prior ends in ascending order along the blocks. A block with no prior rows
  // counts as ended at its own first row, so the prior row there moves behind the inserted rows.
  auto it = std::partition_point(blocks.begin(), blocks.end(), [&](const IdentityBlock& b) { return b.prior_end <= row; });
  return static_cast<size_t>(it - blocks.begin());
}

std::optional<uint64_t> translate_row(const RowIdentity& identity, uint64_t row) {
  const size_t k = blocks_ending_by(identity.blocks, row);
  if (k < identity.blocks.size() && row >= identity.blocks[k].prior_first) {
    const IdentityBlock& b = identity.blocks[k];
    const uint64_t offset = row - b.prior_first;
    // An offset past the fresh rows has no row to land on, whatever the mask says.
    if (offset < b.unmoved_mask.size() && offset < b.fresh_rows && b.unmoved_mask[offset] == 1)
      return b.successor_first + offset;
    return std::nullopt;
  }
  return row + identity.shifts[k];
}

Result<std::shared_ptr<const BucketMap>> successor_bucket_map(const RowIdentity& identity, const BucketMap& prior) {
  std::vector<uint64_t> bases;
  bases.reserve(prior.bases().size());
  // A base can sit on an edited row that has no successor, so it is shifted without translate_row;
  // a base strictly inside a block takes only the shifts of earlier blocks.
  for (uint64_t b : prior.bases()) bases.push_back(b + identity.shifts[blocks_ending_by(identity.blocks, b)]);
  std::vector<FileTableEntry> files;
  files.reserve(prior.files().size());
  for (const FileTableEntry& e : prior.files()) {
    auto edited = std::find_if(identity.blocks.begin(), identity.blocks.end(),
                               [&](const IdentityBlock& b) { return b.file_key == e.key; });
    if (edited != identity.blocks.end()) {
      files.push_back({e.key, edited->successor_first, edited->fresh_rows});
      continue;
    }
    std::optional<uint64_t> first = translate_row(identity, e.first_row);
    if (!first) return fail_msg("defs-changed: file block without a successor row");
    files.push_back({e.key, *first, e.rows});
  }
  // The last base closes the final bucket, so there is one bucket fewer than bases.
  const uint32_t bucket_count = bases.empty() ? 0 : static_cast<uint32_t>(bases.size() - 1);
  return build_bucket_map(std::move(bases), std::move(files), bucket_count);
}

std::vector<TranslatedSigRow> translate_sig_rows(const RowIdentity& identity, std::span<const StoredSigRow> rows) {
  std::vector<TranslatedSigRow> out;
  out.reserve(rows.size());
  for (const StoredSigRow& r : rows)
    if (std::optional<uint64_t> node = translate_row(identity, r.node))
      out.push_back({r.signature, *node, r.shingles});
  return out;
}

std::vector<DepartedSigRow> departed_sig_rows(const RowIdentity& identity, std::span<const StoredSigRow> rows) {
  std::vector<DepartedSigRow> out;
  for (const StoredSigRow& r : rows) {
    if (translate_row(identity, r.node)) continue;
    // Only a row inside an edited block can lack a successor.
    const size_t k = blocks_ending_by(identity.blocks, r.node);
    if (k < identity.blocks.size()) out.push_back({identity.blocks[k].file_key, r.signature, r.shingles});
  }
  return out;
}

TranslatedPairs translate_prior_pairs(const RowIdentity& identity, std::span<const SimilarPair> pairs) {
  TranslatedPairs out;
  for (const SimilarPair& p : pairs) {
    std::optional<uint64_t> a = translate_row(identity, p.a), b = translate_row(identity, p.b);
    // A pair that loses both ends leaves no trace, and a node that loses several partners is
    // listed once for each.
    if (a && b) out.kept.push_back({std::min(*a, *b), std::max(*a, *b), p.grade});
    else if (a) out.orphans.push_back(static_cast<uint32_t>(*a));
    else if (b) out.orphans.push_back(static_cast<uint32_t>(*b));
  }
  std::sort(out.kept.begin(), out.kept.end(), [](const SimilarPair& x, const SimilarPair& y) {
    return std::tie(x.a, x.b, x.grade) < std::tie(y.a, y.b, y.grade);
  });
  return out;
}

}  // namespace tembic

#include "index/incremental/defs_changed/identity.h"

#include <algorithm>

#include "kg/store_conventions.h"

namespace tembic {

namespace {

// An edited file checked against the prior table and the seal set.
struct CheckedEdit {
  IdentityBlockInput input;
  SurgeryBlock place;
};

const FileTableEntry* prior_entry_of(const BucketMap& prior, uint64_t key) {
  for (const FileTableEntry& e : prior.files())
    if (e.key == key) return &e;
  return nullptr;
}

// The last bucket whose base is at or below `row`; the closing base is not a
// bucket's.
uint32_t bucket_holding(std::span<const uint64_t> bases, uint64_t row) {
  if (bases.size() < 2) return 0;
  auto after = std::upper_bound(bases.begin(), bases.end() - 1, row);
  return after == bases.begin() ? 0 : static_cast<uint32_t>(after - bases.begin() - 1);
}

}  // namespace

Result<DefsChangedIdentity> build_surgery_identity(const BucketMap& prior, const DefsChangedPlan& plan,
                                                   std::span<const SealEntry> seals) {
  std::vector<CheckedEdit> edits;
  edits.reserve(plan.edited_files.size());
  for (const EditedFileEntry& f : plan.edited_files) {
    const FileTableEntry* entry = prior_entry_of(prior, f.file_key);
    if (!entry) return fail_msg("defs-changed: edited file outside the prior universe");
    if (f.unmoved_mask.size() != entry->rows) return fail_msg("defs-changed: unmoved set disagrees with the prior block");
    auto seal = std::find_if(seals.begin(), seals.end(), [&](const SealEntry& s) { return s.file_key == f.file_key; });
    if (seal == seals.end()) return fail_msg("defs-changed: edited file has no seal");
    const uint64_t fresh = seal->record.seal.node_count;
    if (fresh > UINT32_MAX) return fail_msg("defs-changed: fresh seal beyond the row space");
    edits.push_back({{f.unmoved_mask, entry->first_row, entry->rows, static_cast<uint32_t>(fresh), f.file_key},
                     {&seal->record.seal, bucket_holding(prior.bases(), entry->first_row)}});
  }
  // `build_row_identity` orders its blocks by a stable sort on the first row:
  // handing them over in that order keeps the places beside their blocks.
  std::stable_sort(edits.begin(), edits.end(), [](const CheckedEdit& a, const CheckedEdit& b) {
    return a.input.prior_first_row < b.input.prior_first_row;
  });
  std::vector<IdentityBlockInput> inputs;
  inputs.reserve(edits.size());
  DefsChangedIdentity id;
  for (const CheckedEdit& e : edits) {
    inputs.push_back(e.input);
    id.blocks.push_back(e.place);
    id.touched.push_back(e.place.bucket);
  }
  id.rows = build_row_identity(inputs);
  std::sort(id.touched.begin(), id.touched.end());
  id.touched.erase(std::unique(id.touched.begin(), id.touched.end()), id.touched.end());

  // The only refusal of the successor map is a file whose first row has no
  // successor: one starting inside an edited block on a row not kept.
  auto successor = successor_bucket_map(id.rows, prior);
  if (!successor) return fail_msg("defs-changed: file table overlaps an edited block");
  id.successor = std::move(*successor);
  if (id.successor->total_rows() > kMaxNodeCount) return fail_msg(node_limit_message(id.successor->total_rows()));

  for (const SessionFileEntry& s : plan.session_files) id.session_keys.push_back(s.file_key);
  std::sort(id.session_keys.begin(), id.session_keys.end());
  id.session_keys.erase(std::unique(id.session_keys.begin(), id.session_keys.end()), id.session_keys.end());
  for (const SessionFileEntry& s : plan.session_files) {
    const FileTableEntry* at = id.successor->find_file(s.file_key);
    if (at == nullptr) return fail_msg("defs-changed: session file outside the universe");
    id.session_ranges.push_back({at->first_row, at->first_row + at->rows});
  }
  return id;
}

Result<uint32_t> translate_row_or_fail(const DefsChangedIdentity& identity, uint64_t row) {
  std::optional<uint64_t> to = translate_row(identity.rows, row);
  if (!to) return fail_msg("defs-changed: a carried row targets the edited block");
  return static_cast<uint32_t>(*to);
}

std::optional<size_t> find_edited_block(const DefsChangedIdentity& identity, uint64_t row) {
  const std::vector<IdentityBlock>& blocks = identity.rows.blocks;
  const size_t k = blocks_ending_by(blocks, row);
  if (k < blocks.size() && row >= blocks[k].prior_first) return k;
  return std::nullopt;
}

bool is_session_key(const DefsChangedIdentity& identity, uint64_t file_key) {
  return std::binary_search(identity.session_keys.begin(), identity.session_keys.end(), file_key);
}

}  // namespace tembic

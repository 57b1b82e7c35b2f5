/*
 * Joins per-file results, scoped outcomes and the repaired pairing into one session, then places
 * each session file in the prior node store. Session order ties the parts together: blocks[k]
 * describes files[k], and the index, sorted by row, leads back to it by ordinal.
 */
#include "index/incremental/defs_stable/session.h"

#include <algorithm>

namespace tembic {

std::optional<AssembledSession> assemble_defs_stable_session(std::vector<EditedFileResult> results,
                                                             std::vector<ScopedFileOutcome> outcomes,
                                                             ScopedPairing pairing) {
  AssembledSession out;
  DefsStableSession& s = out.session;
  s.sig_rows.reserve(pairing.rows.size());
  for (const SigRow& r : pairing.rows) {
    // The stored sig row keeps its node in 32 bits, so a wider id ends the whole assembly rather
    // than being cut down to another node's number.
    if (r.node > UINT32_MAX) return std::nullopt;
    s.sig_rows.push_back({r.signature, static_cast<uint32_t>(r.node), r.value});
  }
  const size_t n = std::min(results.size(), outcomes.size());
  s.files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    EditedFileResult& r = results[i];
    ScopedFileOutcome& o = outcomes[i];
    s.files.push_back({std::move(r.rows), std::move(o.evidence), std::move(o.edges), std::move(o.request_edges),
                       std::move(o.dataflow), r.file_key});
    o.signature_rows = {};
    out.tallies.resolved_confident += o.tallies.resolved_confident;
    out.tallies.resolved_tie += o.tallies.resolved_tie;
    out.tallies.external += o.tallies.external;
    out.tallies.masked += o.tallies.masked;
  }
  s.similar_pairs = std::move(pairing.pairs);
  s.similar_dirty_ids = std::move(pairing.changed);
  return out;
}

uint64_t bucket_of_row(std::span<const uint64_t> bases, uint64_t row) {
  if (bases.size() < 2) return 0;
  // The closing total is left out of the search, so a row at or past it still lands in the last
  // bucket. With bases {0, 10, 10, 25}, row 10 passes all three starts and gives bucket 2,
  // skipping the empty bucket 1.
  auto at = std::upper_bound(bases.begin(), bases.end() - 1, row);
  return at == bases.begin() ? 0 : static_cast<uint64_t>(at - bases.begin()) - 1;
}

Result<StableBlocks> stable_blocks(const BucketMap& map, const DefsStableSession& session) {
  StableBlocks out;
  out.blocks.reserve(session.files.size());
  for (size_t k = 0; k < session.files.size(); ++k) {
    const StableSessionFile& f = session.files[k];
    const FileTableEntry* e = map.find_file(f.file_key);
    if (e == nullptr) return fail_msg("defs-stable: file outside the prior universe");
    if (e->rows != f.rows.size()) return fail_msg("defs-stable: node row count moved — not defs-stable");
    out.blocks.push_back({e->first_row, bucket_of_row(map.bases(), e->first_row), e->rows});
    out.index.push_back({e->first_row, e->first_row + e->rows, k});
  }
  // The binary search in `edited_block_of` depends on this order; the ordinal in each entry keeps
  // the link to the session file.
  std::sort(out.index.begin(), out.index.end());
  return out;
}

std::optional<uint64_t> edited_block_of(std::span<const BlockIndexEntry> index, uint64_t row) {
  auto at = std::upper_bound(index.begin(), index.end(), row,
                             [](uint64_t r, const BlockIndexEntry& e) { return r < e.first_row; });
  if (at == index.begin()) return std::nullopt;
  // With blocks [5, 8) and [20, 22), row 9 steps back to [5, 8) and fails the end test, so no
  // session file holds it.
  --at;
  if (at->end_row > row) return at->ordinal;
  return std::nullopt;
}

}  // namespace tembic

/*
 * Builds the last row sets of a surgery from prior data and the session's fresh results, and
 * leaves the writing to its caller. Prior rows that survive are moved to successor ids through the
 * identity; rows whose source is replaced are left out and supplied again from the plan or the
 * seals. The functions keep no state between calls and none uses another's result, but the usage
 * pairs need the prior session evidence to have been collected first.
 */
#include "index/incremental/defs_changed/families.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/xxh3.h"
#include "index/build_common/stages/dataflow_rows.h"
#include "kg/node_access.h"
#include "kg/sig_store.h"

namespace tembic {

// A pair the session keeps lands in both collections: a name used by file 7 before and after the
// edit is removed once and added once. The two therefore have to be applied together.
UsagePairs defs_changed_usage_pairs(const DefsChangedPlan& plan, const PriorSessionEvidence& prior_session) {
  UsagePairs out;
  for (const auto& [key, records] : prior_session)
    for (const EvidenceRecord& r : records) out.removed.insert({r.name_hash, key});
  for (const SessionFileEntry& f : plan.session_files)
    for (const EvidenceRecord& r : f.evidence) out.added.push_back({r.name_hash, f.file_key});
  std::sort(out.added.begin(), out.added.end());
  out.added.erase(std::unique(out.added.begin(), out.added.end()), out.added.end());
  return out;
}

Result<std::vector<DataflowRow>> defs_changed_dataflow_rows(const DefsChangedContext& ctx) {
  std::optional<std::vector<DataflowRow>> prior = read_dataflow(ctx.prior_dir);
  if (!prior) return fail_msg("defs-changed: prior dataflow unreadable");
  const std::vector<FileTableEntry>& prior_files = ctx.prior_map->files();
  std::vector<DataflowRow> rows;
  rows.reserve(prior->size());
  // The caller's file alone decides whether a row is carried. Session rows leave before
  // translation, since their ends may have no successor, and fresh ones replace them below. For
  // the others, a callee without a successor fails the whole call.
  for (DataflowRow& r : *prior) {
    const auto file = file_of_row(prior_files, r.caller);
    if (!file) return fail_msg("defs-changed: dataflow row outside the universe");
    if (is_session_key(ctx.identity, file->first)) continue;
    auto caller = translate_row_or_fail(ctx.identity, r.caller);
    if (!caller) return fail(std::move(caller).error());
    auto callee = translate_row_or_fail(ctx.identity, r.callee);
    if (!callee) return fail(std::move(callee).error());
    r.caller = *caller;
    r.callee = *callee;
    rows.push_back(std::move(r));
  }
  for (const SessionFileEntry& f : ctx.plan.session_files) {
    std::vector<DataflowRow> fresh = dataflow_rows_of(f.dataflow_rows);
    std::move(fresh.begin(), fresh.end(), std::back_inserter(rows));
  }
  return rows;
}

Result<std::vector<NameRow>> defs_changed_name_rows(const DefsChangedContext& ctx) {
  if (!ctx.prior.names) return fail_msg("defs-changed: prior generation has no name index");
  const NameIndex& names = *ctx.prior.names;
  const size_t n = std::min(names.hashes.size(), names.ids.size());
  std::vector<NameRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t row = names.ids[i];
    // A row of an edited block is named again from its seal below.
    if (find_edited_block(ctx.identity, row)) continue;
    // Unlike a data flow row, an entry that does not translate is dropped without an error.
    if (const std::optional<uint64_t> t = translate_row(ctx.identity.rows, row)) rows.push_back({names.hashes[i], *t});
  }
  // The translation keeps the order of the rows it moves, so the carried
  // entries stay sorted when the prior index was; only the seals' entries
  // are sorted, then merged in.
  const bool carried_sorted = std::is_sorted(rows.begin(), rows.end());
  // Kept as an index because the appends below may reallocate and invalidate an iterator.
  const size_t carried = rows.size();
  const std::vector<IdentityBlock>& blocks = ctx.identity.rows.blocks;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const KnowledgeGraph& seal = *ctx.identity.blocks[k].seal;
    for (uint64_t i = 0; i < seal.node_count; ++i)
      if (const std::optional<std::string_view> name = node_name(seal, i))
        rows.push_back({xxh3_64(*name), blocks[k].successor_first + i});
  }
  const auto fresh = rows.begin() + static_cast<std::ptrdiff_t>(carried);
  if (!carried_sorted) std::sort(rows.begin(), fresh);
  std::sort(fresh, rows.end());
  std::inplace_merge(rows.begin(), fresh, rows.end());
  return rows;
}

}  // namespace tembic

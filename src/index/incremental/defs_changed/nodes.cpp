/*
 * Decides whether the calls moved, computes SCC sizes over the successor's calls, and writes the
 * staging node store bucket by bucket. Prior calls are brought into successor ids first, so they
 * can be compared and joined with the session's resolved edges, which already use them. When the
 * context holds recomputed sizes, every bucket is examined; without them only touched buckets are,
 * and their sizes come from the stored column. Each slab written also updates its record in the
 * patched table of contents, which is finished after the last bucket.
 */
#include "index/incremental/defs_changed/nodes.h"

#include <algorithm>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "graph/adjacency.h"
#include "graph/components.h"
#include "graph/edge_kind.h"
#include "kg/bucketed_family.h"
#include "kg/edge_slab.h"
#include "kg/node_store.h"
#include "kg/node_splice.h"
#include "kg/store_conventions.h"
#include "segment/segment.h"

namespace tembic {

namespace {

constexpr uint8_t kCalls = static_cast<uint8_t>(EdgeRelation::Calls);

// Only the relation code is compared, so the rest of the 16-bit kind does not affect whether an
// edge is a call.
bool is_call(uint16_t kind) { return edge_relation_code(kind) == kCalls; }

// The calls of one prior row: (target, kind) in adjacency order, as many as
// the shorter of the two lists give.
Result<std::vector<std::pair<uint32_t, uint16_t>>> prior_calls(const KnowledgeGraph& g, uint64_t row) {
  auto targets = csr_targets(g.forward, row);
  if (!targets) return fail(std::move(targets).error());
  auto kinds = csr_kinds(g.forward, row);
  if (!kinds) return fail(std::move(kinds).error());
  std::vector<std::pair<uint32_t, uint16_t>> out;
  const size_t n = std::min(targets->size(), kinds->size());
  for (size_t i = 0; i < n; ++i)
    if (is_call((*kinds)[i])) out.emplace_back((*targets)[i], (*kinds)[i]);
  return out;
}

// A bucket's prior slab, parsed.
Result<Segment> open_prior_slab(const std::string& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return fail(std::move(mapped).error());
  auto seg = open_segment_bytes(SharedBytes::mapped(std::move(*mapped)));
  // Only a parse failure gets this prefix; a failure to map the file is passed on as it came.
  if (!seg) return fail_msg("defs-changed: prior node slab: " + seg.error().message());
  return std::move(*seg);
}

Result<std::vector<uint32_t>> stored_scc(const Segment& slab) {
  std::optional<size_t> at = find_segment_column(slab, "scc_size");
  if (!at) return fail_msg("defs-changed: slab missing column scc_size");
  std::optional<SegmentColumnView> view = segment_column(slab, *at);
  std::optional<std::vector<uint32_t>> values;
  // A column without a view leaves `values` empty, so the one check below covers both a missing
  // view and a failed copy.
  if (view) values = copy_u32_column(*view);
  if (!values) return fail_msg("defs-changed: scc column not sliceable");
  return std::move(*values);
}

}  // namespace

Result<bool> session_calls_changed(const DefsChangedContext& ctx) {
  const RowIdentity& rows = ctx.identity.rows;
  for (const SessionFileEntry& s : ctx.plan.session_files) {
    const std::vector<FileTableEntry>& files = ctx.prior_map->files();
    auto entry = std::find_if(files.begin(), files.end(), [&](const FileTableEntry& e) { return e.key == s.file_key; });
    if (entry == files.end()) return fail_msg("defs-changed: session file outside the universe");
    // The pairs hold source and target but not the kind, so a call whose kind alone changed does
    // not count as moved.
    PairSet before, after;
    for (uint64_t r = entry->first_row; r < entry->first_row + entry->rows; ++r) {
      auto calls = prior_calls(ctx.prior, r);
      if (!calls) return fail(std::move(calls).error());
      // Skipping before the translation matters: a removed row that made no calls is not a change,
      // while a removed row with calls is.
      if (calls->empty()) continue;
      std::optional<uint64_t> source = translate_row(rows, r);
      if (!source) return true;
      for (const auto& call : *calls) {
        std::optional<uint64_t> target = translate_row(rows, call.first);
        if (!target) return true;
        before.emplace(static_cast<uint32_t>(*source), static_cast<uint32_t>(*target));
      }
    }
    for (const EdgeItem& e : s.resolved_edges)
      if (is_call(e.kind)) after.emplace(e.source, e.target);
    if (!pair_set_eq(before, after)) return true;
  }
  return false;
}

Result<std::vector<uint32_t>> successor_scc_sizes(const DefsChangedContext& ctx) {
  const DefsChangedIdentity& id = ctx.identity;
  const uint64_t n = id.successor->total_rows();
  // Indexed by successor row, to match the session ranges. The ranges are clamped to `n` so that
  // the marking stays inside the vector.
  std::vector<bool> in_session(n, false);
  for (const RowRange& r : id.session_ranges)
    for (uint64_t row = r.first; row < std::min(r.second, n); ++row) in_session[row] = true;

  std::vector<uint32_t> sources, targets;
  std::vector<uint16_t> kinds;
  for (uint64_t r = 0; r < ctx.prior.node_count; ++r) {
    // Rows of an edited block that are not unmoved have no successor.
    std::optional<uint64_t> source = translate_row(id.rows, r);
    // Session rows are passed over because their calls come from the resolved edges below; taking
    // both would mix old calls with new ones. The bound is tested before the lookup in
    // `in_session`.
    if (!source || *source >= n || in_session[*source]) continue;
    auto calls = prior_calls(ctx.prior, r);
    if (!calls) return fail(std::move(calls).error());
    for (auto [t, kind] : *calls) {
      std::optional<uint64_t> target = translate_row(id.rows, t);
      // A caller outside the session has no fresh edges to fall back on, so its prior call must
      // still have a target. Dropping the call instead could change the component sizes unnoticed.
      if (!target) return fail_msg("defs-changed: a non-dirty call targets the edited block");
      sources.push_back(static_cast<uint32_t>(*source));
      targets.push_back(static_cast<uint32_t>(*target));
      kinds.push_back(kind);
    }
  }
  for (const SessionFileEntry& s : ctx.plan.session_files)
    for (const EdgeItem& e : s.resolved_edges)
      if (is_call(e.kind)) {
        // These ends are successor rows already and must not be translated again.
        sources.push_back(e.source);
        targets.push_back(e.target);
        kinds.push_back(e.kind);
      }
  return compute_scc(static_cast<uint32_t>(n), sources, targets, kinds);
}

Result<std::vector<RawNodeColumns>> gather_seal_columns(const DefsChangedIdentity& identity,
                                                        std::span<const size_t> blocks) {
  std::vector<RawNodeColumns> out;
  out.reserve(blocks.size());
  for (size_t k : blocks) {
    auto columns = raw_node_columns(*identity.blocks[k].seal);
    if (!columns) return fail(std::move(columns).error());
    out.push_back(std::move(*columns));
  }
  return out;
}

Result<std::vector<uint32_t>> carried_scc_slice(std::span<const uint32_t> prior, std::span<const SccSliceBlock> blocks,
                                                uint64_t successor_rows) {
  // Every block inside the stored column and after the one before it, so
  // that each read below stays under the column's length.
  uint64_t end = 0;
  for (const SccSliceBlock& b : blocks) {
    if (b.start < end || b.end < b.start || b.end > prior.size())
      return fail_msg("defs-changed: carried scc slice disagrees");
    end = b.end;
  }
  // For example, prior {4, 2, 7, 1, 3} with a block [1, 3), mask {1, 0} and 3 fresh rows gives 4
  // from before the block, then 2 for the unmoved row, 1 for the replaced row and 1 for the added
  // row, then 1 and 3 from after it. The result {4, 2, 1, 1, 1, 3} has 5 - 2 + 3 = 6 values, which
  // `successor_rows` must equal.
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(successor_rows));
  uint64_t pos = 0;
  for (const SccSliceBlock& b : blocks) {
    out.insert(out.end(), prior.begin() + pos, prior.begin() + b.start);
    // Fresh rows at or past this offset have no prior row in the block. The limit keeps them from
    // reading the mask past its end or taking the size of a row that follows the block.
    const uint64_t kept = std::min<uint64_t>(b.unmoved_mask.size(), b.end - b.start);
    for (uint64_t d = 0; d < b.fresh_rows; ++d)
      out.push_back(d < kept && b.unmoved_mask[d] == 1 ? prior[b.start + d] : 1);
    pos = b.end;
  }
  out.insert(out.end(), prior.begin() + pos, prior.end());
  if (out.size() != successor_rows) return fail_msg("defs-changed: carried scc slice disagrees");
  return out;
}

Status<> write_successor_node_store(const DefsChangedContext& ctx, std::vector<uint8_t> prior_toc) {
  const DefsChangedIdentity& id = ctx.identity;
  const std::vector<uint64_t>& prior_bases = ctx.prior_map->bases();
  const std::vector<uint64_t>& bases = id.successor->bases();
  const uint32_t bucket_count = ctx.prior_map->bucket_count();
  const std::string prior_nodes = path_join(ctx.prior_dir, "nodes");
  auto toc = FamilyTocPatch<NodeTocRecord>::of_bytes(node_toc_format(), std::move(prior_toc));
  if (!toc) return fail_msg("defs-changed: node TOC too short");

  for (uint32_t b = 0; b < bucket_count; ++b) {
    const bool touched = std::binary_search(id.touched.begin(), id.touched.end(), b);
    if (!touched && !ctx.scc_sizes) continue;
    // Successor bounds of the bucket. They index the recomputed sizes and give the new row count,
    // whereas offsets into the prior slab have to use `prior_bases`.
    const uint64_t lo = bases[b], hi = bases[b + 1];
    const std::string slab_file = slab_name(b, ".tseg"), heap_file = slab_name(b, ".heap");
    auto slab = open_prior_slab(path_join(prior_nodes, slab_file));
    if (!slab) return fail(std::move(slab).error());
    std::span<const uint32_t> recomputed;
    if (ctx.scc_sizes) recomputed = std::span<const uint32_t>(*ctx.scc_sizes).subspan(lo, hi - lo);
    if (b >= toc->bucket_count()) return fail_msg("defs-changed: node TOC too short");
    NodeTocEntry record = toc->record(b);

    if (!touched) {
      auto stored = stored_scc(*slab);
      if (!stored) return fail(std::move(stored).error());
      // Equal sizes leave the carried slab and its record as they are. The four-iterator form also
      // compares lengths, so a stored column of another length counts as different.
      if (std::equal(stored->begin(), stored->end(), recomputed.begin(), recomputed.end())) continue;
      auto rebuilt = rebuild_slab_scc(*slab, recomputed);
      if (!rebuilt) return fail(std::move(rebuilt).error());
      if (auto st = toc->write_slab(ctx.staging_dir, b, 0, rebuilt->slab); !st) return st;
      // Only the slab fields change. The record was copied from the prior one, so its row count
      // and heap fields still describe the carried heap run.
      record.node_len = rebuilt->slab.size();
      record.node_hash = rebuilt->slab_digest;
      toc->set_record(b, record);
      continue;
    }

    auto heap = MappedFile::open(path_join(prior_nodes, heap_file));
    if (!heap) return fail(std::move(heap).error());
    // Indices are collected in identity order, which ascends by prior first row.
    // `carried_scc_slice` refuses blocks in another order, and `columns` below lines up with this
    // list by position.
    std::vector<size_t> here;
    for (size_t k = 0; k < id.blocks.size(); ++k)
      if (id.blocks[k].bucket == b) here.push_back(k);
    auto columns = gather_seal_columns(id, here);
    if (!columns) return fail(std::move(columns).error());
    std::vector<SpliceEntry> splices;
    std::vector<SccSliceBlock> slice_blocks;
    for (size_t i = 0; i < here.size(); ++i) {
      const IdentityBlock& block = id.rows.blocks[here[i]];
      // Offsets are relative to the prior bucket: with a prior base of 1000, a block on rows
      // [1040, 1060) becomes [40, 60). The successor base may differ once an earlier bucket has
      // grown or shrunk.
      const uint64_t start = block.prior_first - prior_bases[b], end = block.prior_end - prior_bases[b];
      // The splice borrows its columns by pointer, so `columns` must stay alive and unresized
      // until `splice_node_slabs` returns.
      splices.push_back({start, end, &(*columns)[i]});
      slice_blocks.push_back({start, end, block.unmoved_mask, block.fresh_rows});
    }
    // Declared outside the branch because `sizes` may view it during the splice.
    std::vector<uint32_t> carried;
    std::span<const uint32_t> sizes = recomputed;
    if (!ctx.scc_sizes) {
      auto stored = stored_scc(*slab);
      if (!stored) return fail(std::move(stored).error());
      auto slice = carried_scc_slice(*stored, slice_blocks, hi - lo);
      if (!slice) return fail(std::move(slice).error());
      carried = std::move(*slice);
      sizes = carried;
    }
    auto spliced = splice_node_slabs(*slab, heap->bytes(), splices, sizes);
    if (!spliced) return fail(std::move(spliced).error());
    if (auto st = toc->write_slab(ctx.staging_dir, b, 0, spliced->slab); !st) return st;
    if (auto st = toc->write_slab(ctx.staging_dir, b, 1, spliced->heap); !st) return st;
    // A splice replaces both runs, so the whole record is set, with the successor's row count.
    toc->set_record(b, {static_cast<uint32_t>(hi - lo), spliced->slab.size(), spliced->slab_digest, spliced->heap.size(),
                        spliced->heap_digest});
  }

  // The successor's file table has the prior's shape: as many files.
  const std::vector<FileTableEntry>& files = id.successor->files();
  // The tail is replaced in place of the old one, so its length is checked against the successor's
  // file count first. A failure in any bucket has returned before this point, and the table of
  // contents is finished only after the slabs it describes were written.
  if (toc->tail().size() != 8 + kFileTableRecordSize * files.size())
    return fail_msg("defs-changed: node TOC file table shape moved");
  ByteWriter table;
  put_file_table(table, files);
  toc->set_tail(table.take());
  return toc->finish(ctx.staging_dir);
}

}  // namespace tembic

/*
 * Rebuilds the outgoing edges of dirty rows and edited blocks and carries the rest over from the
 * prior generation under new row numbers. The edges phase computes the dirty set and the
 * similar_to rows once, passes each affected bucket's prior slab through the bucket rewrite and
 * returns the new rows. The graph cache takes those rows, so it runs afterwards: it flattens them
 * and the prior adjacency into one edge list for the forward side. The reverse side instead
 * repeats the keep-or-replace decisions as phase masks over the prior in-edges, so a changed rule
 * must be changed in both places.
 */
#include "index/incremental/defs_changed/edges.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "graph/adjacency.h"
#include "graph/edge_kind.h"
#include "index/incremental/defs_stable/edges.h"
#include "index/incremental/defs_stable/session.h"
#include "kg/edge_store.h"
#include "kg/graph_file.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {

namespace {


// The edited block of a file key, or null.
const IdentityBlock* block_of_key(const DefsChangedIdentity& identity, uint64_t key) {
  // A linear scan over the edited blocks, repeated for each kept row that is checked.
  for (const IdentityBlock& b : identity.rows.blocks)
    if (b.file_key == key) return &b;
  return nullptr;
}

// A prior row kept in a rewritten slab names its target by (file, offset);
// inside an edited file that offset holds the same node only when it is
// unmoved.
Status<> check_kept_target(const DefsChangedIdentity& identity, const EdgeSlabRow& row) {
  // No block means the target's file was not edited, so its (file, offset) pair still names the
  // same node even if the file's first row shifted.
  const IdentityBlock* block = block_of_key(identity, row.target_key);
  if (!block) return Unit{};
  // With a mask of {1, 1, 0}, offsets 0 and 1 pass, while offset 2 and anything from 3 up fall
  // through to the error.
  if (row.target_offset < block->unmoved_mask.size() && block->unmoved_mask[row.target_offset] == 1) return Unit{};
  return fail_msg("defs-changed: a non-dirty edge targets the edited block");
}

// The first session range in plan order that holds `row`.
std::optional<size_t> session_of(const DefsChangedIdentity& identity, uint64_t row) {
  // Ranges are half-open, so a row equal to `second` belongs to no range here unless a later one
  // starts there, and an empty range matches nothing.
  for (size_t m = 0; m < identity.session_ranges.size(); ++m)
    if (row >= identity.session_ranges[m].first && row < identity.session_ranges[m].second) return m;
  return std::nullopt;
}

// A session file's edges of one source, in list order, as slab rows.
Status<> append_session_edges(const BucketMap& successor, uint64_t bucket_first, std::span<const EdgeItem> edges,
                              uint64_t source, std::vector<EdgeSlabRow>& out) {
  // The whole list is scanned once per source, which needs no order by source in the list and
  // keeps the relative order of the edges that match.
  for (const EdgeItem& e : edges) {
    if (e.source != source) continue;
    auto row = edge_row(successor, bucket_first, e.source, e.target, e.kind);
    if (!row) return fail(std::move(row).error());
    out.push_back(*row);
  }
  return Unit{};
}

// All new edges of one source row. Runs are collected out of order and sorted by `local` at the
// end of the bucket rewrite.
struct Run {
  // The source's offset from the successor base of its bucket, which is also the `source_offset`
  // of its rows.
  uint32_t local = 0;
  std::vector<EdgeSlabRow> rows;
};

// Per prior row, the log phases whose edges from it `defs_changed_bucket_edges`
// replaces: an unmoved row of an edited block keeps only its co-change
// edges; a dirty row its structural and co-change ones, and its resolved and
// request ones outside every session range.
constexpr uint8_t kAllButCochange = 0b11101, kSessionPhases = 0b10100, kSimilarPhase = 0b01000;

// The successor's reverse adjacency in the full build's order: the prior
// in-edges through the row identity, less the replaced ones, with the seals'
// structural edges, the session files' edges and the dirty sources'
// similar_to edges merged in at their places in the log.
Result<CsrAdjacency> changed_reverse(const DefsChangedContext& ctx, std::span<const uint32_t> targets) {
  // The edges dropped and added below must match what `defs_changed_bucket_edges` drops and adds,
  // or the forward and reverse adjacencies would describe different graphs.
  const DefsChangedIdentity& identity = ctx.identity;
  const uint64_t n = identity.successor->total_rows();
  const uint64_t prior_n = ctx.prior_map->total_rows();
  const DirtyRows dirty = defs_changed_dirty_rows(identity, ctx.plan.similar_dirty_ids);
  // Prior rows with no successor keep kNoRow, which is how the merge can tell that a source is
  // gone.
  std::vector<uint32_t> successor_of(prior_n, kNoRow);
  std::vector<uint8_t> replaced(prior_n, 0);
  for (uint64_t p = 0; p < prior_n; ++p) {
    const std::optional<uint64_t> t = translate_row(identity.rows, p);
    if (!t) continue;
    successor_of[p] = static_cast<uint32_t>(*t);
    // Edited blocks are tested before dirtiness because a row can be both. The dirty mask leaves
    // phase 0 in place, so the prior structural edges would stay beside the ones added from the
    // seal.
    if (find_edited_block(identity, p)) {
      replaced[p] = kAllButCochange;
    } else if (dirty.all.contains(static_cast<uint32_t>(*t))) {
      // Inside a session range this gives 0b01000 | 0b10100 = 0b11100, so only phases 0 and 1
      // survive from the prior graph. Outside one it is 0b01000 and only the similar_to edges go.
      replaced[p] = kSimilarPhase | (session_of(identity, *t) ? kSessionPhases : 0);
    }
  }

  // Everything added from here on is already in successor ids and carries its own log position, so
  // these three loops may append in whatever order suits them.
  std::vector<LoggedEdge> added;
  for (size_t k = 0; k < identity.rows.blocks.size(); ++k) {
    const IdentityBlock& block = identity.rows.blocks[k];
    const KnowledgeGraph& seal = *identity.blocks[k].seal;
    // A seal numbers its rows from zero, so both ends of its edges are shifted by the block's
    // successor first row. With a first row of 40, the seal edge 2 -> 5 becomes 42 -> 45. The
    // index `i` counts within the in-list of `d`, so it orders edges of one target only.
    for (uint64_t d = 0; d < block.fresh_rows; ++d) {
      auto sources = csr_targets(seal.reverse, d);
      auto kinds = csr_kinds(seal.reverse, d);
      if (!sources) return fail(std::move(sources).error());
      if (!kinds) return fail(std::move(kinds).error());
      for (size_t i = 0; i < std::min(sources->size(), kinds->size()); ++i)
        if (edge_log_phase((*kinds)[i]) == 0)
          added.push_back({static_cast<uint32_t>(block.successor_first + d),
                           static_cast<uint32_t>(block.successor_first + (*sources)[i]), 0, block.successor_first, i,
                           (*kinds)[i]});
    }
  }
  const std::vector<SessionFileEntry>& files = ctx.plan.session_files;
  // Range `m` and session file `m` describe the same file, so the two lists must stay in the same
  // order.
  for (size_t m = 0; m < identity.session_ranges.size() && m < files.size(); ++m) {
    const auto& range = identity.session_ranges[m];
    // One counter runs through the resolved and then the request edges of a file, so edges of the
    // same log part keep their list order.
    uint64_t seq = 0;
    for (const auto* list : {&files[m].resolved_edges, &files[m].request_edges})
      for (const EdgeItem& e : *list)
        if (session_of(identity, e.source) == m)
          added.push_back({e.target, e.source, edge_log_part(e.kind), range.first, seq++, e.kind});
  }
  // A pair yields an in-edge for each direction whose source is dirty. The direction from a clean
  // source is not added, because that source's prior similar_to edges were left in place above.
  for (const SimilarPair& p : ctx.plan.similar_pairs) {
    const uint16_t kind = make_edge_kind(EdgeRelation::SimilarTo, p.grade);
    for (auto [source, target] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}})
      if (dirty.all.contains(static_cast<uint32_t>(source)))
        added.push_back({static_cast<uint32_t>(target), static_cast<uint32_t>(source), 3, source, 0, kind});
  }
  return merge_in_edges({ctx.prior.reverse, successor_of, replaced}, std::move(added), targets, n, "defs-changed");
}

}  // namespace

DirtyRows defs_changed_dirty_rows(const DefsChangedIdentity& identity, std::span<const uint32_t> similar_dirty_ids) {
  DirtyRows out;
  const std::vector<uint64_t>& successor_bases = identity.successor->bases();
  for (const auto& range : identity.session_ranges) {
    // An empty range must be skipped before the lookup below: indexing `by_bucket` creates an
    // entry, and the edges phase rewrites every bucket that has one, even with an empty set.
    if (range.first >= range.second) continue;
    // The bucket of the first row is used for the whole range, which relies on a file's rows never
    // being split between buckets.
    std::set<uint32_t>& rows = out.by_bucket[static_cast<uint32_t>(bucket_of_row(successor_bases, range.first))];
    for (uint64_t row = range.first; row < range.second; ++row) {
      rows.insert(static_cast<uint32_t>(row));
      out.all.insert(static_cast<uint32_t>(row));
    }
  }
  // An id may already be present from a session range; the sets absorb the duplicate.
  for (const uint32_t id : similar_dirty_ids) {
    out.by_bucket[static_cast<uint32_t>(bucket_of_row(successor_bases, id))].insert(id);
    out.all.insert(id);
  }
  return out;
}

Result<SimilarMap> defs_changed_similar_map(std::span<const SimilarPair> pairs, const DirtyRows& dirty,
                                            const BucketMap& successor) {
  SimilarMap out;
  const std::vector<uint64_t>& bases = successor.bases();
  for (const SimilarPair& p : pairs) {
    const uint16_t kind = make_edge_kind(EdgeRelation::SimilarTo, p.grade);
    // For a pair (5, 9) where only 9 is dirty, the result is a single row 9 -> 5. Row 5 keeps its
    // prior similar_to rows when its run is carried.
    for (auto [source, target] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
      if (!dirty.all.contains(source)) continue;
      // The base passed is that of the source's bucket, since slab rows store their source
      // relative to it.
      auto row = edge_row(successor, bases[bucket_of_row(bases, source)], source, target, kind);
      if (!row) return fail(std::move(row).error());
      // Rows of one source stay in the order of `pairs`, and the bucket rewrite copies them out in
      // that order.
      out[source].push_back(*row);
    }
  }
  return out;
}

Result<std::vector<EdgeSlabRow>> defs_changed_bucket_edges(const DefsChangedContext& ctx, uint32_t b,
                                                           std::span<const EdgeSlabRow> prior_rows,
                                                           const DirtyRows& dirty, const SimilarMap& similar) {
  const DefsChangedIdentity& identity = ctx.identity;
  const BucketMap& successor = *ctx.identity.successor;
  const std::vector<uint64_t>& prior_bases = ctx.prior_map->bases();
  // The same bucket number indexes both maps, but its base may differ: P is where the bucket
  // starts in prior rows, S in successor rows.
  const uint64_t P = prior_bases[b], S = successor.bases()[b];
  const uint64_t count = prior_bases[b + 1] - P;
  const std::vector<SessionFileEntry>& files = ctx.plan.session_files;

  std::vector<Run> runs;
  // The co-change rows of each unmoved row of an edited block, by prior row:
  // a rebuilt block keeps them after its structural rows.
  std::unordered_map<uint64_t, std::vector<EdgeSlabRow>> kept_cochange;
  // The cursor only moves forward, taking the rows of each local source in turn. With source
  // offsets 0, 0, 2, 1 it takes two rows for 0, none for 1 and one for 2, then stops at the last
  // row, which the check after the loop reports.
  size_t cursor = 0;
  for (uint64_t x = 0; x < count; ++x) {
    size_t end = cursor;
    while (end < prior_rows.size() && prior_rows[end].source_offset == x) ++end;
    const std::span<const EdgeSlabRow> run = prior_rows.subspan(cursor, end - cursor);
    cursor = end;
    const uint64_t r = P + x;

    // Rows of an edited block are not carried as runs. Their edges are rebuilt from the seal and
    // the session further down, and only the co-change rows, which neither of those supplies, are
    // saved here.
    if (const std::optional<size_t> k = find_edited_block(identity, r)) {
      const IdentityBlock& block = identity.rows.blocks[*k];
      const uint64_t d = r - block.prior_first;
      if (d < block.unmoved_mask.size() && block.unmoved_mask[d] == 1)
        for (const EdgeSlabRow& row : run)
          if (edge_log_phase(row.kind) == 1) {
            if (auto st = check_kept_target(identity, row); !st) return fail(std::move(st).error());
            kept_cochange[r].push_back(row);
          }
      continue;
    }
    const std::optional<uint64_t> t = translate_row(identity.rows, r);
    if (!t) return fail_msg("defs-changed: untranslatable carried source");
    // If P is 100, S is 104 and a file earlier in the bucket grew by 3 rows, prior row 110 becomes
    // 117 and its local offset goes from 10 to 13.
    Run out{static_cast<uint32_t>(*t - S), {}};
    auto keep = [&](const EdgeSlabRow& row) -> Status<> {
      if (auto st = check_kept_target(identity, row); !st) return st;
      // Only the source offset is rewritten. The target is stored as file key and offset, which a
      // shift of whole files does not change.
      EdgeSlabRow moved = row;
      moved.source_offset = out.local;
      out.rows.push_back(moved);
      return Unit{};
    };
    auto keep_phase = [&](uint8_t phase) -> Status<> {
      for (const EdgeSlabRow& row : run)
        if (edge_log_phase(row.kind) == phase)
          if (auto st = keep(row); !st) return st;
      return Unit{};
    };

    // A clean source keeps its run in its existing order, so it needs no phase check, but each
    // target is still verified.
    if (!dirty.all.contains(static_cast<uint32_t>(*t))) {
      for (const EdgeSlabRow& row : run)
        if (auto st = keep(row); !st) return fail(std::move(st).error());
      runs.push_back(std::move(out));
      continue;
    }
    // A dirty run is taken apart and put back together phase by phase. That reproduces the order
    // of the kept rows only if the phases never decrease, so a run with phases 0, 2, 1 is refused
    // rather than silently reordered.
    for (size_t i = 1; i < run.size(); ++i)
      if (edge_log_phase(run[i].kind) < edge_log_phase(run[i - 1].kind))
        return fail_msg("defs-changed: prior edge run interleaves log phases — premise violated");
    // From here the rows go out in log phase order: structural, co-change, resolved, similar_to,
    // request. Moving one of these steps would change the slab's edge order and break the premise
    // checked above for the next build.
    if (auto st = keep_phase(0); !st) return fail(std::move(st).error());
    if (auto st = keep_phase(1); !st) return fail(std::move(st).error());
    const std::optional<size_t> m = session_of(identity, *t);
    // Inside a session the prior resolved rows are dropped without a target check, so they may
    // point at moved nodes. Outside one they are kept, and such a target fails the build.
    if (m) {
      if (auto st = append_session_edges(successor, S, files[*m].resolved_edges, *t, out.rows); !st)
        return fail(std::move(st).error());
    } else if (auto st = keep_phase(2); !st) {
      return fail(std::move(st).error());
    }
    // The prior similar_to rows are never kept for a dirty source, so a source missing from the
    // map ends up with none.
    if (auto s = similar.find(static_cast<uint32_t>(*t)); s != similar.end())
      out.rows.insert(out.rows.end(), s->second.begin(), s->second.end());
    if (m) {
      if (auto st = append_session_edges(successor, S, files[*m].request_edges, *t, out.rows); !st)
        return fail(std::move(st).error());
    } else if (auto st = keep_phase(4); !st) {
      return fail(std::move(st).error());
    }
    runs.push_back(std::move(out));
  }
  // Leftover rows are either out of order or have a source offset at or past the bucket's prior
  // row count; both would otherwise be lost without notice.
  if (cursor != prior_rows.size()) return fail_msg("defs-changed: prior edge slab rows out of source order");

  // `identity.rows.blocks` and `identity.blocks` are parallel, and `k` selects the same edited
  // file in both.
  for (size_t k = 0; k < identity.rows.blocks.size(); ++k) {
    const IdentityBlock& block = identity.rows.blocks[k];
    if (identity.blocks[k].bucket != b) continue;
    const KnowledgeGraph& seal = *identity.blocks[k].seal;
    const SessionFileEntry* file = nullptr;
    for (const SessionFileEntry& f : files)
      if (f.file_key == block.file_key) {
        file = &f;
        break;
      }
    // The session file is looked up by key, not by `k`, because session files can include files
    // that were not edited.
    if (!file) return fail_msg("defs-changed: edited file missing from the plan");
    for (uint64_t d = 0; d < block.fresh_rows; ++d) {
      const uint64_t y = block.successor_first + d;
      Run out{static_cast<uint32_t>(y - S), {}};
      auto targets = csr_targets(seal.forward, d);
      auto kinds = csr_kinds(seal.forward, d);
      if (!targets) return fail(std::move(targets).error());
      if (!kinds) return fail(std::move(kinds).error());
      for (size_t i = 0; i < std::min(targets->size(), kinds->size()); ++i) {
        // Only structural edges are taken from the seal; the other phases come from the sources
        // handled below.
        if (edge_log_phase((*kinds)[i]) != 0) continue;
        auto row = edge_row(successor, S, y, block.successor_first + (*targets)[i], (*kinds)[i]);
        if (!row) return fail(std::move(row).error());
        out.rows.push_back(*row);
      }
      if (auto c = kept_cochange.find(block.prior_first + d); c != kept_cochange.end())
        for (EdgeSlabRow row : c->second) {
          row.source_offset = out.local;
          out.rows.push_back(row);
        }
      if (auto st = append_session_edges(successor, S, file->resolved_edges, y, out.rows); !st)
        return fail(std::move(st).error());
      if (auto s = similar.find(static_cast<uint32_t>(y)); s != similar.end())
        out.rows.insert(out.rows.end(), s->second.begin(), s->second.end());
      if (auto st = append_session_edges(successor, S, file->request_edges, y, out.rows); !st)
        return fail(std::move(st).error());
      runs.push_back(std::move(out));
    }
  }

  // The carried runs come first and the rebuilt blocks were appended after them, so an edited file
  // in the middle of the bucket has to be sorted back into place.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& c) { return a.local < c.local; });
  std::vector<EdgeSlabRow> rows;
  for (Run& run : runs) rows.insert(rows.end(), run.rows.begin(), run.rows.end());
  return rows;
}

Result<RewrittenEdgeRows> defs_changed_edges_phase(const DefsChangedContext& ctx) {
  const BucketMap& successor = *ctx.identity.successor;
  const DirtyRows dirty = defs_changed_dirty_rows(ctx.identity, ctx.plan.similar_dirty_ids);
  auto similar = defs_changed_similar_map(ctx.plan.similar_pairs, dirty, successor);
  if (!similar) return fail(std::move(similar).error());

  // The patch starts from the prior TOC, so the records of buckets skipped below stay as they were
  // and still describe the carried slabs.
  auto toc_bytes = read_family_toc(ctx.prior_dir, edge_toc_format());
  if (!toc_bytes) return fail_msg("defs-changed: prior edge TOC unreadable");
  auto toc = FamilyTocPatch<SlabTocRecord>::of_bytes(edge_toc_format(), std::move(*toc_bytes));
  if (!toc) return fail_msg("defs-changed: edge TOC too short");

  RewrittenEdgeRows rewritten;
  const std::string prior_edges = path_join(ctx.prior_dir, "edges");
  for (uint32_t b = 0; b < successor.bucket_count(); ++b) {
    // A bucket can need a rewrite without holding a dirty row, so `touched` is consulted too. It
    // must be sorted for the binary search to work.
    if (!dirty.by_bucket.contains(b) && !std::binary_search(ctx.identity.touched.begin(), ctx.identity.touched.end(), b)) continue;
    auto prior_rows = read_edge_slab(path_join(prior_edges, slab_name(b, ".bin")), b);
    if (!prior_rows) return fail(std::move(prior_rows).error());
    auto rows = defs_changed_bucket_edges(ctx, b, *prior_rows, dirty, *similar);
    if (!rows) return fail(std::move(rows).error());

    const EncodedEdgeSlab slab = encode_edge_slab(b, *rows);
    // The rename replaces the carried link; the prior file is never written.
    if (auto st = toc->write_slab(ctx.staging_dir, b, 0, slab.bytes); !st) return fail(std::move(st).error());
    if (!toc->set_record(b, {rows->size(), slab.bytes.size(), slab.digest}))
      return fail_msg("defs-changed: edge TOC too short");
    // The rows are moved out only after the slab has been encoded and its row count recorded.
    rewritten.emplace(b, std::move(*rows));
  }
  // The TOC is finished after the last slab, so an error in the loop returns before it is
  // completed.
  if (auto st = toc->finish(ctx.staging_dir); !st) return fail(std::move(st).error());
  phase_trace("defs-changed surgery: edges done");
  return rewritten;
}

Result<SuccessorEdgeList> defs_changed_edge_list(const DefsChangedContext& ctx,
                                                 const RewrittenEdgeRows& rewritten) {
  const BucketMap& successor = *ctx.identity.successor;
  // file key -> (successor first row, successor rows)
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> first_rows;
  for (const FileTableEntry& f : successor.files()) first_rows.emplace(f.key, std::make_pair(f.first_row, f.rows));

  SuccessorEdgeList out;
  // The prior edge count is only a size estimate; the lists grow if the successor has more edges.
  const uint64_t reserve = ctx.prior.forward.targets.size();
  out.sources.reserve(reserve);
  out.targets.reserve(reserve);
  out.kinds.reserve(reserve);
  const std::vector<uint64_t>& prior_bases = ctx.prior_map->bases();
  for (uint32_t b = 0; b < successor.bucket_count(); ++b) {
    if (auto w = rewritten.find(b); w != rewritten.end()) {
      const uint64_t S = successor.bases()[b];
      for (const EdgeSlabRow& r : w->second) {
        auto f = first_rows.find(r.target_key);
        // For a target file whose first row is 200 and which has 5 rows, offset 4 resolves to row
        // 204, while offset 5 is refused because it would land in the next file.
        if (f == first_rows.end() || r.target_offset >= f->second.second)
          return fail_msg("defs-changed: edge dst outside the universe");
        out.sources.push_back(static_cast<uint32_t>(S + r.source_offset));
        out.targets.push_back(static_cast<uint32_t>(f->second.first + r.target_offset));
        out.kinds.push_back(r.kind);
      }
      continue;
    }
    // A bucket that was not rewritten is read from the prior in-memory adjacency, so its slab need
    // not be decoded again. Both ends are still prior ids and must be translated.
    for (uint64_t r = prior_bases[b]; r < prior_bases[b + 1]; ++r) {
      const std::optional<uint64_t> source = translate_row(ctx.identity.rows, r);
      if (!source) continue;
      auto targets = csr_targets(ctx.prior.forward, r);
      auto kinds = csr_kinds(ctx.prior.forward, r);
      if (!targets) return fail(std::move(targets).error());
      if (!kinds) return fail(std::move(kinds).error());
      for (size_t i = 0; i < std::min(targets->size(), kinds->size()); ++i) {
        const std::optional<uint64_t> target = translate_row(ctx.identity.rows, (*targets)[i]);
        // A missing target is an error, unlike a missing source: the source is live and its edge
        // was meant to be carried, so dropping it would lose a relation.
        if (!target) return fail_msg("defs-changed: a non-dirty edge targets the edited block");
        out.sources.push_back(static_cast<uint32_t>(*source));
        out.targets.push_back(static_cast<uint32_t>(*target));
        out.kinds.push_back((*kinds)[i]);
      }
    }
  }
  return out;
}

Status<> defs_changed_graph_cache(const DefsChangedContext& ctx, const RewrittenEdgeRows& rewritten) {
  auto edges = defs_changed_edge_list(ctx, rewritten);
  if (!edges) return fail(std::move(edges).error());
  const uint64_t n = ctx.identity.successor->total_rows();
  // Each branch fills its own optional and only reads the edge list, so the two share no written
  // state. Both are set once the fork-join returns.
  std::optional<Result<CsrAdjacency>> forward, reverse;
  par::parallel_invoke([&] { forward = build_csr(n, edges->sources, edges->targets, edges->kinds); },
                       [&] { reverse = changed_reverse(ctx, edges->targets); });
  if (!*forward) return fail(std::move(*forward).error());
  if (!*reverse) return fail(std::move(*reverse).error());

  // The digest is taken over the staging directory, so the successor's node slabs must already be
  // in place there.
  auto digest = node_store_digest(ctx.staging_dir, ctx.identity.successor->bucket_count());
  if (!digest) return fail(std::move(digest).error());
  // The cache files are written only when a stamp exists; without one the phase still succeeds and
  // leaves them unwritten.
  if (const std::optional<GraphStamp> stamp = compute_graph_stamp(ctx.staging_dir, *digest))
    (void)write_graph_bin(ctx.staging_dir, **forward, **reverse, n, *stamp);
  phase_trace("defs-changed surgery: graph cache done");
  return Unit{};
}

}  // namespace tembic

// Owner pass and link rows, with the parallel shard build and merge.
#include "resolve/link_rows.h"

#include <optional>

#include "base/parallel.h"
#include "graph/edge_kind.h"
#include "graph/node_kind.h"

namespace tembic {

std::vector<NodeOwner> owner_pass(const LinkGraphSource& graph) {
  const uint64_t n = graph.node_count();
  std::vector<NodeOwner> owners(n);
  auto sources = graph.edge_sources();
  auto targets = graph.edge_targets();
  auto kinds = graph.edge_kinds();
  // The three columns are read in parallel, so the shortest one bounds the scan.
  const size_t edges = std::min({sources.size(), targets.size(), kinds.size()});
  for (size_t i = 0; i < edges; ++i) {
    // Just the low byte of the kind holds the relation; higher bits are ignored.
    const uint8_t rel = static_cast<uint8_t>(kinds[i] & 0xFF);
    if (rel != 0 && rel != relation_code(EdgeRelation::HasMethod) && rel != relation_code(EdgeRelation::HasField)) continue;
    const uint32_t src = sources[i];
    // Edges from a file give no owner, so a definition directly under a file keeps present at 0
    // and later gets owner id 0. The src < n test keeps node_kind within the graph's rows.
    if (src < n && graph.node_kind(src) == node_kind_byte(NodeKind::File)) continue;
    const uint32_t dst = targets[i];
    if (dst >= n) continue;
    // The last qualifying edge wins: with 5 to 9 followed by 7 to 9, row 9 ends up owned by row 7.
    owners[dst] = {1, src};
  }
  return owners;
}

Result<ResolutionTable> build_table_shard(const LinkShardContext& ctx, std::span<const RowRange> ranges) {
  ResolutionTable shard;
  uint64_t rows = 0;
  // A reversed range counts as zero, as the unsigned subtraction would otherwise wrap to a huge
  // reservation. The sum is an upper bound on candidates, because imports and names never interned
  // add none.
  for (const auto& [b, e] : ranges) rows += e > b ? e - b : 0;
  shard.pending.reserve(rows);

  // One-entry caches for runs of rows with the same owner or path. They save lookups and do not
  // change the result.
  std::optional<uint32_t> owner_row_cached;
  InternId owner_id_cached = 0;
  std::optional<std::pair<uint32_t, uint32_t>> path_cached;
  InternId path_id_cached = 0;
  LanguageFamily family_cached = kFamilyUnknown;

  for (const auto& [begin, end] : ranges) {
    for (uint64_t row = begin; row < end; ++row) {
      auto view = ctx.graph.node_view(row);
      if (!view) return fail_msg("row < node_count");
      if (view->kind == node_kind_byte(NodeKind::File)) {
        auto st = table_add_file(shard, ctx.interner, view->path, row);
        if (!st) return fail(st.error());
        continue;
      }
      if (view->kind == node_kind_byte(NodeKind::Import)) continue;

      if (row >= ctx.owners.size()) return fail_msg("owner index outside the owners (invariant)");
      const NodeOwner owner = ctx.owners[row];
      InternId owner_id = 0;
      if (owner.present != 0) {
        if (owner_row_cached && *owner_row_cached == owner.row) {
          owner_id = owner_id_cached;
        } else {
          if (auto ov = ctx.graph.node_view(owner.row)) {
            owner_id = ctx.interner.intern_find(ov->name);
            // An owner whose name was never interned gets the sentinel id, so its member still
            // counts as owned: owner_id stays nonzero, which candidate_parameters below depends
            // on.
            if (owner_id == 0) {
              auto sentinel = ctx.interner.intern_name(kUnreferencedOwnerKey);
              if (!sentinel) return fail(sentinel.error());
              owner_id = *sentinel;
            }
          }
          owner_row_cached = owner.row;
          owner_id_cached = owner_id;
        }
      }

      InternId path_id;
      // The key is the stored offset and length, not the text. An equal path stored elsewhere
      // merely misses the cache and interns to the same id.
      const std::pair<uint32_t, uint32_t> stored{view->path_off, view->path_len};
      if (path_cached && *path_cached == stored) {
        path_id = path_id_cached;
      } else {
        auto id = ctx.interner.intern_name(view->path);
        if (!id) return fail(id.error());
        path_id = *id;
        path_cached = stored;
        path_id_cached = path_id;
        family_cached = language_family_of_path(view->path);
      }

      // Looks up without inserting, so names that references use must be interned before this
      // pass; a definition with any other name is dropped here.
      const InternId name_id = ctx.interner.intern_find(view->name);
      if (name_id == 0) continue;
      shard.append_pending(name_id, Candidate{row, owner_id, path_id, view->kind, view->exported, family_cached,
                                              candidate_parameters(view->kind, view->signature, owner_id != 0)});
    }
  }
  return shard;
}

uint64_t link_group_size(uint64_t nodes, uint64_t threads) {
  // Zero threads would make the divisor below zero.
  if (threads == 0) threads = 1;
  const uint64_t per = 2 * threads;
  // Rounds up to about two groups per thread, but never below the threshold: 1,000,000 nodes on 8
  // threads give 62,500 rows, or the threshold if that is larger.
  return std::max<uint64_t>((nodes + per - 1) / per, kParallelTableThreshold);
}

Result<ResolutionTable> build_link_table(const LinkGraphSource& graph, ShardedInterner& interner,
                                         std::span<const NodeOwner> owners,
                                         const std::function<void(std::string_view)>& trace) {
  const uint64_t n = graph.node_count();
  LinkShardContext ctx{graph, interner, owners};
  // A small graph is built as one shard on the calling thread and finalized directly, without a
  // merge.
  if (n <= kParallelTableThreshold) {
    const RowRange all{0, n};
    auto shard = build_table_shard(ctx, std::span<const RowRange>(&all, 1));
    if (!shard) return fail(shard.error());
    auto st = table_finalize(*shard);
    if (!st) return fail(st.error());
    return std::move(*shard);
  }

  auto note = [&](std::string_view m) {
    if (trace) trace(m);
  };
  note("table: owner pass done");
  const uint64_t threads = static_cast<uint64_t>(std::max(1, par::max_concurrency()));
  const uint64_t c = link_group_size(n, threads);
  // Rounds up so the last, shorter group is kept: n = 10 and c = 4 give 3 groups, covering rows
  // 0-3, 4-7 and 8-9.
  const uint64_t groups = (n + c - 1) / c;
  std::vector<std::optional<Result<ResolutionTable>>> shards(groups);
  // Each task fills just its own slot, so the vector needs no lock; the interner is the state the
  // tasks share and write.
  par::parallel_for(uint64_t{0}, groups, [&](uint64_t g) {
    const RowRange range{g * c, std::min(n, (g + 1) * c)};
    shards[g].emplace(build_table_shard(ctx, std::span<const RowRange>(&range, 1)));
  });
  std::vector<ResolutionTable> built;
  built.reserve(groups);
  // Shards are collected in group order, not completion order, so the merge receives them by
  // ascending rows and the error returned is that of the lowest failed group.
  for (auto& s : shards) {
    if (!s || !s->ok()) return fail(s ? s->error() : Error{"table shard missing (invariant)"});
    built.push_back(std::move(s->value()));
  }
  note("table: shards built");
  auto merged = table_merge(std::move(built));
  if (!merged) return fail(merged.error());
  note("table: finalized");
  return std::move(*merged);
}

}  // namespace tembic

/*
 * Answers a query with the nodes whose surface vectors lie nearest to it. vector_channel embeds
 * the query, then tries its sources in turn until one yields a hit list. Index searches supply
 * only candidate ids, whose distances rescore_vector_candidates computes afresh, while the full
 * scan and the nodes a carried index does not cover share nearest_of_ids. `nearer` orders hits in
 * the scan and the rescoring alike, and the final cut to the pool relies on lists that are nearest
 * first.
 */
#include "index/search/vector_channel.h"

#include <algorithm>
#include <compare>

#include "ann/embed.h"
#include "ann/kernels.h"
#include "ann/learned_embed.h"
#include "ann/vamana.h"
#include "base/par_collect.h"
#include "graph/id_ranges.h"
#include "index/search/ann_remap.h"
#include "index/search/best_first.h"
#include "index/search/candidate_pool.h"
#include "index/search/dense_scans.h"
#include "index/search/searcher.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// std::strong_order also ranks NaN and tells -0 from +0, so sorting stays well defined for every
// float, which plain < does not give. The id settles ties: at distance 0.5, id 3 comes before id
// 7, so the outcome does not hang on which hit was offered first.
bool nearer(const VectorHit& a, const VectorHit& b) {
  const std::strong_ordering by_distance = std::strong_order(a.distance, b.distance);
  return by_distance != 0 ? by_distance < 0 : a.id < b.id;
}

// The best `limit` hits offered, in a heap whose top is the farthest kept.
using NearestHits = BoundedBest<VectorHit, bool (*)(const VectorHit&, const VectorHit&)>;

// The best `limit` of ids id_at(0) … id_at(count − 1) whose row reads, whose
// kind is not Import and that pass a set filter, by the distance of their
// surface vectors: tasks of scan_task_size ids on the pool, each keeping its
// own best, joined in task order and cut.
template <class IdAt>
std::vector<VectorHit> nearest_of_ids(const Searcher& searcher, std::span<const float> query_vector, uint64_t limit,
                                      const ResolvedFilter& filter, std::string_view prefix, uint64_t count,
                                      IdAt id_at) {
  if (limit == 0) return {};
  const KnowledgeGraph& g = searcher.graph;
  const StaticEmbedder& embedder = searcher.dense.static_embedder;
  const bool filtered = filter.is_set();
  const uint64_t size = scan_task_size(count, pool_threads());
  const std::vector<uint64_t> starts = task_starts(count, size);
  std::vector<VectorHit> hits = par_ordered_concat<VectorHit>(
      std::span<const uint64_t>(starts), [&](uint64_t start, std::vector<VectorHit>& out) {
        // The last task may be short: with count 10, size 4 and start 8 the end is min(10, 12) =
        // 10. The saturating sum keeps a start near the top of the range from wrapping round to a
        // small end.
        const uint64_t end = std::min(count, saturating_add(start, size));
        std::vector<float> surface(static_embedder_width(embedder));
        // A hit among the best `limit` overall is also among the best `limit` of its own task, so
        // dropping the others here loses nothing.
        NearestHits best{limit, nearer, {}};
        for (uint64_t i = start; i < end; ++i) {
          const uint64_t id = id_at(i);
          const std::optional<NodeRecord> row = node_row(g, id);
          if (!row || row->kind == NodeKind::Import) continue;
          if (filtered && !node_passes_filter(filter, searcher, id)) continue;
          embed_node_record(*row, embedder, surface, prefix);
          best.offer({id, l2_distance_sq(query_vector, surface)});
        }
        out.insert(out.end(), best.entries.begin(), best.entries.end());
      });
  keep_best(hits, limit, nearer);
  return hits;
}

std::vector<uint64_t> hit_ids(const std::vector<VectorHit>& hits) {
  std::vector<uint64_t> out;
  out.reserve(hits.size());
  for (const VectorHit& h : hits) out.push_back(h.id);
  return out;
}

// The candidates of the carried vector index the generation was opened
// with: its `limit` + min(limit, stale rows) nearest, remapped onto the
// generation's ids (stale rows dropped), then the best `limit` of the nodes
// it does not cover. Nothing without one.
Result<std::optional<std::vector<uint64_t>>> carried_index_candidates(const Searcher& searcher,
                                                                      std::span<const float> query_vector,
                                                                      uint64_t limit, const ResolvedFilter& filter,
                                                                      std::string_view prefix) {
  using Candidates = std::optional<std::vector<uint64_t>>;
  const std::optional<CarriedAnnIndex>& carried = searcher.dense.carried_ann;
  if (!carried) return Candidates();
  const AnnRemap* remap = &carried->remap;
  // Stale rows vanish in the remap, so more hits are asked for in advance: limit 100 with 30 stale
  // rows asks for 130, while 500 stale rows ask for 200, as the extra never exceeds the limit.
  const std::vector<AnnHit> found =
      ann_search(carried->index, query_vector, saturating_add(limit, std::min(limit, remap->stale_count)));
  // The remap takes a flat list of pairs, hence the 0 after each id: three hits make six entries.
  std::vector<uint64_t> pairs;
  pairs.reserve(2 * found.size());
  for (const AnnHit& hit : found) {
    pairs.push_back(hit.id);
    pairs.push_back(0);
  }
  const std::vector<IdRange> ranges = ann_id_ranges(remap->ranges);
  std::vector<uint64_t> candidates = remap_ids_through_ranges(std::move(pairs), ranges);
  // Here the counter indexes the fresh list, not the graph. hit_ids drops the distances because
  // the caller rescores all candidates together, and its sort makes the order of appending
  // irrelevant.
  const std::vector<uint64_t>& fresh = remap->fresh_ids;
  const std::vector<uint64_t> fresh_best = hit_ids(nearest_of_ids(
      searcher, query_vector, limit, filter, prefix, fresh.size(), [&](uint64_t i) { return fresh[i]; }));
  candidates.insert(candidates.end(), fresh_best.begin(), fresh_best.end());
  return Candidates(std::move(candidates));
}

}  // namespace

// The result is measured against surface vectors of the same embedder, so both must have its
// width. An embedder that is not Learned must be LexicalHashing, as std::get throws on anything
// else.
std::vector<float> static_query_vector(const Searcher& searcher, std::string_view query) {
  const StaticEmbedder& embedder = searcher.dense.static_embedder;
  if (const auto* learned = std::get_if<Learned>(&embedder)) {
    std::vector<float> row(learned->model->dim);
    learned_embed(*learned->model, query, row);
    return row;
  }
  return lexical_hash_embed(query, std::get<LexicalHashing>(embedder).width);
}

std::vector<VectorHit> exhaustive_vector_scan(const Searcher& searcher, std::span<const float> query_vector,
                                              uint64_t limit, const ResolvedFilter& filter, std::string_view prefix) {
  return nearest_of_ids(searcher, query_vector, limit, filter, prefix, searcher.graph.node_count,
                        [](uint64_t i) { return i; });
}

std::vector<VectorHit> rescore_vector_candidates(const Searcher& searcher, std::span<const float> query_vector,
                                                 std::span<const uint64_t> candidates, const ResolvedFilter& filter,
                                                 std::string_view prefix) {
  const bool filtered = filter.is_set();
  std::vector<float> surface(static_embedder_width(searcher.dense.static_embedder));
  std::vector<VectorHit> hits;
  for (const uint64_t id : candidates) {
    if (filtered && !node_passes_filter(filter, searcher, id)) continue;
    embed_node_surface(searcher.graph, searcher.dense.static_embedder, id, surface, prefix);
    hits.push_back({id, l2_distance_sq(query_vector, surface)});
  }
  std::sort(hits.begin(), hits.end(), nearer);
  return hits;
}

Result<std::vector<VectorHit>> vector_channel(const Searcher& searcher, std::string_view query, uint64_t pool,
                                              const ResolvedFilter& filter,
                                              std::optional<std::span<const uint64_t>> candidate_override) {
  if (pool == 0) return std::vector<VectorHit>();
  const std::vector<float> query_vector = static_query_vector(searcher, query);
  const std::string& prefix = searcher.surface_prefix;
  const uint64_t gathered = vector_candidate_pool(pool, filter.is_set());
  const std::optional<AnnIndex>& index = searcher.dense.ann_index;
  // Unset means that no source has answered yet. An empty list counts as an answer: an empty
  // override, or candidates that all fail the filter, gives no hits instead of falling through to
  // the scan.
  std::optional<std::vector<VectorHit>> hits;
  if (candidate_override) {
    hits = rescore_vector_candidates(searcher, query_vector, *candidate_override, filter, prefix);
  } else if (gathered < searcher.dense.ann_crossover) {
    // Stays unset when there is neither an open nor a carried index, which leaves `hits` unset for
    // the sources below.
    std::optional<std::vector<uint64_t>> candidates;
    if (index) {
      candidates.emplace();
      for (const AnnHit& hit : ann_search(*index, query_vector, gathered)) candidates->push_back(hit.id);
    } else {
      auto carried = carried_index_candidates(searcher, query_vector, gathered, filter, prefix);
      if (!carried) return fail(std::move(carried).error());
      candidates = std::move(*carried);
    }
    if (candidates) hits = rescore_vector_candidates(searcher, query_vector, *candidates, filter, prefix);
  }
  // A learned embedder with an open index: the quantised tier's estimates,
  // not rescored.
  if (!hits && index && !std::holds_alternative<LexicalHashing>(searcher.dense.static_embedder)) {
    if (auto scanned = scan_quantized_rows(*index, query_vector, gathered, searcher, filter)) {
      hits.emplace();
      for (const QuantizedHit& hit : *scanned) hits->push_back({hit.id, hit.estimate});
    }
  }
  if (!hits) hits = exhaustive_vector_scan(searcher, query_vector, gathered, filter, prefix);
  // The gathered number or an override may exceed the pool: 40 sorted hits with a pool of 10 keep
  // the first 10. A shorter list is left alone, since resize would pad it with default hits of id
  // 0.
  if (pool < hits->size()) hits->resize(pool);
  return std::move(*hits);
}

}  // namespace tembic

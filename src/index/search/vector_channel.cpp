#include "index/search/vector_channel.h"

#include <algorithm>
#include <compare>

#include "ann/embed.h"
#include "ann/kernels.h"
#include "ann/learned_embed.h"
#include "base/par_collect.h"
#include "index/search/candidate_pool.h"
#include "index/search/searcher.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

bool nearer(const VectorHit& a, const VectorHit& b) {
  const std::strong_ordering by_distance = std::strong_order(a.distance, b.distance);
  return by_distance != 0 ? by_distance < 0 : a.id < b.id;
}

void sort_and_cut(std::vector<VectorHit>& hits, uint64_t limit) {
  if (limit < hits.size()) {
    const auto keep = hits.begin() + static_cast<std::ptrdiff_t>(limit);
    std::nth_element(hits.begin(), keep, hits.end(), nearer);
    hits.erase(keep, hits.end());
  }
  std::sort(hits.begin(), hits.end(), nearer);
}

// The best `limit` hits offered, in a heap whose top is the farthest kept.
class NearestHits {
 public:
  explicit NearestHits(uint64_t limit) : limit_(limit) {}
  void offer(const VectorHit& hit) {
    if (limit_ == 0) return;
    if (heap_.size() < limit_) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    } else if (nearer(hit, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), nearer);
      heap_.back() = hit;
      std::push_heap(heap_.begin(), heap_.end(), nearer);
    }
  }
  void append_to(std::vector<VectorHit>& out) const { out.insert(out.end(), heap_.begin(), heap_.end()); }

 private:
  uint64_t limit_;
  std::vector<VectorHit> heap_;
};

// Node ids per task of the common-prefix pass.
constexpr uint64_t kPrefixBlock = 16384;

}  // namespace

std::string common_directory_prefix(const KnowledgeGraph& g) {
  // The longest common prefix is associative, so blocks of ids reduce on the
  // pool and join in block order; an empty optional is a block without paths.
  using Common = std::optional<std::string_view>;
  auto join = [](Common a, Common b) -> Common {
    if (!a) return b;
    if (!b) return a;
    const auto [end, unused] = std::ranges::mismatch(*a, *b);
    return a->substr(0, static_cast<size_t>(end - a->begin()));
  };
  const std::vector<uint64_t> starts = task_starts(g.node_count, kPrefixBlock);
  const std::vector<Common> blocks =
      par_ordered_concat<Common>(std::span<const uint64_t>(starts), [&](uint64_t start, std::vector<Common>& out) {
        Common common;
        const uint64_t end = std::min(g.node_count, start + kPrefixBlock);
        for (uint64_t id = start; id < end && (!common || !common->empty()); ++id) {
          const std::optional<NodeRecord> row = node_row(g, id);
          if (row && row->kind == NodeKind::File && !row->path.empty()) common = join(common, row->path);
        }
        out.push_back(common);
      });
  Common common;
  for (const Common& block : blocks) common = join(common, block);
  const std::string_view text = common.value_or(std::string_view());
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(text.substr(0, slash + 1));
}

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
  if (limit == 0) return {};
  const KnowledgeGraph& g = searcher.graph;
  const StaticEmbedder& embedder = searcher.dense.static_embedder;
  const bool filtered = filter.is_set();
  const uint64_t size = scan_task_size(g.node_count, pool_threads());
  const std::vector<uint64_t> starts = task_starts(g.node_count, size);
  std::vector<VectorHit> hits = par_ordered_concat<VectorHit>(
      std::span<const uint64_t>(starts), [&](uint64_t start, std::vector<VectorHit>& out) {
        const uint64_t end = std::min(g.node_count, saturating_add(start, size));
        std::vector<float> surface(static_embedder_width(embedder));
        NearestHits best(limit);
        for (uint64_t id = start; id < end; ++id) {
          const std::optional<NodeRecord> row = node_row(g, id);
          if (!row || row->kind == NodeKind::Import) continue;
          if (filtered && !node_passes_filter(filter, searcher, id)) continue;
          embed_node_record(*row, embedder, surface, prefix);
          best.offer({id, l2_distance_sq(query_vector, surface)});
        }
        best.append_to(out);
      });
  sort_and_cut(hits, limit);
  return hits;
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

std::vector<VectorHit> vector_channel(const Searcher& searcher, std::string_view query, uint64_t pool,
                                      const ResolvedFilter& filter,
                                      std::optional<std::span<const uint64_t>> candidate_override) {
  if (pool == 0) return {};
  const std::vector<float> query_vector = static_query_vector(searcher, query);
  const std::string prefix = common_directory_prefix(searcher.graph);
  std::vector<VectorHit> hits =
      candidate_override
          ? rescore_vector_candidates(searcher, query_vector, *candidate_override, filter, prefix)
          : exhaustive_vector_scan(searcher, query_vector, vector_candidate_pool(pool, filter.is_set()), filter,
                                   prefix);
  if (pool < hits.size()) hits.resize(pool);
  return hits;
}

}  // namespace tembic

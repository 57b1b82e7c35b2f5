/*
 * Keeps a graph's similar-to pairs current when the signature rows of some files are swapped. One
 * function reads the pairs back out of the forward adjacency in a fixed order. The scoped pairing
 * splices each swapped file's rows into the ordered row list, and pairs the whole list again only
 * if a splice altered it. The old and new pair lists are then merged to find the nodes whose pairs
 * differ, which works only because both are sorted by the same (a, b, grade) order.
 */
#include "index/incremental/scoped_pairing.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "graph/edge_kind.h"

namespace tembic {

namespace {

bool pair_less(const SimilarPair& x, const SimilarPair& y) {
  return std::tie(x.a, x.b, x.grade) < std::tie(y.a, y.b, y.grade);
}

}  // namespace

ScopedResult<std::vector<SimilarPair>> similar_pairs(const KnowledgeGraph& g) {
  std::vector<SimilarPair> out;
  uint64_t n = std::min<uint64_t>(g.node_count, g.forward.node_count());
  for (uint64_t i = 0; i < n; ++i) {
    auto targets = csr_targets(g.forward, i);
    auto kinds = csr_kinds(g.forward, i);
    if (!targets || !kinds || targets->size() != kinds->size())
      return fail(ScopedError("scoped: similar_to neighbours outside the adjacency"));
    for (size_t k = 0; k < targets->size(); ++k) {
      uint16_t kind = (*kinds)[k];
      uint64_t m = (*targets)[k];
      // The low byte of a kind holds the relation and the high byte the grade. Taking only m > i
      // emits a pair stored in both directions once, with the smaller id first, and drops self
      // edges.
      if ((kind & 0xFF) != static_cast<uint8_t>(EdgeRelation::SimilarTo) || m <= i) continue;
      out.push_back(SimilarPair{i, m, static_cast<uint8_t>(kind >> 8)});
    }
  }
  std::sort(out.begin(), out.end(), pair_less);
  return out;
}

// Both lists must be sorted by pair_less. With prior (1,2),(3,4) and fresh (1,2),(3,5), the first
// pair cancels out, (3,4) marks 3 and 4, the leftover (3,5) marks 3 and 5, and the result is 3, 4,
// 5.
std::vector<uint32_t> changed_similar_nodes(std::span<const SimilarPair> prior, std::span<const SimilarPair> fresh) {
  std::vector<uint32_t> changed;
  auto mark = [&](const SimilarPair& p) {
    changed.push_back(static_cast<uint32_t>(p.a));
    changed.push_back(static_cast<uint32_t>(p.b));
  };
  size_t i = 0, j = 0;
  while (i < prior.size() && j < fresh.size()) {
    if (prior[i] == fresh[j]) {
      ++i, ++j;
    } else if (pair_less(prior[i], fresh[j])) {
      mark(prior[i++]);
    } else {
      mark(fresh[j++]);
    }
  }
  for (; i < prior.size(); ++i) mark(prior[i]);
  for (; j < fresh.size(); ++j) mark(fresh[j]);
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

ScopedResult<ScopedPairing> scoped_pair_similar(std::span<const FileTableEntry> universe, uint32_t bucket_count,
                                                std::vector<SigRow> rows, std::span<const SimilarPair> prior_pairs,
                                                std::span<const SigSwapEntry> swaps) {
  // The mask gives the bucket only for a power-of-two count: with 8 buckets, key 21 & 7 is bucket
  // 5. A count of 0 puts every key in bucket 0, so the key alone decides.
  const uint64_t mask = bucket_count == 0 ? 0 : static_cast<uint64_t>(bucket_count) - 1;
  auto order_key = [&](uint64_t key) { return std::pair{key & mask, key}; };
  bool outside = false;
  // The (bucket, key) of a row's owning file; a row in no block is noted.
  auto row_key = [&](const SigRow& r) {
    auto owner = file_of_row(universe, r.node);
    if (!owner) {
      outside = true;
      return std::pair<uint64_t, uint64_t>{0, 0};
    }
    return order_key(owner->first);
  };

  std::unordered_set<uint64_t> seen;
  bool changed_rows = false;
  for (const SigSwapEntry& swap : swaps) {
    if (!seen.insert(swap.file_key).second) return fail(ScopedError("scoped: duplicate file in the pairing swap set"));
    std::vector<SigRow> fresh = swap.rows;
    // The stable sort lets the erase below keep the first row given for a node.
    std::stable_sort(fresh.begin(), fresh.end(), [](const SigRow& a, const SigRow& b) { return a.node < b.node; });
    fresh.erase(std::unique(fresh.begin(), fresh.end(), [](const SigRow& a, const SigRow& b) { return a.node == b.node; }),
                fresh.end());
    if (!find_block_by_key(universe, swap.file_key)) return fail(ScopedError("scoped: swap file outside the universe"));
    auto target = order_key(swap.file_key);
    // Needs rows ordered by the (bucket, key) of their files. A file without rows yields an empty
    // range at the place where its rows belong.
    auto begin = std::partition_point(rows.begin(), rows.end(), [&](const SigRow& r) { return row_key(r) < target; });
    auto end = std::partition_point(begin, rows.end(), [&](const SigRow& r) { return !(target < row_key(r)); });
    if (outside) return fail(ScopedError("scoped: sig row outside the universe"));
    if (std::equal(begin, end, fresh.begin(), fresh.end())) continue;
    // Kept as an index because the erase invalidates the iterators.
    size_t at = static_cast<size_t>(begin - rows.begin());
    rows.erase(begin, end);
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
    changed_rows = true;
  }

  if (!changed_rows) {
    return ScopedPairing{std::vector<SimilarPair>(prior_pairs.begin(), prior_pairs.end()), {}, std::move(rows)};
  }

  PairingResult paired = pair_similar(std::move(rows));
  std::vector<SimilarPair> pairs = std::move(paired.pairs);
  std::sort(pairs.begin(), pairs.end(), pair_less);

  std::vector<uint32_t> changed = changed_similar_nodes(prior_pairs, pairs);
  return ScopedPairing{std::move(pairs), std::move(changed), std::move(paired.rows)};
}

}  // namespace tembic

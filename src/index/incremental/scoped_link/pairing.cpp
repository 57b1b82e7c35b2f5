#include "index/incremental/scoped_link/pairing.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/parallel.h"
#include "graph/edge_kind.h"

namespace tembic {

namespace {

bool pair_less(const SimilarPair& x, const SimilarPair& y) {
  return std::tie(x.a, x.b, x.grade) < std::tie(y.a, y.b, y.grade);
}


bool canonical_less(const SigRow& a, const SigRow& b) {
  if (a.node != b.node) return a.node < b.node;
  if (a.value != b.value) return a.value < b.value;
  return a.signature < b.signature;
}

// The rows in canonical order, as a stable sort leaves them, merged from
// their ascending runs (the sigs family holds each file's rows in row
// order): a few long runs merge in one pass where a sort would move every
// row many times. A tie goes to the earlier run, as a stable sort keeps it.
void sort_canonical(std::vector<SigRow>& rows) {
  std::vector<std::pair<size_t, size_t>> runs;  // [next, end)
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && canonical_less(rows[j - 1], rows[j])) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  if (runs.size() <= 1) return;
  // A min-heap of runs by their next row, the earlier run first on a tie.
  auto before = [&](size_t x, size_t y) {
    const SigRow& a = rows[runs[x].first];
    const SigRow& b = rows[runs[y].first];
    if (canonical_less(a, b)) return true;
    if (canonical_less(b, a)) return false;
    return x < y;
  };
  std::vector<size_t> heap(runs.size());
  for (size_t k = 0; k < heap.size(); ++k) heap[k] = k;
  auto sift_down = [&](size_t at) {
    for (;;) {
      size_t best = at;
      for (const size_t child : {2 * at + 1, 2 * at + 2})
        if (child < heap.size() && before(heap[child], heap[best])) best = child;
      if (best == at) return;
      std::swap(heap[at], heap[best]);
      at = best;
    }
  };
  for (size_t k = heap.size() / 2; k-- > 0;) sift_down(k);
  std::vector<SigRow> out;
  out.reserve(rows.size());
  while (!heap.empty()) {
    auto& run = runs[heap.front()];
    out.push_back(rows[run.first++]);
    if (run.first == run.second) {
      heap.front() = heap.back();
      heap.pop_back();
    }
    if (!heap.empty()) sift_down(0);
  }
  rows = std::move(out);
}

// The rows as the pairing takes them: ascending by node, one row per node.
void make_canonical(std::vector<SigRow>& rows) {
  sort_canonical(rows);
  rows.erase(std::unique(rows.begin(), rows.end(), [](const SigRow& a, const SigRow& b) { return a.node == b.node; }),
             rows.end());
}

// Candidates pushed by a band group of `len` rows.
uint64_t group_candidates(uint64_t len) {
  if (len > kFullPairingBucket) return len - 1;
  return len * (len - 1) / 2;
}

}  // namespace

std::optional<std::vector<SimilarPair>> repair_similar_pairs(std::span<const SigRow> fresh,
                                                             std::span<const SigRow> removed,
                                                             std::span<const SigRow> added,
                                                             std::span<const SimilarPair> prior_pairs,
                                                             std::span<const SigRow> departed) {
  const size_t n = fresh.size();
  if (n < 2 || n > 0xFFFFFFFFu || n + removed.size() + departed.size() < 2 + added.size()) return std::nullopt;
  if (fresh.back().node > 64 * uint64_t{n} + 65536) return std::nullopt;  // ids too sparse for a row table
  std::unordered_set<uint64_t> changed_nodes;
  for (const SigRow& r : removed) changed_nodes.insert(r.node);
  for (const SigRow& r : added) changed_nodes.insert(r.node);

  // Band entries (value << 32 | row) per band in ascending order, as the
  // pairing walks them: the rows go in ascending, and two stable passes over
  // the value's halves keep them so within one value.
  std::vector<std::vector<uint64_t>> bands(kSimilarityBands);
  par::parallel_for(size_t{0}, kSimilarityBands, [&](size_t k) {
    std::vector<uint64_t> list(n), spare(n);
    for (size_t r = 0; r < n; ++r) list[r] = (uint64_t{band_value(fresh[r], k)} << 32) | r;
    std::vector<uint32_t> count(65537);
    for (const int shift : {32, 48}) {
      std::fill(count.begin(), count.end(), 0);
      for (uint64_t e : list) ++count[((e >> shift) & 0xFFFF) + 1];
      for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
      for (uint64_t e : list) spare[count[(e >> shift) & 0xFFFF]++] = e;
      list.swap(spare);
    }
    bands[k] = std::move(list);
  });
  auto group = [&](size_t k, uint32_t value) {
    const auto& list = bands[k];
    auto lo = std::lower_bound(list.begin(), list.end(), uint64_t{value} << 32);
    auto hi = std::lower_bound(lo, list.end(), (uint64_t{value} + 1) << 32);
    return std::pair{lo - list.begin(), hi - list.begin()};
  };

  // Candidate totals before and after the change: a pairing that reached
  // the candidate ceiling on either side depends on the whole walk.
  std::vector<uint64_t> band_totals(kSimilarityBands, 0);
  par::parallel_for(size_t{0}, kSimilarityBands, [&](size_t k) {
    const auto& list = bands[k];
    for (size_t i = 0; i < list.size();) {
      size_t j = i + 1;
      while (j < list.size() && (list[j] >> 32) == (list[i] >> 32)) ++j;
      band_totals[k] += group_candidates(j - i);
      i = j;
    }
  });
  uint64_t total_fresh = 0;
  for (uint64_t t : band_totals) total_fresh += t;

  // The band groups a changed row is or was in, with the changed rows that
  // left each; their members are the nodes whose partners may move.
  std::map<std::pair<size_t, uint32_t>, std::pair<uint64_t, uint64_t>> touched;  // (left, joined)
  for (size_t k = 0; k < kSimilarityBands; ++k) {
    for (std::span<const SigRow> left : {removed, departed})
      for (const SigRow& r : left) ++touched[{k, band_value(r, k)}].first;
    for (const SigRow& r : added) ++touched[{k, band_value(r, k)}].second;
  }
  std::vector<uint8_t> dirty(n, 0);
  size_t dirty_count = 0;
  int64_t total_prior = static_cast<int64_t>(total_fresh);
  for (const auto& [kv, moved] : touched) {
    auto [lo, hi] = group(kv.first, kv.second);
    const uint64_t len = static_cast<uint64_t>(hi - lo);
    const uint64_t before = len - moved.second + moved.first;
    total_prior += static_cast<int64_t>(group_candidates(before)) - static_cast<int64_t>(group_candidates(len));
    for (auto at = lo; at < hi; ++at) {
      const uint32_t r = static_cast<uint32_t>(bands[kv.first][static_cast<size_t>(at)]);
      if (!dirty[r]) dirty[r] = 1, ++dirty_count;
    }
  }
  if (total_fresh > kCandidateCeiling || total_prior > static_cast<int64_t>(kCandidateCeiling)) return std::nullopt;
  if (dirty_count > n / 2) return std::nullopt;  // the full pairing costs no more
  // Row by node, for the nodes of the rows.
  constexpr uint32_t kNoRow = 0xFFFFFFFFu;
  std::vector<uint32_t> row_of(fresh.back().node + 1, kNoRow);
  for (uint32_t r = 0; r < n; ++r) row_of[fresh[r].node] = r;
  auto row_at = [&](uint64_t node) { return node < row_of.size() ? row_of[node] : kNoRow; };
  auto is_dirty_node = [&](uint64_t node) {
    if (changed_nodes.contains(node)) return true;
    const uint32_t at = row_at(node);
    return at != kNoRow && dirty[at];
  };

  // The prior pairs between clean nodes stand, once the rows grade them alike.
  std::vector<SimilarPair> kept;
  std::vector<uint8_t> keep(prior_pairs.size(), 0);
  std::atomic<bool> disagree{false};
  par::parallel_for(size_t{0}, prior_pairs.size(), [&](size_t i) {
    const SimilarPair& p = prior_pairs[i];
    if (is_dirty_node(p.a) || is_dirty_node(p.b)) return;
    const uint32_t a = row_at(p.a), b = row_at(p.b);
    if (a == kNoRow || b == kNoRow || pair_grade(fresh[a], fresh[b]) != std::optional<uint8_t>(p.grade))
      disagree = true;
    keep[i] = 1;
  });
  if (disagree) return std::nullopt;
  for (size_t i = 0; i < prior_pairs.size(); ++i)
    if (keep[i]) kept.push_back(prior_pairs[i]);
  const size_t clean_kept = kept.size();

  // Accepted partners of a row, best first (grade descending, then row).
  struct Partner {
    uint32_t row;
    uint8_t grade;
  };
  auto partners_of = [&](uint32_t x) {
    std::vector<uint32_t> cands;
    for (size_t k = 0; k < kSimilarityBands; ++k) {
      auto [lo, hi] = group(k, band_value(fresh[x], k));
      const auto& list = bands[k];
      const uint32_t first = static_cast<uint32_t>(list[static_cast<size_t>(lo)]);
      if (static_cast<uint64_t>(hi - lo) > kFullPairingBucket && x != first) {
        cands.push_back(first);
        continue;
      }
      for (auto at = lo; at < hi; ++at)
        if (const uint32_t r = static_cast<uint32_t>(list[static_cast<size_t>(at)]); r != x) cands.push_back(r);
    }
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
    std::vector<Partner> out;
    for (uint32_t y : cands)
      if (auto g = pair_grade(fresh[x], fresh[y])) out.push_back({y, *g});
    std::sort(out.begin(), out.end(), [](const Partner& p, const Partner& q) {
      return p.grade != q.grade ? p.grade > q.grade : p.row < q.row;
    });
    return out;
  };
  std::vector<uint32_t> dirty_rows;
  for (uint32_t r = 0; r < n; ++r)
    if (dirty[r]) dirty_rows.push_back(r);
  std::vector<std::vector<Partner>> dirty_partners(dirty_rows.size());
  par::parallel_for(size_t{0}, dirty_rows.size(), [&](size_t i) { dirty_partners[i] = partners_of(dirty_rows[i]); });

  // The best partners of the clean rows next to a dirty one, for the rule
  // that keeps a pair among the best of either end.
  std::unordered_map<uint32_t, std::vector<Partner>> clean_partners;
  for (const auto& list : dirty_partners)
    for (const Partner& p : list)
      if (!dirty[p.row]) clean_partners.emplace(p.row, std::vector<Partner>{});
  std::vector<uint32_t> clean_rows;
  for (const auto& [row, list] : clean_partners) clean_rows.push_back(row);
  std::vector<std::vector<Partner>> clean_lists(clean_rows.size());
  par::parallel_for(size_t{0}, clean_rows.size(), [&](size_t i) { clean_lists[i] = partners_of(clean_rows[i]); });
  for (size_t i = 0; i < clean_rows.size(); ++i) clean_partners[clean_rows[i]] = std::move(clean_lists[i]);

  auto among_best = [](const std::vector<Partner>& list, uint32_t row) {
    for (size_t i = 0; i < list.size() && i < kPartnersPerDefinition; ++i)
      if (list[i].row == row) return true;
    return false;
  };
  std::unordered_map<uint32_t, size_t> dirty_at;
  for (size_t i = 0; i < dirty_rows.size(); ++i) dirty_at[dirty_rows[i]] = i;
  for (size_t i = 0; i < dirty_rows.size(); ++i) {
    const uint32_t x = dirty_rows[i];
    for (const Partner& p : dirty_partners[i]) {
      if (dirty[p.row] && p.row < x) continue;  // listed from its smaller row
      const std::vector<Partner>& other = dirty[p.row] ? dirty_partners[dirty_at[p.row]] : clean_partners[p.row];
      if (!among_best(dirty_partners[i], p.row) && !among_best(other, x)) continue;
      const uint32_t a = std::min(x, p.row), b = std::max(x, p.row);
      kept.push_back({fresh[a].node, fresh[b].node, p.grade});
    }
  }
  // The prior pairs are ascending already; the new ones merge in.
  const auto fresh_from = kept.begin() + static_cast<std::ptrdiff_t>(clean_kept);
  std::sort(fresh_from, kept.end(), pair_less);
  std::inplace_merge(kept.begin(), fresh_from, kept.end(), pair_less);
  return kept;
}

ScopedResult<std::vector<SimilarPair>> similar_pairs(const KnowledgeGraph& g) {
  // Fixed pieces of the node range on the pool, joined in piece order.
  constexpr uint64_t kPiece = 65536;
  const uint64_t n = std::min<uint64_t>(g.node_count, g.forward.node_count());
  const size_t pieces = static_cast<size_t>((n + kPiece - 1) / kPiece);
  std::vector<std::vector<SimilarPair>> parts(pieces);
  std::atomic<bool> outside{false};
  par::parallel_for(size_t{0}, pieces, [&](size_t p) {
    for (uint64_t i = p * kPiece; i < std::min(n, (p + 1) * kPiece); ++i) {
      auto targets = csr_targets(g.forward, i);
      auto kinds = csr_kinds(g.forward, i);
      if (!targets || !kinds || targets->size() != kinds->size()) {
        outside = true;
        return;
      }
      for (size_t k = 0; k < targets->size(); ++k) {
        uint16_t kind = (*kinds)[k];
        uint64_t m = (*targets)[k];
        if ((kind & 0xFF) != static_cast<uint8_t>(EdgeRelation::SimilarTo) || m <= i) continue;
        parts[p].push_back(SimilarPair{i, m, static_cast<uint8_t>(kind >> 8)});
      }
    }
  });
  if (outside) return fail(ScopedError("scoped: similar_to neighbours outside the adjacency"));
  std::vector<SimilarPair> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  par::parallel_sort(out.begin(), out.end(), pair_less);
  return out;
}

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
  std::vector<SigRow> removed, added;  // the rows the swaps take out and put in
  std::vector<SigRow> departed;        // prior rows left without a node
  for (const SigSwapEntry& swap : swaps) {
    if (!seen.insert(swap.file_key).second) return fail(ScopedError("scoped: duplicate file in the pairing swap set"));
    // A node named twice keeps the row the full pairing keeps for it.
    std::vector<SigRow> fresh = swap.rows;
    make_canonical(fresh);
    if (!find_block_by_key(universe, swap.file_key)) return fail(ScopedError("scoped: swap file outside the universe"));
    auto target = order_key(swap.file_key);
    auto begin = std::partition_point(rows.begin(), rows.end(), [&](const SigRow& r) { return row_key(r) < target; });
    auto end = std::partition_point(begin, rows.end(), [&](const SigRow& r) { return !(target < row_key(r)); });
    if (outside) return fail(ScopedError("scoped: sig row outside the universe"));
    // A deleted or moved definition leaves the rows even where the rows
    // that stay are equal: its partners may take others in its place.
    departed.insert(departed.end(), swap.departed.begin(), swap.departed.end());
    changed_rows = changed_rows || !swap.departed.empty();
    if (std::equal(begin, end, fresh.begin(), fresh.end())) continue;
    std::vector<SigRow> before(begin, end);
    make_canonical(before);
    std::set_difference(before.begin(), before.end(), fresh.begin(), fresh.end(), std::back_inserter(removed),
                        canonical_less);
    std::set_difference(fresh.begin(), fresh.end(), before.begin(), before.end(), std::back_inserter(added),
                        canonical_less);
    size_t at = static_cast<size_t>(begin - rows.begin());
    rows.erase(begin, end);
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), fresh.begin(), fresh.end());
    changed_rows = true;
  }

  if (!changed_rows) {
    return ScopedPairing{std::vector<SimilarPair>(prior_pairs.begin(), prior_pairs.end()), {}, std::move(rows)};
  }

  // Only the nodes the changed rows reach are paired again, when the prior
  // pairs allow it; otherwise all rows are.
  make_canonical(rows);
  if (std::optional<std::vector<SimilarPair>> repaired = repair_similar_pairs(rows, removed, added, prior_pairs, departed)) {
    std::vector<uint32_t> changed = changed_similar_nodes(prior_pairs, *repaired);
    return ScopedPairing{std::move(*repaired), std::move(changed), std::move(rows)};
  }
  PairingResult paired = pair_similar(std::move(rows));
  std::vector<SimilarPair> pairs = std::move(paired.pairs);
  std::sort(pairs.begin(), pairs.end(), pair_less);

  std::vector<uint32_t> changed = changed_similar_nodes(prior_pairs, pairs);
  return ScopedPairing{std::move(pairs), std::move(changed), std::move(paired.rows)};
}

}  // namespace tembic

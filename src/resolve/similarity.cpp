// Banded candidate generation, parallel scoring, partner selection.
#include "resolve/similarity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "base/duration_text.h"
#include "base/parallel.h"
#include "base/phase_trace.h"

namespace tembic {
namespace {

constexpr const char* kNoRows = "no definition reached the signing floor (32 tokens)";
constexpr const char* kOneRow = "one signed definition \xE2\x80\x94 nothing to pair";
constexpr const char* kNoPair = "no pair of signed definitions reached 0.7 similarity";

// Puts `a` in the high half, so packed pairs sort by first row and then second. Callers pass the
// smaller row first, which gives an unordered pair a single key: rows 3 and 7 become (3 << 32) |
// 7.
uint64_t pack_pair(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

// `pair` holds two row indices packed by `pack_pair`, not node ids, so it means something only
// while `rows` keeps its order.
struct Scored {
  uint64_t pair;
  uint8_t grade;
};

// Scores candidates [begin, end) in order.
void score_range(const std::vector<SigRow>& rows, const std::vector<uint64_t>& cands, size_t begin, size_t end,
                 std::vector<Scored>& out) {
  for (size_t i = begin; i < end; ++i) {
    if (auto g = pair_grade(rows[cands[i] >> 32], rows[cands[i] & 0xFFFFFFFFu])) out.push_back({cands[i], *g});
  }
}

// Scores every candidate on the pool in fixed pieces joined in piece order,
// so the accepted pairs come out in candidate order whatever the threads.
std::vector<Scored> score_candidates(const std::vector<SigRow>& rows, const std::vector<uint64_t>& cands) {
  // Piece bounds depend only on the candidate count: 40000 candidates make three pieces, the last
  // covering 32768 to 40000. Each task writes its own `parts[i]`, so no lock is needed.
  constexpr size_t kPiece = 16384;
  const size_t pieces = (cands.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<Scored>> parts(pieces);
  par::parallel_for(size_t{0}, pieces, [&](size_t i) {
    score_range(rows, cands, i * kPiece, std::min(cands.size(), (i + 1) * kPiece), parts[i]);
  });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<Scored> out;
  out.reserve(total);
  for (auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    p = {};
  }
  return out;
}

}  // namespace

// Reads signature bytes 4 * band to 4 * band + 3, so band 2 covers bytes 8 to 11. Two rows share a
// bucket in a band when all four bytes agree. `memcpy` avoids an unaligned read.
uint32_t band_value(const SigRow& r, size_t band) {
  uint32_t v;
  std::memcpy(&v, r.signature.data() + 4 * band, 4);  // little-endian hosts
  return v;
}

// The size check comes first because it is cheaper than comparing 64 slots. Values 32 and 64 give
// exactly 0.5 and pass, 32 and 65 do not; testing `hi` for zero prevents a division by zero.
std::optional<uint8_t> pair_grade(const SigRow& x, const SigRow& y) {
  const uint32_t lo = std::min(x.value, y.value);
  const uint32_t hi = std::max(x.value, y.value);
  if (hi == 0 || static_cast<double>(lo) / static_cast<double>(hi) < 0.5) return std::nullopt;
  uint32_t m = 0;
  for (size_t k = 0; k < 64; ++k) m += x.signature[k] == y.signature[k];
  return similarity_grade(m);
}

// Removes the 1/256 share of slots expected to agree by chance, then rescales so that 64 matches
// still give 1. 45 matches give about 0.702 and grade 70, while 44 give about 0.686 and no grade.
// The clamp handles 0 matches, which would otherwise go negative.
std::optional<uint8_t> similarity_grade(uint32_t matches) {
  double sim = (static_cast<double>(matches) * (1.0 / 64.0) - 1.0 / 256.0) / (255.0 / 256.0);
  sim = std::clamp(sim, 0.0, 1.0);
  if (sim < 0.7) return std::nullopt;
  const double g = std::round(sim * 100.0);  // halves away from zero
  return static_cast<uint8_t>(std::min(g, 255.0));
}

// Takes rows through banding, scoring and partner selection. Everything between works on row
// indices, which become node ids only when the final pairs are written, so `rows` must not be
// reordered after the deduplication.
PairingResult pair_similar(std::vector<SigRow> rows) {
  PairingResult result;
  result.rows_in = rows.size();
  if (rows.size() < 2) {
    result.note = rows.empty() ? kNoRows : kOneRow;
    result.rows = std::move(rows);
    return result;
  }
  const auto started = std::chrono::steady_clock::now();
  // Comparing value and signature after the node makes the survivor among duplicate nodes
  // independent of input order: the one with the smallest value stays. Row order then equals node
  // order, so each reported pair has its lower node first.
  std::stable_sort(rows.begin(), rows.end(), [](const SigRow& a, const SigRow& b) {
    if (a.node != b.node) return a.node < b.node;
    if (a.value != b.value) return a.value < b.value;
    return a.signature < b.signature;
  });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const SigRow& a, const SigRow& b) { return a.node == b.node; }),
             rows.end());
  const size_t n = rows.size();

  // Band entries (value << 32 | row), one sorted list per band; the walk goes
  // band by band, so this equals one sort by (band, value, row).
  std::vector<std::vector<uint64_t>> bands(kSimilarityBands);
  par::parallel_for(size_t{0}, kSimilarityBands, [&](size_t k) {
    auto& list = bands[k];
    list.resize(n);
    // The row index takes the low 32 bits, so row numbers must fit there. Rows with equal band
    // values end up adjacent and ascending.
    for (size_t r = 0; r < n; ++r) list[r] = (uint64_t{band_value(rows[r], k)} << 32) | r;
    std::sort(list.begin(), list.end());
  });

  std::vector<uint64_t> cands;
  bool ceiling = false;
  for (size_t k = 0; k < kSimilarityBands && !ceiling; ++k) {
    const auto& list = bands[k];
    size_t i = 0;
    while (i < list.size() && !ceiling) {
      size_t j = i + 1;
      while (j < list.size() && (list[j] >> 32) == (list[i] >> 32)) ++j;
      const size_t len = j - i;
      // A large bucket pairs only its first row with the others, keeping the work linear: 1000
      // rows would give 499,500 pairs in full but give 999 this way.
      if (len > kFullPairingBucket) {
        ++result.oversized_buckets;
        const uint32_t first = static_cast<uint32_t>(list[i]);
        for (size_t q = i + 1; q < j; ++q) {
          if (cands.size() >= kCandidateCeiling) {
            ceiling = true;
            break;
          }
          cands.push_back(pack_pair(first, static_cast<uint32_t>(list[q])));
        }
      } else if (len >= 2) {
        for (size_t p = i; p < j && !ceiling; ++p) {
          for (size_t q = p + 1; q < j; ++q) {
            // The ceiling counts pushes before deduplication, so a pair sharing three bands counts
            // three times. The flag is set only when one more pair would be added, and it ends all
            // the enclosing loops.
            if (cands.size() >= kCandidateCeiling) {
              ceiling = true;
              break;
            }
            cands.push_back(pack_pair(static_cast<uint32_t>(list[p]), static_cast<uint32_t>(list[q])));
          }
        }
      }
      i = j;
    }
  }
  bands.clear();
  bands.shrink_to_fit();
  // Sorting brings repeats from different bands together for `unique`, and the final merge walk
  // also relies on this ascending order.
  par::parallel_sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  auto elapsed = [&] { return duration_debug_text(std::chrono::steady_clock::now() - started); };
  phase_trace("similar: " + std::to_string(n) + " rows -> " + std::to_string(cands.size()) + " candidates in " +
              elapsed());

  std::vector<Scored> accepted = score_candidates(rows, cands);
  cands.clear();
  cands.shrink_to_fit();

  // Directed entries sorted by (source, grade descending, target); a pair
  // survives when it is among the 8 best of either end.
  struct Directed {
    uint32_t source, target;
    uint8_t grade;
  };
  std::vector<Directed> directed;
  directed.reserve(accepted.size() * 2);
  for (const Scored& s : accepted) {
    const uint32_t a = static_cast<uint32_t>(s.pair >> 32), b = static_cast<uint32_t>(s.pair);
    directed.push_back({a, b, s.grade});
    directed.push_back({b, a, s.grade});
  }
  // Keys are unique, so a parallel sort gives the one order.
  par::parallel_sort(directed.begin(), directed.end(), [](const Directed& x, const Directed& y) {
    if (x.source != y.source) return x.source < y.source;
    if (x.grade != y.grade) return x.grade > y.grade;
    return x.target < y.target;
  });
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < directed.size();) {
    size_t j = i;
    while (j < directed.size() && directed[j].source == directed[i].source) {
      // `j - i` is the partner's rank within its source. Since either end can keep a pair, a
      // definition that many others rank highly may appear in more pairs than this limit.
      if (j - i < kPartnersPerDefinition) {
        // Restores smaller-row-first order, so a pair kept from both ends yields equal keys and
        // collapses in the `unique` below.
        const uint32_t a = std::min(directed[j].source, directed[j].target);
        const uint32_t b = std::max(directed[j].source, directed[j].target);
        kept.push_back(pack_pair(a, b));
      }
      ++j;
    }
    i = j;
  }
  directed = {};
  par::parallel_sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  // Accepted pairs are in candidate order, ascending like `kept`, so one
  // merge walk finds each kept pair's grade.
  result.pairs.reserve(kept.size());
  size_t at = 0;
  for (uint64_t p : kept) {
    while (at < accepted.size() && accepted[at].pair < p) ++at;
    if (at == accepted.size() || accepted[at].pair != p) continue;  // every kept pair was accepted
    result.pairs.push_back({rows[p >> 32].node, rows[p & 0xFFFFFFFFu].node, accepted[at].grade});
  }
  phase_trace("similar: " + std::to_string(accepted.size()) + " accepted -> " + std::to_string(result.pairs.size()) +
              " pairs kept in " + elapsed());

  result.kept = result.pairs.size();
  // Truncation is reported ahead of an empty result, because with buckets left unexamined the lack
  // of pairs would not be conclusive.
  if (ceiling) {
    result.note = "candidate ceiling reached (" + std::to_string(kCandidateCeiling) +
                  " pairs) \xE2\x80\x94 similarity search truncated; later buckets were not examined";
  } else if (result.pairs.empty()) {
    result.note = kNoPair;
  }
  // Moved last because the pairs above read node ids from `rows`. The returned rows are sorted and
  // free of duplicate nodes, so there may be fewer than `rows_in`.
  result.rows = std::move(rows);
  return result;
}

}  // namespace tembic

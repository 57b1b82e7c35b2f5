#include "ann/vamana.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <sys/mman.h>

#include "ann/kernels.h"
#include "ann/quant.h"
#include "base/env.h"
#include "base/prefetch.h"
#include "base/saturating.h"

namespace tembic {
namespace {

constexpr uint64_t kDefaultBeamFactor = 2;
constexpr uint64_t kMinBeam = 64;
constexpr uint64_t kMinSketchCandidates = 256;
constexpr uint64_t kSketchCandidatesPerResult = 16;
constexpr uint64_t kPrefetchStep = 64;
// Row numbers are 32 bits wide: rows at or past this are never reached.
constexpr uint64_t kMaxGraphRows = uint64_t{1} << 32;

// Distances in ascending order with NaN after every number: a strict weak
// order, so no sort or merge is ever left undefined.
bool distance_less(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

// (distance, row), ascending.
bool closer(float da, uint64_t ra, float db, uint64_t rb) {
  if (distance_less(da, db)) return true;
  if (distance_less(db, da)) return false;
  return ra < rb;
}

// clamp(want, low, n) that gives n when n < low.
uint64_t clamp_to_rows(uint64_t want, uint64_t low, uint64_t n) { return std::min(std::max(want, low), n); }

// Scores the candidate rows exactly against `q` and keeps the first k by
// distance, equal distances in candidate order.
std::vector<AnnHit> rescore(const AnnIndex& index, std::span<const float> q, std::span<const uint64_t> candidates,
                            uint64_t k) {
  struct Scored {
    float distance;
    uint64_t order;
    uint64_t row;
  };
  const uint64_t dim = index.dim;
  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (uint64_t i = 0; i < candidates.size(); ++i) {
    const uint64_t r = candidates[i];
    const std::span<const float> row(index.rows.data() + r * dim, dim);
    scored.push_back({l2_distance_sq(row, q), i, r});
  }
  const uint64_t keep = std::min<uint64_t>(k, scored.size());
  // Candidate order as the tie-break makes the partial sort stable.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const Scored& a, const Scored& b) { return closer(a.distance, a.order, b.distance, b.order); });
  std::vector<AnnHit> out;
  out.reserve(keep);
  for (uint64_t i = 0; i < keep; ++i) out.push_back({index.ids[scored[i].row], scored[i].distance});
  return out;
}

std::vector<AnnHit> search_exact(const AnnIndex& index, std::span<const float> q, uint64_t k) {
  std::vector<uint64_t> all(index.count());
  for (uint64_t r = 0; r < all.size(); ++r) all[r] = r;
  return rescore(index, q, all, k);
}

std::vector<AnnHit> search_sketch(const AnnIndex& index, std::span<const float> q, uint64_t k) {
  const uint64_t n = index.count();
  const uint64_t words = index.sketch_words;
  std::vector<uint64_t> query_sketch((index.dim + 63) / 64, 0);
  // Not negative: -0.0 sets its bit, NaN does not.
  for (uint64_t i = 0; i < index.dim; ++i)
    if (q[i] >= 0.0f) query_sketch[i / 64] |= uint64_t{1} << (i % 64);
  const uint64_t compared = std::min<uint64_t>(words, query_sketch.size());

  struct Ranked {
    uint64_t hamming;
    uint64_t row;
    bool operator<(const Ranked& o) const { return hamming != o.hamming ? hamming < o.hamming : row < o.row; }
  };
  std::vector<Ranked> ranked(n);
  for (uint64_t r = 0; r < n; ++r) {
    const uint64_t* row = index.sketches.data() + r * words;
    uint64_t h = 0;
    for (uint64_t i = 0; i < compared; ++i) h += static_cast<uint64_t>(std::popcount(query_sketch[i] ^ row[i]));
    ranked[r] = {h, r};
  }
  const uint64_t c = clamp_to_rows(saturating_mul(kSketchCandidatesPerResult, k), kMinSketchCandidates, n);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(c), ranked.end());
  std::vector<uint64_t> candidates(c);
  for (uint64_t i = 0; i < c; ++i) candidates[i] = ranked[i].row;
  return rescore(index, q, candidates, k);
}

struct BeamEntry {
  float distance;
  uint32_t row;
  bool expanded;
};

// The estimated squared distance of a row to the quantised query, from the
// row's codes, scale and squared norm only.
class Estimator {
 public:
  Estimator(const VamanaSections& g, const QuantizedQuery& q)
      : g_(g), codes_(reinterpret_cast<const int8_t*>(g.codes.span().data())), q_(q) {}

  const int8_t* code_row(uint32_t r) const { return codes_ + uint64_t{r} * g_.stride; }

  float operator()(uint32_t r) const {
    const float d = static_cast<float>(dot_i8({code_row(r), g_.stride}, q_.codes));
    const float scale = f32_at(g_.scales, r);
    return (f32_at(g_.norms, r) + q_.sq_norm) - d * ((scale + scale) * q_.scale);
  }

 private:
  const VamanaSections& g_;
  const int8_t* codes_;
  const QuantizedQuery& q_;
};

// Rows a walk has reached, marked by epoch in memory kept per thread, so a
// search clears nothing. The marks are anonymous pages the kernel hands out
// zeroed as they are first touched: a walk that reaches a few thousand of
// millions of rows pays for the pages it touches, not for clearing every
// row's mark (which the first search of each thread would otherwise do).
// When the epoch wraps the pages are given back, to come back zeroed.
class VisitMarks {
 public:
  VisitMarks() = default;
  VisitMarks(const VisitMarks&) = delete;
  VisitMarks& operator=(const VisitMarks&) = delete;
  ~VisitMarks() { release(); }

  void begin(uint64_t n) {
    if (n != rows_) {
      release();
      if (n > 0) {
        void* p = ::mmap(nullptr, n * sizeof(uint16_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        marks_ = static_cast<uint16_t*>(p);
      }
      rows_ = n;
      epoch_ = 0;
    }
    if (++epoch_ == 0) {
      if (marks_ != nullptr) (void)::madvise(marks_, rows_ * sizeof(uint16_t), MADV_DONTNEED);
      epoch_ = 1;
    }
  }
  // True when v was not marked yet; marks it.
  bool visit(uint32_t v) {
    if (marks_[v] == epoch_) return false;
    marks_[v] = epoch_;
    return true;
  }
  void prefetch(uint32_t v) const { prefetch_line(&marks_[v]); }

 private:
  void release() {
    if (marks_ != nullptr) (void)::munmap(marks_, rows_ * sizeof(uint16_t));
    marks_ = nullptr;
    rows_ = 0;
  }

  uint16_t* marks_ = nullptr;
  uint64_t rows_ = 0;
  uint16_t epoch_ = 0;
};

VisitMarks& visit_marks(uint64_t n) {
  thread_local VisitMarks marks;
  marks.begin(n);
  return marks;
}

// Rows a and b hold the same vector (codes, scale and squared norm bit for
// bit), so every query estimates them alike.
bool same_vector(const VamanaSections& g, uint32_t a, uint32_t b) {
  if (g.scales[a] != g.scales[b] || g.norms[a] != g.norms[b]) return false;
  const uint8_t* codes = g.codes.span().data();
  return std::memcmp(codes + uint64_t{a} * g.stride, codes + uint64_t{b} * g.stride, g.stride) == 0;
}

std::vector<AnnHit> search_vamana(const AnnIndex& index, std::span<const float> q, uint64_t k) {
  // A Vamana index always carries its sections; without them there is
  // nothing to walk.
  if (!index.graph) return {};
  const VamanaSections& g = *index.graph;
  const uint64_t n = index.count();
  const uint64_t rows = std::min(n, kMaxGraphRows);
  if (index.entry_point >= rows) return {};
  // A stride beyond 32 bits needs more than 4 GiB of codes per row.
  if (g.stride > std::numeric_limits<uint32_t>::max()) return {};
  const QuantizedQuery query =
      quantize_query_int8(static_cast<uint32_t>(index.dim), static_cast<uint32_t>(g.stride), q);
  const Estimator est(g, query);
  const uint64_t width = clamp_to_rows(saturating_mul(k, read_ann_beam()), kMinBeam, rows);

  VisitMarks& marks = visit_marks(rows);
  std::vector<BeamEntry> beam, merged;
  beam.reserve(width + 1);
  merged.reserve(width + 1);
  std::vector<BeamEntry> expanded;
  expanded.reserve(std::min(saturating_mul(3, width), rows));
  std::vector<uint32_t> reached, equal;
  reached.reserve(64);
  std::vector<BeamEntry> fresh;
  fresh.reserve(64);

  marks.visit(index.entry_point);
  beam.push_back({est(index.entry_point), index.entry_point, false});
  uint64_t scan = 0;
  for (;;) {
    uint64_t at = scan;
    while (at < beam.size() && beam[at].expanded) ++at;
    if (at == beam.size()) break;
    beam[at].expanded = true;
    expanded.push_back(beam[at]);
    const BeamEntry expanding = beam[at];

    // The row's neighbours, and those of the rows equal to it that they
    // lead to: an equal row is expanded at once with the row, without an
    // entry of its own in the beam, so a group of equal rows, however
    // large, takes one entry and cannot crowd out the rows that lead
    // elsewhere. The result keeps k rows, so at most k - 1 equal rows are
    // taken per expansion; the rest are passed over.
    reached.clear();
    equal.assign(1, expanding.row);
    uint64_t equal_room = k - 1;
    for (size_t next = 0; next < equal.size(); ++next) {
      const uint32_t from = equal[next];
      const uint64_t begin = g.offsets[from], end = g.offsets[uint64_t{from} + 1];
      // Offsets that decrease or run past the neighbours give no neighbours.
      if (begin > end || end > g.neighbours.size()) continue;
      for (uint64_t e = begin; e < end; ++e) {
        if (e + 1 < end && g.neighbours[e + 1] < rows) marks.prefetch(g.neighbours[e + 1]);
        const uint32_t v = g.neighbours[e];
        if (v >= rows || !marks.visit(v)) continue;
        if (same_vector(g, expanding.row, v)) {
          if (equal_room == 0) continue;
          --equal_room;
          equal.push_back(v);
          expanded.push_back({expanding.distance, v, true});
          continue;
        }
        reached.push_back(v);
        for (uint64_t b = 0; b < g.stride; b += kPrefetchStep) prefetch_line(est.code_row(v) + b);
      }
    }
    if (reached.empty()) {
      scan = at + 1;
      continue;
    }
    fresh.clear();
    for (const uint32_t v : reached) fresh.push_back({est(v), v, false});
    std::sort(fresh.begin(), fresh.end(),
              [](const BeamEntry& a, const BeamEntry& b) { return closer(a.distance, a.row, b.distance, b.row); });

    // The beam and the new candidates, merged by (distance, row) up to the
    // width; what does not fit is dropped for good (it stays marked).
    merged.clear();
    uint64_t first_new = std::numeric_limits<uint64_t>::max();
    size_t bi = 0, fi = 0;
    while (merged.size() < width && (bi < beam.size() || fi < fresh.size())) {
      const bool take_new = fi < fresh.size() && (bi == beam.size() || closer(fresh[fi].distance, fresh[fi].row,
                                                                               beam[bi].distance, beam[bi].row));
      if (take_new) {
        first_new = std::min<uint64_t>(first_new, merged.size());
        merged.push_back(fresh[fi++]);
      } else {
        merged.push_back(beam[bi++]);
      }
    }
    std::swap(beam, merged);
    // Every entry before the scan position is expanded: the new candidates
    // enter unexpanded, and the entries up to the one just expanded were.
    scan = std::min<uint64_t>(first_new, at + 1);
  }

  std::sort(expanded.begin(), expanded.end(),
            [](const BeamEntry& a, const BeamEntry& b) { return closer(a.distance, a.row, b.distance, b.row); });
  const uint64_t keep = std::min<uint64_t>(k, expanded.size());
  std::vector<AnnHit> out;
  out.reserve(keep);
  for (uint64_t i = 0; i < keep; ++i) out.push_back({index.ids[expanded[i].row], expanded[i].distance});
  return out;
}

}  // namespace

uint64_t read_ann_beam() {
  static const uint64_t factor = env_u64_or_default("TEMBIC_ANN_BEAM", kDefaultBeamFactor);
  return factor;
}

std::vector<AnnHit> ann_search(const AnnIndex& index, std::span<const float> query, uint64_t k) {
  if (k == 0 || index.count() == 0) return {};
  std::vector<float> q(index.dim, 0.0f);
  std::copy_n(query.begin(), std::min<uint64_t>(query.size(), q.size()), q.begin());
  l2_normalize(q);
  switch (index.tier) {
    case AnnTier::Exact: return search_exact(index, q, k);
    case AnnTier::Sketch: return search_sketch(index, q, k);
    case AnnTier::Vamana: return search_vamana(index, q, k);
  }
  return {};
}

}  // namespace tembic

#include "ann/graph_builder.h"

#include <tbb/enumerable_thread_specific.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ann/quant.h"
#include "base/parallel.h"
#include "base/prefetch.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

constexpr uint64_t kBlock = 16384;       // rows per task of the whole-row passes
constexpr uint64_t kBatchShare = 50;     // a batch holds at most 1/kBatchShare of the vectors
constexpr uint64_t kMinBatchCap = 256;   // ... but never fewer than this, once doubling reaches it
constexpr uint64_t kOrderSeed = 0x5bd1e9955bd1e995ull;
constexpr uint32_t kLocalityBits = 16;  // sign bits of the key that orders a batch's walks

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// (distance, vector), ascending; distances are never NaN here (codes are
// finite), so the pair order is total.
struct Candidate {
  float distance;
  uint32_t id;
  bool operator<(const Candidate& o) const { return distance != o.distance ? distance < o.distance : id < o.id; }
  bool operator==(const Candidate& o) const = default;
};

// Groups of equal vectors: `first` per group (ascending, so groups keep row
// order), `group_of` and `next` (the next row of the group, or the row
// itself at the end) per row.
struct EqualRows {
  std::vector<uint32_t> first;
  std::vector<uint32_t> group_of;
  std::vector<uint32_t> next;
};

EqualRows equal_rows(const CodeRows& rows) {
  const uint64_t n = rows.count;
  std::vector<uint64_t> hash(n);
  par::parallel_for(tbb::blocked_range<uint64_t>(0, n, 4096), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t r = range.begin(); r != range.end(); ++r) {
      const std::span<const int8_t> c = rows.code_row(r);
      hash[r] = xxh3_64(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
    }
  });
  auto compare = [&](uint32_t a, uint32_t b) {
    if (hash[a] != hash[b]) return hash[a] < hash[b] ? -1 : 1;
    if (const int c = std::memcmp(rows.code_row(a).data(), rows.code_row(b).data(), rows.stride); c != 0) return c;
    if (rows.scales[a] != rows.scales[b]) return rows.scales[a] < rows.scales[b] ? -1 : 1;
    if (rows.norms[a] != rows.norms[b]) return rows.norms[a] < rows.norms[b] ? -1 : 1;
    return 0;
  };
  std::vector<uint32_t> order(n);
  for (uint64_t r = 0; r < n; ++r) order[r] = static_cast<uint32_t>(r);
  // Equal vectors side by side, rows ascending within them.
  par::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  // Where a group starts in `order`: the comparisons read rows at random,
  // so the threads share them.
  std::vector<uint8_t> starts(n);
  par::parallel_for(tbb::blocked_range<uint64_t>(0, n, 4096), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t i = range.begin(); i != range.end(); ++i) starts[i] = i == 0 || compare(order[i - 1], order[i]) != 0;
  });
  EqualRows out;
  out.next.resize(n);
  out.group_of.resize(n);
  std::vector<uint32_t> head(n);  // per row, the first row of its group
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t r = order[i];
    const bool starts_group = starts[i] != 0;
    head[r] = starts_group ? r : head[order[i - 1]];
    out.next[r] = r;
    if (!starts_group) out.next[order[i - 1]] = r;
  }
  for (uint64_t r = 0; r < n; ++r)
    if (head[r] == r) {
      out.group_of[r] = static_cast<uint32_t>(out.first.size());
      out.first.push_back(static_cast<uint32_t>(r));
    }
  for (uint64_t r = 0; r < n; ++r) out.group_of[r] = out.group_of[head[r]];
  return out;
}

constexpr size_t kCacheLine = 64;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallPage = 4096;

// A zeroed array of trivially copyable T in anonymous memory the kernel may
// back with huge pages: the walk's random reads over rows and lists then
// miss the address cache far less often.
template <class T>
class HugeArray {
 public:
  HugeArray() = default;
  explicit HugeArray(size_t n) : n_(n) {
    if (n == 0) return;
    bytes_ = (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(p, bytes_, MADV_HUGEPAGE);
    data_ = static_cast<T*>(p);
  }
  HugeArray(HugeArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), n_(std::exchange(o.n_, 0)), bytes_(std::exchange(o.bytes_, 0)) {}
  HugeArray& operator=(HugeArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      n_ = std::exchange(o.n_, 0);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~HugeArray() { release(); }
  T* data() const { return data_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) const { return data_[i]; }
  // Writes every page once, side by side: the kernel clears a page when it
  // is first written, and otherwise whichever thread first writes there
  // clears it, one at a time where few threads run.
  void fault_in() const {
    auto* bytes = reinterpret_cast<volatile char*>(data_);
    par::parallel_for(size_t{0}, bytes_ / kHugePage, [&](size_t page) {
      for (size_t at = 0; at < kHugePage; at += kSmallPage) bytes[page * kHugePage + at] = 0;
    });
  }

 private:
  void release() {
    if (data_ != nullptr) (void)::munmap(data_, bytes_);
    data_ = nullptr;
  }
  T* data_ = nullptr;
  size_t n_ = 0, bytes_ = 0;
};

struct FreeCodes {
  void operator()(int8_t* p) const { std::free(p); }
};

// The vectors of `which`, copied side by side, the codes from a cache line's
// start: a row of 256 codes is then read in four lines, not five.
struct OwnedRows {
  std::unique_ptr<int8_t[], FreeCodes> codes;
  std::vector<float> scales, norms;
  CodeRows view;
};

void copy_rows(const CodeRows& rows, std::span<const uint32_t> which, OwnedRows& out) {
  const size_t bytes = std::max(kCacheLine, (which.size() * rows.stride + kCacheLine - 1) / kCacheLine * kCacheLine);
  out.codes.reset(static_cast<int8_t*>(std::aligned_alloc(kCacheLine, bytes)));
  if (!out.codes) throw std::bad_alloc();
  out.scales.resize(which.size());
  out.norms.resize(which.size());
  par::parallel_for(tbb::blocked_range<size_t>(0, which.size(), 4096), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      std::memcpy(out.codes.get() + i * rows.stride, rows.code_row(which[i]).data(), rows.stride);
      out.scales[i] = rows.scales[which[i]];
      out.norms[i] = rows.norms[which[i]];
    }
  });
  out.view = {which.size(), rows.stride, out.codes.get(), out.scales.data(), out.norms.data()};
}

// The vector nearest to the mean of all vectors (the smallest on a tie), the
// mean quantised as a query is. Partial sums per fixed block, added in block
// order: the same on any number of threads.
uint32_t nearest_to_mean(const CodeRows& rows) {
  const uint64_t n = rows.count;
  const uint64_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<double>> part(blocks, std::vector<double>(rows.stride, 0.0));
  // A slice of a block's columns per task, so a tree of one or two blocks
  // still spreads; each sum adds its block's rows in row order all the same.
  constexpr uint32_t kColumns = 32;
  const uint64_t slices = (rows.stride + kColumns - 1) / kColumns;
  par::parallel_for(uint64_t{0}, blocks * slices, [&](uint64_t task) {
    const uint64_t b = task / slices;
    const uint32_t from = static_cast<uint32_t>(task % slices) * kColumns;
    const uint32_t to = std::min(rows.stride, from + kColumns);
    for (uint64_t r = b * kBlock; r < std::min(n, (b + 1) * kBlock); ++r) {
      const std::span<const int8_t> c = rows.code_row(r);
      for (uint32_t j = from; j < to; ++j) part[b][j] += static_cast<double>(rows.scales[r]) * c[j];
    }
  });
  std::vector<float> mean(rows.stride, 0.0f);
  for (uint32_t j = 0; j < rows.stride; ++j) {
    double sum = 0.0;
    for (const auto& p : part) sum += p[j];
    mean[j] = static_cast<float>(sum / static_cast<double>(n));
  }
  const QuantizedQuery q = quantize_query_int8(rows.stride, rows.stride, mean);
  // The least of each share of rows, then of those: the order is total, so
  // the least is the same however the rows are shared.
  constexpr uint64_t kShare = 2048;
  std::vector<Candidate> best((n + kShare - 1) / kShare, {INFINITY, 0});
  par::parallel_for(uint64_t{0}, best.size(), [&](uint64_t b) {
    for (uint64_t r = b * kShare; r < std::min(n, (b + 1) * kShare); ++r) {
      const auto dot = static_cast<float>(dot_i8(rows.code_row(r), q.codes));
      const Candidate here{(rows.norms[r] + q.sq_norm) - dot * ((rows.scales[r] + rows.scales[r]) * q.scale),
                           static_cast<uint32_t>(r)};
      if (here < best[b]) best[b] = here;
    }
  });
  return std::min_element(best.begin(), best.end())->id;
}

// Fixed-capacity neighbour lists, vector after vector.
struct Adjacency {
  uint32_t cap = 0;
  HugeArray<uint32_t> slots;
  std::vector<uint32_t> size;

  // The slots faulted in at once: the first, small batches would clear the
  // pages they write on a few threads.
  Adjacency() = default;
  Adjacency(uint64_t n, uint32_t capacity) : cap(capacity), slots(n * capacity), size(n, 0) { slots.fault_in(); }
  std::span<const uint32_t> of(uint64_t v) const { return {slots.data() + v * cap, size[v]}; }
  void prefetch(uint64_t v) const {
    prefetch_line(&size[v]);
    for (uint64_t at = 0; at < cap; at += 16) prefetch_line(slots.data() + v * cap + at);
  }
  void set(uint64_t v, std::span<const uint32_t> list) {
    std::copy(list.begin(), list.end(), slots.data() + v * cap);
    size[v] = static_cast<uint32_t>(list.size());
  }
};

class TargetDistance;
struct WalkRows;

// The rows a prune keeps, as columns of eight: per block of eight rows and
// per code position, their eight codes side by side. One pass over a
// candidate's non-zero codes then gives its products with a block's rows at
// once, where one row at a time would gather the candidate's codes again for
// each. The codes are held as floats, whose sums of int8 products stay exact
// integers far past a row's largest (256 × 127²), so the products, and every
// test of cover, are those of the integer dot product.
class KeptBlocks {
 public:
  static constexpr uint32_t kLanes = 8;
  // Four lanes, a width every target has in registers; a block is two.
  using Lanes = float __attribute__((vector_size(4 * sizeof(float)), aligned(sizeof(float))));
  void begin(uint32_t stride, uint32_t degree);
  void add(const WalkRows& rows, uint32_t r);
  // Whether some kept row p has alpha × d(p, c) ≤ c.distance, d as
  // TargetDistance takes it.
  bool covers(const WalkRows& rows, const Candidate& c, float alpha);
  // Leaves every column zero again.
  void end();

 private:
  uint32_t stride_ = 0, count_ = 0;
  std::vector<float> codes_;     // block × stride × kLanes, zero where no row was added
  std::vector<uint32_t> set_;    // where add() wrote into codes_
  std::vector<float> norms_, twice_scales_;
  std::vector<uint32_t> at_;     // a candidate's non-zero positions, times kLanes
  std::vector<float> value_;     // ... and its codes there
};

// A search's working memory, one per thread. The visited marks are one bit
// per vector, so they stay in a near cache where a word per vector would
// not; a search clears the words it set.
struct Scratch {
  // A beam entry and whether the walk expanded it, side by side so an
  // insertion moves one array.
  struct Slot {
    Candidate c;
    uint32_t done;
  };
  std::vector<uint64_t> seen;
  std::vector<uint32_t> touched;
  std::vector<Slot> beam;
  std::vector<Candidate> fresh, expanded, pool;
  std::vector<uint32_t> kept;
  std::vector<TargetDistance> to_kept;
  std::vector<int8_t> kept_codes;
  KeptBlocks kept_blocks;
  std::vector<int8_t> target_codes;  // a target's codes in full (WalkRows::full_codes)

  void begin(uint64_t n) {
    const uint64_t words = (n + 63) / 64;
    if (seen.size() != words || touched.size() >= words) {
      seen.assign(words, 0);
    } else {
      for (const uint32_t v : touched) seen[v >> 6] = 0;
    }
    touched.clear();
  }
  bool visit(uint32_t v) {
    uint64_t& word = seen[v >> 6];
    const uint64_t bit = uint64_t{1} << (v & 63);
    if (word & bit) return false;
    word |= bit;
    touched.push_back(v);
    return true;
  }
};

// A row's squared norm and scale side by side: a distance loads one line
// for both.
struct NormScale {
  float norm, scale;
};

std::vector<NormScale> norm_scales(const CodeRows& rows) {
  std::vector<NormScale> out(rows.count);
  par::parallel_for(tbb::blocked_range<uint64_t>(0, rows.count, kBlock), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t r = range.begin(); r != range.end(); ++r) out[r] = {rows.norms[r], rows.scales[r]};
  });
  return out;
}

// A row with few non-zero codes in one cache line: its squared norm and
// scale, then the positions and values of those codes. Token-hashed surfaces
// set about 16 of 256 codes, so the walk reads one line per distance where
// the full row takes four and its norm and scale a fifth. The product with a
// full row is the same integer as the full rows' dot product, so every
// distance, and the graph, stays what it is.
struct alignas(64) CompactRow {
  static constexpr uint32_t kCodes = 27;
  static constexpr uint8_t kFull = 0xff;  // too many codes: read the full row
  float norm, scale;
  uint8_t count;
  uint8_t at[kCodes];
  int8_t code[kCodes];
};
static_assert(sizeof(CompactRow) == 64);

// The codes of a row past the first CompactRow::kCodes, in a line of their
// own, where the row has at most kCodes more: such a row is then read in two
// lines, not in its compact line and its full row's four.
struct alignas(64) CompactTail {
  static constexpr uint32_t kCodes = 31;
  uint8_t count;  // CompactRow::kFull: too many codes for this line too
  uint8_t at[kCodes];
  int8_t code[kCodes];
};
static_assert(sizeof(CompactTail) == 64);

// Fills `line` (a CompactRow's or a CompactTail's codes) with the non-zero
// codes of `code` from position `from` on; its count is CompactRow::kFull
// where they are more than it holds.
template <class Line>
void fill_line(std::span<const int8_t> code, uint32_t from, Line& line) {
  line.count = 0;
  for (uint32_t j = from; j < code.size(); ++j) {
    if (code[j] == 0) continue;
    if (line.count == Line::kCodes) {
      line.count = CompactRow::kFull;
      return;
    }
    line.at[line.count] = static_cast<uint8_t>(j);
    line.code[line.count++] = code[j];
  }
}

// The bits of `bits` set before bit r, from `rank`, the count before each word.
uint64_t bits_before(const uint64_t* bits, const uint32_t* rank, uint64_t r) {
  return rank[r >> 6] + static_cast<uint64_t>(std::popcount(bits[r >> 6] & ((uint64_t{1} << (r & 63)) - 1)));
}

// Per word of `bits`, the bits set in the words before it; and their total.
uint32_t rank_words(const std::vector<uint64_t>& bits, std::vector<uint32_t>& rank) {
  rank.resize(bits.size());
  uint32_t before = 0;
  for (size_t w = 0; w < bits.size(); ++w) {
    rank[w] = before;
    before += static_cast<uint32_t>(std::popcount(bits[w]));
  }
  return before;
}

// The compact rows of a builder's rows; a bit per row set where the row has
// too many codes for one line, and the tails of those rows, in row order,
// found by the count of set bits before a row's; and a bit per row set
// where its tail cannot hold the rest either, so the walk can fetch that row
// in full ahead.
struct CompactRows {
  HugeArray<CompactRow> rows;
  std::vector<uint64_t> full;
  std::vector<uint32_t> rank;  // per word of `full`, the bits set before it
  HugeArray<CompactTail> tails;
  std::vector<uint64_t> beyond;
  // The full codes of the rows of `beyond`, in row order, found as the tails
  // are: with them the walk reads no full row, which may then be let go.
  std::vector<uint32_t> beyond_rank;
  std::vector<int8_t> beyond_codes;
};

// The compact rows of `rows`, or none when fewer than three in four rows fit
// one line (wide or dense vectors), where the copy would cost memory and
// save few loads. A row that fits no line and tail costs its line, its tail
// and its full row, as the norm-scale pair and the full row cost without
// the copy.
CompactRows compact_rows(const CodeRows& rows) {
  if (rows.stride > 256 || rows.count == 0) return {};
  static_assert(kBlock % 64 == 0);  // a block sets whole words of `full`
  const uint64_t words = (rows.count + 63) / 64;
  CompactRows out{HugeArray<CompactRow>(rows.count), std::vector<uint64_t>(words, 0), {}, {},
                  std::vector<uint64_t>(words, 0), {}, {}};
  const uint64_t blocks = (rows.count + kBlock - 1) / kBlock;
  std::vector<uint64_t> fits(blocks, 0);
  par::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    for (uint64_t r = b * kBlock; r < std::min(rows.count, (b + 1) * kBlock); ++r) {
      CompactRow& c = out.rows[r];
      c = CompactRow{rows.norms[r], rows.scales[r], 0, {}, {}};
      fill_line(rows.code_row(r), 0, c);
      if (c.count == CompactRow::kFull) {
        out.full[r >> 6] |= uint64_t{1} << (r & 63);
      } else {
        ++fits[b];
      }
    }
  });
  uint64_t fit = 0;
  for (const uint64_t f : fits) fit += f;
  if (fit * 4 < rows.count * 3) return {};
  out.tails = HugeArray<CompactTail>(rank_words(out.full, out.rank));
  par::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    for (uint64_t r = b * kBlock; r < std::min(rows.count, (b + 1) * kBlock); ++r) {
      if (!((out.full[r >> 6] >> (r & 63)) & 1)) continue;
      CompactTail& t = out.tails[bits_before(out.full.data(), out.rank.data(), r)];
      // The tail holds the codes after the line's last one.
      fill_line(rows.code_row(r), out.rows[r].at[CompactRow::kCodes - 1] + 1u, t);
      if (t.count == CompactRow::kFull) out.beyond[r >> 6] |= uint64_t{1} << (r & 63);
    }
  });
  out.beyond_codes.resize(uint64_t{rank_words(out.beyond, out.beyond_rank)} * rows.stride);
  par::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    for (uint64_t r = b * kBlock; r < std::min(rows.count, (b + 1) * kBlock); ++r)
      if ((out.beyond[r >> 6] >> (r & 63)) & 1)
        std::memcpy(out.beyond_codes.data() + bits_before(out.beyond.data(), out.beyond_rank.data(), r) * rows.stride,
                    rows.code_row(r).data(), rows.stride);
  });
  return out;
}

// The rows as the walk and the pruning read them: the compact rows where
// there are some, else the full codes and the norm-scale pairs.
struct WalkRows {
  const CodeRows& codes;
  const NormScale* meta;
  const CompactRow* compact;
  // With `compact`: the rows no line holds, where their tails are, and the
  // rows their tails do not hold either.
  const uint64_t* full;
  const uint32_t* rank;
  const CompactTail* tails;
  const uint64_t* beyond;
  const uint32_t* beyond_rank;
  const int8_t* beyond_codes;

  // Row r's full codes where it has no compact line and tail that hold them:
  // with compact rows, only rows of `beyond` are read in full.
  const int8_t* full_row(uint32_t r) const {
    if (compact == nullptr) return codes.code_row(r).data();
    return beyond_codes + bits_before(beyond, beyond_rank, r) * codes.stride;
  }

  const CompactTail& tail(uint32_t r) const { return tails[bits_before(full, rank, r)]; }
  // Whether the compact line of r, with its tail where it has one, holds
  // all its codes.
  bool held(uint32_t r) const {
    return compact != nullptr && (compact[r].count != CompactRow::kFull || !((beyond[r >> 6] >> (r & 63)) & 1));
  }
  // Calls f(position, code) for each non-zero code of row r, which held(r):
  // its line's, then its tail's.
  template <class F>
  void each_held_code(uint32_t r, F&& f) const {
    const CompactRow& c = compact[r];
    const uint32_t in_line = c.count != CompactRow::kFull ? c.count : CompactRow::kCodes;
    for (uint32_t i = 0; i < in_line; ++i) f(c.at[i], c.code[i]);
    if (c.count != CompactRow::kFull) return;
    const CompactTail& t = tail(r);
    for (uint32_t i = 0; i < t.count; ++i) f(t.at[i], t.code[i]);
  }
  // Calls f(position, code) for each non-zero code of row r.
  template <class F>
  void each_code(uint32_t r, F&& f) const {
    if (held(r)) return each_held_code(r, f);
    const int8_t* code = full_row(r);
    for (uint32_t at = 0; at < codes.stride; ++at)
      if (code[at] != 0) f(at, code[at]);
  }
  // The product of a row in full, `code`, with row r, which held(r).
  int32_t held_dot(uint32_t r, const int8_t* code) const {
    int32_t dot = 0;
    each_held_code(r, [&](uint8_t at, int8_t v) { dot += int32_t{code[at]} * int32_t{v}; });
    return dot;
  }
  // Row r's codes in full: its compact line (and tail) spread into `buffer`
  // (`stride` bytes, a near cache's) where they hold them, else the full row
  // itself.
  const int8_t* full_codes(uint32_t r, int8_t* buffer) const {
    if (!held(r)) return full_row(r);
    std::memset(buffer, 0, codes.stride);
    each_held_code(r, [&](uint8_t at, int8_t v) { buffer[at] = v; });
    return buffer;
  }
  void prefetch(uint32_t r) const {
    if (compact != nullptr) {
      prefetch_line(compact + r);
      if ((full[r >> 6] >> (r & 63)) & 1) {
        prefetch_line(&tail(r));
        if ((beyond[r >> 6] >> (r & 63)) & 1) {
          const int8_t* row = full_row(r);
          for (uint32_t at = 0; at < codes.stride; at += 64) prefetch_line(row + at);
        }
      }
      return;
    }
    codes.prefetch(r);
    prefetch_line(meta + r);
  }
};

// The distance of every row to one of them, `target`, as code_distance
// gives it (the same products in the same grouping), its row read once and
// the dot product's form chosen once.
class TargetDistance {
 public:
  // `buffer` has room for a row's codes, and holds them while this is used.
  TargetDistance(const WalkRows& rows, uint32_t target, DotI8Kernel dot, std::vector<int8_t>& buffer)
      : TargetDistance(rows, target, dot, rows.full_codes(target, (buffer.resize(rows.codes.stride), buffer.data()))) {}
  // `code` holds the target's codes in full (WalkRows::full_codes).
  TargetDistance(const WalkRows& rows, uint32_t target, DotI8Kernel dot, const int8_t* code)
      : rows_(&rows), meta_(rows.meta), compact_(rows.compact), stride_(rows.codes.stride),
        dot_(dot), code_(code) {
    const NormScale m = compact_ != nullptr ? NormScale{compact_[target].norm, compact_[target].scale} : meta_[target];
    norm_ = m.norm;
    twice_scale_ = m.scale + m.scale;
  }
  float operator()(uint32_t r) const {
    int32_t dot = 0;
    NormScale m;
    if (rows_->held(r)) {
      dot = rows_->held_dot(r, code_);
      m = {compact_[r].norm, compact_[r].scale};
    } else {
      dot = dot_(code_, rows_->full_row(r), stride_);
      m = compact_ != nullptr ? NormScale{compact_[r].norm, compact_[r].scale} : meta_[r];
    }
    const auto d = static_cast<float>(dot);
    return std::max(0.0f, (norm_ + m.norm) - d * (twice_scale_ * m.scale));
  }

 private:
  const WalkRows* rows_;
  const NormScale* meta_;
  const CompactRow* compact_;
  uint32_t stride_;
  DotI8Kernel dot_;
  const int8_t* code_;
  float norm_ = 0.0f, twice_scale_ = 0.0f;
};

// The beam walk of the search side, over `g`, towards vector `target`: the
// vectors it expanded, in `s.expanded`, with their distances.
void walk(const WalkRows& rows, const Adjacency& g, uint32_t entry, uint32_t target, uint32_t width, Scratch& s) {
  const TargetDistance distance(rows, target, dot_i8_kernel(), s.target_codes);
  s.begin(rows.codes.count);
  s.beam.clear();
  s.expanded.clear();
  s.visit(entry);
  s.beam.push_back({{distance(entry), entry}, 0});
  size_t scan = 0;
  for (;;) {
    while (scan < s.beam.size() && s.beam[scan].done) ++scan;
    if (scan == s.beam.size()) break;
    s.beam[scan].done = 1;
    const Candidate at = s.beam[scan].c;
    s.expanded.push_back(at);
    // The lists most likely expanded next and after it, while this one is
    // read. Their rows are not asked for ahead: with this list's rows in
    // flight, those guesses only fill the memory queue.
    size_t next = scan + 1;
    while (next < s.beam.size() && s.beam[next].done) ++next;
    size_t after = next + 1;
    while (after < s.beam.size() && s.beam[after].done) ++after;
    if (after < s.beam.size()) g.prefetch(s.beam[after].c.id);
    if (next < s.beam.size()) g.prefetch(s.beam[next].c.id);
    s.fresh.clear();
    for (const uint32_t v : g.of(at.id))
      if (s.visit(v)) {
        rows.prefetch(v);
        s.fresh.push_back({0.0f, v});
      }
    for (Candidate& c : s.fresh) c.distance = distance(c.id);
    for (const Candidate& c : s.fresh) {
      if (s.beam.size() == width && !(c < s.beam.back().c)) continue;
      const auto it = std::upper_bound(s.beam.begin(), s.beam.end(), c,
                                       [](const Candidate& x, const Scratch::Slot& y) { return x < y.c; });
      const size_t pos = static_cast<size_t>(it - s.beam.begin());
      if (s.beam.size() == width) s.beam.pop_back();
      s.beam.insert(s.beam.begin() + static_cast<std::ptrdiff_t>(pos), Scratch::Slot{c, 0});
      scan = std::min(scan, pos);
    }
  }
}

void KeptBlocks::begin(uint32_t stride, uint32_t degree) {
  const uint64_t size = uint64_t{(degree + kLanes - 1) / kLanes} * stride * kLanes;
  if (stride_ != stride || codes_.size() != size) {
    stride_ = stride;
    codes_.assign(size, 0);
  }
  norms_.resize(degree);
  twice_scales_.resize(degree);
  count_ = 0;
}

void KeptBlocks::add(const WalkRows& rows, uint32_t r) {
  const uint64_t base = uint64_t{count_ / kLanes} * stride_ * kLanes + count_ % kLanes;
  rows.each_code(r, [&](uint32_t at, int8_t v) {
    const uint64_t i = base + uint64_t{at} * kLanes;
    codes_[i] = v;
    set_.push_back(static_cast<uint32_t>(i));
  });
  norms_[count_] = rows.compact[r].norm;
  twice_scales_[count_] = rows.compact[r].scale + rows.compact[r].scale;
  ++count_;
}

bool KeptBlocks::covers(const WalkRows& rows, const Candidate& c, float alpha) {
  at_.clear();
  value_.clear();
  rows.each_code(c.id, [&](uint32_t at, int8_t v) {
    at_.push_back(at * kLanes);
    value_.push_back(v);
  });
  const float norm = rows.compact[c.id].norm, scale = rows.compact[c.id].scale;
  const size_t n = at_.size();
  // Nearer kept rows come first and cover most, so a block is tried before
  // the next is computed.
  for (uint32_t first = 0; first < count_; first += kLanes) {
    const float* block = codes_.data() + uint64_t{first} * stride_;
    Lanes low = {}, high = {};
    for (size_t j = 0; j < n; ++j) {
      const float* at = block + at_[j];
      low += value_[j] * *reinterpret_cast<const Lanes*>(at);
      high += value_[j] * *reinterpret_cast<const Lanes*>(at + 4);
    }
    const uint32_t lanes = std::min(kLanes, count_ - first);
    for (uint32_t l = 0; l < lanes; ++l) {
      const float dot = l < 4 ? low[l] : high[l - 4];
      const float distance =
          std::max(0.0f, (norms_[first + l] + norm) - dot * (twice_scales_[first + l] * scale));
      if (alpha * distance <= c.distance) return true;
    }
  }
  return false;
}

void KeptBlocks::end() {
  for (const uint32_t i : set_) codes_[i] = 0;
  set_.clear();
}

// Of `pool` (distinct, sorted, without `v`), the nearest vectors that no kept
// one covers, at most `degree`, into `s.kept`.
void robust_prune(const WalkRows& rows, std::span<const Candidate> pool, float alpha, uint32_t degree,
                  std::vector<uint32_t>& kept, std::vector<TargetDistance>& to_kept, std::vector<int8_t>& codes,
                  KeptBlocks& blocks) {
  kept.clear();
  if (rows.compact != nullptr) {
    blocks.begin(rows.codes.stride, degree);
    for (const Candidate& c : pool) {
      if (kept.size() >= degree) break;
      if (blocks.covers(rows, c, alpha)) continue;
      blocks.add(rows, c.id);
      kept.push_back(c.id);
    }
    blocks.end();
    return;
  }
  const DotI8Kernel dot = dot_i8_kernel();
  const uint32_t stride = rows.codes.stride;
  to_kept.clear();
  codes.resize(uint64_t{degree} * stride);  // never moved below: the kept ones point into it
  for (const Candidate& c : pool) {
    if (kept.size() >= degree) break;
    // Whether some kept vector covers c does not depend on the order they
    // are tried in; the last one that covered is tried first, as neighbours
    // of one pool tend to be covered by the same few.
    bool covered = false;
    for (size_t i = 0; i < to_kept.size(); ++i)
      if (alpha * to_kept[i](c.id) <= c.distance) {
        covered = true;
        if (i != 0) std::swap(to_kept[0], to_kept[i]);
        break;
      }
    if (!covered) {
      to_kept.emplace_back(rows, c.id, dot, rows.full_codes(c.id, codes.data() + kept.size() * stride));
      kept.push_back(c.id);
    }
  }
}

// Sorts `pool` and drops repeats and `self`.
void settle_pool(std::vector<Candidate>& pool, uint32_t self) {
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end(), [](const Candidate& a, const Candidate& b) { return a.id == b.id; }),
             pool.end());
  pool.erase(std::remove_if(pool.begin(), pool.end(), [&](const Candidate& c) { return c.id == self; }), pool.end());
}

class Builder {
 public:
  // `let_go_of_rows`, when set, is called once the walk no longer reads the
  // full rows (they are in the compact rows), so their owner may free them
  // before the lists take their room.
  Builder(const CodeRows& rows, const GraphBuildParams& params, const std::function<void(uint64_t)>& advance,
          uint64_t extra_per_pass, const std::function<void()>& let_go_of_rows)
      : rows_(rows), params_(params), advance_(advance), extra_per_pass_(extra_per_pass),
        degree_(std::max<uint32_t>(1, params.degree)),
        compact_(params.compact_rows ? compact_rows(rows) : CompactRows{}),
        meta_(compact_.rows.empty() ? norm_scales(rows) : std::vector<NormScale>{}),
        walk_rows_{rows_,
                   meta_.data(),
                   compact_.rows.empty() ? nullptr : compact_.rows.data(),
                   compact_.full.data(),
                   compact_.rank.data(),
                   compact_.tails.data(),
                   compact_.beyond.data(),
                   compact_.beyond_rank.data(),
                   compact_.beyond_codes.data()},
        entry_(nearest_to_mean(rows)) {
    if (!compact_.rows.empty() && let_go_of_rows) let_go_of_rows();
    graph_ = Adjacency(rows.count, std::max(degree_, params.max_degree));
  }

  uint32_t entry() const { return entry_; }
  const Adjacency& graph() const { return graph_; }
  // Once built, the lists are all that is read: the compact rows go before
  // the output is laid out beside the lists.
  void let_go_of_compact_rows() {
    compact_ = CompactRows{};
    walk_rows_.compact = nullptr;
  }
  const std::unordered_map<uint32_t, std::vector<uint32_t>>& extra() const { return extra_; }

  void build() {
    const uint64_t m = rows_.count;
    // The insertion order: vectors by a bijective hash of their number, so
    // the keys are distinct and the order the same on any number of threads.
    std::vector<std::pair<uint64_t, uint32_t>> keyed(m);
    par::parallel_for(tbb::blocked_range<uint64_t>(0, m, kBlock), [&](const tbb::blocked_range<uint64_t>& range) {
      for (uint64_t v = range.begin(); v != range.end(); ++v)
        keyed[v] = {splitmix64(v ^ kOrderSeed), static_cast<uint32_t>(v)};
    });
    par::parallel_sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> order(m);
    par::parallel_for(tbb::blocked_range<uint64_t>(0, m, kBlock), [&](const tbb::blocked_range<uint64_t>& range) {
      for (uint64_t i = range.begin(); i != range.end(); ++i) order[i] = keyed[i].second;
    });
    const uint64_t cap = std::max<uint64_t>(kMinBatchCap, m / kBatchShare);
    const uint32_t passes = std::max<uint32_t>(1, params_.passes);
    for (uint32_t pass = 0; pass < passes; ++pass) {
      const float alpha = pass + 1 == passes ? params_.alpha : 1.0f;
      uint64_t size = pass == 0 ? 1 : cap;
      for (uint64_t begin = 0; begin < m;) {
        const uint64_t end = std::min(m, begin + size);
        insert_batch(std::span<const uint32_t>(order.data() + begin, end - begin), alpha);
        if (advance_) advance_(end - begin);
        begin = end;
        size = std::min(cap, size * 2);
      }
      if (advance_ && extra_per_pass_) advance_(extra_per_pass_);
    }
    link_unreached();
  }

 private:
  void insert_batch(std::span<const uint32_t> batch, float alpha) {
    const uint32_t degree = degree_;
    std::vector<std::vector<uint32_t>> lists(batch.size());
    const std::vector<uint32_t> order = near_first(batch);
    par::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 8), [&](const tbb::blocked_range<size_t>& range) {
      Scratch& s = scratch_.local();
      for (size_t k = range.begin(); k != range.end(); ++k) {
        const size_t i = order[k];
        const uint32_t v = batch[i];
        walk(walk_rows_, graph_, entry_, v, std::max(params_.build_beam, degree), s);
        s.pool.assign(s.expanded.begin(), s.expanded.end());
        const TargetDistance to_v(walk_rows_, v, dot_i8_kernel(), s.target_codes);
        for (const uint32_t u : graph_.of(v)) walk_rows_.prefetch(u);
        for (const uint32_t u : graph_.of(v)) s.pool.push_back({to_v(u), u});
        settle_pool(s.pool, v);
        robust_prune(walk_rows_, s.pool, alpha, degree, s.kept, s.to_kept, s.kept_codes, s.kept_blocks);
        lists[i] = s.kept;
      }
    });
    // The new lists, and the reverse links they ask for, grouped by target
    // with sources ascending; each vector's share of `back` is fixed by the
    // lists before it, so the threads fill it side by side.
    std::vector<size_t> at(batch.size() + 1, 0);
    for (size_t i = 0; i < batch.size(); ++i) at[i + 1] = at[i] + lists[i].size();
    std::vector<std::pair<uint32_t, uint32_t>> back(at.back());
    par::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 64), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        graph_.set(batch[i], lists[i]);
        for (size_t j = 0; j < lists[i].size(); ++j) back[at[i] + j] = {lists[i][j], batch[i]};
      }
    });
    par::parallel_sort(back.begin(), back.end());
    std::vector<size_t> starts;
    for (size_t i = 0; i < back.size(); ++i)
      if (i == 0 || back[i].first != back[i - 1].first) starts.push_back(i);
    starts.push_back(back.size());
    par::parallel_for(tbb::blocked_range<size_t>(0, starts.size() - 1, 16), [&](const tbb::blocked_range<size_t>& range) {
      Scratch& s = scratch_.local();
      for (size_t gi = range.begin(); gi != range.end(); ++gi) {
        const uint32_t u = back[starts[gi]].first;
        if (gi + 1 != range.end()) graph_.prefetch(back[starts[gi + 1]].first);
        const std::span<const uint32_t> have = graph_.of(u);
        s.kept.assign(have.begin(), have.end());
        for (size_t i = starts[gi]; i < starts[gi + 1]; ++i)
          if (std::find(have.begin(), have.end(), back[i].second) == have.end()) s.kept.push_back(back[i].second);
        if (s.kept.size() <= graph_.cap) {
          graph_.set(u, s.kept);
          continue;
        }
        s.pool.clear();
        const TargetDistance to_u(walk_rows_, u, dot_i8_kernel(), s.target_codes);
        for (const uint32_t w : s.kept) walk_rows_.prefetch(w);
        for (const uint32_t w : s.kept) s.pool.push_back({to_u(w), w});
        settle_pool(s.pool, u);
        robust_prune(walk_rows_, s.pool, alpha, degree, s.kept, s.to_kept, s.kept_codes, s.kept_blocks);
        graph_.set(u, s.kept);
      }
    });
  }

  // The positions of `batch` with vectors near each other side by side: a
  // thread then walks towards neighbouring targets in turn, and finds much
  // of what the last walk read still in its caches. The order of the walks
  // of one batch does not change what they find: the graph is only read
  // while they run. Keyed by the signs of a row's products with fixed
  // random ±1 directions.
  std::vector<uint32_t> near_first(std::span<const uint32_t> batch) const {
    std::vector<std::pair<uint32_t, uint32_t>> keyed(batch.size());
    par::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 1024), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        // Only held rows are spread into the buffer, and rows are held only
        // where a row has at most 256 codes.
        std::array<int8_t, 256> buffer;
        const std::span<const int8_t> code(walk_rows_.full_codes(batch[i], buffer.data()), rows_.stride);
        uint32_t key = 0;
        for (uint32_t d = 0; d < kLocalityBits; ++d) {
          const int32_t dot = dot_i8(code, std::span<const int8_t>(directions_.data() + uint64_t{d} * rows_.stride, rows_.stride));
          key = key << 1 | (dot > 0);
        }
        keyed[i] = {key, static_cast<uint32_t>(i)};
      }
    });
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> out(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) out[i] = keyed[i].second;
    return out;
  }

  static std::vector<int8_t> locality_directions(uint32_t stride) {
    std::vector<int8_t> out(uint64_t{kLocalityBits} * stride);
    for (uint64_t i = 0; i < out.size(); ++i) out[i] = (splitmix64(i ^ kOrderSeed) & 1) ? 1 : -1;
    return out;
  }

  // Marks in `reached` every vector the lists lead to from `start`, which
  // is marked too. The set is the same whatever order the search takes, so
  // a wide frontier is searched side by side.
  void reach_from(std::vector<uint8_t>& reached, uint32_t start) const {
    constexpr size_t kChunk = 1024;  // frontier vectors per task
    reached[start] = 1;
    std::vector<uint32_t> frontier{start}, next;
    std::vector<std::vector<uint32_t>> found;
    while (!frontier.empty()) {
      next.clear();
      if (frontier.size() <= kChunk) {
        for (const uint32_t v : frontier)
          for (const uint32_t u : graph_.of(v))
            if (!reached[u]) reached[u] = 1, next.push_back(u);
      } else {
        found.assign((frontier.size() + kChunk - 1) / kChunk, {});
        par::parallel_for(size_t{0}, found.size(), [&](size_t c) {
          for (size_t i = c * kChunk; i < std::min(frontier.size(), (c + 1) * kChunk); ++i)
            for (const uint32_t u : graph_.of(frontier[i])) {
              std::atomic_ref<uint8_t> mark(reached[u]);
              if (mark.load(std::memory_order_relaxed) == 0 && mark.exchange(1, std::memory_order_relaxed) == 0)
                found[c].push_back(u);
            }
        });
        for (const std::vector<uint32_t>& f : found) next.insert(next.end(), f.begin(), f.end());
      }
      frontier.swap(next);
    }
  }

  // Every vector the entry point cannot reach, in vector order, gets a link
  // from the nearest reached vector its own walk expanded that has room for
  // one more, else from the first reached vector with room. A walk reads
  // only the lists, which no link changes, so the walks of the next few
  // unreached vectors run side by side before their links are chosen in
  // order; a vector an earlier link reached meanwhile is passed over, as
  // it would be one at a time.
  void link_unreached() {
    const uint64_t m = rows_.count;
    std::vector<uint8_t> reached(m, 0);
    reach_from(reached, entry_);
    std::vector<uint32_t> unreached;
    for (uint64_t v = 0; v < m; ++v)
      if (!reached[v]) unreached.push_back(static_cast<uint32_t>(v));
    auto has_room = [&](uint32_t v) {
      const auto it = extra_.find(v);
      return it == extra_.end() || it->second.size() < params_.reach_links;
    };
    const uint32_t width = std::max(params_.build_beam, graph_.cap);
    constexpr size_t kMaxWalks = 1024;  // walks per round
    std::vector<uint32_t> batch;
    std::vector<std::vector<uint32_t>> nearest;  // per walk, the vectors it expanded, nearest first
    size_t walks = 16;
    for (size_t at = 0; at < unreached.size();) {
      batch.clear();
      for (; at < unreached.size() && batch.size() < walks; ++at)
        if (!reached[unreached[at]]) batch.push_back(unreached[at]);
      walks = std::min(kMaxWalks, walks * 2);
      nearest.resize(batch.size());
      par::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
        Scratch& s = scratch_.local();
        for (size_t i = range.begin(); i != range.end(); ++i) {
          walk(walk_rows_, graph_, entry_, batch[i], width, s);
          std::sort(s.expanded.begin(), s.expanded.end());
          nearest[i].clear();
          for (const Candidate& c : s.expanded) nearest[i].push_back(c.id);
        }
      });
      for (size_t i = 0; i < batch.size(); ++i) {
        const uint32_t target = batch[i];
        if (reached[target]) continue;
        std::optional<uint32_t> from;
        for (const uint32_t c : nearest[i])
          if (reached[c] && has_room(c)) {
            from = c;
            break;
          }
        // Every link reaches a vector whose own room is unused, so a reached
        // vector with room is always left.
        for (uint64_t u = 0; !from && u < m; ++u)
          if (reached[u] && has_room(static_cast<uint32_t>(u))) from = static_cast<uint32_t>(u);
        extra_[*from].push_back(target);
        reach_from(reached, target);
      }
    }
  }

  const CodeRows rows_;  // its arrays may be let go once the compact rows are made
  const GraphBuildParams& params_;
  const std::function<void(uint64_t)>& advance_;
  uint64_t extra_per_pass_;
  uint32_t degree_;
  Adjacency graph_;
  CompactRows compact_;
  std::vector<NormScale> meta_;
  WalkRows walk_rows_;
  uint32_t entry_ = 0;
  std::unordered_map<uint32_t, std::vector<uint32_t>> extra_;
  std::vector<int8_t> directions_ = locality_directions(rows_.stride);
  // The standard allocator, not the pool's: the pool allocator's locks may be
  // held by a parent thread at fork, and a child that builds a graph would wait.
  tbb::enumerable_thread_specific<Scratch, std::allocator<Scratch>> scratch_;
};

}  // namespace

VectorGraph build_vector_graph(const CodeRows& rows, const GraphBuildParams& params,
                               const std::function<void(uint64_t)>& advance) {
  const uint64_t n = rows.count;
  VectorGraph out;
  out.offsets.assign(n + 1, 0);
  if (n == 0) return out;
  const EqualRows equal = equal_rows(rows);
  // The distinct vectors side by side: the rows themselves when no two are
  // equal (each group is then its own row), else a copy, dropped once built.
  OwnedRows distinct;
  const bool all_distinct = equal.first.size() == n;
  if (!all_distinct) copy_rows(rows, equal.first, distinct);
  GraphBuildParams effective = params;
  effective.reach_links = std::max<uint32_t>(1, params.reach_links);
  Builder builder(all_distinct ? rows : distinct.view, effective, advance, n - equal.first.size(),
                  [&] {
                    distinct.codes.reset();
                    distinct.scales = {};
                    distinct.norms = {};
                  });
  builder.build();
  builder.let_go_of_compact_rows();
  distinct = OwnedRows();
  out.entry_point = equal.first[builder.entry()];

  const Adjacency& graph = builder.graph();
  const auto& extra = builder.extra();
  // Each row's list: its group's lists where it is the group's first row,
  // then a link to the next row of its group. Counted, then filled side by
  // side.
  auto extra_of = [&](uint32_t group) -> std::span<const uint32_t> {
    const auto it = extra.find(group);
    return it == extra.end() ? std::span<const uint32_t>{} : std::span<const uint32_t>(it->second);
  };
  par::parallel_for(tbb::blocked_range<uint64_t>(0, n, kBlock), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t r = range.begin(); r != range.end(); ++r) {
      const uint32_t group = equal.group_of[r];
      uint64_t count = equal.next[r] != r;
      if (equal.first[group] == r) count += graph.size[group] + extra_of(group).size();
      out.offsets[r + 1] = count;
    }
  });
  for (uint64_t r = 0; r < n; ++r) out.offsets[r + 1] += out.offsets[r];
  out.neighbours.resize(out.offsets[n]);
  par::parallel_for(tbb::blocked_range<uint64_t>(0, n, kBlock), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t r = range.begin(); r != range.end(); ++r) {
      uint32_t* at = out.neighbours.data() + out.offsets[r];
      const uint32_t group = equal.group_of[r];
      if (equal.first[group] == r) {
        for (const uint32_t u : graph.of(group)) *at++ = equal.first[u];
        for (const uint32_t u : extra_of(group)) *at++ = equal.first[u];
      }
      if (equal.next[r] != r) *at++ = equal.next[r];
    }
  });
  return out;
}

}  // namespace tembic

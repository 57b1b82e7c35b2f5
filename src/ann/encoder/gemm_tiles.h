// The blocking that the int8 and x86 f32 products share: output rows cut
// into one chunk per task, each chunk swept in column blocks sized to the
// level-2 cache, row tiles of MR and column tiles of NR, and the choice of
// micro-kernel for each (row tile, column tile).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tembic {

// Which micro-kernel of a set covers a piece of a tile: the MR × NR tile
// kernel, the 1 × NR row kernel, the MR × 1 column kernel, the 1 × 1 one.
enum class TileKernel : uint8_t { Tile = 0, Row = 1, Column = 2, Single = 3 };

// The logical processors the operating system reports, at least 1.
uint64_t logical_processors();

// Rows per task F = ceil(m / min(max(threads, 1), max(m, 1))).
uint64_t rows_per_task(uint64_t m, uint64_t threads);

// The column block nc: the largest multiple of `nr` whose nc rows of k
// values of `value_bytes` each fit in half of `l2_bytes`, at least `nr`;
// `nr` when the cache size is unknown.
uint64_t column_block(std::optional<uint64_t> l2_bytes, uint64_t k, uint64_t nr, uint64_t value_bytes);

// Runs body(c) for every chunk c of `rows_per_task` rows out of m (the last
// may hold fewer), the chunks in parallel on the data-parallel pool.
void for_each_row_chunk(uint64_t m, uint64_t rows_per_task, const std::function<void(uint64_t chunk)>& body);

// The member of a kernel set (tile, row, column, single) that `kernel` names.
template <class Set>
auto kernel_of(const Set& set, TileKernel kernel) {
  switch (kernel) {
    case TileKernel::Tile: return set.tile;
    case TileKernel::Row: return set.row;
    case TileKernel::Column: return set.column;
    case TileKernel::Single: break;
  }
  return set.single;
}

// Calls call(kernel, i, j) for every micro-kernel call of a chunk of `rows`
// output rows of width n: column blocks of nc outermost, then row tiles of
// mr, then column tiles of nr; (i, j) is the chunk row and the column where
// the call starts. A full tile takes the tile kernel; mr rows by one column
// the column kernel; nr columns of a short tile the row kernel once per row;
// anything else the single kernel per value, rows outer.
template <class Call>
void for_each_kernel_call(uint64_t rows, uint64_t n, uint64_t mr, uint64_t nr, uint64_t nc, Call&& call) {
  for (uint64_t j0 = 0; j0 < n; j0 += nc) {
    const uint64_t j_end = j0 + (nc < n - j0 ? nc : n - j0);
    for (uint64_t i0 = 0; i0 < rows; i0 += mr) {
      const uint64_t ib = mr < rows - i0 ? mr : rows - i0;
      for (uint64_t j = j0; j < j_end; j += nr) {
        const uint64_t jn = nr < j_end - j ? nr : j_end - j;
        if (ib == mr && jn == nr) {
          call(TileKernel::Tile, i0, j);
        } else if (ib == mr && jn == 1) {
          call(TileKernel::Column, i0, j);
        } else if (jn == nr) {
          for (uint64_t r = 0; r < ib; ++r) call(TileKernel::Row, i0 + r, j);
        } else {
          for (uint64_t r = 0; r < ib; ++r)
            for (uint64_t c = 0; c < jn; ++c) call(TileKernel::Single, i0 + r, j + c);
        }
      }
    }
  }
}

}  // namespace tembic

// The blocking shared by the int8 and x86 f32 products: rows per task, the
// cache-sized column block, and which micro-kernel covers each piece of a
// chunk.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ann/encoder/gemm_tiles.h"

namespace tembic {
namespace {

// Checks the arithmetic that cuts a product into tasks, column blocks and kernel calls, without
// running a kernel. Rows per task is m over the thread count, rounded up, with 0 threads counted
// as one. A column block is as many whole groups of nr columns as fit in half the L2 cache, and at
// least one group: 2^19 / (768 × 4) gives 170 groups, so 680 columns. The call walk is then
// compared with written-out sequences and counted over random shapes.
TEST(GemmTiles, RowsPerTaskAndColumnBlock) {
  struct Rows {
    uint64_t m, threads, expect;
  };
  for (const Rows& c : std::vector<Rows>{
           {0, 8, 0}, {1, 8, 1}, {7, 8, 1}, {8, 8, 1}, {9, 8, 2}, {17, 8, 3}, {128, 8, 16}, {5, 0, 5}, {5, 1, 5}}) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " threads " << c.threads);
    EXPECT_EQ(rows_per_task(c.m, c.threads), c.expect);
  }
  struct Block {
    const char* name;
    std::optional<uint64_t> l2;
    uint64_t k, nr, bytes, expect;
  };
  const Block blocks[] = {
      {"unknown cache", std::nullopt, 768, 4, 1, 4},
      {"int8: 1 MiB, 768 codes a row", 1u << 20, 768, 4, 1, 4 * ((1u << 19) / (768 * 4))},
      {"f32: 1 MiB, 768 values a row", 1u << 20, 768, 4, 4, 4 * ((1u << 19) / (768 * 16))},
      {"portable set", 1u << 20, 300, 1, 1, (1u << 19) / 300},
      {"a cache too small for one block still gives nr", 1000, 768, 4, 4, 4},
      {"a block whose byte size overflows gives nr", 1u << 20, uint64_t{1} << 62, 4, 4, 4},
  };
  for (const Block& c : blocks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_block(c.l2, c.k, c.nr, c.bytes), c.expect);
  }
}

// Records the walk as text, a letter and the start row and column for each call, so a comparison
// covers the order of the calls as well as the choice of kernel.
std::string calls_of(uint64_t rows, uint64_t n, uint64_t mr, uint64_t nr, uint64_t nc) {
  std::string out;
  for_each_kernel_call(rows, n, mr, nr, nc, [&](TileKernel kernel, uint64_t i, uint64_t j) {
    // Indexed by the enum's integer value, so the letters have to stay in the order of the
    // enumerators.
    const char* names[] = {"T", "R", "C", "S"};
    out += std::string(names[static_cast<int>(kernel)]) + std::to_string(i) + "," + std::to_string(j) + " ";
  });
  return out;
}

TEST(GemmTiles, KernelChoicePerTile) {
  struct Case {
    const char* name;
    uint64_t rows, n, mr, nr, nc;
    const char* expect;
  };
  // In the case with nc 6 and nr 4, the first block spans columns 0 to 5: a tile takes 0 to 3,
  // singles take 4 and 5, and the next block starts a new tile at 6.
  const Case cases[] = {
      {"full tiles", 4, 8, 2, 4, 8, "T0,0 T0,4 T2,0 T2,4 "},
      {"a last column of one: the column kernel", 2, 5, 2, 4, 8, "T0,0 C0,4 "},
      {"two or three last columns: singles, rows outer", 2, 7, 2, 4, 8, "T0,0 S0,4 S0,5 S0,6 S1,4 S1,5 S1,6 "},
      {"a short last row tile: the row kernel per row", 5, 4, 4, 4, 4, "T0,0 R4,0 "},
      {"short rows and one column: one single", 5, 5, 4, 4, 8, "T0,0 C0,4 R4,0 S4,4 "},
      {"short rows and short columns: singles", 3, 6, 2, 4, 8, "T0,0 S0,4 S0,5 S1,4 S1,5 R2,0 S2,4 S2,5 "},
      {"column blocks outermost, cut below nr", 2, 10, 2, 4, 6, "T0,0 S0,4 S0,5 S1,4 S1,5 T0,6 "},
      {"the portable set: one single call per value", 2, 2, 1, 1, 1, "T0,0 T1,0 T0,1 T1,1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls_of(c.rows, c.n, c.mr, c.nr, c.nc), c.expect);
  }
}

TEST(GemmTiles, EveryValueIsCoveredOnce) {
  std::mt19937 rng(66);
  std::uniform_int_distribution<uint64_t> rows_d(0, 13), n_d(1, 19), pick(0, 2), nc_mult(1, 4);
  const uint64_t shapes[3][2] = {{1, 1}, {2, 4}, {4, 4}};
  for (int round = 0; round < 200; ++round) {
    const uint64_t rows = rows_d(rng), n = n_d(rng);
    const uint64_t* shape = shapes[pick(rng)];
    // nc is a multiple of nr here, so only the last block can end in a partial tile.
    const uint64_t mr = shape[0], nr = shape[1], nc = nr * nc_mult(rng);
    SCOPED_TRACE(testing::Message() << rows << "×" << n << " mr " << mr << " nr " << nr << " nc " << nc);
    std::vector<int> hits(rows * n, 0);
    for_each_kernel_call(rows, n, mr, nr, nc, [&](TileKernel kernel, uint64_t i, uint64_t j) {
      // Tile and column kernels span mr rows, tile and row kernels span nr columns, and what is
      // left is a single value.
      const uint64_t h = kernel == TileKernel::Tile || kernel == TileKernel::Column ? mr : 1;
      const uint64_t w = kernel == TileKernel::Tile || kernel == TileKernel::Row ? nr : 1;
      // A failed assertion leaves the lambda, not the test, which keeps the increments below
      // inside hits.
      ASSERT_LE(i + h, rows);
      ASSERT_LE(j + w, n);
      // A call never crosses a column block.
      ASSERT_EQ(j / nc, (j + w - 1) / nc);
      for (uint64_t r = 0; r < h; ++r)
        for (uint64_t c = 0; c < w; ++c) ++hits[(i + r) * n + j + c];
    });
    // A 0 would be a value left out and a 2 one computed twice. With zero rows both vectors are
    // empty.
    EXPECT_EQ(hits, std::vector<int>(rows * n, 1));
  }
}

}  // namespace
}  // namespace tembic

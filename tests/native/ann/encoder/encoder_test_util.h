// Shared pieces of the encoder tests: seeded random values, bit-exact
// comparison of float rows, and running work on a pool of one thread.
#pragma once

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

namespace tembic {

inline std::vector<float> random_floats(std::mt19937& rng, std::size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(n);
  for (float& v : out) v = dist(rng);
  return out;
}

inline std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<uint32_t>(v[i]);
  return out;
}

// Runs `fn` with the data-parallel pool limited to one thread.
template <class Fn>
auto on_one_thread(Fn&& fn) {
  tbb::task_arena arena(1);
  return arena.execute(fn);
}

}  // namespace tembic

// Hashing for hash maps keyed by texts that outside input controls (file
// paths, names): XXH3-64 keyed with a random seed drawn once per process, so a
// crafted set of keys cannot force every key into one bucket.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>

#include "base/xxh3.h"

namespace tembic {

inline uint64_t process_hash_seed() {
  static const uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

struct SeededTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return static_cast<size_t>(XXH3_64bits_withSeed(s.data(), s.size(), process_hash_seed()));
  }
};

}  // namespace tembic

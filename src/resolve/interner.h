// The sharded name interner: turns texts into 32-bit `InternId`s and back, from
// any number of threads at once. One interner serves one build or scoped link.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/result.h"

namespace tembic {

// An interned text's id: ((shard << 26) | local index) + 1. Never 0; 0 stands
// for "no text" in every record that holds an id. The value depends on the
// order of insertion, so it is never stored in a generation's files.
using InternId = uint32_t;

inline constexpr uint32_t kInternShards = 64;
inline constexpr uint32_t kInternShardBits = 26;
inline constexpr uint32_t kInternLocalMask = (1u << kInternShardBits) - 1;  // 0x3FFFFFF
// A shard refuses its text number 0x3FFFFFF, so the largest id is 0xFFFFFFFF.
inline constexpr uint32_t kInternShardCapacity = kInternLocalMask;

// The shard of a text's id and its index inside the shard.
inline uint32_t intern_shard_of(InternId id) { return (id - 1) >> kInternShardBits; }
inline uint32_t intern_local_of(InternId id) { return (id - 1) & kInternLocalMask; }

// A 64-bit hash of the bytes with fixed seeds: the same in every process, so a
// text always falls into the same shard (its low 6 bits). Not used inside the
// shards' maps, which are keyed with a per-interner random seed.
uint64_t intern_hash(std::string_view text);

class ShardedInterner {
 public:
  ShardedInterner();
  ~ShardedInterner();
  ShardedInterner(const ShardedInterner&) = delete;
  ShardedInterner& operator=(const ShardedInterner&) = delete;

  // The text's id, inserting a copy when the text is new. Exactly one id per
  // distinct text even when many threads intern it at the same moment.
  // Errors: "interner shard overflow", "interner id overflow", and an
  // internal error when memory runs out (the shard is left unchanged).
  Result<InternId> intern_name(std::string_view text);

  // The text's id, or 0 when it was never interned; never inserts.
  InternId intern_find(std::string_view text) const;

  // The interned copy of the text of `id`; it stays valid while the interner
  // lives. Takes no lock (published texts never change or move), so resolver
  // threads reading texts never contend. An id this interner did not issue
  // (0 included) is an internal error.
  Result<std::string_view> intern_text(InternId id) const;

  // Number of texts in a shard (for tests and statistics).
  uint32_t shard_size(uint32_t shard) const;

 private:
  struct Body;
  // A shard's lock and contents; 128 bytes, so no two shards share a cache line.
  struct alignas(128) Shard {
    mutable std::shared_mutex lock;
    std::unique_ptr<Body> body;
  };
  static_assert(sizeof(Shard) == 128);

  std::array<Shard, kInternShards> shards_;
  uint64_t map_seed_;
};

}  // namespace tembic

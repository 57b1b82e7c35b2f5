// Sharded name interner: fixed-seed shard choice, per-shard open-addressing
// index keyed with a random seed, texts copied once into a per-shard arena.
#include "resolve/interner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "base/xxh3.h"

namespace tembic {
namespace {

constexpr uint64_t kSeed0 = 0x243f6a8885a308d3ull;
constexpr uint64_t kSeed1 = 0x13198a2e03707344ull;
constexpr uint64_t kSeed2 = 0xa4093822299f31d0ull;
constexpr uint64_t kSeed3 = 0x082efa98ec4e6c89ull;
constexpr uint64_t kSeed4 = 0x452821e638d01377ull;
constexpr uint64_t kSeed5 = 0xbe5466cf34e90c6cull;

inline uint64_t folded_multiply(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Mixes 16-byte steps from p into s, then the last (possibly overlapping) 16
// bytes; n > 16.
uint64_t mix_steps(uint64_t s, const unsigned char* p, size_t n) {
  const unsigned char* end = p + n;
  while (static_cast<size_t>(end - p) > 16) {
    s = folded_multiply(load64(p) ^ s ^ kSeed1, load64(p + 8) ^ kSeed2);
    p += 16;
  }
  return folded_multiply(load64(end - 16) ^ s ^ kSeed3, load64(end - 8) ^ kSeed4);
}

// Room for one more element, growing geometrically (so a later push_back
// cannot throw).
template <class V>
void reserve_one(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(8, 2 * v.capacity()));
}

// Whole texts go into arena blocks of this size; longer texts get their own.
constexpr size_t kArenaBlock = 64 * 1024;

}  // namespace

uint64_t intern_hash(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t s = kSeed0 ^ folded_multiply(static_cast<uint64_t>(n) ^ kSeed5, kSeed1);
  if (n <= 16) {
    uint64_t a = 0;
    uint64_t b = 0;
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = p[0];
      b = (static_cast<uint64_t>(p[n / 2]) << 8) | p[n - 1];
    }
    s = folded_multiply(a ^ s ^ kSeed1, b ^ kSeed2);
  } else if (n <= 255) {
    s = mix_steps(s, p, n);
  } else {
    // Four lanes over 64-byte blocks, then the remainder in 16-byte steps.
    uint64_t lane[4] = {s, s ^ kSeed1, s ^ kSeed2, s ^ kSeed3};
    const unsigned char* q = p;
    size_t left = n;
    while (left > 64) {
      for (int i = 0; i < 4; ++i) {
        lane[i] = folded_multiply(load64(q + 16 * i) ^ lane[i], load64(q + 16 * i + 8) ^ kSeed4);
      }
      q += 64;
      left -= 64;
    }
    s = folded_multiply(lane[0] ^ lane[2], lane[1] ^ lane[3] ^ kSeed5);
    s = mix_steps(s, p + (n - std::max<size_t>(left, 17)), std::max<size_t>(left, 17));
  }
  return folded_multiply(s ^ 0xFF ^ kSeed4, kSeed0 ^ static_cast<uint64_t>(n));
}

// Contents of one shard, guarded by the shard's lock.
struct ShardedInterner::Body {
  // Views of the texts by local index, in segments that never move: segment
  // k holds kSegmentBase << k views. An entry is written before `published`
  // counts it, so `intern_text` reads without taking the lock.
  static constexpr uint32_t kSegmentBase = 64;
  static constexpr uint32_t kSegments = 21;  // 64 x (2^21 - 1) > 0x3FFFFFF
  std::array<std::atomic<std::string_view*>, kSegments> segments{};
  std::atomic<uint32_t> published{0};
  uint32_t count = 0;  // written under the lock; equals `published` between calls
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cursor = nullptr;
  size_t left = 0;
  // Open addressing, linear probing: 0 is empty, else (tag << 32) | (local + 1)
  // with tag the high half of the seeded hash; the tag also gives the home slot.
  std::vector<uint64_t> table;

  ~Body() {
    for (auto& seg : segments) delete[] seg.load(std::memory_order_relaxed);
  }

  static void locate(uint32_t local, uint32_t& seg, uint32_t& off) {
    const uint32_t q = local / kSegmentBase + 1;
    seg = 31 - static_cast<uint32_t>(__builtin_clz(q));
    off = local - kSegmentBase * ((1u << seg) - 1);
  }
  // Only for local indexes below `published` (or under the lock).
  std::string_view text_at(uint32_t local) const {
    uint32_t seg, off;
    locate(local, seg, off);
    return segments[seg].load(std::memory_order_acquire)[off];
  }

  // Slot holding `text`, or the empty slot where it would go.
  size_t probe(std::string_view text, uint32_t tag) const {
    const size_t mask = table.size() - 1;
    size_t i = tag & mask;
    for (;;) {
      uint64_t e = table[i];
      if (e == 0) return i;
      if (static_cast<uint32_t>(e >> 32) == tag) {
        uint32_t local = static_cast<uint32_t>(e) - 1;
        if (text_at(local) == text) return i;
      }
      i = (i + 1) & mask;
    }
  }
};

ShardedInterner::ShardedInterner() {
  std::random_device rd;
  map_seed_ = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  for (auto& s : shards_) {
    s.body = std::make_unique<Body>();
    s.body->table.assign(16, 0);
  }
}

ShardedInterner::~ShardedInterner() = default;

namespace {
Result<InternId> make_id(uint32_t shard, uint32_t local) {
  uint32_t packed = (shard << kInternShardBits) | local;
  if (packed == 0xFFFFFFFFu) return fail_msg("interner id overflow");
  return packed + 1;
}
}  // namespace

Result<InternId> ShardedInterner::intern_name(std::string_view text) {
  const uint32_t shard_no = static_cast<uint32_t>(intern_hash(text) & (kInternShards - 1));
  const uint32_t tag = static_cast<uint32_t>(XXH3_64bits_withSeed(text.data(), text.size(), map_seed_) >> 32);
  Shard& shard = shards_[shard_no];
  {
    std::shared_lock read(shard.lock);
    const Body& b = *shard.body;
    uint64_t e = b.table[b.probe(text, tag)];
    if (e != 0) return make_id(shard_no, static_cast<uint32_t>(e) - 1);
  }
  std::unique_lock write(shard.lock);
  Body& b = *shard.body;
  size_t slot = b.probe(text, tag);
  if (b.table[slot] != 0) return make_id(shard_no, static_cast<uint32_t>(b.table[slot]) - 1);

  const uint32_t local = b.count;
  if (local >= kInternShardCapacity) return fail_msg("interner shard overflow");
  // Everything that can throw happens before the shard changes, so a failed
  // insertion leaves the shard as it was.
  try {
    std::vector<uint64_t> grown;
    if (2 * (local + 1) > b.table.size()) {
      grown.assign(b.table.size() * 2, 0);
      const size_t mask = grown.size() - 1;
      for (uint64_t e : b.table) {
        if (e == 0) continue;
        size_t i = static_cast<uint32_t>(e >> 32) & mask;
        while (grown[i] != 0) i = (i + 1) & mask;
        grown[i] = e;
      }
    }
    uint32_t seg, off;
    Body::locate(local, seg, off);
    if (b.segments[seg].load(std::memory_order_relaxed) == nullptr) {
      b.segments[seg].store(new std::string_view[Body::kSegmentBase << seg], std::memory_order_release);
    }
    std::string_view copy;
    if (!text.empty()) {
      if (text.size() > b.left) {
        if (text.size() >= kArenaBlock / 4) {
          reserve_one(b.blocks);
          b.blocks.push_back(std::make_unique<char[]>(text.size()));
          std::memcpy(b.blocks.back().get(), text.data(), text.size());
          copy = {b.blocks.back().get(), text.size()};
        } else {
          reserve_one(b.blocks);
          b.blocks.push_back(std::make_unique<char[]>(kArenaBlock));
          b.cursor = b.blocks.back().get();
          b.left = kArenaBlock;
        }
      }
      if (copy.data() == nullptr) {
        std::memcpy(b.cursor, text.data(), text.size());
        copy = {b.cursor, text.size()};
        b.cursor += text.size();
        b.left -= text.size();
      }
    }
    if (!grown.empty()) {
      b.table.swap(grown);
      slot = b.probe(text, tag);
    }
    b.segments[seg].load(std::memory_order_relaxed)[off] = copy;
    b.count = local + 1;
    b.published.store(local + 1, std::memory_order_release);
    b.table[slot] = (static_cast<uint64_t>(tag) << 32) | (local + 1);
  } catch (const std::bad_alloc&) {
    return fail_msg("interner: out of memory");
  }
  return make_id(shard_no, static_cast<uint32_t>(local));
}

InternId ShardedInterner::intern_find(std::string_view text) const {
  const uint32_t shard_no = static_cast<uint32_t>(intern_hash(text) & (kInternShards - 1));
  const uint32_t tag = static_cast<uint32_t>(XXH3_64bits_withSeed(text.data(), text.size(), map_seed_) >> 32);
  const Shard& shard = shards_[shard_no];
  std::shared_lock read(shard.lock);
  const Body& b = *shard.body;
  uint64_t e = b.table[b.probe(text, tag)];
  if (e == 0) return 0;
  return ((shard_no << kInternShardBits) | (static_cast<uint32_t>(e) - 1)) + 1;
}

Result<std::string_view> ShardedInterner::intern_text(InternId id) const {
  if (id == 0) return fail_msg("intern_text of id 0 (invariant)");
  const Shard& shard = shards_[intern_shard_of(id)];
  const uint32_t local = intern_local_of(id);
  // No lock: published entries never change and their segments never move.
  const Body& b = *shard.body;
  if (local >= b.published.load(std::memory_order_acquire)) {
    return fail_msg("intern_text of an id this interner did not issue (invariant)");
  }
  return b.text_at(local);
}

uint32_t ShardedInterner::shard_size(uint32_t shard) const {
  if (shard >= kInternShards) return 0;
  std::shared_lock read(shards_[shard].lock);
  return shards_[shard].body->count;
}

}  // namespace tembic

// SipHash-1-3 with both key halves zero: a keyless 64-bit hash that is stable
// across processes and builds (content hashes of graph nodes, Python hashes
// of ranges and positions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace tembic {

class SipHash13 {
 public:
  void write_u8(uint8_t b) { write(&b, 1); }
  void write_u64(uint64_t x) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
    write(b, 8);
  }
  void write(std::string_view s) { write(s.data(), s.size()); }

  // Feeds bytes; the result depends only on the concatenation of all input.
  void write(const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    len_ += n;
    // Fill a pending partial word first.
    while (ntail_ != 0 && n != 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
      --n;
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
    while (n >= 8) {
      uint64_t m = 0;
      for (int i = 0; i < 8; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
      compress(m);
      p += 8;
      n -= 8;
    }
    while (n != 0) {
      tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_++);
      --n;
    }
  }

  uint64_t finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    uint64_t b = (static_cast<uint64_t>(len_ & 0xFF) << 56) | tail_;
    v3 ^= b;
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }

  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t len_ = 0;
};

// The Python hash of the numbers, written as little-endian u64 in order
// (-1 is reserved by the interpreter and becomes -2).
inline long long siphash13_py_hash(std::initializer_list<uint64_t> values) {
  SipHash13 h;
  for (uint64_t v : values) h.write_u64(v);
  auto r = static_cast<long long>(h.finish());
  return r == -1 ? -2 : r;
}

}  // namespace tembic

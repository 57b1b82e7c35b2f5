// XXH3-64 (seed 0, default secret): one-shot and streaming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <xxhash.h>
#if defined(__x86_64__)
// Long inputs take the widest vector kernel the processor has, chosen at run
// time; the digests are the same whichever kernel runs.
#include <xxh_x86dispatch.h>
#endif

namespace tembic {

inline uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// A streaming XXH3-64 hasher; numbers are fed little-endian.
class Xxh3Stream {
 public:
  Xxh3Stream() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
  ~Xxh3Stream() { XXH3_freeState(state_); }
  Xxh3Stream(const Xxh3Stream&) = delete;
  Xxh3Stream& operator=(const Xxh3Stream&) = delete;

  void bytes(const void* p, size_t n) { XXH3_64bits_update(state_, p, n); }
  void text(std::string_view s) { bytes(s.data(), s.size()); }
  void byte(unsigned char b) { bytes(&b, 1); }
  void u32(uint32_t v) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 8);
  }
  // The digest of everything fed so far (the state stays usable).
  uint64_t digest() const { return XXH3_64bits_digest(state_); }

 private:
  XXH3_state_t* state_;
};

// The digest step of a streaming state.
inline uint64_t xxh3_state_digest(const Xxh3Stream& s) { return s.digest(); }

}  // namespace tembic

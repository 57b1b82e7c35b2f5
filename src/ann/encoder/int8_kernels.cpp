// Each x86 kernel keeps one vector accumulator per output value of its
// shape, walks the codes in whole vector steps, adds each accumulator's
// lanes and finishes the last codes one at a time. Lane sums and the tail
// are added in unsigned 32-bit arithmetic: the sums wrap by design.
#include "ann/encoder/int8_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tembic {
namespace {

// The product of the tail codes, A(v) × w, as the unsigned word it adds.
inline uint32_t tail_product(int8_t a, int8_t w, bool offset) {
  // The offset form ranges over 0 to 255, so the product with a weight code stays far inside 32
  // bits.
  const int32_t av = offset ? int32_t{a} + 128 : int32_t{a};
  return static_cast<uint32_t>(av * int32_t{w});
}

// Codes before `from` are already in the lanes; the rest are added here. With k = 70 and 64-code
// steps, that is the last 6. When from equals k the tail loop does nothing.
inline void store_sums(const uint32_t* lanes, int count, const int8_t* a, const int8_t* w, uint64_t from, uint64_t k,
                       bool offset, int32_t* out) {
  uint32_t s = 0;
  for (int l = 0; l < count; ++l) s += lanes[l];
  for (uint64_t t = from; t < k; ++t) s += tail_product(a[t], w[t], offset);
  *out = static_cast<int32_t>(s);
}

#if defined(__x86_64__)
// These attributes let one function use instructions that the rest of the file is not built for,
// so a processor check has to come before the call.
#define TEMBIC_TARGET_VNNI512 __attribute__((target("avx512f,avx512bw,avx512vnni")))
#define TEMBIC_TARGET_AVXVNNI __attribute__((target("avx2,avxvnni")))
#define TEMBIC_TARGET_AVX2 __attribute__((target("avx2")))

// R activation rows by C weight columns, both compile-time constants, so the loops over the shape
// have fixed bounds. Each activation vector is loaded once per step and reused for all C columns.
template <int R, int C>
TEMBIC_TARGET_VNNI512 inline void vnni512(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc) {
  __m512i acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_si512();
  // Flipping the top bit of a signed byte adds 128 when the result is read as unsigned: -127
  // (0x81) becomes 1 and 5 (0x05) becomes 133 (0x85).
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  // Rounded down to whole steps so that no load reads past the k codes of a row.
  const uint64_t blocked = k / 64 * 64;
  for (uint64_t t = 0; t < blocked; t += 64) {
    __m512i av[R];
    for (int r = 0; r < R; ++r) av[r] = _mm512_xor_si512(_mm512_loadu_si512(a + r * k + t), flip);
    for (int c = 0; c < C; ++c) {
      const __m512i wv = _mm512_loadu_si512(w + c * k + t);
      // Each 32-bit lane gains four unsigned-by-signed byte products. The operand order matters:
      // the flipped activations must be the unsigned side. This is the form that wraps rather than
      // saturates, which the modulo 2^32 contract needs.
      for (int r = 0; r < R; ++r) acc[r][c] = _mm512_dpbusd_epi32(acc[r][c], av[r], wv);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      uint32_t lanes[16];
      _mm512_storeu_si512(lanes, acc[r][c]);
      // The tail must use the offset too, because the caller's correction takes 128 times the sum
      // of all k weight codes, tail included.
      store_sums(lanes, 16, a + r * k, w + c * k, blocked, k, true, out + r * ldc + c);
    }
}

// The same scheme as vnni512 at half the width: 32 codes a step and 8 lanes per accumulator.
template <int R, int C>
TEMBIC_TARGET_AVXVNNI inline void avx_vnni(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc) {
  __m256i acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_si256();
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const uint64_t blocked = k / 32 * 32;
  for (uint64_t t = 0; t < blocked; t += 32) {
    __m256i av[R];
    for (int r = 0; r < R; ++r)
      av[r] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + r * k + t)), flip);
    for (int c = 0; c < C; ++c) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + c * k + t));
      // The _avx_ form selects the VEX encoding, which does not need AVX-512 support.
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_dpbusd_avx_epi32(acc[r][c], av[r], wv);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      uint32_t lanes[8];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc[r][c]);
      store_sums(lanes, 8, a + r * k, w + c * k, blocked, k, true, out + r * ldc + c);
    }
}

template <int R, int C>
TEMBIC_TARGET_AVX2 inline void avx2_madd(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc) {
  __m256i acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_si256();
  // The step is 16 codes because 16 bytes widened to 16 bits fill one 256-bit register.
  const uint64_t blocked = k / 16 * 16;
  for (uint64_t t = 0; t < blocked; t += 16) {
    __m256i av[R];
    for (int r = 0; r < R; ++r)
      av[r] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + r * k + t)));
    for (int c = 0; c < C; ++c) {
      const __m256i wv = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c * k + t)));
      // madd adds two neighbouring products into one 32-bit lane. Codes are at most 128 in
      // magnitude, so a pair reaches at most 32768 and cannot overflow. Both sides stay signed,
      // which is why store_sums gets false below.
      for (int r = 0; r < R; ++r) acc[r][c] = _mm256_add_epi32(acc[r][c], _mm256_madd_epi16(av[r], wv));
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      uint32_t lanes[8];
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), acc[r][c]);
      store_sums(lanes, 8, a + r * k, w + c * k, blocked, k, false, out + r * ldc + c);
    }
}
#endif

}  // namespace

// Writes a single output, so the row stride has no use here.
void int8_kernel_portable(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc) {
  (void)ldc;
  uint32_t lanes[4] = {0, 0, 0, 0};
  const uint64_t blocked = k / 4 * 4;
  for (uint64_t t = 0; t < blocked; t += 4)
    for (int l = 0; l < 4; ++l) {
      // The largest product, -128 × -128 = 16384, fits in 16 bits, so the narrowing loses nothing.
      const int16_t product = static_cast<int16_t>(int16_t{a[t + l]} * int16_t{w[t + l]});
      lanes[l] += static_cast<uint32_t>(int32_t{product});
    }
  store_sums(lanes, 4, a, w, blocked, k, false, out);
}

#if defined(__x86_64__)
// Defines one externally visible function per shape. The target given must match that of the body
// template, so that the body can be inlined into it.
#define TEMBIC_INT8_KERNEL(target, name, body, R, C)                                                    \
  target void name(const int8_t* a, const int8_t* w, uint64_t k, int32_t* out, uint64_t ldc) { \
    body<R, C>(a, w, k, out, ldc);                                                                     \
  }

// The two numbers are rows then columns and must agree with the name, since the kernel sets pair
// these names with mr and nr.
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_VNNI512, int8_kernel_avx512_vnni_4x4, vnni512, 4, 4)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_VNNI512, int8_kernel_avx512_vnni_1x4, vnni512, 1, 4)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_VNNI512, int8_kernel_avx512_vnni_4x1, vnni512, 4, 1)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_VNNI512, int8_kernel_avx512_vnni_1x1, vnni512, 1, 1)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVXVNNI, int8_kernel_avx_vnni_2x4, avx_vnni, 2, 4)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVXVNNI, int8_kernel_avx_vnni_1x4, avx_vnni, 1, 4)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVXVNNI, int8_kernel_avx_vnni_2x1, avx_vnni, 2, 1)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVXVNNI, int8_kernel_avx_vnni_1x1, avx_vnni, 1, 1)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVX2, int8_kernel_avx2_madd_2x4, avx2_madd, 2, 4)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVX2, int8_kernel_avx2_madd_1x4, avx2_madd, 1, 4)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVX2, int8_kernel_avx2_madd_2x1, avx2_madd, 2, 1)
TEMBIC_INT8_KERNEL(TEMBIC_TARGET_AVX2, int8_kernel_avx2_madd_1x1, avx2_madd, 1, 1)
#endif

}  // namespace tembic

/*
 * Finds which vector instruction sets both the processor and the operating system support, and how
 * large the level-2 cache is. Gathering raw CPUID words is kept apart from decoding them, so the
 * decoders work on any values passed in. detected_cpu_features and l2_cache_bytes join the two
 * halves and keep the first answer for the rest of the process. On other architectures no feature
 * is detected from CPUID and no cache size is given.
 */
#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#define TEMBIC_BASE_X86 1
#include <cpuid.h>
#endif

namespace tembic {
namespace {

// Leaf 1 bits are tested in ECX, leaf 7 bits in EBX unless the name says Ecx, and the leaf 7
// sub-leaf 1 bit in EAX.
constexpr uint32_t kLeaf1Fma = 1u << 12;
constexpr uint32_t kLeaf1Sse41 = 1u << 19;
constexpr uint32_t kLeaf1Osxsave = 1u << 27;
constexpr uint32_t kLeaf1Avx = 1u << 28;
constexpr uint32_t kLeaf7Avx2 = 1u << 5;
constexpr uint32_t kLeaf7Avx512f = 1u << 16;
constexpr uint32_t kLeaf7Avx512bw = 1u << 30;
constexpr uint32_t kLeaf7EcxAvx512Vnni = 1u << 11;
constexpr uint32_t kLeaf71AvxVnni = 1u << 4;

// XCR0: XMM (bit 1) and YMM (bit 2); opmask (5), upper halves of ZMM0-15
// (6) and ZMM16-31 (7).
constexpr uint64_t kXcr0Ymm = 0x6;
constexpr uint64_t kXcr0Zmm = 0xE0;

#ifdef TEMBIC_BASE_X86
uint64_t read_xcr0() {
  uint32_t lo = 0;
  uint32_t hi = 0;
  // ECX = 0 selects XCR0; the result arrives split across EDX and EAX.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

}  // namespace

// Each early return keeps the flags found so far and leaves the wider sets at their defaults. An
// xcr0 of 0x07 can still give avx2 but stops before the AVX-512 flags, which need 0xE7.
CpuFeatures cpu_features_from_registers(const CpuidRegisters& regs) {
  CpuFeatures f;
  if (regs.max_leaf < 1) return f;
  f.sse41 = (regs.leaf1_ecx & kLeaf1Sse41) != 0;
  const bool osxsave = (regs.leaf1_ecx & kLeaf1Osxsave) != 0;
  // Both bits must be set: an xcr0 of 0x3 has XMM state only and rules out AVX.
  const bool ymm_state = osxsave && (regs.xcr0 & kXcr0Ymm) == kXcr0Ymm;
  const bool avx = ymm_state && (regs.leaf1_ecx & kLeaf1Avx) != 0;
  if (!avx) return f;
  f.fma = (regs.leaf1_ecx & kLeaf1Fma) != 0;
  if (regs.max_leaf < 7) return f;
  f.avx2 = (regs.leaf7_ebx & kLeaf7Avx2) != 0;
  f.avx_vnni = (regs.leaf7_1_eax & kLeaf71AvxVnni) != 0;
  if ((regs.xcr0 & kXcr0Zmm) != kXcr0Zmm) return f;
  f.avx512f = (regs.leaf7_ebx & kLeaf7Avx512f) != 0;
  f.avx512bw = (regs.leaf7_ebx & kLeaf7Avx512bw) != 0;
  f.avx512_vnni = (regs.leaf7_ecx & kLeaf7EcxAvx512Vnni) != 0;
  return f;
}

CpuidRegisters read_cpuid_registers() {
  CpuidRegisters r;
#ifdef TEMBIC_BASE_X86
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  r.max_leaf = __get_cpuid_max(0, nullptr);
  if (r.max_leaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    r.leaf1_ecx = ecx;
    // XGETBV faults unless the operating system has set OSXSAVE.
    if ((ecx & kLeaf1Osxsave) != 0) r.xcr0 = read_xcr0();
  }
  if (r.max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    r.leaf7_ebx = ebx;
    r.leaf7_ecx = ecx;
    // EAX of sub-leaf 0 holds the highest sub-leaf of leaf 7, so sub-leaf 1 is queried only where
    // it exists.
    const uint32_t sub_leaves = eax;
    if (sub_leaves >= 1) {
      __cpuid_count(7, 1, eax, ebx, ecx, edx);
      r.leaf7_1_eax = eax;
    }
  }
#endif
  return r;
}

namespace {

constexpr uint32_t kCacheLeaf = 4;
constexpr uint32_t kExtendedBase = 0x80000000u;
constexpr uint32_t kExtendedCacheLeaf = 0x8000001Du;
// Bounds the search in case a query never reports the type 0 that ends the list.
constexpr uint32_t kCacheSubLeaves = 32;

// The first level-2 data or unified cache among the sub-leaves of `leaf`.
std::optional<uint64_t> l2_in_leaf(const CpuidQuery& cpuid, uint32_t leaf) {
  for (uint32_t sub = 0; sub < kCacheSubLeaves; ++sub) {
    const CpuidWords w = cpuid(leaf, sub);
    const uint32_t type = w.eax & 0x1F;
    if (type == 0) break;
    const uint32_t level = (w.eax >> 5) & 0x7;
    // Type 1 is a data cache and type 3 a unified one; instruction caches, type 2, are passed
    // over.
    if (level != 2 || (type != 1 && type != 3)) continue;
    const uint64_t ways = (w.ebx >> 22) & 0x3FF;
    const uint64_t partitions = (w.ebx >> 12) & 0x3FF;
    const uint64_t line = w.ebx & 0xFFF;
    const uint64_t sets = w.ecx;
    // CPUID stores each field less one. Raw values of 7 ways, 0 partitions, 63 line bytes and 1023
    // sets give 8 * 1 * 64 * 1024 = 524288 bytes.
    return (ways + 1) * (partitions + 1) * (line + 1) * (sets + 1);
  }
  return std::nullopt;
}

#ifdef TEMBIC_BASE_X86
CpuidWords processor_cpuid(uint32_t leaf, uint32_t sub_leaf) {
  CpuidWords w;
  __cpuid_count(leaf, sub_leaf, w.eax, w.ebx, w.ecx, w.edx);
  return w;
}
#endif

}  // namespace

std::optional<uint64_t> l2_cache_bytes_from_cpuid(const CpuidQuery& cpuid) {
  if (cpuid(0, 0).eax >= kCacheLeaf) {
    if (auto bytes = l2_in_leaf(cpuid, kCacheLeaf)) return bytes;
  }
  // The extended leaf has the same layout and is tried when leaf 4 is absent or lists no level-2
  // cache.
  if (cpuid(kExtendedBase, 0).eax >= kExtendedCacheLeaf) return l2_in_leaf(cpuid, kExtendedCacheLeaf);
  return std::nullopt;
}

std::optional<uint64_t> l2_cache_bytes() {
#ifdef TEMBIC_BASE_X86
  static const std::optional<uint64_t> bytes = l2_cache_bytes_from_cpuid(processor_cpuid);
  return bytes;
#else
  return std::nullopt;
#endif
}

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures features = cpu_features_from_registers(read_cpuid_registers());
  return features;
}

}  // namespace tembic

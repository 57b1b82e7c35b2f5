#include "base/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#define TEMBIC_BASE_X86 1
#include <cpuid.h>
#endif

namespace tembic {
namespace {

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
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
#endif

}  // namespace

CpuFeatures cpu_features_from_registers(const CpuidRegisters& regs) {
  CpuFeatures f;
  if (regs.max_leaf < 1) return f;
  f.sse41 = (regs.leaf1_ecx & kLeaf1Sse41) != 0;
  const bool osxsave = (regs.leaf1_ecx & kLeaf1Osxsave) != 0;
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
    const uint32_t sub_leaves = eax;
    if (sub_leaves >= 1) {
      __cpuid_count(7, 1, eax, ebx, ecx, edx);
      r.leaf7_1_eax = eax;
    }
  }
#endif
  return r;
}

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures features = cpu_features_from_registers(read_cpuid_registers());
  return features;
}

}  // namespace tembic

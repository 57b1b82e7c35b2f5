// The processor's instruction-set features, as the vector kernels may use
// them. A feature counts only when CPUID reports it and the operating system
// has enabled the register state it needs (CPUID's OSXSAVE, then XCR0 read
// with XGETBV): CPUID alone would let a kernel fault where the state is off.
// The decision is a pure function of the register values, so every case can
// be tested; the detection reads them once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tembic {

// The CPUID and XCR0 words the decision reads. Leaves the processor does
// not have are zero; `xcr0` is meaningful only when leaf 1 reports OSXSAVE.
struct CpuidRegisters {
  uint32_t max_leaf = 0;     // leaf 0, EAX
  uint32_t leaf1_ecx = 0;    // leaf 1, ECX
  uint32_t leaf7_ebx = 0;    // leaf 7 sub-leaf 0, EBX
  uint32_t leaf7_ecx = 0;    // leaf 7 sub-leaf 0, ECX
  uint32_t leaf7_1_eax = 0;  // leaf 7 sub-leaf 1, EAX
  uint64_t xcr0 = 0;
};

struct CpuFeatures {
  bool sse41 = false;
  bool avx2 = false;
  bool fma = false;
  bool avx_vnni = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512_vnni = false;
};

// The features `regs` grant: SSE4.1 from CPUID; AVX2, FMA and AVX-VNNI also
// need AVX, OSXSAVE and the XMM and YMM state in XCR0; the AVX-512 features
// need that and the opmask and both ZMM states as well.
CpuFeatures cpu_features_from_registers(const CpuidRegisters& regs);

// This processor's registers (all zero off x86), read on every call.
CpuidRegisters read_cpuid_registers();

// The features of this processor, decided once per process; racing first
// calls decide the same answer.
const CpuFeatures& detected_cpu_features();

// EAX, EBX, ECX and EDX of one CPUID query.
struct CpuidWords {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Answers CPUID (leaf, sub-leaf): the processor itself, or a table in tests.
using CpuidQuery = std::function<CpuidWords(uint32_t leaf, uint32_t sub_leaf)>;

// The size in bytes of the level-2 data or unified cache, decoded from the
// deterministic cache parameters: leaf 4 when leaf 0 reports it, and only
// when that gives no level-2 cache, leaf 0x8000001D when leaf 0x80000000
// reports it. Within a leaf, sub-leaves 0 to 31 in order until one has cache
// type 0; the first of level 2 and type data (1) or unified (3) gives
// (ways + 1) × (partitions + 1) × (line size + 1) × (sets + 1). Nothing when
// neither leaf has one.
std::optional<uint64_t> l2_cache_bytes_from_cpuid(const CpuidQuery& cpuid);

// This processor's level-2 cache size, decoded once per process (nothing
// off x86).
std::optional<uint64_t> l2_cache_bytes();

}  // namespace tembic

// The feature decision from register values: a feature counts only when
// CPUID reports it and the operating system has enabled its register state.
#include <gtest/gtest.h>

#include "base/cpu_features.h"

namespace tembic {
namespace {

constexpr uint32_t kFma = 1u << 12, kSse41 = 1u << 19, kOsxsave = 1u << 27, kAvx = 1u << 28;
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16, kAvx512bw = 1u << 30;
constexpr uint32_t kAvx512Vnni = 1u << 11, kAvxVnni = 1u << 4;
constexpr uint64_t kXmmYmm = 0x6, kZmm = 0xE0;

// A processor that reports everything; each case takes something away.
CpuidRegisters everything() {
  CpuidRegisters r;
  r.max_leaf = 0x1F;
  r.leaf1_ecx = kFma | kSse41 | kOsxsave | kAvx;
  r.leaf7_ebx = kAvx2 | kAvx512f | kAvx512bw;
  r.leaf7_ecx = kAvx512Vnni;
  r.leaf7_1_eax = kAvxVnni;
  r.xcr0 = kXmmYmm | kZmm;
  return r;
}

struct Case {
  const char* name;
  CpuidRegisters regs;
  CpuFeatures expect;
};

CpuFeatures all_on() { return {true, true, true, true, true, true, true}; }
CpuFeatures sse41_only() { return {true, false, false, false, false, false, false}; }
CpuFeatures avx_levels() { return {true, true, true, true, false, false, false}; }

template <class Edit>
CpuidRegisters with(Edit edit) {
  CpuidRegisters r = everything();
  edit(r);
  return r;
}

TEST(CpuFeatures, DecisionTable) {
  const Case cases[] = {
      {"everything reported and enabled", everything(), all_on()},
      {"nothing reported", CpuidRegisters{}, CpuFeatures{}},
      {"OSXSAVE clear: no AVX level at all, whatever XCR0 says",
       with([](CpuidRegisters& r) { r.leaf1_ecx &= ~kOsxsave; }), sse41_only()},
      {"YMM state off", with([](CpuidRegisters& r) { r.xcr0 = 0x2 | kZmm; }), sse41_only()},
      {"XMM state off", with([](CpuidRegisters& r) { r.xcr0 = 0x4 | kZmm; }), sse41_only()},
      {"AVX not reported", with([](CpuidRegisters& r) { r.leaf1_ecx &= ~kAvx; }), sse41_only()},
      {"ZMM state off: AVX-512 refused, AVX2 kept", with([](CpuidRegisters& r) { r.xcr0 = kXmmYmm; }), avx_levels()},
      {"opmask state off", with([](CpuidRegisters& r) { r.xcr0 = kXmmYmm | 0xC0; }), avx_levels()},
      {"upper ZMM registers off", with([](CpuidRegisters& r) { r.xcr0 = kXmmYmm | 0x60; }), avx_levels()},
      {"no leaf 7", with([](CpuidRegisters& r) { r.max_leaf = 6; }), {true, false, true, false, false, false, false}},
      {"no FMA", with([](CpuidRegisters& r) { r.leaf1_ecx &= ~kFma; }), {true, true, false, true, true, true, true}},
      {"no AVX-VNNI", with([](CpuidRegisters& r) { r.leaf7_1_eax = 0; }), {true, true, true, false, true, true, true}},
      {"no AVX-512 VNNI", with([](CpuidRegisters& r) { r.leaf7_ecx = 0; }), {true, true, true, true, true, true, false}},
      {"no SSE4.1 does not take the AVX levels away", with([](CpuidRegisters& r) { r.leaf1_ecx &= ~kSse41; }),
       {false, true, true, true, true, true, true}},
      {"leaf 0 only", with([](CpuidRegisters& r) { r.max_leaf = 0; }), CpuFeatures{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuFeatures f = cpu_features_from_registers(c.regs);
    EXPECT_EQ(f.sse41, c.expect.sse41);
    EXPECT_EQ(f.avx2, c.expect.avx2);
    EXPECT_EQ(f.fma, c.expect.fma);
    EXPECT_EQ(f.avx_vnni, c.expect.avx_vnni);
    EXPECT_EQ(f.avx512f, c.expect.avx512f);
    EXPECT_EQ(f.avx512bw, c.expect.avx512bw);
    EXPECT_EQ(f.avx512_vnni, c.expect.avx512_vnni);
  }
}

TEST(CpuFeatures, DetectionAgreesWithTheDecisionOnThisMachine) {
  const CpuFeatures expect = cpu_features_from_registers(read_cpuid_registers());
  const CpuFeatures& got = detected_cpu_features();
  EXPECT_EQ(got.avx2, expect.avx2);
  EXPECT_EQ(got.fma, expect.fma);
  EXPECT_EQ(got.avx512f, expect.avx512f);
#if defined(__x86_64__)
  // The compiler's own check also asks the operating system.
  EXPECT_EQ(got.avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(got.sse41, static_cast<bool>(__builtin_cpu_supports("sse4.1")));
#endif
}

}  // namespace
}  // namespace tembic

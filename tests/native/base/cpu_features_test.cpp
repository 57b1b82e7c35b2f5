// The feature decision from register values: a feature counts only when
// CPUID reports it and the operating system has enabled its register state.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/cpu_features.h"

namespace tembic {
namespace {

// Bits of ECX in CPUID leaf 1. OSXSAVE says that the operating system has enabled XGETBV, through
// which XCR0 is read.
constexpr uint32_t kFma = 1u << 12, kSse41 = 1u << 19, kOsxsave = 1u << 27, kAvx = 1u << 28;
// Bits of EBX in leaf 7, sub-leaf 0. The next line holds one bit of ECX there and one of EAX in
// sub-leaf 1.
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16, kAvx512bw = 1u << 30;
constexpr uint32_t kAvx512Vnni = 1u << 11, kAvxVnni = 1u << 4;
// Masks for XCR0. 0x6 is XMM state (0x2) with YMM state (0x4); 0xE0 is opmask (0x20), the upper
// halves of the lower ZMM registers (0x40) and the upper ZMM registers (0x80).
constexpr uint64_t kXmmYmm = 0x6, kZmm = 0xE0;

// A processor that reports everything; each case takes something away.
CpuidRegisters everything() {
  CpuidRegisters r;
  // High enough for leaf 7 to count; the cases with 6 and 0 lower it.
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

// The values are positional: SSE4.1, AVX2, FMA, AVX-VNNI, then the three AVX-512 flags with VNNI
// last. A field added to or moved in CpuFeatures shifts the meaning of these rows.
CpuFeatures all_on() { return {true, true, true, true, true, true, true}; }
CpuFeatures sse41_only() { return {true, false, false, false, false, false, false}; }
CpuFeatures avx_levels() { return {true, true, true, true, false, false, false}; }

// Each call starts again from the full register set, so a case shows the effect of its own edit
// and nothing else.
template <class Edit>
CpuidRegisters with(Edit edit) {
  CpuidRegisters r = everything();
  edit(r);
  return r;
}

TEST(CpuFeatures, DecisionTable) {
  // Traced: with opmask off XCR0 is 0x6 | 0xC0 = 0xC6, which lacks 0x20, so AVX-512 goes and AVX2
  // stays. With YMM off it is 0xE2, which lacks 0x4, so all but SSE4.1 goes. A highest leaf of 6
  // removes what leaf 7 reports but keeps FMA, which comes from leaf 1.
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
    // Compared field by field so that a failure names the feature.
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
  // Reads the registers afresh, to compare with what detection reports. The test holds on any
  // processor because the expectation is taken from the machine itself.
  const CpuFeatures expect = cpu_features_from_registers(read_cpuid_registers());
  const CpuFeatures& got = detected_cpu_features();
  EXPECT_EQ(got.avx2, expect.avx2);
  EXPECT_EQ(got.fma, expect.fma);
  EXPECT_EQ(got.avx512f, expect.avx512f);
#if defined(__x86_64__)
  // The compiler's own check also asks the operating system.
  EXPECT_EQ(got.avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
  // The builtin returns an int that is nonzero, not necessarily 1, when the feature is there;
  // hence the cast.
  EXPECT_EQ(got.sse41, static_cast<bool>(__builtin_cpu_supports("sse4.1")));
#endif
}

// A processor given as a table of CPUID answers; every query is recorded.
struct FakeCpuid {
  // Keyed by leaf and sub-leaf.
  std::map<std::pair<uint32_t, uint32_t>, CpuidWords> answers;
  std::vector<std::pair<uint32_t, uint32_t>> asked;

  // The returned query points back to this object, which must outlive it and stay where it is.
  CpuidQuery query() {
    return [this](uint32_t leaf, uint32_t sub) {
      asked.emplace_back(leaf, sub);
      auto it = answers.find({leaf, sub});
      // An unlisted pair answers with zeros, and a cache type of 0 ends a scan, so a table may
      // simply stop after its last cache.
      return it == answers.end() ? CpuidWords{} : it->second;
    };
  }
  // Tells a leaf that was never read from one that was read and gave nothing.
  bool asked_leaf(uint32_t leaf) const {
    for (const auto& q : asked)
      if (q.first == leaf) return true;
    return false;
  }
};

// EAX of a cache sub-leaf: type in bits 4..0, level in bits 7..5.
constexpr uint32_t cache_eax(uint32_t level, uint32_t type) { return (level << 5) | type; }
// EBX from ways, partitions and line size, each stored less one.
constexpr uint32_t cache_ebx(uint32_t ways, uint32_t partitions, uint32_t line) {
  // For 16 ways, 1 partition and 64-byte lines the fields are 15, 0 and 63, which gives
  // 0x03C0003F.
  return ((ways - 1) << 22) | ((partitions - 1) << 12) | (line - 1);
}

constexpr uint32_t kData = 1, kInstruction = 2, kUnified = 3;
// EAX of leaf 0x80000000 holds the highest extended leaf, which decides whether 0x8000001D may be
// read.
constexpr uint32_t kExt = 0x80000000u, kExtCache = 0x8000001Du;

TEST(L2CacheBytes, DecodeTable) {
  // 16 ways × 1 partition × 64-byte lines × 2048 sets = 2 MiB.
  const CpuidWords l2_2mib = {cache_eax(2, kUnified), cache_ebx(16, 1, 64), 2047, 0};
  const CpuidWords l1d = {cache_eax(1, kData), cache_ebx(12, 1, 64), 63, 0};
  const CpuidWords l1i = {cache_eax(1, kInstruction), cache_ebx(8, 1, 64), 63, 0};
  // 8 ways × 2 partitions × 32-byte lines × 512 sets = 256 KiB.
  const CpuidWords l2_256k_data = {cache_eax(2, kData), cache_ebx(8, 2, 32), 511, 0};
  // This comes to 512 KiB, unlike the 256 KiB data cache listed after it, so choosing the wrong
  // one would show in the result.
  const CpuidWords l2_instruction = {cache_eax(2, kInstruction), cache_ebx(8, 1, 64), 1023, 0};
  // 8 ways × 64-byte lines × 2048 sets = 1 MiB. The leaf 4 cache has 2 MiB, so the result tells
  // which leaf it came from.
  const CpuidWords ext_l2_1mib = {cache_eax(2, kUnified), cache_ebx(8, 1, 64), 2047, 0};
  const CpuidWords end = {};
  const CpuidWords leaf0_has_4 = {0x16, 0, 0, 0};
  // The highest leaf is 3, so leaf 4 must be ignored even where the table has an answer for it.
  const CpuidWords leaf0_below_4 = {3, 0, 0, 0};
  const CpuidWords ext_has_1d = {kExtCache, 0, 0, 0};
  struct Case {
    const char* name;
    std::map<std::pair<uint32_t, uint32_t>, CpuidWords> answers;
    std::optional<uint64_t> expect;
    // Whether 0x8000001D is queried at all. It must not be once leaf 4 has given a level 2, nor
    // when the highest extended leaf is below it, as with 0x80000008.
    bool reads_extended_leaf;
  };
  const Case cases[] = {
      {"leaf 4: L1d, L1i, then the unified L2",
       {{{0, 0}, leaf0_has_4}, {{4, 0}, l1d}, {{4, 1}, l1i}, {{4, 2}, l2_2mib}, {{kExt, 0}, ext_has_1d},
        {{kExtCache, 0}, ext_l2_1mib}},
       2u << 20, false},
      {"a level-2 data cache with two partitions",
       {{{0, 0}, leaf0_has_4}, {{4, 0}, l2_256k_data}}, 256u << 10, false},
      {"a level-2 instruction cache does not count",
       {{{0, 0}, leaf0_has_4}, {{4, 0}, l2_instruction}, {{4, 1}, l2_256k_data}}, 256u << 10, false},
      {"a type-0 sub-leaf ends the scan: the L2 after it is not seen",
       {{{0, 0}, leaf0_has_4}, {{4, 0}, l1d}, {{4, 1}, end}, {{4, 2}, l2_2mib}}, std::nullopt, false},
      {"leaf 4 without a level 2 falls to leaf 0x8000001D",
       {{{0, 0}, leaf0_has_4}, {{4, 0}, l1d}, {{kExt, 0}, ext_has_1d}, {{kExtCache, 0}, l1d},
        {{kExtCache, 1}, ext_l2_1mib}},
       1u << 20, true},
      {"leaf 4 absent: leaf 0x8000001D alone",
       {{{0, 0}, leaf0_below_4}, {{4, 0}, l2_2mib}, {{kExt, 0}, ext_has_1d}, {{kExtCache, 0}, ext_l2_1mib}},
       1u << 20, true},
      {"neither leaf reported", {{{0, 0}, leaf0_below_4}, {{kExt, 0}, {0x80000008u, 0, 0, 0}},
                                 {{kExtCache, 0}, ext_l2_1mib}}, std::nullopt, false},
      {"both reported, no level 2 anywhere",
       {{{0, 0}, leaf0_has_4}, {{4, 0}, l1d}, {{kExt, 0}, ext_has_1d}, {{kExtCache, 0}, l1i}}, std::nullopt, true},
      {"nothing at all", {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCpuid cpu{c.answers, {}};
    EXPECT_EQ(l2_cache_bytes_from_cpuid(cpu.query()), c.expect);
    EXPECT_EQ(cpu.asked_leaf(kExtCache), c.reads_extended_leaf);
  }
}

TEST(L2CacheBytes, TheLargestFieldsDoNotOverflow) {
  // 1024 ways × 1024 partitions × 4096-byte lines × 2^32 sets = 2^64 would
  // not fit; the largest values less one set still do: 2^32 × (2^32 − 1).
  FakeCpuid cpu{{{{0, 0}, {4, 0, 0, 0}}, {{4, 0}, {cache_eax(2, kUnified), 0xFFFFFFFFu, 0xFFFFFFFEu, 0}}}, {}};
  // All ones in EBX means 1024 × 1024 × 4096 = 2^32, which would already wrap to 0 in 32 bits, so
  // the product has to be formed in 64.
  EXPECT_EQ(l2_cache_bytes_from_cpuid(cpu.query()), (uint64_t{1} << 32) * 0xFFFFFFFFull);
}

TEST(L2CacheBytes, SubLeavesStopAtThirtyTwo) {
  FakeCpuid cpu;
  cpu.answers[{0, 0}] = {4, 0, 0, 0};
  // None of the forty sub-leaves has type 0, so the scan finds no end marker and has to stop by
  // its own limit.
  for (uint32_t sub = 0; sub < 40; ++sub) cpu.answers[{4, sub}] = {cache_eax(1, kData), 0, 0, 0};
  // A level 2 just past the limit: sub-leaves 0 to 31 may be read, and one step further would
  // return a size instead of nullopt.
  cpu.answers[{4, 32}] = {cache_eax(2, kUnified), 0, 0, 0};
  EXPECT_EQ(l2_cache_bytes_from_cpuid(cpu.query()), std::nullopt);
  // The limit is checked on the queries themselves; those for leaves other than 4 are let through.
  for (const auto& q : cpu.asked) EXPECT_TRUE(q.first != 4 || q.second < 32) << "sub-leaf " << q.second;
}

}  // namespace
}  // namespace tembic

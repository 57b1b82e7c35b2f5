/*
 * Checks the phase trace output, the scaling probe and the streaming hash. For the probe,
 * start_phase_timings gives an empty record, probe_checkpoint decides which item counts are
 * sampled, and fit_scaling turns the samples, the final count and the elapsed seconds into a
 * slope, a trace line and perhaps a warning. Most fits here use hand-made samples instead of real
 * timings, so the slopes are known beforehand. The hash is compared with a slow bytewise version
 * written out in the test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/phase_trace.h"
#include "base/siphash13.h"

namespace tembic {
namespace {

TEST(PhaseTrace, LineHasThreeDecimalsAndTheMessage) {
  // The seconds are rounded, not cut: 12.0004 prints as 12.000, while .1236 prints as .124.
  EXPECT_EQ(phase_trace_line(12.5, "build: enter"), "[phase 12.500s] build: enter\n");
  EXPECT_EQ(phase_trace_line(12.0004, "x"), "[phase 12.000s] x\n");
  EXPECT_EQ(phase_trace_line(1765800000.1236, "kg save: start"), "[phase 1765800000.124s] kg save: start\n");
}

TEST(PhaseTrace, PresenceOfTheVariableSwitchesItOn) {
  ::unsetenv("TEMBIC_PHASE_TRACE");
  testing::internal::CaptureStderr();
  phase_trace("off");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::setenv("TEMBIC_PHASE_TRACE", "", 1);
  testing::internal::CaptureStderr();
  phase_trace("on: empty value");
  std::string out = testing::internal::GetCapturedStderr();
  ::unsetenv("TEMBIC_PHASE_TRACE");
  // The time in the line differs from run to run, so only the text on either side of it is
  // compared.
  EXPECT_EQ(out.rfind("[phase ", 0), 0u);
  EXPECT_NE(out.find("s] on: empty value\n"), std::string::npos);
}

// Replaces the samples outright, so none come from the clock. Each pair is (ln of the item count,
// ln of the seconds), which makes the fitted slope the exponent of growth.
ScalingProbe probe_with(std::initializer_list<std::pair<double, double>> samples) {
  ScalingProbe p = start_phase_timings("link");
  p.samples = samples;
  return p;
}

TEST(ScalingProbe, CheckpointsGrowByHalf) {
  ScalingProbe p = start_phase_timings("stream");
  std::vector<uint64_t> due;
  for (uint64_t n = 1; n <= 400; ++n) {
    // A changed next_checkpoint means that n has just reached the old one, so the old value is
    // what gets recorded. After 324 the next is 486, beyond the loop's last count.
    uint64_t before = p.next_checkpoint;
    probe_checkpoint(p, n);
    if (p.next_checkpoint != before) due.push_back(before);
  }
  EXPECT_EQ(due, (std::vector<uint64_t>{64, 96, 144, 216, 324}));
  // A jump past several checkpoints moves to n + 1.
  probe_checkpoint(p, 10000);
  EXPECT_EQ(p.next_checkpoint, 10001u);
}

// A warning needs a slope of at least 1.35, at least 4 samples and at least 0.5 seconds, all
// inclusive. The first row meets each limit exactly and the next three miss one each. Three
// samples still give a fit, two do not.
TEST(ScalingProbe, WarnsAtTheThresholdsOnly) {
  // Final count 0: no final sample, threshold ln(1) = 0, every sample counts.
  struct Case {
    double k;
    size_t samples;
    double t;
    bool fitted;
    bool warns;
  } cases[] = {
      {1.35, 4, 0.5, true, true},    {1.349, 4, 0.5, true, false}, {1.35, 4, 0.499, true, false},
      {1.35, 3, 0.5, true, false},   {2.0, 2, 5.0, false, false},
  };
  for (const auto& c : cases) {
    ScalingProbe p = start_phase_timings("link");
    for (size_t i = 0; i < c.samples; ++i) p.samples.emplace_back(double(i), c.k * double(i));
    ScalingReport r = fit_scaling(p, 0, c.t);
    EXPECT_EQ(r.fitted, c.fitted) << c.k << " " << c.samples;
    EXPECT_EQ(!r.warning.empty(), c.warns) << c.k << " " << c.samples << " " << c.t;
  }
  ScalingProbe p = probe_with({{0, 0}, {1, 1.35}, {2, 2.7}, {3, 4.05}});
  ScalingReport r = fit_scaling(p, 0, 0.5);
  EXPECT_EQ(r.trace_line, "[scaling] phase=link k=1.35 n=0 t=0.50s (4 samples in window)\n");
  EXPECT_EQ(r.warning,
            "warning: scaling.superlinear phase=link k=1.35 (n=0, 0.5s) \u2014 time is growing faster than items "
            "within this run; a per-item cost proportional to corpus size stays flat in-run and is NOT visible to "
            "this probe\n");
}

TEST(ScalingProbe, DegenerateWindowsPrintNothing) {
  // All samples at one item count.
  EXPECT_FALSE(fit_scaling(probe_with({{2, 1}, {2, 2}, {2, 3}, {2, 4}}), 0, 1.0).fitted);
  // Under 64 items: at most the final sample.
  EXPECT_FALSE(fit_scaling(start_phase_timings("stream"), 50, 1.0).fitted);
  // Samples below an eighth of the final count fall out of the window.
  auto p = probe_with({{std::log(10.0), 0}, {std::log(20.0), 1}, {std::log(900.0), 2}});
  // An eighth of 1000 is 125, so 10 and 20 drop out. The call adds (ln 1000, 3) as the final
  // sample, and two points are too few for a fit.
  ScalingReport r = fit_scaling(p, 1000, std::exp(3.0));
  EXPECT_FALSE(r.fitted);  // window: 900 and the final sample only
}

// A plain one-byte-at-a-time SipHash-1-3 with the zero key: the reference
// the word-at-a-time path must match.
uint64_t siphash_bytewise(const std::string& s) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  uint64_t tail = 0;
  size_t len = 0;
  for (unsigned char c : s) {
    // Bytes fill the word from its low end, and each eighth byte completes a word that is mixed in
    // at once.
    tail |= uint64_t{c} << (8 * (len % 8));
    if (++len % 8 == 0) {
      v3 ^= tail; round(); v0 ^= tail; tail = 0;
    }
  }
  // The last word carries the length modulo 256 in its top byte, above at most seven leftover
  // bytes. It is mixed in even when the length is a multiple of 8 and no bytes are left over.
  uint64_t b = (uint64_t{len & 0xFF} << 56) | tail;
  v3 ^= b; round(); v0 ^= b; v2 ^= 0xFF; round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

TEST(SipHash13, BulkWritesMatchByteWritesAtEverySplit) {
  std::string text = "the quick brown fox jumps over the lazy dog, twice over";
  for (size_t len = 0; len <= text.size(); ++len) {
    std::string s = text.substr(0, len);
    uint64_t want = siphash_bytewise(s);
    // The cuts at 0 and len make one of the writes empty; the cuts between leave a partial word
    // that the second write has to continue.
    for (size_t cut = 0; cut <= len; ++cut) {
      SipHash13 h;
      h.write(std::string_view(s).substr(0, cut));
      h.write(std::string_view(s).substr(cut));
      ASSERT_EQ(h.finish(), want) << len << " " << cut;
    }
  }
  // Guards the reference itself: one that ignored its input would give the same value for both.
  EXPECT_NE(siphash_bytewise("a"), siphash_bytewise("b"));
}

}  // namespace
}  // namespace tembic

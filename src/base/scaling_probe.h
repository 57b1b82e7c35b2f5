// The scaling probe of a long phase: samples how elapsed time grows with the
// items done and, at the end, fits the growth exponent; traced with
// TEMBIC_PHASE_TRACE, and a warning on standard error when time grew clearly
// faster than the items. Owned by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace tembic {

struct ScalingProbe {
  std::vector<std::pair<double, double>> samples;  // (ln n, ln seconds)
  std::chrono::steady_clock::time_point start;
  const char* label = "";
  uint64_t next_checkpoint = 64;
};

ScalingProbe start_phase_timings(const char* label);
// Takes a sample when `n` reached the next checkpoint (64, 96, 144, ...).
void probe_checkpoint(ScalingProbe& probe, uint64_t n);
// Ends the phase with the final count: the "[scaling]" trace line and the
// superlinear warning.
void phase_trace_since(ScalingProbe&& probe, uint64_t n);

}  // namespace tembic

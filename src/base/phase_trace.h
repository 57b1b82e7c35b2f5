// Build diagnostics on standard error: one time-stamped line per phase event
// (`phase_trace`, switched on by the presence of TEMBIC_PHASE_TRACE), the
// notes of what a build left out (`build_note`, always written), and the
// scaling probe that fits how a long phase's time grows with its item count
// and warns when the growth is clearly superlinear. Neither ever fails its
// caller: a failed write to standard error is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tembic {

// Writes "[phase <unix seconds, 3 decimals>s] <message>\n" in one locked write
// when TEMBIC_PHASE_TRACE is present (read on every call). Any thread.
void phase_trace(std::string_view message);

// Writes "note: <message>\n" in one locked write, whatever the environment:
// what a build left out and why. Any thread.
void build_note(std::string_view message);

// The text of one phase line for a wall-clock time in seconds since the epoch.
std::string phase_trace_line(double unix_seconds, std::string_view message);

// Watches one phase of one build; owned by the thread that runs the phase.
struct ScalingProbe {
  std::vector<std::pair<double, double>> samples;  // (ln items, ln seconds)
  std::chrono::steady_clock::time_point start;
  const char* label = "";
  uint64_t next_checkpoint = 64;
};

ScalingProbe start_phase_timings(const char* label);

// Called after the caller's running item count has grown to `n`; records a
// sample when a checkpoint is due (checkpoints grow by about 1.5x).
inline void probe_checkpoint(ScalingProbe& probe, uint64_t n);

// Ends the phase with the final count `n`: fits the growth exponent over the
// samples taken at counts of at least n/8, traces it under TEMBIC_PHASE_TRACE
// and warns (always) when it is superlinear. Consumes the probe.
void phase_trace_since(ScalingProbe probe, uint64_t n);

// The fit itself, for a given elapsed time, with where its lines go.
struct ScalingReport {
  bool fitted = false;
  double k = 0;
  uint64_t window = 0;
  std::string trace_line;  // empty unless fitted
  std::string warning;     // empty unless the growth is superlinear
};
ScalingReport fit_scaling(const ScalingProbe& probe, uint64_t n, double elapsed_seconds);

void probe_checkpoint_slow(ScalingProbe& probe, uint64_t n);
inline void probe_checkpoint(ScalingProbe& probe, uint64_t n) {
  if (n >= probe.next_checkpoint) probe_checkpoint_slow(probe, n);
}

}  // namespace tembic

/*
 * Fits time = a * n^k to a phase: the slope of ln seconds against ln items is k, near 1 for linear
 * work and 2 for quadratic. start_phase_timings sets the clock and label, probe_checkpoint gathers
 * samples as the count rises, and phase_trace_since adds the last one, fits the line and reports.
 */
#include "base/scaling_probe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tembic {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

ScalingProbe start_phase_timings(const char* label) {
  ScalingProbe p;
  p.samples.reserve(32);
  p.start = std::chrono::steady_clock::now();
  p.label = label;
  return p;
}

void probe_checkpoint(ScalingProbe& probe, uint64_t n) {
  if (n < probe.next_checkpoint) return;
  const double t = seconds_since(probe.start);
  if (t > 0) probe.samples.emplace_back(std::log(static_cast<double>(n)), std::log(t));
  // Grows by half, 64 to 96; a jump to n = 1000 gives 1001 instead, so the same count is not
  // sampled twice here.
  probe.next_checkpoint = std::max(probe.next_checkpoint + probe.next_checkpoint / 2, n + 1);
}

void phase_trace_since(ScalingProbe&& probe, uint64_t n) {
  const double t = seconds_since(probe.start);
  if (n != 0 && t > 0) probe.samples.emplace_back(std::log(static_cast<double>(n)), std::log(t));
  // Only samples from n/8 up count, so start-up cost weighs less: n = 8000 keeps those from 1000
  // on.
  const double m = std::log(std::max(static_cast<double>(n) * 0.125, 1.0));
  std::vector<std::pair<double, double>> window;
  for (const auto& s : probe.samples) {
    if (s.first >= m) window.push_back(s);
  }
  if (window.size() < 3) return;
  double mx = 0, my = 0;
  for (const auto& [x, y] : window) {
    mx += x;
    my += y;
  }
  const double c = static_cast<double>(window.size());
  mx /= c;
  my /= c;
  double sxx = 0, sxy = 0;
  for (const auto& [x, y] : window) {
    sxx += (x - mx) * (x - mx);
    sxy += (x - mx) * (y - my);
  }
  // With no spread in x the slope would divide by about zero.
  if (sxx <= 2.220446049250313e-16) return;
  const double k = sxy / sxx;
  std::string out;
  if (std::getenv("TEMBIC_PHASE_TRACE") != nullptr) {
    out += "[scaling] phase=" + std::string(probe.label) + " k=" + fixed(k, 2) + " n=" + std::to_string(n) +
           " t=" + fixed(t, 2) + "s (" + std::to_string(window.size()) + " samples in window)\n";
  }
  // Stricter than the trace: four samples and half a second are needed, so short or thin runs do
  // not warn.
  if (k >= 1.35 && window.size() >= 4 && t >= 0.5) {
    out += "warning: scaling.superlinear phase=" + std::string(probe.label) + " k=" + fixed(k, 2) + " (n=" +
           std::to_string(n) + ", " + fixed(t, 1) +
           "s) \xE2\x80\x94 time is growing faster than items within this run; a per-item cost proportional to "
           "corpus size stays flat in-run and is NOT visible to this probe\n";
  }
  if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace tembic

/*
 * Each diagnostic line is built in full, then written under one process-wide mutex, so lines from
 * different threads do not mix. A scaling probe goes from start_phase_timings through its
 * checkpoints to phase_trace_since, collecting logarithms of count and time. On such axes a power
 * law is a straight line, and its slope is the growth exponent that fit_scaling estimates.
 */
#include "base/phase_trace.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/atomic_file.h"

namespace tembic {
namespace {

std::mutex& stderr_lock() {
  // Built on first use, so it is ready even for a call made during static initialization.
  static std::mutex m;
  return m;
}

void write_stderr(const std::string& line) {
  std::lock_guard<std::mutex> g(stderr_lock());
  (void)write_fully(STDERR_FILENO, line);  // diagnostics only: a failed write is dropped
}

bool trace_on() { return std::getenv("TEMBIC_PHASE_TRACE") != nullptr; }

std::string fixed(double v, int decimals) {
  char buf[64];
  // Output beyond 63 characters is cut, not written past the buffer.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double seconds_of(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Whole seconds and the remainder are converted apart: 2500000000 ns gives 2 + 0.5.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace

std::string phase_trace_line(double unix_seconds, std::string_view message) {
  std::string line = "[phase " + fixed(unix_seconds, 3) + "s] ";
  line.append(message);
  line.push_back('\n');
  return line;
}

void phase_trace(std::string_view message) {
  if (!trace_on()) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Nanoseconds since the epoch exceed 2^53, so converting the whole count to a double at once
  // would round it.
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  write_stderr(phase_trace_line(secs, message));
}

void build_note(std::string_view message) {
  std::string line = "note: ";
  line.append(message);
  line.push_back('\n');
  write_stderr(line);
}

ScalingProbe start_phase_timings(const char* label) {
  ScalingProbe p;
  p.samples.reserve(32);
  p.start = std::chrono::steady_clock::now();
  p.label = label;
  p.next_checkpoint = 64;
  return p;
}

void probe_checkpoint_slow(ScalingProbe& probe, uint64_t n) {
  double t = seconds_of(std::chrono::steady_clock::now() - probe.start);
  // A zero time has no logarithm and is skipped.
  if (t > 0) probe.samples.emplace_back(std::log(static_cast<double>(n)), std::log(t));
  uint64_t grown = probe.next_checkpoint + probe.next_checkpoint / 2;
  // Steady growth gives checkpoints 64, 96, 144, 216. After a jump to n = 1000 the next is 1001,
  // so one call adds at most one sample.
  probe.next_checkpoint = std::max(grown, n + 1);
}

ScalingReport fit_scaling(const ScalingProbe& probe, uint64_t n, double t) {
  ScalingReport r;
  std::vector<std::pair<double, double>> samples = probe.samples;
  if (n != 0 && t > 0) samples.emplace_back(std::log(static_cast<double>(n)), std::log(t));
  // Keeps samples from n/8 upward: for n = 8000, those at 1000 items or more. The floor of 1 keeps
  // the logarithm defined when n is 0.
  double m = std::log(std::max(static_cast<double>(n) * 0.125, 1.0));
  std::vector<std::pair<double, double>> window;
  for (const auto& s : samples)
    if (s.first >= m) window.push_back(s);
  // Too few points leave fitted false, and phase_trace_since then prints nothing.
  if (window.size() < 3) return r;
  double c = static_cast<double>(window.size());
  double mx = 0, my = 0;
  for (const auto& s : window) {
    mx += s.first;
    my += s.second;
  }
  mx /= c;
  my /= c;
  double sxx = 0, sxy = 0;
  for (const auto& s : window) {
    sxx += (s.first - mx) * (s.first - mx);
    sxy += (s.first - mx) * (s.second - my);
  }
  // Samples that all share one count have no spread to divide by; the negated test also rejects
  // NaN.
  if (!(sxx > 2.220446049250313e-16)) return r;
  r.fitted = true;
  // Least-squares slope: if doubling the items quadruples the time, k is ln 4 / ln 2 = 2.
  r.k = sxy / sxx;
  r.window = window.size();
  std::string label = probe.label;
  r.trace_line = "[scaling] phase=" + label + " k=" + fixed(r.k, 2) + " n=" + std::to_string(n) +
                 " t=" + fixed(t, 2) + "s (" + std::to_string(r.window) + " samples in window)\n";
  // All three conditions must hold, so a phase of 0.4 s is never warned about, however steep its
  // fit.
  if (r.k >= 1.35 && r.window >= 4 && t >= 0.5) {
    r.warning = "warning: scaling.superlinear phase=" + label + " k=" + fixed(r.k, 2) + " (n=" +
                std::to_string(n) + ", " + fixed(t, 1) +
                "s) \u2014 time is growing faster than items within this run; a per-item cost "
                "proportional to corpus size stays flat in-run and is NOT visible to this probe\n";
  }
  return r;
}

void phase_trace_since(ScalingProbe probe, uint64_t n) {
  // Taken before the fit, so fitting and writing do not count as phase time.
  double t = seconds_of(std::chrono::steady_clock::now() - probe.start);
  ScalingReport r = fit_scaling(probe, n, t);
  if (!r.fitted) return;
  if (trace_on()) write_stderr(r.trace_line);
  if (!r.warning.empty()) write_stderr(r.warning);
}

}  // namespace tembic

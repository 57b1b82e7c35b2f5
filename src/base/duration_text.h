// Durations as short human text in the style "12.345ms", "1.5s", "250ns"
// (the largest unit with a whole part, trailing zeros of the fraction dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tembic {

inline std::string duration_debug_text(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t unit;
  const char* suffix;
  if (ns >= 1'000'000'000ull) {
    unit = 1'000'000'000ull;
    suffix = "s";
  } else if (ns >= 1'000'000ull) {
    unit = 1'000'000ull;
    suffix = "ms";
  } else if (ns >= 1'000ull) {
    unit = 1'000ull;
    suffix = "\xC2\xB5s";
  } else {
    return std::to_string(ns) + "ns";
  }
  std::string out = std::to_string(ns / unit);
  uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac + unit).substr(1);  // zero-padded
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + suffix;
}

}  // namespace tembic

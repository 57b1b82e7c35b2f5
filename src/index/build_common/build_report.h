// BuildReport: the counts of one successful build and whether the live
// generation was found current and kept; and its one-line text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tembic {

inline constexpr const char* kFastStatMode = "fast-stat";  // reused files trusted by size and time
inline constexpr const char* kVerifiedMode = "verified";   // reused files re-hashed

struct BuildReport {
  // The driver's list of texts; empty for every ending built so far.
  std::vector<std::string> texts;
  // What each of the three later passes did; a commit that skipped them says
  // why in all three.
  std::array<std::string, 3> pass_notes;
  std::string cache_mode;  // "fast-stat" or "verified"
  uint64_t indexed = 0;    // files extracted in this build
  uint64_t skipped = 0;    // files whose earlier product was taken over
  uint64_t nodes = 0;      // nodes of the resulting generation
  uint64_t resolved = 0;   // references resolved with a grade above 40
  uint64_t ambiguous = 0;  // references resolved with a grade of 40 or less
  uint64_t external = 0;   // unresolved references without any candidate
  uint64_t masked = 0;     // unresolved references with at least one candidate
  bool reused = false;     // the live generation was current; nothing written
  bool respanned = false;  // the commit only moved spans of the prior generation

  friend bool operator==(const BuildReport&, const BuildReport&) = default;
};

// "unchanged — reused existing index ({nodes} nodes)" when reused, else
// "parsed {indexed} files ({skipped} replayed from cache) → {nodes} nodes;
// refs: {resolved} resolved, {ambiguous} ambiguous, {external} external,
// {masked} masked". No line break.
std::string render_build_report_line(const BuildReport& report);

}  // namespace tembic

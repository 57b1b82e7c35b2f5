// Include reach: the strongly connected components of the include graph with
// the set of files each file reaches (itself included), and `reach.bin`, the
// include graph of a generation with file paths as texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "resolve/reference_item.h"

namespace tembic {

struct ReachSpan {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Built once per link after the include pairs are known; then read without
// locks by any number of resolver threads.
struct IncludeReach {
  std::vector<ReachSpan> spans;  // per component number
  std::vector<uint32_t> reach;  // path ids; each component's slice sorted, unique
  std::unordered_map<InternId, uint32_t> component_of;

  // Whether `other` is in the reach set of `file`. A file outside the graph
  // reaches nothing, not even itself.
  bool reaches(InternId file, InternId other) const;
  // The sorted reach set of `file` (empty when outside the graph).
  std::span<const uint32_t> reach_set(InternId file) const;
};

// Components by Tarjan's algorithm (explicit stack; roots in ascending node
// order), numbered in completion order so edges lead to smaller numbers; reach
// sets computed level by level, each level in parallel.
Result<IncludeReach> tarjan_scc(std::span<const IncludePair> pairs);

// The reach set of component c: its members' ids and the reach sets of its
// successor components (already in `reach`), sorted and unique.
std::vector<uint32_t> component_reach_set(std::span<const uint32_t> members, std::span<const uint32_t> successors,
                                          std::span<const ReachSpan> spans, std::span<const uint32_t> reach);

// The include graph as read from `reach.bin`: no check on the values beyond
// the layout.
struct ReachGraph {
  std::vector<std::string> nodes;
  std::vector<uint32_t> offsets;  // n + 1
  std::vector<uint32_t> targets;  // m
};

inline constexpr uint32_t kReachVersion = 1;

// Serialises a graph: `nodes` sorted and unique, `edges` (source index,
// target index) sorted and unique.
std::vector<uint8_t> encode_reach_file(std::span<const std::string_view> nodes,
                                       std::span<const std::pair<uint32_t, uint32_t>> edges);

// Parses `reach.bin` bytes; none when they are not a valid file (every field
// is bounds-checked, texts must be UTF-8, nothing may follow the targets).
std::optional<ReachGraph> read_reach_file(std::span<const uint8_t> bytes);

// Maps and parses `path`; none when it is missing, a link, or not valid.
std::optional<ReachGraph> load_reach_file(const std::string& path);

}  // namespace tembic

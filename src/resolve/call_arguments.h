// Binding the arguments of a resolved call to the callee's parameters: the
// data-flow rows of a build. Records are read-only once sorted, so many
// resolver threads bind at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tembic {

// One argument of a call site, sorted by (caller, span start, span end, position).
struct ArgumentRecord {
  std::optional<std::string> expression;
  std::optional<std::string> keyword;
  uint64_t caller = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint16_t position = 0;
  uint8_t kind = 0;
  bool receiver = false;
};

// Parallel to the sorted argument records: the caller and the packed span.
struct ArgumentKey {
  uint64_t caller = 0;
  uint64_t span = 0;  // span start << 32 | span end
  auto operator<=>(const ArgumentKey&) const = default;
};

// A callee definition's parameter names, sorted by node key (stable).
struct ParameterRecord {
  uint64_t node = 0;
  std::vector<std::string> names;
};

inline constexpr uint16_t kNoParameter = 0xFFFF;

struct ArgumentBinding {
  std::optional<std::string> expression;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t caller = 0;
  uint32_t callee = 0;
  uint16_t position = 0;
  uint16_t parameter = kNoParameter;
  uint8_t kind = 0;
};

// The key index of sorted argument records.
std::vector<ArgumentKey> argument_key_index(std::span<const ArgumentRecord> sorted);

// The bindings of one call: its run of argument records, each bound by
// keyword (first equal parameter name) or by position (shifted past a
// leading "self"/"cls" for a receiver call). Empty when the site has none.
std::vector<ArgumentBinding> bind_call_arguments(uint64_t caller, uint64_t callee, uint32_t span_start,
                                                 uint32_t span_end, std::span<const ArgumentRecord> args,
                                                 std::span<const ArgumentKey> keys,
                                                 std::span<const ParameterRecord> params);

}  // namespace tembic

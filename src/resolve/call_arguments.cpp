// Argument binding by binary search over the sorted records.
#include "resolve/call_arguments.h"

#include <algorithm>

namespace tembic {

// Entry i describes record i. bind_call_arguments relies on this when it turns a position among
// the keys into one among the records.
std::vector<ArgumentKey> argument_key_index(std::span<const ArgumentRecord> sorted) {
  std::vector<ArgumentKey> keys;
  keys.reserve(sorted.size());
  for (const auto& a : sorted) {
    // With the start in the high half, comparing packed spans compares start first, then end:
    // start 2 and end 5 give 0x0000000200000005.
    keys.push_back({a.caller, (static_cast<uint64_t>(a.span_start) << 32) | a.span_end});
  }
  return keys;
}

std::vector<ArgumentBinding> bind_call_arguments(uint64_t caller, uint64_t callee, uint32_t span_start,
                                                 uint32_t span_end, std::span<const ArgumentRecord> args,
                                                 std::span<const ArgumentKey> keys,
                                                 std::span<const ParameterRecord> params) {
  std::vector<ArgumentBinding> out;
  if (args.empty()) return out;
  const ArgumentKey key{caller, (static_cast<uint64_t>(span_start) << 32) | span_end};
  auto first = std::lower_bound(keys.begin(), keys.end(), key);
  auto last = std::upper_bound(first, keys.end(), key);
  const size_t begin = static_cast<size_t>(first - keys.begin());
  const size_t count = static_cast<size_t>(last - first);
  // The index and the records have the same length; a run past the records
  // would be a broken invariant, so it binds nothing.
  if (count == 0 || begin + count > args.size()) return out;

  // Stays null when the callee has no parameter record; keyword arguments then get kNoParameter
  // and positional ones keep their own position.
  const std::vector<std::string>* names = nullptr;
  // The search lands just past the callee's records, so where several share the node, the last one
  // supplies the names.
  auto p = std::upper_bound(params.begin(), params.end(), callee,
                            [](uint64_t v, const ParameterRecord& r) { return v < r.node; });
  if (p != params.begin() && std::prev(p)->node == callee) names = &std::prev(p)->names;

  out.reserve(count);
  for (size_t i = begin; i < begin + count; ++i) {
    const ArgumentRecord& a = args[i];
    uint16_t index;
    if (a.keyword) {
      index = kNoParameter;
      if (names != nullptr) {
        auto it = std::find(names->begin(), names->end(), *a.keyword);
        // An index of 0xFFFF would read as kNoParameter and a larger one would not fit, so such a
        // match stays unbound.
        if (it != names->end() && it - names->begin() < kNoParameter) index = static_cast<uint16_t>(it - names->begin());
      }
    } else {
      index = a.position;
      if (names != nullptr && !names->empty() && a.receiver && ((*names)[0] == "self" || (*names)[0] == "cls")) {
        // With names self, a, b, the argument at position 0 binds to parameter 1, which is a.
        // kNoParameter is passed through because adding one would wrap it to 0.
        index = a.position == kNoParameter ? kNoParameter : static_cast<uint16_t>(a.position + 1);
      }
    }
    out.push_back({a.expression, span_start, span_end, static_cast<uint32_t>(caller), static_cast<uint32_t>(callee),
                   a.position, index, a.kind});
  }
  return out;
}

}  // namespace tembic

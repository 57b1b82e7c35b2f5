// EdgeRelation (8-bit relation code), EdgeGrade (0 to 100) and EdgeKind (u16:
// relation in the low byte, grade in the high byte), one per edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tembic {

enum class EdgeRelation : uint8_t {
  Defines = 0,
  Calls = 1,
  References = 2,
  Imports = 3,
  Implements = 4,
  OfType = 5,
  Overrides = 6,
  HasMethod = 7,
  HasField = 8,
  Unknown = 9,
  DataFlows = 10,
  ChangesWith = 11,
  SimilarTo = 12,
  Requests = 13,
  Notifies = 14,
};

using EdgeKind = uint16_t;

constexpr EdgeKind make_edge_kind(EdgeRelation r, uint8_t grade) {
  return static_cast<EdgeKind>(static_cast<uint16_t>(grade) << 8 | static_cast<uint8_t>(r));
}
// The 8-bit code of `r`, as an edge kind's low byte holds it.
constexpr uint8_t relation_code(EdgeRelation r) { return static_cast<uint8_t>(r); }
constexpr uint8_t edge_relation_code(EdgeKind k) { return static_cast<uint8_t>(k & 0xFF); }
constexpr uint8_t edge_grade(EdgeKind k) { return static_cast<uint8_t>(k >> 8); }

// The relation's name ("has_method"); empty for a code above 14.
std::string_view edge_relation_name(uint8_t code);

// The code whose name equals `text` with ASCII letters folded; "unknown" and
// every other text give none.
std::optional<EdgeRelation> parse_edge_relation(std::string_view text);

}  // namespace tembic

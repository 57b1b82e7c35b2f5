// NodeKind: the 8-bit kind of a definition as the graph stores it (File 0 to
// TypeAlias 21, Other 255). Definition tables give every definition of a
// file one; the graph and the products carry the same codes. A stored byte outside the table reads as Other; 254 stands for "no kind"
// where the absence must fit in a byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tembic {

enum class NodeKind : uint8_t {
  File = 0,
  Module = 1,
  Package = 2,
  Class = 3,
  Struct = 4,
  Interface = 5,
  Enum = 6,
  EnumMember = 7,
  Function = 8,
  Method = 9,
  Constructor = 10,
  Field = 11,
  Property = 12,
  Variable = 13,
  Constant = 14,
  Import = 15,
  TypeParameter = 16,
  Route = 17,
  Channel = 18,
  Macro = 19,
  Union = 20,
  TypeAlias = 21,
  Other = 255,
};

inline constexpr uint8_t kNoNodeKind = 254;

// A stored kind byte as a kind: 0 to 21 kept, anything else Other.
// The byte a node row stores for `k`.
constexpr uint8_t node_kind_byte(NodeKind k) { return static_cast<uint8_t>(k); }
constexpr NodeKind node_kind_from_byte(uint8_t b) { return b <= 21 ? static_cast<NodeKind>(b) : NodeKind::Other; }

// The display text ("File", "TypeParameter", "Other").
std::string_view node_kind_name(NodeKind k);

// The kind whose display text equals `text` with ASCII letters folded; none
// otherwise (nothing is trimmed).
std::optional<NodeKind> parse_node_kind(std::string_view text);

}  // namespace tembic

// Graph-side helpers of NodeKind (ingest/node_kind.h): codes 0 to 21 and 255 Other.
// A stored byte outside the table reads as Other; 254 stands for "no kind"
// where the absence must fit in a byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ingest/node_kind.h"

namespace tembic {

inline constexpr uint8_t kNoNodeKind = 254;

// A stored kind byte as a kind: 0 to 21 kept, anything else Other.
constexpr NodeKind node_kind_from_byte(uint8_t b) { return b <= 21 ? static_cast<NodeKind>(b) : NodeKind::Other; }

// The display text ("File", "TypeParameter", "Other").
std::string_view node_kind_name(NodeKind k);

// The kind whose display text equals `text` with ASCII letters folded; none
// otherwise (nothing is trimmed).
std::optional<NodeKind> parse_node_kind(std::string_view text);

}  // namespace tembic

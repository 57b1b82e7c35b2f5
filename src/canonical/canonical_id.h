// Canonical content identities of graph nodes. A node's identity is the
// BLAKE3 of its file path and its key, each behind a u64 little-endian length
// (so "ab"+"c" and "a"+"bc" differ); its first 16 bytes are the node's
// ExternalId, stable across builds while path and key stay. The content hash
// is a zero-key SipHash-1-3 over the listed texts, each followed by 0xFF.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "graph/edge_kind.h"
#include "graph/node_kind.h"
#include "outline/symbol_kind.h"

namespace tembic {

using CanonicalId = std::array<uint8_t, 32>;

CanonicalId canonical_id(std::string_view path, std::string_view key);

// eid_lo (bytes 0 to 7) and eid_hi (bytes 8 to 15), little-endian.
struct ExternalIdParts {
  uint64_t lo = 0;
  uint64_t hi = 0;
};
ExternalIdParts external_id_of(const CanonicalId& id);

// SipHash-1-3 (zero key) over each text's bytes followed by one 0xFF byte.
uint64_t node_content_hash(std::initializer_list<std::string_view> texts);

// What a node row is made from; `canonical_hash` takes it.
struct NodeInput {
  std::string_view name;
  std::string_view key;
  std::string_view path;
  std::string_view signature;
  uint64_t content_hash = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint8_t kind = 0;   // NodeKind
  uint8_t flags = 0;  // bit 0: exported
};

// The outline's symbol type as a node kind (a byte beyond the 31 types is Other).
NodeKind symbol_kind_table(SymbolKind s);
// The relation of the edge from an item to a member of this kind.
EdgeRelation member_relation_table(NodeKind member);

// Whether signatures enter the key (Function, Method, Constructor).
constexpr bool kind_keys_signature(NodeKind k) {
  return k == NodeKind::Function || k == NodeKind::Method || k == NodeKind::Constructor;
}
// The key of an outline item: its name, plus 0x1F and the signature for a
// callable with a signature.
std::string item_key(std::string_view name, NodeKind kind, std::string_view signature);
// The key of a member: item name, ".", member name, plus 0x1F and the
// member's signature for a callable member with a signature.
std::string member_key(std::string_view item_name, std::string_view member_name, NodeKind member_kind,
                       std::string_view member_signature);

// The text a receiver written "Self" stands for in the scope (name, second
// text, optional third text), or none.
struct ScopeRecord {
  std::string_view name;
  std::string_view second;
  std::optional<std::string_view> third;
};
std::optional<std::string> qualify_name(const ScopeRecord& scope);

}  // namespace tembic

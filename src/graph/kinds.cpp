/*
 * Converts node kinds and edge relations between their numeric codes and their names. Each table
 * serves both directions: naming indexes it by code, and parsing scans it with ASCII case ignored,
 * the position found becoming the code. Order in the tables therefore has to match the enums.
 */
#include <array>
#include <string>

#include "graph/edge_kind.h"
#include "graph/node_kind.h"

namespace tembic {
namespace {

constexpr std::array<std::string_view, 22> kNodeKindNames = {
    "File",     "Module", "Package",     "Class", "Struct", "Interface",     "Enum",  "EnumMember",
    "Function", "Method", "Constructor", "Field", "Property", "Variable",   "Constant", "Import",
    "TypeParameter", "Route", "Channel", "Macro", "Union",  "TypeAlias"};

constexpr std::array<std::string_view, 15> kRelationNames = {
    "defines",   "calls",      "references",   "imports",    "implements", "of_type",  "overrides", "has_method",
    "has_field", "unknown",    "data_flows",   "changes_with", "similar_to", "requests", "notifies"};

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, independent of locale; other bytes must match exactly.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view node_kind_name(NodeKind k) {
  auto b = static_cast<uint8_t>(k);
  // Codes past the table, including 254 and 255, display as "Other".
  return b <= 21 ? kNodeKindNames[b] : std::string_view("Other");
}

std::optional<NodeKind> parse_node_kind(std::string_view text) {
  for (uint8_t b = 0; b <= 21; ++b)
    if (equal_folded(text, kNodeKindNames[b])) return static_cast<NodeKind>(b);
  // Other has code 255, outside the table, so the scan cannot find it.
  if (equal_folded(text, "Other")) return NodeKind::Other;
  return std::nullopt;
}

std::string_view edge_relation_name(uint8_t code) { return code < kRelationNames.size() ? kRelationNames[code] : ""; }

std::optional<EdgeRelation> parse_edge_relation(std::string_view text) {
  for (uint8_t c = 0; c < kRelationNames.size(); ++c) {
    // The table needs this name to keep later positions aligned, but it is not accepted as input.
    if (c == static_cast<uint8_t>(EdgeRelation::Unknown)) continue;
    if (equal_folded(text, kRelationNames[c])) return static_cast<EdgeRelation>(c);
  }
  return std::nullopt;
}

}  // namespace tembic

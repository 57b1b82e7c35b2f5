// Definition tables: records, sorted spans, node kinds and sketch targets.
#include "ingest/refs/definition_table.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace tembic {

namespace {

bool is_callable(SymbolKind s) {
  return s == SymbolKind::Method || s == SymbolKind::Constructor || s == SymbolKind::Function;
}

// Without a dot, find returns npos and the whole text comes back: "a.b.c" gives "a", "abc" gives
// "abc", and ".x" gives an empty view, which qualify_name has to check for.
std::string_view before_first_dot(std::string_view text) { return text.substr(0, text.find('.')); }

}  // namespace

// The mapping is not one to one: Module and Namespace share a kind, as do Property and Key, so a
// symbol type cannot be recovered from its node kind.
NodeKind node_kind_of_symbol(SymbolKind symbol) {
  switch (symbol) {
    case SymbolKind::File: return NodeKind::File;
    case SymbolKind::Module:
    case SymbolKind::Namespace: return NodeKind::Module;
    case SymbolKind::Package: return NodeKind::Package;
    case SymbolKind::Class: return NodeKind::Class;
    case SymbolKind::Method: return NodeKind::Method;
    case SymbolKind::Property:
    case SymbolKind::Key: return NodeKind::Property;
    case SymbolKind::Field: return NodeKind::Field;
    case SymbolKind::Constructor: return NodeKind::Constructor;
    case SymbolKind::Enum: return NodeKind::Enum;
    case SymbolKind::Interface: return NodeKind::Interface;
    case SymbolKind::Function: return NodeKind::Function;
    case SymbolKind::Variable: return NodeKind::Variable;
    case SymbolKind::Constant: return NodeKind::Constant;
    case SymbolKind::EnumMember: return NodeKind::EnumMember;
    case SymbolKind::Struct: return NodeKind::Struct;
    case SymbolKind::TypeParameter: return NodeKind::TypeParameter;
    case SymbolKind::Route: return NodeKind::Route;
    case SymbolKind::Channel: return NodeKind::Channel;
    case SymbolKind::Macro: return NodeKind::Macro;
    case SymbolKind::Union: return NodeKind::Union;
    case SymbolKind::TypeAlias: return NodeKind::TypeAlias;
    default: return NodeKind::Other;
  }
}

// Numbers definitions in outline order. Item A with members x and y, followed by item B, gives
// file 0, A 1, x 2, y 3, B 4. Each record is pushed together with its span, so a span's id is also
// its position in records.
DefinitionTables build_definition_tables(std::span<const OutlineItem> items) {
  DefinitionTables t;
  t.records.push_back(DefinitionRecord{});
  t.spans.push_back(DefinitionSpan{0, std::numeric_limits<uint64_t>::max(), 0});
  uint64_t index = 1;
  for (const OutlineItem& item : items) {
    const OutlineEntry& e = item.entry;
    t.records.push_back(DefinitionRecord{
        e.name, (is_callable(e.symbol_type) && !item.is_import) ? e.signature : std::string{}, std::nullopt});
    t.spans.push_back(DefinitionSpan{e.start_byte, e.end_byte, index++});
    for (const OutlineMember& m : item.members) {
      const OutlineEntry& me = m.entry;
      t.records.push_back(
          DefinitionRecord{me.name, is_callable(me.symbol_type) ? me.signature : std::string{}, e.name});
      t.spans.push_back(DefinitionSpan{me.start_byte, me.end_byte, index++});
    }
  }
  // Sorting breaks the match between position and index in spans, so only the id links a span to
  // its record afterwards. Stability keeps the file's span ahead of an item that also starts at
  // byte 0, and an item ahead of a member with the same start.
  std::stable_sort(t.spans.begin(), t.spans.end(),
                   [](const DefinitionSpan& a, const DefinitionSpan& b) { return a.start < b.start; });
  return t;
}

// Must visit items and members in the same order as build_definition_tables, since sketch_targets
// uses span ids as indexes into this list.
std::vector<NodeKind> definition_kinds(std::span<const OutlineItem> items) {
  std::vector<NodeKind> kinds{NodeKind::File};
  for (const OutlineItem& item : items) {
    kinds.push_back(item.is_import ? NodeKind::Import : node_kind_of_symbol(item.entry.symbol_type));
    for (const OutlineMember& m : item.members) kinds.push_back(node_kind_of_symbol(m.entry.symbol_type));
  }
  return kinds;
}

std::vector<DefinitionSpan> sketch_targets(std::span<const DefinitionSpan> spans, std::span<const NodeKind> kinds) {
  std::vector<DefinitionSpan> out;
  for (const DefinitionSpan& s : spans) {
    // The full 64-bit id is the index here, so the spans need plain ids as build_definition_tables
    // assigns them.
    if (s.id >= kinds.size()) continue;
    const NodeKind k = kinds[s.id];
    if (k == NodeKind::Function || k == NodeKind::Method || k == NodeKind::Constructor) out.push_back(s);
  }
  return out;
}

// The cases are tried in order and the first that applies decides. A member owned by "A.B" gives
// "A", whatever its own name; an ownerless "Foo.bar" gives "Foo".
std::optional<std::string> qualify_name(const DefinitionRecord& record) {
  if (record.owner) {
    std::string_view part = before_first_dot(*record.owner);
    if (part.empty()) return std::nullopt;
    return std::string(part);
  }
  std::string_view name = record.name;
  if (name.find('.') != std::string_view::npos) {
    std::string_view part = before_first_dot(name);
    if (part.empty()) return std::nullopt;
    return std::string(part);
  }
  // The signature is cut at its first dot, wherever that falls: name "f" with signature "f(x:
  // a.b)" gives "f", the separator, then "f(x: a".
  if (!record.signature.empty()) {
    std::string out(name);
    out.push_back('\x1F');
    out.append(before_first_dot(record.signature));
    return out;
  }
  // The file's own record has an empty name and ends here without a result.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace tembic

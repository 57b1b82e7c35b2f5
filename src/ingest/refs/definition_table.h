// Definition tables of one file: the numbering of its definitions (0 the
// file itself, then each outline item followed by its members), their
// records and byte spans sorted by start, their node kinds, and the spans
// that get token sketches. Pure functions of the outline items.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ingest/refs/definition_span.h"
#include "graph/node_kind.h"
#include "outline/outline_item.h"

namespace tembic {

// One definition: its name (empty for the file), the outline signature of a
// callable (method, constructor, function; not of an import item), and the
// name of the item a member belongs to.
struct DefinitionRecord {
  std::string name;
  std::string signature;
  std::optional<std::string> owner;
  bool operator==(const DefinitionRecord&) const = default;
};

struct DefinitionTables {
  std::vector<DefinitionRecord> records;  // by definition index
  std::vector<DefinitionSpan> spans;      // sorted by start, stable
};

// The records in definition order and the spans sorted by start (equal
// starts keep definition order). The file's span is (0, UINT64_MAX, 0).
DefinitionTables build_definition_tables(std::span<const OutlineItem> items);

// One NodeKind per definition index: File, then Import or the symbol
// type's kind for each item, the symbol type's kind for each member.
std::vector<NodeKind> definition_kinds(std::span<const OutlineItem> items);

// The kind of a symbol type (event, operator and the value types give Other).
NodeKind node_kind_of_symbol(SymbolKind symbol);

// The spans, in their order, whose definition is a Function, Method or
// Constructor; an index outside `kinds` is none of these.
std::vector<DefinitionSpan> sketch_targets(std::span<const DefinitionSpan> spans, std::span<const NodeKind> kinds);

// The text a receiver written "Self" stands for in a definition: the
// owner's part before its first '.'; else the part of a dotted name before
// its first '.'; else the name, byte 0x1F and the signature's part before
// its first '.' when the signature is not empty; else the name. None when
// that part is empty.
std::optional<std::string> qualify_name(const DefinitionRecord& record);

}  // namespace tembic

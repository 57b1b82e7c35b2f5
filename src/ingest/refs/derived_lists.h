// Lists derived from the reference walk's declaration facts: the receiver
// type of every declared name (joined onto the rows by receiver name), the
// parameters of every definition, and the declared results of functions.
// Pure functions; they cannot fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ingest/refs/definition_span.h"
#include "ingest/refs/reference_row.h"
#include "ingest/refs/reference_walk.h"

namespace tembic {

// Role of a name whose declarations disagree on its type.
inline constexpr uint8_t kConflictingRole = 255;

struct ReceiverType {
  std::string type;  // meaningless once role is kConflictingRole
  uint8_t role = 0;
};
using ReceiverTypeMap = std::unordered_map<std::string, ReceiverType>;

// The receiver type a row carries: role 255 and no type when nothing is known.
struct RowReceiverType {
  std::optional<std::string> type;
  uint8_t role = kConflictingRole;
  bool operator==(const RowReceiverType&) const = default;
};

struct EntityParam {
  std::string name;
  std::optional<std::string> type;
  bool operator==(const EntityParam&) const = default;
};
// (definition index, its parameters in fact order), ascending by index.
using EntityParams = std::vector<std::pair<uint32_t, std::vector<EntityParam>>>;

struct ReturnType {
  std::string name;
  std::string type;
  bool operator==(const ReturnType&) const = default;
};

// Every typed fact except function results, by name: the first (type,
// role); a different type later marks the name 255 for good; the same type
// keeps the smaller role.
ReceiverTypeMap build_receiver_types(std::span<const DeclFact> facts);

// The parameter facts grouped by the definition enclosing their start
// (facts outside every span are dropped); facts must be in walk order.
EntityParams collect_entity_params(std::span<const DeclFact> facts, std::span<const DefinitionSpan> spans);

// (name, type) of every typed function-result fact, in fact order.
std::vector<ReturnType> collect_returns(std::span<const DeclFact> facts);

// One receiver type per row, in row order: the map's entry for the row's
// receiver name unless missing or conflicting.
std::vector<RowReceiverType> join_receiver_types(std::span<const ReferenceRow> rows, const ReceiverTypeMap& map);

}  // namespace tembic

// Receiver types, entity params and returns from the declaration facts.
#include "ingest/refs/derived_lists.h"

#include <algorithm>

#include "ingest/refs/span_lookup.h"

namespace tembic {

ReceiverTypeMap build_receiver_types(std::span<const DeclFact> facts) {
  ReceiverTypeMap map;
  for (const DeclFact& f : facts) {
    if (f.role == DeclKind::FunctionResult || !f.type) continue;
    auto [it, added] = map.try_emplace(f.name, ReceiverType{*f.type, f.role});
    if (added) continue;
    ReceiverType& e = it->second;
    // A conflict is final. Without this check, a later fact repeating the stored type would take
    // the smaller role and make the name look resolved again. For example, Foo, Bar, Foo stays at
    // 255.
    if (e.role == kConflictingRole) continue;
    if (e.type != *f.type)
      e.role = kConflictingRole;
    else
      e.role = std::min(e.role, f.role);
  }
  return map;
}

// The ordered map yields the groups by ascending index, while each group keeps fact order.
// Parameters without a type are included.
EntityParams collect_entity_params(std::span<const DeclFact> facts, std::span<const DefinitionSpan> spans) {
  std::map<uint32_t, std::vector<EntityParam>> by_definition;
  SpanCursor cursor(spans);
  for (const DeclFact& f : facts) {
    if (f.role != DeclKind::Parameter) continue;
    // The cursor relies on positions that never decrease, which is why the facts must arrive in
    // walk order.
    auto id = cursor.enclosing_range_at(f.start);
    if (!id) continue;
    by_definition[static_cast<uint32_t>(*id)].push_back(EntityParam{f.name, f.type});
  }
  return EntityParams(std::make_move_iterator(by_definition.begin()), std::make_move_iterator(by_definition.end()));
}

std::vector<ReturnType> collect_returns(std::span<const DeclFact> facts) {
  std::vector<ReturnType> out;
  for (const DeclFact& f : facts)
    if (f.role == DeclKind::FunctionResult && f.type) out.push_back(ReturnType{f.name, *f.type});
  return out;
}

std::vector<RowReceiverType> join_receiver_types(std::span<const ReferenceRow> rows, const ReceiverTypeMap& map) {
  // Every row starts with no type and role 255, so skipping a row below leaves it marked unknown
  // and keeps out[i] paired with rows[i].
  std::vector<RowReceiverType> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].receiver_name) continue;
    auto it = map.find(*rows[i].receiver_name);
    if (it == map.end() || it->second.role == kConflictingRole) continue;
    out[i] = RowReceiverType{it->second.type, it->second.role};
  }
  return out;
}

}  // namespace tembic

// The state one reference walk shares with its stages (calls and imports,
// declarations and types, routes and requests). Private to the walk.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ingest/refs/ref_names.h"
#include "ingest/refs/reference_walk.h"
#include "ingest/refs/span_lookup.h"

namespace tembic::walk {

struct WalkContext {
  const CompiledRefSpec& compiled;
  const RefSpec& ref_table;
  const DeclKindTable* decl_kinds;
  std::span<const DefinitionSpan> spans;
  std::span<const DefinitionRecord> records;
  WalkRows& rows;
  std::vector<DeclFact>& facts;
  std::vector<RequestRow>& requests;

  SpanCursor cursor;
  OwnerTypeLookup owner_type;
  std::vector<AncestorEntry> ancestors;  // every node above the current one, nearest last
  std::vector<const void*> consumed;     // callee nodes claimed by a skipDefinition rule
  // C: a call counts only inside a function or an initializer.
  bool calls_need_code = false;

  // The enclosing definition of a position; positions never decrease.
  std::optional<uint64_t> enclosing(uint32_t pos) { return cursor.enclosing_range_at(pos); }
  // The nearest named ancestor (skip = 0) or the one above it (skip = 1).
  std::optional<NodeRef> named_ancestor(int skip = 0) const {
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      if (!it->is_named()) continue;
      if (skip-- == 0) return *it;
    }
    return std::nullopt;
  }
};

// The stages, each applied to one named node.
void calls_stage(WalkContext& cx, const NodeRef& n, uint16_t entry);
void imports_stage(WalkContext& cx, const NodeRef& n);
void decl_facts_stage(WalkContext& cx, const NodeRef& n, const DeclKind& d);
void type_params_stage(WalkContext& cx, const NodeRef& n);
void type_use_stage(WalkContext& cx, const NodeRef& n);
void implements_stage(WalkContext& cx, const NodeRef& n, uint16_t entry);
void route_stage(WalkContext& cx, const NodeRef& n, const RouteEntry& r);
void request_stage(WalkContext& cx, const NodeRef& n, const RequestEntry& q);

// Small node helpers the stages share.
std::optional<NodeRef> field_child(const NodeRef& n, std::string_view field);
template <class T>
bool contains(const std::vector<T>& list, std::string_view s) {
  for (const auto& e : list)
    if (std::string_view(e) == s) return true;
  return false;
}

}  // namespace tembic::walk

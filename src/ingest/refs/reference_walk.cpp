// The reference walk's frame: the subtree walk, the ancestor stack and the
// dispatch of each named node to its stages.
#include "ingest/refs/reference_walk.h"

#include <algorithm>

#include "ingest/refs/internal/walk_context.h"

namespace tembic {

namespace walk {

// Runs one pass over a subtree and hands each named node to the stages its kind asks for.
// extract_references builds the WalkContext the stages share, keeps its ancestor stack in step
// with the depth, and calls visit_named, which compares the node's kind id with the compiled
// tables. Results go into vectors the caller owns.
std::optional<NodeRef> field_child(const NodeRef& n, std::string_view field) { return child_in_field(n, field); }

namespace {

// The tests are not exclusive: one node can yield facts, open type parameters and match several
// routes and requests before its slot picks at most one last stage.
void visit_named(WalkContext& cx, const NodeRef& n, uint16_t kind) {
  if (cx.decl_kinds != nullptr)
    if (const DeclKind* d = cx.decl_kinds->entry_for(kind)) decl_facts_stage(cx, n, *d);
  if (cx.compiled.opens_type_params(kind)) type_params_stage(cx, n);
  // Entries and compiled kinds are paired by index; the smaller size keeps the index valid in both
  // lists.
  const std::size_t routes = std::min(cx.ref_table.routes.size(), cx.compiled.route_kinds.size());
  for (std::size_t i = 0; i < routes; ++i)
    if (cx.compiled.route_kinds[i] != 0 && cx.compiled.route_kinds[i] == kind)
      route_stage(cx, n, cx.ref_table.routes[i]);
  const std::size_t requests = std::min(cx.ref_table.requests.size(), cx.compiled.request_kinds.size());
  for (std::size_t i = 0; i < requests; ++i)
    if (cx.compiled.request_kinds[i] != 0 && cx.compiled.request_kinds[i] == kind)
      request_stage(cx, n, cx.ref_table.requests[i]);
  const KindSlot slot = cx.compiled.slot(kind);
  switch (slot.tag) {
    case KindSlot::Import: imports_stage(cx, n); break;
    case KindSlot::Type: type_use_stage(cx, n); break;
    case KindSlot::Impl: implements_stage(cx, n, slot.index); break;
    case KindSlot::Call: calls_stage(cx, n, slot.index); break;
    default: break;
  }
}

}  // namespace
}  // namespace walk

void extract_references(const NodeRef& start, std::optional<AncestorEntry> ancestor, const CompiledRefSpec& compiled,
                        const DeclKindTable* decl_kinds, std::span<const DefinitionSpan> spans,
                        std::span<const DefinitionRecord> records, WalkRows& rows, std::vector<DeclFact>& facts,
                        std::vector<RequestRow>& requests, SketchSet* sketches, NodeObserver* observer) {
  static const RefSpec kEmptyReferenceTable;
  walk::WalkContext cx{compiled, compiled.ref_table ? *compiled.ref_table : kEmptyReferenceTable,
                       decl_kinds, spans, records, rows, facts, requests, SpanCursor(spans), {}, {}, {}};
  cx.owner_type = [records](uint64_t span_id) -> std::optional<std::string> {
    if (span_id >= records.size()) return std::nullopt;
    return qualify_name(records[span_id]);
  };
  cx.calls_need_code = start.root != nullptr && start.root->language == QzLang::builtin(SupportLang::C);
  // A given ancestor takes the bottom place of the stack and shifts the others up by one.
  const std::size_t base = ancestor ? 1 : 0;
  if (ancestor) cx.ancestors.push_back(*ancestor);

  // The subtree walk visits what a cursor in pre-order visits, with each
  // node's depth below `start`, for a fraction of a cursor step's cost.
  visit_visible(start.node, [&](TSNode node, uint16_t kind, uint32_t depth) {
    const NodeRef n = start.with(node);
    // Drops what finished subtrees left behind, so that the top is the parent of `n`. With an
    // ancestor given, a node at depth 2 keeps three entries: the ancestor, `start` and its parent.
    if (cx.ancestors.size() > depth + base) cx.ancestors.resize(depth + base);
    if (sketches != nullptr) sign_tokens(*sketches, n, kind);
    if (observer != nullptr) observer->observe(n, kind);
    // Sketches and observer also receive anonymous nodes such as punctuation; the stages do not.
    if (n.is_named()) walk::visit_named(cx, n, kind);
    // Pushed after the stages have run, so they find the parent on top and not the node itself.
    cx.ancestors.push_back(n);
    return false;
  });
}

void push_reference_row(std::vector<PendingRef>& pending, ReferenceRow row) {
  if (pending.size() == pending.capacity()) pending.reserve(std::max<std::size_t>(4, pending.capacity() * 2));
  pending.emplace_back(std::move(row));
}

}  // namespace tembic

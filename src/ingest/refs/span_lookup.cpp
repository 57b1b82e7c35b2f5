// Span lookup, the error-node walk and the row merge.
#include "ingest/refs/span_lookup.h"

#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tembic {

// Finds the definition span around a byte position, steps through a tree's error nodes and turns a
// walk's pending items into final rows. SpanCursor keeps its open spans between calls and only
// moves forward, so it needs spans sorted by start and positions that do not decrease; the
// narrowest span wins. The two free lookups keep no state and prefer the widest.
// append_unique_rows uses neither and runs on a finished pending list.
std::optional<uint64_t> SpanCursor::enclosing_range_at(uint64_t pos) {
  while (!open_.empty() && spans_[open_.back()].end <= pos) open_.pop_back();
  while (next_ < spans_.size()) {
    const DefinitionSpan& s = spans_[next_];
    if (pos < s.start) break;
    if (pos < s.end) open_.push_back(next_);
    ++next_;
  }
  const DefinitionSpan* best = nullptr;
  for (std::size_t i : open_) {
    const DefinitionSpan& s = spans_[i];
    if (s.start > pos || pos >= s.end) continue;
    if (best == nullptr || s.end - s.start < best->end - best->start) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

const DefinitionSpan* widest_range_at(std::span<const DefinitionSpan> spans, uint64_t pos) {
  const DefinitionSpan* best = nullptr;
  for (const DefinitionSpan& s : spans) {
    if (s.start > pos || pos >= s.end) continue;
    // With `>=` the last of equally wide spans wins, whereas SpanCursor keeps the first of equally
    // narrow ones.
    if (best == nullptr || s.end - s.start >= best->end - best->start) best = &s;
  }
  return best;
}

const DefinitionSpan* import_range_at(std::span<const DefinitionSpan> spans, uint64_t pos) {
  if (spans.empty()) return nullptr;
  // No span can be wider than one over the whole 64-bit range, so the scan is skipped.
  if (spans.front().start == 0 && spans.front().end == std::numeric_limits<uint64_t>::max()) return &spans.front();
  return widest_range_at(spans, pos);
}

ErrorNodeWalk::ErrorNodeWalk(const NodeRef& root) : root_(root), cursor_(root.node) {}

std::optional<NodeRef> ErrorNodeWalk::next_error_node() {
  while (running_) {
    // The node is held before the cursor moves on, so the next call resumes after it.
    const TSNode n = cursor_.node();
    ++visited_;
    // A subtree without an error holds no error node: its children are
    // stepped over, the node itself is still tested.
    if (ts_node_has_error(n) && ts_tree_cursor_goto_first_child(cursor_.get())) {
      ++depth_;
    } else {
      bool moved = false;
      // Climbs until some level has a next sibling. Depth 0 is the root, where the walk ends.
      while (depth_ > 0) {
        if (ts_tree_cursor_goto_next_sibling(cursor_.get())) {
          moved = true;
          break;
        }
        if (!ts_tree_cursor_goto_parent(cursor_.get())) break;
        --depth_;
      }
      if (!moved) running_ = false;
    }
    // Tested after the move, so the last node is still reported although running_ is already
    // false.
    if (ts_node_is_error(n)) return root_.with(n);
  }
  return std::nullopt;
}

namespace {

using ScopeName = std::pair<uint64_t, std::string_view>;

struct ScopeNameHash {
  std::size_t operator()(const ScopeName& k) const {
    // The multiplication spreads small, neighbouring scope ids over the whole word before they are
    // mixed with the name's hash.
    return std::hash<std::string_view>{}(k.second) ^ (std::hash<uint64_t>{}(k.first) * 0x9E3779B97F4A7C15ull);
  }
};

ReferenceRow row_of(std::string_view name, uint64_t scope, uint32_t start, uint32_t end, uint8_t category) {
  ReferenceRow r;
  r.name = std::string(name);
  r.scope = scope;
  r.start = start;
  r.end = end;
  r.category = category;
  return r;
}

}  // namespace

void append_unique_rows(std::vector<PendingRef> pending, std::vector<LocalName> locals,
                        std::vector<ReferenceRow>& rows) {
  // The keys borrow the names held by `pending`, which outlives both sets.
  std::unordered_set<ScopeName, ScopeNameHash> type_uses, impls;
  for (PendingRef& item : pending) {
    if (auto* row = std::get_if<ReferenceRow>(&item)) {
      // Finished rows are not de-duplicated: two calls of one name in one scope both stay.
      rows.push_back(std::move(*row));
    } else if (const auto* use = std::get_if<PendingTypeUse>(&item)) {
      bool local = false;
      // A type parameter hides the uses within its range: with T over [10, 90), a use at 40 is
      // dropped and one at 90 kept.
      for (const LocalName& l : locals)
        if (l.name == use->name && l.start <= use->start && use->start < l.end) {
          local = true;
          break;
        }
      // `local` is tested first, so a hidden use does not occupy the key and a later real use of
      // that name in the same scope still gets its row.
      if (local || !type_uses.emplace(use->scope, use->name).second) continue;
      // row_of copies the name; moving it out of the item would spoil the key that borrows it.
      rows.push_back(row_of(use->name, use->scope, use->start, use->end, kCategoryTypeUse));
    } else if (const auto* impl = std::get_if<PendingImpl>(&item)) {
      if (!impls.emplace(impl->scope, impl->name).second) continue;
      rows.push_back(row_of(impl->name, impl->scope, impl->start, impl->end, kCategoryImpl));
    } else {
      break;
    }
  }
}

}  // namespace tembic

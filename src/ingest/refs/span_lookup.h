// Span lookup for the reference walk (the enclosing definition of a
// position, by a sweep cursor; the widest definition containing one), the
// pre-order walk over a tree's syntax-error nodes, and the merge of the
// walk's pending items into a file's reference rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/node_ref.h"
#include "ingest/refs/definition_span.h"
#include "ingest/refs/reference_row.h"

namespace tembic {

// The sweep state over a file's spans (sorted by start). It borrows the
// spans, which must outlive it. Positions asked of one cursor must not
// decrease: a position below an earlier one cannot see spans already passed.
class SpanCursor {
 public:
  explicit SpanCursor(std::span<const DefinitionSpan> spans) : spans_(spans) {}

  // The id word of the shortest span containing `pos` (start <= pos < end;
  // among equal lengths the one admitted first), or none.
  std::optional<uint64_t> enclosing_range_at(uint64_t pos);

 private:
  std::span<const DefinitionSpan> spans_;
  std::vector<std::size_t> open_;  // admitted, not yet closed, in admission order
  std::size_t next_ = 0;           // first span not yet admitted
};

inline std::optional<uint64_t> enclosing_range_at(SpanCursor& cursor, uint64_t pos) {
  return cursor.enclosing_range_at(pos);
}

// The longest span containing `pos` (ties: the later one), or null.
const DefinitionSpan* widest_range_at(std::span<const DefinitionSpan> spans, uint64_t pos);

// The scope span of an import at `pos`: the first span when it covers
// [0, UINT64_MAX), else widest_range_at; null for no spans.
const DefinitionSpan* import_range_at(std::span<const DefinitionSpan> spans, uint64_t pos);

// Pre-order over one tree, yielding its syntax-error nodes (error nodes
// inside error nodes too), the root first. Borrows the tree's root. The walk
// enters only subtrees that the parser marked as holding an error, so a
// clean region costs one step at its top.
class ErrorNodeWalk {
 public:
  explicit ErrorNodeWalk(const NodeRef& root);
  // The next error node in document order, or none once the walk is over.
  std::optional<NodeRef> next_error_node();
  // The nodes the walk has stood on so far.
  uint64_t visited() const { return visited_; }

 private:
  NodeRef root_;
  TreeCursor cursor_;
  int64_t depth_ = 0;
  uint64_t visited_ = 0;
  bool running_ = true;
};

// Merges the walk's pending items into `rows`, consuming both inputs:
// finished rows are appended as they are; a pending type use is dropped
// when a local name of the same text covers its start, or when its (scope,
// name) was seen before among type uses, and becomes a category-1 row
// otherwise; a pending implementation likewise, by its own (scope, name)
// set, becomes a category-3 row. An end marker stops the merge.
void append_unique_rows(std::vector<PendingRef> pending, std::vector<LocalName> locals,
                        std::vector<ReferenceRow>& rows);

}  // namespace tembic

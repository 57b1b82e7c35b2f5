// The reference walk: one pre-order pass with one tree cursor over a syntax
// tree (or one subtree), driven by the language's CompiledRefSpec and, for
// six languages, its DeclKindTable. It produces the file's calls, imports,
// type uses, implementations and route handlers (as pending row items),
// type-parameter spans, declaration facts and outgoing requests, and feeds
// every visited node to the token sketches.
//
// The walk never fails and never recurses over the tree; it appends to
// outputs the caller owns and keeps nothing after it returns. One walk runs
// on one thread; the reference table and declaration kinds are only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/reference_table.h"
#include "core/node_ref.h"
#include "ingest/refs/definition_span.h"
#include "ingest/refs/definition_table.h"
#include "ingest/refs/builtin_reference_tables.h"
#include "ingest/refs/reference_row.h"
#include "ingest/refs/token_sketch.h"

namespace tembic {

// One declared name with its type. `role`: 0 local variable, 3 field, 4
// function result, each with a written type; 1 type inferred from the
// initial value; 2 parameter (with or without a type).
struct DeclFact {
  std::string name;
  std::optional<std::string> type;
  uint32_t start = 0;
  uint8_t role = 0;
  bool operator==(const DeclFact&) const = default;
};

// One outgoing request or event emission.
struct RequestRow {
  std::string method;  // upper-case HTTP verb, "GET" or "EVENT"
  std::string target;  // URL, path or channel name
  uint64_t scope = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const RequestRow&) const = default;
};

// A node with the source it belongs to: an entry of the walk's ancestor stack.
using AncestorEntry = NodeRef;

// The rows output of one walk: pending row items and type-parameter spans,
// merged into a file's rows later by append_unique_rows.
struct WalkRows {
  std::vector<PendingRef> pending;
  std::vector<LocalName> locals;
};

// Sees every node of a walk in the walk's pre-order, with its kind id, so
// that a pass that needs every node can ride on the walk instead of walking
// the tree again.
class NodeObserver {
 public:
  virtual void observe(const NodeRef& node, uint16_t kind) = 0;

 protected:
  ~NodeObserver() = default;
};

// Walks `start` and its subtree. `ancestor` is the named parent of `start`
// when a subtree is walked on its own. `decl_kinds` may be null (no facts
// and no call arguments then). `spans` are the file's definition spans
// sorted by start, `records` its definition records by index (they name
// the type a self receiver stands for). `sketches` and `observer` may be null.
void extract_references(const NodeRef& start, std::optional<AncestorEntry> ancestor, const CompiledRefSpec& compiled,
                        const DeclKindTable* decl_kinds, std::span<const DefinitionSpan> spans,
                        std::span<const DefinitionRecord> records, WalkRows& rows, std::vector<DeclFact>& facts,
                        std::vector<RequestRow>& requests, SketchSet* sketches, NodeObserver* observer = nullptr);

// Appends one finished row to a pending list, growing it by doubling from
// at least 4 slots.
void push_reference_row(std::vector<PendingRef>& pending, ReferenceRow row);

}  // namespace tembic

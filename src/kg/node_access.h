// Reading nodes of a KnowledgeGraph. `node_row` is on the hot path of every
// query: it allocates nothing, reads fixed-width values straight from the
// slabs and borrows its texts from the heap backing. Every inconsistency
// (id outside the universe, row past a column, a text outside its heap or
// not UTF-8, a column of the wrong width) gives no result, never a failure.
// All readers take the graph by shared reference, from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "graph/node_kind.h"
#include "kg/knowledge_graph.h"

namespace tembic {

struct ExternalId {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const ExternalId&) const = default;
};

// One node; its texts borrow from the graph.
struct NodeRecord {
  NodeKind kind = NodeKind::Other;
  std::string_view name;
  std::string_view path;
  std::string_view signature;
  uint64_t content_hash = 0;
  std::optional<ExternalId> external_id;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  bool exported = false;
};

struct NodeLocation {
  uint32_t slab = 0;
  uint64_t row = 0;
};
// The slab and row of a node: the last bucket entry whose base is at most id.
std::optional<NodeLocation> locate_node(const KnowledgeGraph& g, uint64_t id);

std::optional<NodeRecord> node_row(const KnowledgeGraph& g, uint64_t id);

// The ids in [begin, end), ascending, whose stored kind byte is `kind_byte`:
// each bucket's run of the kind column searched for the byte, so that a row
// of another kind costs one byte read. Every id whose node_row reads with
// the kind of that byte is among them (the row itself is not checked here).
std::vector<uint64_t> ids_with_kind_byte(const KnowledgeGraph& g, uint64_t begin, uint64_t end, uint8_t kind_byte);
// Why node_row gave no record for `id`: "no node with id N" when the graph
// has no such node, else which part of the stored row is damaged, naming the
// generation directory.
std::string node_row_failure(const KnowledgeGraph& g, uint64_t id);
std::optional<std::string_view> node_name(const KnowledgeGraph& g, uint64_t id);
std::optional<std::string_view> node_path(const KnowledgeGraph& g, uint64_t id);

// The text of one row of a slab from an offset and a length column.
std::optional<std::string_view> heap_str_of_row(const KnowledgeGraph& g, uint32_t slab, const SegmentColumnView& off,
                                                const SegmentColumnView& len, uint64_t row);

// Owned copies of every column of a single-slab graph, and of its heap.
struct RawNodeColumns {
  std::vector<uint8_t> kind;
  std::vector<uint32_t> name_off, name_len, path_off, path_len, sig_off, sig_len;
  std::vector<uint64_t> content_hash, eid_lo, eid_hi;
  std::vector<uint8_t> flags;
  std::vector<uint32_t> span_start, span_end;
  std::vector<uint8_t> heap;
};
// Errors: "raw rows require a single-segment graph", "column not sliceable",
// "segment missing <column>".
Result<RawNodeColumns> raw_node_columns(const KnowledgeGraph& g);

}  // namespace tembic

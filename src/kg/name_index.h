// "names.idx": the name index of a generation ("1INT", row count, then all
// name hashes ascending, then the node ids of the same rows), so readers find
// the nodes of a name with two binary searches instead of a scan. A missing
// or inconsistent file is never an error for a reader: lookups then scan and
// give the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kg/knowledge_graph.h"

namespace tembic {

inline constexpr uint32_t kNamesIdxMagic = 0x544E4931;  // "1INT"

struct NameRow {
  uint64_t hash = 0;
  uint64_t id = 0;
  auto operator<=>(const NameRow&) const = default;
};

// The rows of node ids [begin, end): one per node whose name reads.
std::vector<NameRow> par_sort_name_rows(const KnowledgeGraph& g, uint64_t begin, uint64_t end);
// Rows of every node, sorted by (hash, id), written to dir/names.idx.
Status<> build_names_index(const KnowledgeGraph& g, const std::string& gen_dir);
Status<> write_names_index(const std::string& gen_dir, std::span<const NameRow> sorted_rows);

// The index of dir/names.idx when it has the magic, a row count equal to the
// node count and exactly 8 + 16n bytes; else none.
std::optional<NameIndex> read_names_index(const std::string& gen_dir, uint64_t node_count);

// Ids of the nodes whose name equals `name` byte for byte, ascending.
std::vector<uint64_t> find_nodes_by_name(const KnowledgeGraph& g, std::string_view name);

}  // namespace tembic

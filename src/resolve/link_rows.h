// Link rows: the owner pass over the written graph's containment edges, and
// the rows that fill the resolution table (one pending entry per definition
// whose name some reference uses; file nodes into the file maps), built in one
// shard or, above 4096 nodes, in parallel shards merged into the same table.
//
// The written graph is read through `LinkGraphSource`, the part of the graph
// writer that linking needs; the writer (a folder above this one) provides it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "resolve/interner.h"
#include "resolve/resolution_table.h"

namespace tembic {

// The sentinel owner name of an owner whose name no reference uses.
inline constexpr std::string_view kUnreferencedOwnerKey{"\x01tembic:unreferenced-owner", 26};

// One written node as linking sees it.
struct LinkNodeView {
  uint8_t kind = 0;
  std::string_view name;
  std::string_view path;
  // Where the path text is stored, so rows of one file reuse its interned id.
  uint32_t path_off = 0;
  uint32_t path_len = 0;
  bool exported = false;
  std::string_view signature{};
};

// Read-only view of the graph writer during the link. Safe to read from many
// threads at once (nothing writes the writer while rows are built).
class LinkGraphSource {
 public:
  virtual ~LinkGraphSource() = default;
  virtual uint64_t node_count() const = 0;
  // The three edge columns, equally long, in writer order.
  virtual std::span<const uint32_t> edge_sources() const = 0;
  virtual std::span<const uint32_t> edge_targets() const = 0;
  virtual std::span<const uint16_t> edge_kinds() const = 0;
  // The node kind of a row (only rows below node_count()).
  virtual uint8_t node_kind(uint64_t row) const = 0;
  // The node's view; none when the row is not below node_count().
  virtual std::optional<LinkNodeView> node_view(uint64_t row) const = 0;
};

// Per node row: whether it has an owner, and the owner's row.
struct NodeOwner {
  uint32_t present = 0;
  uint32_t row = 0;
};

// The last containment edge (defines, has_method, has_field) into each node
// wins; edges from File nodes and into rows outside the graph are skipped.
std::vector<NodeOwner> owner_pass(const LinkGraphSource& graph);

struct LinkShardContext {
  const LinkGraphSource& graph;
  ShardedInterner& interner;
  std::span<const NodeOwner> owners;
};

using RowRange = std::pair<uint64_t, uint64_t>;  // half-open

// The link rows and file entries of the given rows; not finalised.
Result<ResolutionTable> build_table_shard(const LinkShardContext& ctx, std::span<const RowRange> ranges);

// Rows per shard of the parallel build: max(ceil(nodes / (2 x threads)), 4096).
uint64_t link_group_size(uint64_t nodes, uint64_t threads);

inline constexpr uint64_t kParallelTableThreshold = 4096;

// The finalised table over every row: one shard up to 4096 nodes, else
// groups built in parallel on the pool and merged. `trace` receives the
// phase messages of the parallel build ("table: owner pass done", "table:
// shards built", "table: finalized"); it may be empty.
Result<ResolutionTable> build_link_table(const LinkGraphSource& graph, ShardedInterner& interner,
                                         std::span<const NodeOwner> owners,
                                         const std::function<void(std::string_view)>& trace = {});

}  // namespace tembic

// The scoped link: re-linking only the files of an edit session against the
// previous generation. This header holds the view of the prior generation
// (`PriorView`), the session file and outcome types, and the self-contained
// steps of the link: the layout-mapping check, the closure with its decode
// cap, the reach check, the divergence test and the reach walk. Every check
// either passes or returns a decline text beginning with "scoped: ".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/product_record.h"
#include "ingest/products/products_pack.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"
#include "resolve/evidence_record.h"
#include "resolve/include_reach.h"
#include "resolve/interner.h"
#include "resolve/link_rows.h"
#include "resolve/resolution_table.h"
#include "resolve/reference_item.h"
#include "resolve/spill_threads.h"

namespace tembic {

// A decline reason of the scoped link (a text, never a build failure).
using ScopedError = std::string;

template <class T>
using ScopedResult = Result<T, ScopedError>;

struct NameCandidate {
  std::string path;
  std::optional<std::string> container;
  uint64_t node = 0;
  uint64_t file_key = 0;
  uint8_t kind = 0;
  uint8_t exported = 0;
  ParameterRange params;
  friend bool operator==(const NameCandidate&, const NameCandidate&) = default;
};

// The previous generation as the scoped link sees it. Called concurrently
// from the pool; implementations only read.
class PriorView {
 public:
  virtual ~PriorView() = default;
  // Definitions named `name`, ascending by NodeId.
  virtual std::vector<NameCandidate> candidates_by_name(std::string_view name) const = 0;
  // (first NodeId, path) of every file block.
  virtual std::vector<std::pair<uint64_t, std::string>> files() const = 0;
  // (NodeId, name) of every Route and Channel node, ascending by NodeId.
  virtual std::vector<std::pair<uint64_t, std::string>> routes_and_channels() const = 0;
  // The first NodeId of the file's block, or none.
  virtual std::optional<uint64_t> block_base(uint64_t file_key) const = 0;
  // The candidates of `name` when the view holds them already (the list
  // candidates_by_name would give, borrowed for the view's lifetime); none
  // when they must be looked up.
  virtual const std::vector<NameCandidate>* held_candidates(std::string_view) const { return nullptr; }
};

// One session file: its freshly extracted product (borrowed; it must outlive
// the link) and the row of each of its layout entities inside its block.
struct ScopedFile {
  std::string path;
  const FileProduct* product = nullptr;
  std::vector<uint64_t> layout_mapping;
  uint64_t first_node = 0;
  uint32_t rows = 0;
};

// The number of entities of a product in layout order: the file, then each
// outline item followed by its members.
uint64_t fresh_layout_length(const FileProduct& product);

using ScopedEdge = ResolvedEdge;

// What one session file contributes to the new generation.
struct ScopedFileOutcome {
  std::vector<EvidenceRecord> evidence;  // resolved references first, then unresolved
  std::vector<ScopedEdge> edges;  // in resolution order, a data_flows edge after its call
  std::vector<ScopedEdge> request_edges;  // requests (13) and notifies (14)
  std::vector<ArgumentBinding> dataflow;
  std::vector<SigRow> signature_rows;
  ResolveTallies tallies;
};

// The block of `key` in the prior universe (linear scan), or none.
const FileTableEntry* find_block_by_key(std::span<const FileTableEntry> universe, uint64_t key);

// The layout mapping of one session file against its fresh product: one entry
// per entity, each a row inside the file's block. A file without a product
// has a layout of 0 entities.
Result<Unit, ScopedError> check_layout_mapping(const ScopedFile& file);

// Both closure passes over the prior view. Pass A takes every candidate of
// `list_names` outside the session; pass B every candidate of `call_names`
// outside the session that `is_python(path)` accepts (by default: the path's
// language is the built-in Python). The closure is the
// distinct (path, file key) pairs in first-seen order (pass A, then B, each in
// name order). Names are looked up on the pool; the result does not depend on
// the split.
std::vector<std::pair<std::string, uint64_t>> collect_closure(const PriorView& view,
                                                             std::span<const std::string> session_paths,
                                                             std::span<const std::string> list_names,
                                                             std::span<const std::string> call_names,
                                                             const std::function<bool(std::string_view)>& is_python = {});

// Whether the path's language is the built-in Python.
bool is_builtin_python_path(std::string_view path);

// A closure at the cap passes; one more file declines naming both numbers.
Result<Unit, ScopedError> check_decode_cap(uint64_t closure_files, uint64_t decode_cap);

// Declines when the prior generation carried no reach graph.
Result<Unit, ScopedError> check_reach_present(const ReachGraph* reach);

// One session file's include targets (the "to" of its pairs), sorted by bytes
// with duplicates removed, agree with its neighbours in the carried reach
// graph; a file absent from the graph agrees only when it imports nothing.
// A reach graph whose ranges leave its lists disagrees.
bool session_imports_agree(std::string_view path, std::span<const std::string> targets, const ReachGraph& reach);

// The divergence test over every session file in session order, with the
// session's include pairs as (from path, to path).
Result<Unit, ScopedError> check_divergence(std::span<const std::string> session_paths,
                                           std::span<const std::pair<std::string, std::string>> include_pairs,
                                           const ReachGraph& reach);

// The include edges reachable from the session files: session files use the
// session's pairs, every other file its neighbours in the reach graph. Edges
// come in walk order (depth-first from the session files in order).
std::vector<std::pair<std::string, std::string>> scoped_reach_walk(
    std::span<const std::string> session_paths, std::span<const std::pair<std::string, std::string>> include_pairs,
    const ReachGraph& reach);

// The include reach that scopes a session's resolution: the walk's edges as
// interned pairs, turned into components by `tarjan_scc`.
ScopedResult<IncludeReach> scoped_include_reach(ShardedInterner& interner, std::span<const std::string> session_paths,
                                                std::span<const std::pair<std::string, std::string>> include_pairs,
                                                const ReachGraph& reach);

// The owner text of a candidate whose container the session never names.
inline constexpr std::string_view kUnreferencedOwner = kUnreferencedOwnerKey;

// The resolution table over the prior view: every file of `files()`, then
// the candidates of every name of `names` (looked up on the pool, interned
// in name order). A candidate's owner is 0 without a container, the
// container's id when the interner already holds it, else the sentinel.
ScopedResult<ResolutionTable> build_scoped_table(ShardedInterner& interner, const PriorView& view,
                                                 std::span<const std::string> names);

// The stored product bytes of a file, copied; none for no pack, no entry, or
// an entry outside its bucket.
std::optional<std::vector<uint8_t>> product_bytes_for_path(const ProductPack* pack, std::string_view path);

using ProductFetch = std::function<std::optional<std::vector<uint8_t>>(const ProductPack*, std::string_view)>;

// Links the session files against the prior view: layout pass, closure with
// its decode cap, the closure's products fetched and decoded, return types
// and parameter lists, the resolution table, import bindings, the reach
// check, the divergence test, the reach walk, then each file resolved with
// the full link's batch resolver and applier, and its request edges. Returns
// one outcome per session file, in session order, or the decline reason.
// `view` and `pack` are only read; ids are interned into `interner`; `fetch`
// is called from the pool.
ScopedResult<std::vector<ScopedFileOutcome>> scoped_link(ShardedInterner& interner, const PriorView& view,
                                                         const ProductPack* pack, const ProductFetch& fetch,
                                                         std::span<const ScopedFile> session, uint64_t decode_cap,
                                                         const ReachGraph* reach);

}  // namespace tembic

namespace tembic {

// The name of the node that owns `node` as the full link's owner pass sees
// it: the source of the last defines, has_method or has_field edge into it
// that is not a File; none without one.
std::optional<std::string> owner_name_of(const KnowledgeGraph& g, uint64_t node);

// Candidates named `name` in a loaded graph, ascending by NodeId: File and
// Import nodes, unreadable rows and nodes inside no block of `universe`
// (ordered by first row) are skipped; the container is the name of the node
// `owner_name_of` gives (a definition directly under its file has no owner,
// as in the full link).
std::vector<NameCandidate> graph_name_candidates(const KnowledgeGraph& g, std::span<const FileTableEntry> universe,
                                                 std::string_view name);

// Every Route or Channel node of `g` as (NodeId, name), ascending.
std::vector<std::pair<uint64_t, std::string>> graph_routes_and_channels(const KnowledgeGraph& g);

// The prior generation of a defs-stable session: NodeIds do not move.
class DefsStableView final : public PriorView {
 public:
  DefsStableView(const KnowledgeGraph& prior, std::span<const FileTableEntry> universe)
      : prior_(prior), universe_(universe) {}
  std::vector<NameCandidate> candidates_by_name(std::string_view name) const override;
  std::vector<std::pair<uint64_t, std::string>> files() const override;
  std::vector<std::pair<uint64_t, std::string>> routes_and_channels() const override;
  std::optional<uint64_t> block_base(uint64_t file_key) const override;

 private:
  const KnowledgeGraph& prior_;
  std::span<const FileTableEntry> universe_;
};

}  // namespace tembic

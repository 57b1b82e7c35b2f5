// The defs-changed path up to its surgery: the per-file pass over the edited
// files, the usage-dirty referrers of their affected names and the cap on
// them, the dirty files' records from their stored products, the scoped link
// of edited and dirty files against the successor universe, the row
// identity, the prior sig rows and near-clone pairs carried into it, the
// repaired pairing, and the plan and seal set the surgery takes. Every
// refusal declines; the lines the path prints go to the phase trace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/incremental/frame/compose_frame.h"
#include "index/incremental/scoped_link/overlay.h"
#include "index/incremental/defs_changed/plan.h"
#include "index/incremental/frame/file_passes.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/products_pack.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"
#include "kg/usage_family.h"
#include "outline/rule_set.h"
#include "resolve/interner.h"

namespace tembic {

// The most dirty files a defs-changed build re-resolves: a quarter of the
// tree's files, at least 1.
uint64_t defs_changed_cap(uint64_t files);

// The usage-dirty referrers: for each record in order and each of its
// affected names in order, the keys `usage_referrers` stores for the name,
// without the records' own keys; ascending, without duplicates.
std::vector<uint64_t> usage_dirty_keys(const UsageFamily& usage, std::span<const DefsChangedFileRecord> records);

// The manifest path of each file key (the key of the root-relative path).
using KeyPaths = std::unordered_map<uint64_t, std::string_view>;
KeyPaths manifest_paths_by_key(const Manifest& manifest, std::string_view source_root);

// The path of a dirty file: its manifest path, when the key has one, its
// block in the prior file table has rows and the node at the block's first
// row carries that path; none otherwise.
std::optional<std::string> dirty_file_path(uint64_t key, const KeyPaths& paths, const BucketMap& prior_map,
                                           const KnowledgeGraph& prior);

// A dirty file's prior product, decoded and owned, and the rows of its
// layout entities as a fresh writer applies it; `record()` borrows them.
struct DirtyFileSource {
  std::string path;
  FileProduct product;
  std::vector<uint64_t> applied_ids;
  uint64_t file_key = 0;
  DirtyFileRecord record() const { return DirtyFileRecord{path, &product, applied_ids, file_key}; }
};

// The source of each dirty key in order; none when a key has no path (see
// `dirty_file_path`), its stored product is missing or undecodable, or the
// built-in outline rules are unavailable.
std::optional<std::vector<DirtyFileSource>> dirty_file_sources(std::span<const uint64_t> keys, const KeyPaths& paths,
                                                               const ProductPack& products, ShardedInterner& interner,
                                                               const BucketMap& prior_map,
                                                               const KnowledgeGraph& prior);

// What the path reads besides the edited entries and the prior products.
struct DefsChangedPathContext {
  const CompiledRules& rules;
  ShardedInterner& interner;  // the build's, shared by every writer and the scoped link
  const ComposeInputs& inputs;
  const PriorGraph& prior;
  std::string prior_gen;
};

// The path's work before its surgery, ready for it and the commit.
struct DefsChangedBuild {
  std::vector<EditedFile> files;  // the edited files' fresh records, for the products pack
  SealSet seals;
  DefsChangedPlan plan;
  std::vector<std::string> edited_paths;  // manifest order
  std::vector<std::string> dirty_paths;   // ascending by key
  std::shared_ptr<const BucketMap> successor_map;
  SurgeryTally tally;
};

// Steps from the per-file pass to the plan over the edited entries (manifest
// order). None declines; the lines traced: the per-file pass's reasons,
// "defs-changed: escalating ({} dirty files past the cap {})",
// "defs-changed: {} edited files, {} affected names -> {} dirty files",
// "defs-changed: scoped resolution declined: {}", "defs-changed: scoped
// resolution done", "defs-changed: sigs family loaded+translated",
// "defs-changed: pairing repair declined: {}", "defs-changed: pairing
// repaired". No affected name in any edited file declines without a line.
std::optional<DefsChangedBuild> build_defs_changed_plan(std::span<const ManifestEntry* const> edited,
                                                        const ProductPack& products, const DefsChangedPathContext& ctx);

}  // namespace tembic

// The per-file passes of the defs-stable and defs-changed fast paths: each
// edited file is re-extracted, compared with its prior product family by
// family, applied alone to a fresh graph writer over the build's shared
// interner and sealed, and then compared node by node with its block in the
// prior generation. A file that is not eligible fails the pass; the reasons a
// path prints are traced ("defs-stable: ineligible ({}): {}",
// "defs-changed: ineligible ({}): {}") and are the failure's text, and every
// other failure (unreadable file, missing or undecodable product, built-in
// outline rules that failed to build, a missing node row) declines without a
// trace.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/incremental/scoped_link/overlay.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/products/product_record.h"
#include "ingest/products/products_pack.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"
#include "kg/respan_row.h"
#include "outline/rule_set.h"
#include "resolve/interner.h"

namespace tembic {

// What both passes read. Everything is borrowed and only read, except the
// interner, whose shards take the names of every seal.
struct FilePassContext {
  const CompiledRules& rules;         // the build's extraction context
  const ProductPack& prior_products;  // the prior generation's products pack
  ShardedInterner& interner;          // the build's, shared by every seal
  std::string source_root;            // stripped from a path for its file key
  const BucketMap& prior_map;
  const KnowledgeGraph& prior_graph;
  uint64_t file_size_limit = UINT64_MAX;  // a larger file fails
  TouchedProducts* touched = nullptr;     // the build's re-extracted files, shared
};

// The defs-stable pass's result for one edited file.
struct EditedFileResult {
  std::string path;
  std::vector<uint8_t> product;  // the fresh product record
  FileProduct fresh;             // the same product, owned
  std::vector<uint64_t> applied_ids;
  std::vector<RespanRow> rows;  // one per node of the file, in ordinal order, from the fresh seal
  uint64_t file_key = 0;
};

// The defs-changed pass's result for one edited file. The defs-changed path
// hands it to the scoped link through `overlay_record`.
struct DefsChangedFileRecord {
  KnowledgeGraph seal;  // the file alone; its node count is the fresh row count
  std::string path;
  std::vector<uint8_t> product;  // the fresh product record
  FileProduct fresh;             // the same product, owned
  std::vector<uint64_t> applied_ids;
  // Names whose definition lists differ between the prior rows and the
  // fresh rows, sorted by bytes, without duplicates.
  std::vector<std::string> affected_names;
  // One byte per prior row: 1 when the fresh row at the same offset has an
  // equal definition key.
  std::vector<uint8_t> unmoved_mask;
  uint64_t file_key = 0;
  uint64_t prior_first_row = 0;
  uint32_t prior_rows = 0;
};

// The overlay's view of a record, borrowing its product and seal; the
// applied ids are its layout mapping.
EditedFileRecord overlay_record(const DefsChangedFileRecord& record);

// One edited file through the common steps and the defs-stable checks: the
// rows must number as many as the prior block ("node row count moved"), and
// each row must keep its name, path, signature, exported flag, kind and
// external id ("stable node field moved at ordinal {}").
Result<EditedFileResult, std::string> defs_stable_file_pass(const ManifestEntry& entry, const FilePassContext& ctx);

// One edited file through the common steps and the defs-changed record:
// the affected names, the Route/Channel refusal ("defs-changed: ineligible
// (a Route/Channel definition moved)") and the unmoved mask.
Result<DefsChangedFileRecord, std::string> defs_changed_file_pass(const ManifestEntry& entry,
                                                                  const FilePassContext& ctx);

// A pass over every edited file on the data-parallel pool, records in the
// order of `edited`. The first failing file stores its text and stops the
// workers before their next file; the pass then fails with that text and the
// records made so far are dropped.
Result<std::vector<EditedFileResult>, std::string> run_defs_stable_pass(std::span<const ManifestEntry* const> edited,
                                                                        const FilePassContext& ctx);
Result<std::vector<DefsChangedFileRecord>, std::string> run_defs_changed_pass(
    std::span<const ManifestEntry* const> edited, const FilePassContext& ctx);

}  // namespace tembic

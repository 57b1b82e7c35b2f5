// Writing the products pack of a new generation, in either layout, from the
// spool of freshly extracted products and the previous generation's pack.
// Every pack file is written under its ".tmp" name and renamed over its final
// name; the commit of the generation flushes it (FileFlush::ByCommit).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "ingest/products/products_pack.h"

namespace tembic {

// Where a plan entry's product bytes come from.
struct SpooledProduct {
  uint64_t offset = 0;  // of the product bytes within the spool file
  uint32_t length = 0;
};

// One file the new pack must hold.
struct PackPlanEntry {
  std::string path;  // the file's path as the build names it
  // The bytes in the spool, or nothing: reused, the bytes stored under the
  // same path in the previous generation's pack.
  std::optional<SpooledProduct> spooled;
};

struct PackWriterContext {
  std::string out_dir;                          // the generation being built
  std::shared_ptr<const ProductPack> previous;  // the previous generation's pack, if any
  // Once raised, the writers stop before their next record or bucket with
  // `kInterruptedText`.
  const StopRequest* stop = nullptr;
};

// Writes `products.pack` and `products.idx` into the output directory (records
// in byte order of their paths), deletes the spool and any bucketed layout.
// Errors: I/O failures, "appended pack entry out of bounds", "reused pack
// entry vanished from prior pack", "pack entry too large".
Status<> write_flat_pack(const PackWriterContext& ctx, std::vector<PackPlanEntry> plan, const std::string& spool_path);

// Writes `products/NNNN.pack` for every bucket and `products/toc.bin`, carrying
// unchanged buckets of the previous pack by hard link; deletes the spool, the
// flat files and stale bucket files. Errors as write_flat_pack, and "pack
// spool vanished before publish".
Status<> write_bucketed_pack(const PackWriterContext& ctx, std::vector<PackPlanEntry> plan,
                             const std::string& spool_path, const std::string& tree_root);

// The bucket count for `entries` plan entries: from TEMBIC_PACK_BUCKETS (read
// each call) when it holds a number of at least 1, rounded up to a power of
// two and capped at 4096; else `bucket_count_for_files` of the entry count.
uint32_t pack_bucket_count(uint64_t entries);

}  // namespace tembic

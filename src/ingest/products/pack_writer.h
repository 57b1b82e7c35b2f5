// The products-pack writer of a build: collects the product record of every
// freshly extracted or re-read file while the stream runs, spooling each to
// "products.pack.spool" in the staging generation as it arrives ("TPPK",
// version 2, then per record a u32 path length, the path, a u32 product
// length and the product), then adds the unchanged files still held by the
// previous pack and hands the list to the flat or bucketed pack builder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/stop_request.h"
#include "ingest/products/products_pack.h"
#include "ingest/products/products_pack_writer.h"

namespace tembic {

struct PackMessage {
  std::string path;
  std::vector<uint8_t> product;
  // The file could not be read any more: no record, and its product in the
  // previous pack, now stale, is not carried either.
  bool unreadable = false;
};

struct PackWriterLink {
  Sender<PackMessage> input_tx;  // the link's own sender; the writer drops it first
  Receiver<PackMessage> input_rx;
  Sender<std::vector<uint8_t>> pool_tx;  // idle product buffers, used without waiting
  Receiver<std::vector<uint8_t>> pool_rx;
  std::string staging_dir;
  std::optional<std::string> root;               // the canonical tree root
  std::shared_ptr<const ProductPack> prior;      // the previous generation's pack
  bool bucketed = true;
  // Once raised, the writer publishes nothing more after the spool (checked
  // again before each record or bucket) and fails with `kInterruptedText`.
  const StopRequest* stop = nullptr;
};

// A link with fresh channels: input bounded at 1024 records, pool at 64 buffers.
PackWriterLink make_pack_writer_link(std::string staging_dir, std::shared_ptr<const ProductPack> prior,
                                     std::optional<std::string> root, bool bucketed);

// Offers an emptied buffer to the pool; one above 8 MiB of capacity, or one
// the pool has no room for, is released.
void return_pack_buffer(const Sender<std::vector<uint8_t>>& pool, std::vector<uint8_t> buffer);

// The spool path of a staging directory.
std::string pack_spool_path(const std::string& staging_dir);

// Receives records until every sender is gone, spooling them, then returns
// the plan: spooled entries in arrival order, then every manifest path not
// sent (nor reported unreadable) that the previous pack still holds. On a write error the input is
// dropped (later sends fail) and the error returned.
Result<std::vector<PackPlanEntry>> spool_pack_records(PackWriterLink& link,
                                                      const std::vector<std::string>& manifest_paths);

// spool_pack_records, then the pack builder of the link's layout. A bucketed
// layout without a root fails with "bucketed pack publish requires the
// canonical tree root".
Status<> publish_product_pack(PackWriterLink& link, const std::vector<std::string>& manifest_paths);

}  // namespace tembic

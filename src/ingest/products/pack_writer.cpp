/*
 * Receives finished products over a bounded channel, appends them to a spool file and then has the
 * final pack written from that spool and the prior pack. make_pack_writer_link creates the message
 * channel and a second one that carries emptied buffers back for reuse. publish_product_pack
 * drains the messages through spool_pack_records, which blocks until the senders are gone, and
 * then picks the bucketed or the flat writer.
 */
#include "ingest/products/pack_writer.h"

#include <unordered_set>

#include "base/buffered_writer.h"
#include "base/safe_fs.h"

namespace tembic {

namespace {
// With 64 pool slots this bounds the idle buffers at 512 MiB; a larger buffer is freed instead of
// pooled.
constexpr size_t kMaxPooledCapacity = 8u << 20;  // 8 MiB
}

PackWriterLink make_pack_writer_link(std::string staging_dir, std::shared_ptr<const ProductPack> prior,
                                     std::optional<std::string> root, bool bucketed) {
  PackWriterLink link;
  std::tie(link.input_tx, link.input_rx) = bounded<PackMessage>(1024);
  std::tie(link.pool_tx, link.pool_rx) = bounded<std::vector<uint8_t>>(64);
  link.staging_dir = std::move(staging_dir);
  link.root = std::move(root);
  link.prior = std::move(prior);
  link.bucketed = bucketed;
  return link;
}

void return_pack_buffer(const Sender<std::vector<uint8_t>>& pool, std::vector<uint8_t> buffer) {
  if (buffer.capacity() > kMaxPooledCapacity) return;
  // clear() keeps the capacity, which is the point of pooling. The send result is ignored because
  // losing a buffer costs no more than a later allocation.
  buffer.clear();
  (void)pool.try_send(std::move(buffer));
}

std::string pack_spool_path(const std::string& staging_dir) { return path_join(staging_dir, "products.pack.spool"); }

Result<std::vector<PackPlanEntry>> spool_pack_records(PackWriterLink& link,
                                                      const std::vector<std::string>& manifest_paths) {
  // The link holds a sender of its own; while it lives the channel stays open and the recv loop
  // below would not end.
  link.input_tx.reset();
  std::string spool_path = pack_spool_path(link.staging_dir);
  // The spool is published under its name only when complete.
  // Scratch, removed once the pack is written: never flushed.
  auto spool = BufferedFileWriter::create(spool_path, {}, BufferedFileWriter::kDefaultCapacity, FileFlush::Scratch);
  // Dropping the receiver on failure keeps producers from waiting on a full queue that nobody
  // reads any more.
  auto fail_input = [&](Error e) -> Result<std::vector<PackPlanEntry>> {
    link.input_rx.reset();
    return fail(std::move(e));
  };
  if (!spool) return fail_input(std::move(spool).error());
  if (auto st = spool->write(std::string_view("TPPK")); !st) return fail_input(std::move(st).error());
  if (auto st = spool->u32(2); !st) return fail_input(std::move(st).error());
  // The four-byte tag and the u32 after it take 8 bytes, so the first record starts there.
  uint64_t offset = 8;
  std::unordered_set<std::string> written;
  std::vector<PackPlanEntry> entries;
  while (auto msg = link.input_rx.recv()) {
    if (msg->unreadable) {
      // The path counts as written although it gets no entry, so the old product is not taken from
      // the prior pack in its place.
      written.insert(std::move(msg->path));
      return_pack_buffer(link.pool_tx, std::move(msg->product));
      continue;
    }
    if (msg->path.size() > UINT32_MAX || msg->product.size() > UINT32_MAX) {
      return fail_input(Error{"pack entry too large"});
    }
    uint32_t path_len = static_cast<uint32_t>(msg->path.size());
    uint32_t product_len = static_cast<uint32_t>(msg->product.size());
    Status<> st = spool->u32(path_len);
    if (st) st = spool->write(std::string_view(msg->path));
    if (st) st = spool->u32(product_len);
    if (st) st = spool->write(std::span<const uint8_t>(msg->product));
    if (!st) return fail_input(std::move(st).error());
    written.insert(msg->path);
    return_pack_buffer(link.pool_tx, std::move(msg->product));
    // The offset points at the product bytes, past two 4-byte lengths and the path. A first record
    // with a 3-byte path and a 10-byte product has its product at 8 + 8 + 3 = 19, and the next
    // record starts at 29.
    entries.push_back({std::move(msg->path), SpooledProduct{offset + 8 + path_len, product_len}});
    offset += 8 + uint64_t{path_len} + product_len;
  }
  link.input_rx.reset();
  if (auto st = spool->finish(); !st) return fail(std::move(st).error());
  if (link.prior) {
    std::vector<std::string> reused;
    for (const std::string& path : manifest_paths)
      if (!written.count(path)) reused.push_back(path);
    // `found` runs parallel to `reused`. A path the prior pack lacks gets no entry; one it has is
    // planned with nullopt, meaning there are no spooled bytes for it.
    const std::vector<std::optional<PackEntry>> found = pack_find_entries(*link.prior, reused);
    for (size_t i = 0; i < reused.size(); ++i)
      if (found[i]) entries.push_back({std::move(reused[i]), std::nullopt});
  }
  return entries;
}

Status<> publish_product_pack(PackWriterLink& link, const std::vector<std::string>& manifest_paths) {
  auto entries = spool_pack_records(link, manifest_paths);
  if (!entries) return fail(std::move(entries).error());
  // Tested once the channel is drained and before the pack is written; the writers receive the
  // same stop through the context.
  if (stop_raised(link.stop)) return fail_msg(kInterruptedText);
  PackWriterContext ctx{link.staging_dir, link.prior, link.stop};
  std::string spool_path = pack_spool_path(link.staging_dir);
  if (link.bucketed) {
    if (!link.root) return fail_msg("bucketed pack publish requires the canonical tree root");
    return write_bucketed_pack(ctx, std::move(*entries), spool_path, *link.root);
  }
  return write_flat_pack(ctx, std::move(*entries), spool_path);
}

}  // namespace tembic

// The products-pack writer on its own thread, owned by one handle: in a
// full build started by the stream stage, fed by the stream's workers
// through the pack sink and joined before the save; in a fast path fed the
// edited files beside the surgery. Dropping the handle on any way out closes
// the writer's input and joins it, so no writer outlives its build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/guarded_thread.h"
#include "base/result.h"
#include "ingest/products/pack_writer.h"

namespace tembic {

class PackWriterHandle {
 public:
  // Starts `publish_product_pack(link, manifest_paths)` on a thread named
  // "pack writer"; "failed to spawn thread: ..." when none can be made.
  static Result<PackWriterHandle> start(PackWriterLink link, std::vector<std::string> manifest_paths);

  // An empty handle: no writer.
  PackWriterHandle();
  PackWriterHandle(PackWriterHandle&&) noexcept;
  // Closes and joins the writer held before taking `other`'s.
  PackWriterHandle& operator=(PackWriterHandle&& other) noexcept;
  // Closes the input and joins; the writer's outcome is dropped.
  ~PackWriterHandle();

  // The writer's input, for the stream to send on; empty once closed.
  const Sender<PackMessage>& sender() const { return tx_; }
  // The idle product buffers the writer hands back.
  const Sender<std::vector<uint8_t>>& pool_tx() const { return pool_tx_; }
  const Receiver<std::vector<uint8_t>>& pool_rx() const { return pool_rx_; }

  // No more records: the writer drains what was sent and finishes. Every
  // other sender must be gone by the time `finish` waits.
  void close_input();
  // close_input, then waits: the writer's own error, or a failure beginning
  // with "pack writer panicked" when its thread threw.
  Status<> finish();

 private:
  struct State;

  std::unique_ptr<State> state_;
  Sender<PackMessage> tx_;
  Sender<std::vector<uint8_t>> pool_tx_;
  Receiver<std::vector<uint8_t>> pool_rx_;
  GuardedThread thread_;
};

// The fresh-product sink: refers to a sender of the pack writer channel and
// owns nothing. Each call moves the path and the record into one entry and
// sends it, blocking while the channel is full; once the writer has gone the
// entry is dropped and the call fails with "pack sink closed". Safe to call
// from several threads at once.
class PackSink {
 public:
  explicit PackSink(const Sender<PackMessage>& tx) : tx_(&tx) {}
  Status<> operator()(std::string path, std::vector<uint8_t> product) const;

 private:
  const Sender<PackMessage>* tx_;
};

inline PackSink pack_sink(const Sender<PackMessage>& tx) { return PackSink(tx); }

// The join result of the products-pack writer thread: nothing when it
// finished, else a failure whose message begins with "pack writer panicked".
Status<> expect_pack_writer_joined(Status<> joined);

}  // namespace tembic

/*
 * Runs the product pack writer on its own thread and ties its lifetime to a movable handle.
 * Records reach the writer through the channel, and closing the handle's sender is how the handle
 * signals the end of input. Finishing, destroying and assigning over a handle therefore all close
 * first and join second; joining first could wait forever on a writer still expecting records.
 */
#include "index/build_common/stages/pack_writer_handle.h"

#include <system_error>

namespace tembic {

// Lives on the heap because the thread keeps a raw pointer to it, which stays valid when the
// handle moves.
struct PackWriterHandle::State {
  PackWriterLink link;
  std::vector<std::string> manifest_paths;
  Status<> result = Unit{};
};

Result<PackWriterHandle> PackWriterHandle::start(PackWriterLink link, std::vector<std::string> manifest_paths) {
  PackWriterHandle h;
  // The handle's sender exists before the writer drops the link's own, so
  // the writer cannot see an input without senders before the stream starts.
  h.tx_ = link.input_tx;
  h.pool_tx_ = link.pool_tx;
  h.pool_rx_ = link.pool_rx;
  h.state_ = std::make_unique<State>(State{std::move(link), std::move(manifest_paths), Unit{}});
  State* state = h.state_.get();
  try {
    h.thread_ = GuardedThread("pack writer", [state] { state->result = publish_product_pack(state->link, state->manifest_paths); });
  } catch (const std::system_error& e) {
    return fail_msg(std::string("failed to spawn thread: ") + e.what());
  }
  return h;
}

PackWriterHandle::PackWriterHandle() = default;
PackWriterHandle::PackWriterHandle(PackWriterHandle&&) noexcept = default;

PackWriterHandle& PackWriterHandle::operator=(PackWriterHandle&& other) noexcept {
  if (this == &other) return *this;
  close_input();
  // The old writer must have ended before its state is replaced, since its thread still uses it.
  if (thread_.joinable()) (void)thread_.join();
  thread_ = std::move(other.thread_);
  state_ = std::move(other.state_);
  tx_ = std::move(other.tx_);
  pool_tx_ = std::move(other.pool_tx_);
  pool_rx_ = std::move(other.pool_rx_);
  return *this;
}

PackWriterHandle::~PackWriterHandle() {
  close_input();
  if (thread_.joinable()) (void)thread_.join();
}

void PackWriterHandle::close_input() {
  tx_.close();
  tx_.reset();
}

Status<> PackWriterHandle::finish() {
  close_input();
  if (auto st = expect_pack_writer_joined(thread_.join()); !st) return st;
  if (!state_) return fail_msg("pack writer never started (invariant)");
  // Read only after the join, when the thread can no longer write it.
  return state_->result;
}

Status<> PackSink::operator()(std::string path, std::vector<uint8_t> product) const {
  if (tx_->send(PackMessage{std::move(path), std::move(product), false}) != SendStatus::Ok)
    return fail_msg("pack sink closed");
  return Unit{};
}

Status<> expect_pack_writer_joined(Status<> joined) {
  if (joined) return Unit{};
  const std::string& why = joined.error().message;
  // A message that already has the prefix passes unchanged; "x" becomes "pack writer panicked: x".
  if (why.rfind("pack writer panicked", 0) == 0) return joined;
  return fail_msg("pack writer panicked: " + why);
}

}  // namespace tembic

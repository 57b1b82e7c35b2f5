// A request that long work stop early: raised by one thread, polled by the
// threads doing the work, which stop with the error `kInterruptedText`.
// Work never polled, or polled while no request was raised, runs exactly as
// it would without one.
#pragma once

#include <atomic>

namespace tembic {

class StopRequest {
 public:
  void raise() { raised_.store(true, std::memory_order_relaxed); }
  bool raised() const { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

// The error text of work that stopped on a request.
inline constexpr const char* kInterruptedText = "build interrupted";

// Whether `stop` (possibly null) has been raised.
inline bool stop_raised(const StopRequest* stop) { return stop != nullptr && stop->raised(); }

}  // namespace tembic

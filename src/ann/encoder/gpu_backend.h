// `GpuBackend`: an encoder model's once-made slot for its GPU context. It
// starts unmade; the first `get_or_make` runs the maker once and keeps what
// it gave, a context or the reason none could be made, for the life of the
// model. Callers without a context stay on the processor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ann/encoder/gpu_gemm_context.h"
#include "base/result.h"

namespace tembic {

class GpuBackend {
 public:
  using Made = Result<std::unique_ptr<GpuGemmContext>>;

  // Runs `make` (returning `Made`) on the first call only; every call
  // returns the kept result.
  template <class Maker>
  const Made& get_or_make(Maker&& make) {
    std::call_once(once_, [&] {
      made_.emplace(make());
      ready_.store(true, std::memory_order_release);
    });
    return *made_;
  }

  // The context once made, else null (unmade, or made without a context).
  const GpuGemmContext* context() const {
    if (!ready_.load(std::memory_order_acquire)) return nullptr;
    return made_->ok() ? made_->value().get() : nullptr;
  }

 private:
  std::once_flag once_;
  std::optional<Made> made_;
  std::atomic<bool> ready_{false};
};

}  // namespace tembic

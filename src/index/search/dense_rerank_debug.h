// A test hook of the dense rerank: who watches its forward passes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tembic {

// Called with the token-id sequences of each forward pass dense_rerank
// runs, on the rerank's thread, just before the pass.
using RerankForwardObserver = void (*)(std::span<const std::vector<uint32_t>> batch);

// Sets the observer (nullptr: none). For tests; any thread.
void set_rerank_forward_observer(RerankForwardObserver observer);

// The observer set now, or nullptr.
RerankForwardObserver rerank_forward_observer();

}  // namespace tembic

/*
 * Keeps one process-wide observer pointer in an atomic, so a set on one thread and a read on
 * another never race.
 */
#include "index/search/dense_rerank_debug.h"

#include <atomic>

namespace tembic {

namespace {
std::atomic<RerankForwardObserver> observer_slot{nullptr};
}  // namespace

void set_rerank_forward_observer(RerankForwardObserver observer) { observer_slot.store(observer); }

RerankForwardObserver rerank_forward_observer() { return observer_slot.load(); }

}  // namespace tembic

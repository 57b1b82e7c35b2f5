#include "base/fork_child.h"

#include <pthread.h>

namespace tembic {

namespace {

std::atomic<uint64_t> g_generation{0};

// The child has one thread when this runs, so nothing races the count.
void count_fork_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, count_fork_in_child);

}  // namespace

uint64_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace tembic

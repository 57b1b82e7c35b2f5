#include "base/static_text.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "base/seeded_hash.h"

namespace tembic {

namespace {

struct Store {
  std::shared_mutex mu;
  std::unordered_set<std::string, SeededTextHash, std::equal_to<>> texts;  // node-based: a text never moves
};

// Never destroyed: stored texts stay valid until the process ends.
Store& store() {
  static Store* s = [] {
    auto* made = new Store();
    // Held across fork, so that a child never copies it held by a thread it
    // does not have. The child keeps the store (its texts are the parent's)
    // with a lock made anew: a reader-writer lock records its writer's
    // thread id, which the child's one thread does not have, so the copy
    // cannot be unlocked there.
    pthread_atfork([] { store().mu.lock(); }, [] { store().mu.unlock(); },
                   [] { new (&store().mu) std::shared_mutex(); });
    return made;
  }();
  return *s;
}

// Made as the library loads, before any thread of it runs. Made on first use
// only, a fork while another thread made it (waiting for the fork to let it
// register the handlers above) left a child whose first use waited for it
// forever.
[[maybe_unused]] const bool store_made_at_load = (store(), true);

}  // namespace

std::string_view intern_static_text(std::string_view s) {
  Store* const store = &tembic::store();
  // Each thread remembers what it has seen, so repeated texts take no lock.
  thread_local std::unordered_set<std::string_view, SeededTextHash, std::equal_to<>> seen;
  if (auto it = seen.find(s); it != seen.end()) return *it;
  std::string_view stored;
  {
    std::shared_lock lock(store->mu);
    if (auto it = store->texts.find(s); it != store->texts.end()) stored = *it;
  }
  if (stored.data() == nullptr) {
    std::unique_lock lock(store->mu);
    stored = *store->texts.emplace(s).first;
  }
  seen.insert(stored);
  return stored;
}

}  // namespace tembic

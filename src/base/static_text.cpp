#include "base/static_text.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "base/seeded_hash.h"

namespace tembic {

std::string_view intern_static_text(std::string_view s) {
  struct Store {
    std::shared_mutex mu;
    std::unordered_set<std::string, SeededTextHash, std::equal_to<>> texts;  // node-based: a text never moves
  };
  // Never destroyed: stored texts stay valid until the process ends.
  static Store* store = new Store();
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

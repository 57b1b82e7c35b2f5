/*
 * Keeps syntax trees of large sources so that a later parse of the same path can start from the
 * previous tree. A parse takes the path's entry out under the lock, works with the lock released,
 * and then puts a fresh entry back. A capture attached to the entry in between is handed on
 * through a thread-local slot, to be picked up after the parse. Entries count against one byte
 * budget, and the oldest go first. The free functions at the end work on one cache per process.
 */
#include "ingest/pipeline/tree_cache.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/env.h"
#include "base/fork_child.h"
#include "base/xxh3.h"
#include "core/parse.h"

namespace tembic {

// The cache's total is both raised and lowered by this estimate, so it must give the same number
// for an unchanged capture. One match with 10 bytes of extra text and no texts or members, plus
// two definition spans, gives 136 + 112 + 10 + 16 = 274.
uint64_t capture_size_estimate(const WalkCapture& c) {
  uint64_t n = 136;
  for (const auto& m : c.matches) {
    n += 112 + m.extra_text.size();
    for (const auto& t : m.core.texts) n += t.owned_bytes();
    for (const auto& member : m.members) {
      n += 72;
      for (const auto& t : member.core.texts) n += t.owned_bytes();
    }
  }
  for (const auto& r : c.refs) {
    n += 128;
    for (const auto& t : r.texts) n += t.owned_bytes();
    for (const auto& q : r.qualifiers) {
      n += 56;
      for (const auto& t : q.texts) n += t.owned_bytes();
    }
  }
  for (const auto& l : c.local_names) n += 24 + l.name.owned_bytes();
  n += 72 * static_cast<uint64_t>(c.sketches.size());
  n += 8 * static_cast<uint64_t>(c.definition_spans.size());
  return n;
}

const TreeCacheSettings& tree_cache_settings() {
  static const TreeCacheSettings s{
      env_u64_or_default("TEMBIC_TREE_CACHE_MIN", 1048576),
      env_u64_or_default("TEMBIC_TREE_CACHE_BUDGET", 268435456),
      env_on_unless_zero("TEMBIC_TREE_CACHE"),
  };
  return s;
}

namespace {

struct Entry {
  std::string source;
  QzLang language;
  TreePtr tree;
  uint64_t sequence = 0;
  std::unique_ptr<WalkCapture> capture;

  uint64_t cost() const { return source.size() + (capture ? capture_size_estimate(*capture) : 0); }
};

// Paths remembered from their first parse; beyond this the history forgets
// an arbitrary path so a long-running process does not grow without bound.
constexpr size_t kHistoryCap = 1 << 16;

struct SlotBundle {
  std::string path;
  ReuseBundle bundle;
};

// One slot per thread: a bundle can be taken only on the thread that parsed.
std::optional<SlotBundle>& hand_over_slot() {
  thread_local std::optional<SlotBundle> slot;
  return slot;
}

struct TransparentHash {
  using is_transparent = void;
  // Lets a lookup use a string_view without building a string; the standard guarantees equal
  // hashes for both.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using PathMap = std::unordered_map<std::string, V, TransparentHash, std::equal_to<>>;

}  // namespace

struct TreeCache::State {
  std::mutex mu;
  // Set when an operation failed while holding the lock; the cache is then bypassed.
  bool poisoned = false;
  PathMap<Entry> entries;
  PathMap<QzLang> history;
  // Equals the sum of cost() over entries; an insertion, removal or capture change must update it
  // under mu.
  uint64_t total = 0;
  uint64_t counter = 0;

  // Drops entries by lowest sequence until the incoming one fits. With a budget of 100, a total of
  // 90 and 30 incoming, an oldest entry of 15 goes first; 75 + 30 is still too much, so the next
  // goes too.
  void evict_for(uint64_t incoming, uint64_t budget) {
    while (total + incoming > budget && !entries.empty()) {
      auto oldest = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.sequence < oldest->second.sequence) oldest = it;
      total -= oldest->second.cost();
      entries.erase(oldest);
    }
  }
};

TreeCache::TreeCache(TreeCacheSettings settings) : settings_(settings), state_(std::make_unique<State>()) {}
TreeCache::~TreeCache() = default;

Result<ParsedRoot> TreeCache::parse(QzLang lang, std::string_view path, std::string_view source) {
  if (!settings_.on || source.size() < settings_.min_size) return parse_source(source, lang);

  std::optional<Entry> previous;
  bool history = false, promote = false;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->poisoned) {
      try {
        auto found = state_->entries.find(path);
        if (found != state_->entries.end()) {
          // Must come before the move, which takes away the source and capture that cost()
          // measures.
          state_->total -= found->second.cost();
          Entry e = std::move(found->second);
          state_->entries.erase(found);
          if (e.language == lang) {
            previous = std::move(e);
            history = promote = true;
          }
        }
        if (!previous) {
          auto h = state_->history.find(path);
          if (h == state_->history.end()) {
            if (state_->history.size() >= kHistoryCap) state_->history.erase(state_->history.begin());
            state_->history.emplace(std::string(path), lang);
          } else if (h->second == lang) {
            // A second parse in the same language earns a stored entry; the first only records the
            // path, so files parsed once keep no tree here.
            promote = true;
          } else {
            h->second = lang;
          }
        }
      } catch (...) {
        state_->poisoned = true;
        previous.reset();
        history = promote = false;
      }
    }
  }

  if (std::getenv("TEMBIC_TREE_CACHE_TRACE") != nullptr)
    std::fprintf(stderr, "[tree-cache] %.*s: history=%s promote=%s\n", static_cast<int>(path.size()), path.data(),
                 history ? "true" : "false", promote ? "true" : "false");

  std::optional<PreviousParse> prev;
  // Holds a raw pointer to the tree that previous owns, so previous must stay alive until the
  // reparse is over.
  if (previous) prev = PreviousParse{previous->source, previous->tree.get()};
  auto outcome = reparse_with_previous(source, lang, prev);
  if (!outcome) return parse_source(source, lang);

  std::optional<SlotBundle> bundle;
  // A capture is passed on only if its digest matches the source that the previous tree was parsed
  // from.
  if (previous && previous->capture && previous->capture->source_digest == xxh3_64(previous->source)) {
    bundle = SlotBundle{std::string(path),
                        ReuseBundle{std::move(*outcome->changed), outcome->edit_start, outcome->common_suffix,
                                    outcome->old_len, outcome->new_len, std::move(previous->capture)}};
  }
  previous.reset();
  // Assigned even when empty, so that a bundle left by an earlier parse on this thread is not
  // picked up after this one.
  hand_over_slot() = std::move(bundle);

  ParsedRoot root = std::move(outcome->root);
  if (!promote) return root;

  Entry fresh{root.source, lang, TreePtr(ts_tree_copy(root.tree.get())), 0, nullptr};
  std::lock_guard lock(state_->mu);
  if (state_->poisoned) return root;
  try {
    fresh.sequence = ++state_->counter;
    uint64_t cost = fresh.cost();
    // An entry larger than the whole budget could never fit: refuse it
    // without throwing out everything else first.
    if (cost > settings_.budget) return root;
    state_->evict_for(cost, settings_.budget);
    if (state_->total + cost <= settings_.budget) {
      auto [it, inserted] = state_->entries.try_emplace(std::string(path));
      // Another thread may have stored this path while the lock was free; its cost leaves the
      // total before its entry is replaced.
      if (!inserted) state_->total -= it->second.cost();
      it->second = std::move(fresh);
      state_->total += cost;
    }
  } catch (...) {
    state_->poisoned = true;
  }
  return root;
}

bool TreeCache::contains(std::string_view path) {
  std::lock_guard lock(state_->mu);
  return !state_->poisoned && state_->entries.find(path) != state_->entries.end();
}

// Attaches the capture only to an entry that is still cached; otherwise the capture is dropped.
void TreeCache::store(std::string_view path, std::unique_ptr<WalkCapture> capture) {
  std::lock_guard lock(state_->mu);
  if (state_->poisoned) return;
  auto it = state_->entries.find(path);
  if (it == state_->entries.end()) return;
  Entry& e = it->second;
  if (e.capture) state_->total -= capture_size_estimate(*e.capture);
  uint64_t est = capture_size_estimate(*capture);
  e.capture = std::move(capture);
  state_->total += est;
  if (state_->total > settings_.budget) {
    // A new capture does not renew the entry's sequence, so the entry that just received it may
    // itself be evicted here.
    state_->evict_for(0, settings_.budget);
    auto again = state_->entries.find(path);
    if (state_->total > settings_.budget && again != state_->entries.end() && again->second.capture) {
      state_->total -= capture_size_estimate(*again->second.capture);
      again->second.capture.reset();
    }
  }
}

uint64_t TreeCache::total_bytes() {
  std::lock_guard lock(state_->mu);
  return state_->total;
}

size_t TreeCache::entry_count() {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

namespace {
struct ProcessTreeCache {
  TreeCache cache{tree_cache_settings()};
};

// A child of fork starts empty: a thread of the parent may have held the
// copied cache's lock.
ForkFresh<ProcessTreeCache> g_process_cache;

TreeCache& process_cache() { return g_process_cache.get().cache; }
}  // namespace

Result<ParsedRoot> parse_with_tree_cache(QzLang lang, std::string_view path, std::string_view source) {
  return process_cache().parse(lang, path, source);
}

std::optional<ReuseBundle> take_last_tree_for_path(std::string_view path) {
  auto slot = std::move(hand_over_slot());
  // Moving from an optional leaves it engaged, so this reset is what empties the slot. It happens
  // even when the path differs, so a bundle is offered only once.
  hand_over_slot().reset();
  if (!slot || slot->path != path) return std::nullopt;
  return std::move(slot->bundle);
}

bool tree_cache_contains(std::string_view path) { return process_cache().contains(path); }

void tree_cache_store(std::string_view path, std::unique_ptr<WalkCapture> capture) {
  process_cache().store(path, std::move(capture));
}

}  // namespace tembic

// Process-wide objects that a child of fork must not take over from its
// parent. Fork copies only the forking thread: the parent's other threads may
// have held a copied object's lock, been waited for on its queue or been half
// way through changing it, and none of them exists in the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tembic {

// How many forks stand between this process and the one that loaded the
// module: 0 there, one more in each child of fork.
uint64_t fork_generation();

// One `T` per process: made once on first use, and made anew on first use in
// a child of fork, where the parent's copy is abandoned untouched (never
// destroyed: what the parent handed out stays valid). Safe across threads:
// one thread makes the object while the others wait for it. `T` is
// default-constructed.
template <class T>
class ForkFresh {
 public:
  ForkFresh() = default;
  ForkFresh(const ForkFresh&) = delete;
  ForkFresh& operator=(const ForkFresh&) = delete;

  T& get() {
    Slot* s = slot_.load(std::memory_order_acquire);
    const uint64_t generation = fork_generation();
    if (s == nullptr || s->generation != generation) {
      auto* made = new Slot(generation);
      // A stale slot is the parent's: replaced, never freed. A racer that
      // lost keeps the winner's slot.
      if (slot_.compare_exchange_strong(s, made, std::memory_order_acq_rel))
        s = made;
      else
        delete made;
    }
    std::call_once(s->once, [s] {
      s->object.emplace();
      s->ready.store(true, std::memory_order_release);
    });
    return *s->object;
  }

  // This process's object, or null when it has made none yet.
  T* find() {
    Slot* s = slot_.load(std::memory_order_acquire);
    if (s == nullptr || s->generation != fork_generation() || !s->ready.load(std::memory_order_acquire))
      return nullptr;
    return &*s->object;
  }

 private:
  struct Slot {
    explicit Slot(uint64_t g) : generation(g) {}
    const uint64_t generation;
    std::once_flag once;
    std::atomic<bool> ready{false};
    std::optional<T> object;
  };
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace tembic

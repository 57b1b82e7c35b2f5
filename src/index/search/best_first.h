// The best k of a list of hits, best first: the one cut every channel and the
// fusion make, and the bounded heap of the scans that keep their best k as
// they go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tembic {

// Keeps the first min(k, size) of `items` by `before` (a strict total order,
// so the cut is the same whatever the input order) and sorts them.
template <class T, class Before>
void keep_best(std::vector<T>& items, uint64_t k, Before before) {
  if (k < items.size()) {
    const auto keep = items.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(items.begin(), keep, items.end(), before);
    items.erase(keep, items.end());
  }
  std::sort(items.begin(), items.end(), before);
}

// The best `k` items offered by `before`, in a heap whose top is the worst
// kept; `entries` in heap order (sort them for best first). Copyable, so a
// parallel reduction can start each range with an empty one.
template <class T, class Before>
struct BoundedBest {
  uint64_t k = 0;
  Before before;
  std::vector<T> entries;

  void offer(const T& item) {
    if (k == 0) return;
    if (entries.size() < k) {
      entries.push_back(item);
      std::push_heap(entries.begin(), entries.end(), before);
    } else if (before(item, entries.front())) {
      std::pop_heap(entries.begin(), entries.end(), before);
      entries.back() = item;
      std::push_heap(entries.begin(), entries.end(), before);
    }
  }
};

}  // namespace tembic

// NamedMap<V>: a map from text names to values that remembers the order in
// which names were first written. Rule documents and Python dicts give
// `constraints`, `utils`, `transform` and utility-call arguments as maps; a
// name written twice keeps its later value (at the position of its first
// occurrence), without a message. Consumers that must not depend on written
// order (utility and transform ordering) derive their order from dependencies;
// keeping insertion order only makes every other walk reproducible.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tembic {

template <class V>
class NamedMap {
 public:
  using Entry = std::pair<std::string, V>;

  // Adds `name`, or replaces the value of an existing `name` in place.
  void insert_or_assign(std::string name, V value) {
    auto it = index_.find(name);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(value));
  }

  // The value of `name`, or null.
  const V* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  V* find(std::string_view name) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries in order of first occurrence.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace tembic

// KindSet: a bit set over node-kind ids, the potential-kind set of a rule.
// Bit k set: a node of kind id k may match. A kind id at or beyond the size is
// not in the set.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tembic {

class KindSet {
 public:
  KindSet() = default;
  KindSet(std::initializer_list<uint16_t> kinds);

  bool contains(uint16_t kind) const {
    return kind < bits_ && (words_[kind >> 5] >> (kind & 31) & 1u) != 0;
  }
  void insert(uint16_t kind);
  bool empty() const;
  uint32_t size_in_bits() const { return bits_; }
  const std::vector<uint32_t>& words() const { return words_; }

  void union_with(const KindSet& other);
  void intersect_with(const KindSet& other);
  // The kind ids in the set, ascending.
  std::vector<uint16_t> kinds() const;

  friend bool operator==(const KindSet& a, const KindSet& b) { return a.kinds() == b.kinds(); }

 private:
  std::vector<uint32_t> words_;
  uint32_t bits_ = 0;
};

}  // namespace tembic

/*
 * Implements the set operations on 32-bit words. Every operation keeps just enough words for
 * bits_, which is one past the highest id the set has room for, and a new word starts at zero.
 */
#include "config/kind_set.h"

#include <algorithm>

namespace tembic {

KindSet::KindSet(std::initializer_list<uint16_t> kinds) {
  for (uint16_t k : kinds) insert(k);
}

void KindSet::insert(uint16_t kind) {
  // Inserting 40 into an empty set makes bits_ 41 and gives two words; the id then lands in word
  // 1, bit 8.
  if (kind >= bits_) {
    bits_ = static_cast<uint32_t>(kind) + 1;
    words_.resize((bits_ + 31) / 32, 0);
  }
  words_[kind >> 5] |= 1u << (kind & 31);
}

// Scans the words because an intersection can clear every bit while the size stays above zero.
bool KindSet::empty() const {
  return std::all_of(words_.begin(), words_.end(), [](uint32_t w) { return w == 0; });
}

void KindSet::union_with(const KindSet& other) {
  if (other.bits_ > bits_) {
    bits_ = other.bits_;
    words_.resize(other.words_.size(), 0);
  }
  for (size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

void KindSet::intersect_with(const KindSet& other) {
  for (size_t i = 0; i < words_.size(); ++i) words_[i] &= i < other.words_.size() ? other.words_[i] : 0;
  // Bits past the other set's size are clear in both now; keep the smaller size.
  if (other.bits_ < bits_) {
    bits_ = other.bits_;
    words_.resize((bits_ + 31) / 32);
    if (bits_ % 32 != 0 && !words_.empty()) words_.back() &= (1u << (bits_ % 32)) - 1;
  }
}

std::vector<uint16_t> KindSet::kinds() const {
  std::vector<uint16_t> out;
  // The counter is 32 bits wide because bits_ reaches 65536 once id 65535 is inserted, a bound a
  // 16-bit counter could never reach.
  for (uint32_t k = 0; k < bits_; ++k)
    if (contains(static_cast<uint16_t>(k))) out.push_back(static_cast<uint16_t>(k));
  return out;
}

}  // namespace tembic

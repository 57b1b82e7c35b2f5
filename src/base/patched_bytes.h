// An image made of prior bytes with a few ranges replaced, held as the prior
// bytes (borrowed) and copies of the replaced ranges only: a file rewritten
// in a few fields is hashed and written piece by piece, never copied whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tembic {

class PatchedBytes {
 public:
  explicit PatchedBytes(std::span<const uint8_t> prior) : prior_(prior) {}

  uint64_t size() const { return prior_.size(); }

  // A copy of bytes [at, at + len) to change in place; the image holds it
  // from then on (the span stays valid as long as the image). None when the
  // range passes the end or overlaps a range taken before; the same range
  // again gives the same copy.
  std::optional<std::span<uint8_t>> edit(uint64_t at, uint64_t len) {
    if (at > prior_.size() || len > prior_.size() - at) return std::nullopt;
    if (len == 0) return std::span<uint8_t>();
    auto next = edits_.lower_bound(at);
    if (next != edits_.end() && next->first == at && next->second.size() == len) return std::span(next->second);
    if (next != edits_.end() && next->first < at + len) return std::nullopt;
    if (next != edits_.begin() && std::prev(next)->first + std::prev(next)->second.size() > at) return std::nullopt;
    auto made = edits_.emplace_hint(next, at, std::vector<uint8_t>(prior_.begin() + at, prior_.begin() + at + len));
    return std::span(made->second);
  }

  // Calls `f` with the pieces of bytes [from, to) of the image, in order.
  template <class F>
  void for_each_piece(uint64_t from, uint64_t to, F&& f) const {
    to = std::min<uint64_t>(to, prior_.size());
    auto e = edits_.lower_bound(from);
    if (e != edits_.begin() && std::prev(e)->first + std::prev(e)->second.size() > from) --e;
    for (uint64_t at = from; at < to; ++e) {
      if (e == edits_.end() || e->first >= to) {
        f(prior_.subspan(at, to - at));
        return;
      }
      if (e->first > at) {
        f(prior_.subspan(at, e->first - at));
        at = e->first;
      }
      const uint64_t end = std::min<uint64_t>(e->first + e->second.size(), to);
      if (end > at) f(std::span<const uint8_t>(e->second).subspan(at - e->first, end - at));
      at = std::max(at, end);
    }
  }
  template <class F>
  void for_each_piece(F&& f) const {
    for_each_piece(0, size(), f);
  }

  // The whole image, copied (for tests and small images).
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    out.reserve(size());
    for_each_piece([&](std::span<const uint8_t> p) { out.insert(out.end(), p.begin(), p.end()); });
    return out;
  }

 private:
  std::span<const uint8_t> prior_;
  std::map<uint64_t, std::vector<uint8_t>> edits_;
};

}  // namespace tembic

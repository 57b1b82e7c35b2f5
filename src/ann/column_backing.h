// Typed read-only arrays over sections of a mapped file, or over owned
// elements. A mapped view holds a counted reference to the mapping, so the
// mapping lives as long as any view of it does and is unmapped when the last
// one is dropped. Views are immutable and safe to read from any number of
// threads.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"

namespace tembic {

// A read-only mapping shared by the views made of it.
using SharedMapping = std::shared_ptr<const MappedFile>;

inline constexpr const char* kColumnOutOfBounds = "column section out of bounds";
inline constexpr const char* kColumnNotElementSized = "column section not element-sized";
inline constexpr const char* kColumnMisaligned = "column section misaligned";

template <class T>
class ColumnBacking {
 public:
  ColumnBacking() = default;

  static ColumnBacking owned(std::vector<T> elements) {
    ColumnBacking c;
    c.owned_ = std::move(elements);
    c.data_ = c.owned_.data();
    c.count_ = c.owned_.size();
    return c;
  }
  // `count` elements at `data`, which lies inside `mapping` and is aligned
  // for T; the section constructors below are the checked way to get here.
  static ColumnBacking mapped(SharedMapping mapping, const T* data, uint64_t count) {
    ColumnBacking c;
    c.mapping_ = std::move(mapping);
    c.data_ = data;
    c.count_ = count;
    return c;
  }

  ColumnBacking(ColumnBacking&& o) noexcept { *this = std::move(o); }
  ColumnBacking& operator=(ColumnBacking&& o) noexcept {
    if (this == &o) return *this;
    owned_ = std::move(o.owned_);
    mapping_ = std::move(o.mapping_);
    // A moved vector keeps its buffer, so an owned view's address holds.
    data_ = o.data_;
    count_ = o.count_;
    o.data_ = nullptr;
    o.count_ = 0;
    return *this;
  }
  ColumnBacking(const ColumnBacking&) = delete;
  ColumnBacking& operator=(const ColumnBacking&) = delete;

  uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T& operator[](uint64_t i) const {
    assert(i < count_);
    return data_[i];
  }
  std::span<const T> span() const { return {data_, static_cast<size_t>(count_)}; }
  // Whether the elements live in a mapping (true) or are owned.
  bool is_mapped() const { return mapping_ != nullptr; }

 private:
  std::vector<T> owned_;
  SharedMapping mapping_;
  const T* data_ = nullptr;
  uint64_t count_ = 0;
};

// Element i of a 4-byte section that holds f32 values.
inline float f32_at(const ColumnBacking<uint32_t>& column, uint64_t i) { return std::bit_cast<float>(column[i]); }

// Views of `length` bytes at `offset` of `mapping`, with element count
// length / width. Checked in this order: the range lies inside the mapping
// (an overflowing end fails too) "column section out of bounds"; for the
// wider elements the length is a multiple of the width "column section not
// element-sized" and the start address (the mapping's base plus the offset)
// a multiple of it "column section misaligned".
Result<ColumnBacking<uint8_t>> byte_column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length);
Result<ColumnBacking<uint32_t>> u32_column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length);
Result<ColumnBacking<uint64_t>> u64_column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length);
// The f64 section that starts at offset 56, checked as u64_column_section.
Result<ColumnBacking<double>> f64_column_section(const SharedMapping& mapping, uint64_t length);

}  // namespace tembic

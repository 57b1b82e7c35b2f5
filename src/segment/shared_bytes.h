// SharedBytes: a read-only byte range kept alive by a shared owner, either an
// owned buffer or a read-only file mapping. ColumnArray<T>: a typed array in
// the same two forms (owned values, or a view into shared bytes), and
// `column_section`, the checked way to view part of shared bytes as one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"

namespace tembic {

class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes owned(std::vector<uint8_t> bytes) {
    auto v = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    SharedBytes s;
    s.data_ = v->data();
    s.size_ = v->size();
    s.owner_ = std::move(v);
    return s;
  }
  static SharedBytes mapped(MappedFile file) {
    auto m = std::make_shared<const MappedFile>(std::move(file));
    SharedBytes s;
    s.data_ = m->data();
    s.size_ = m->size();
    s.mapped_ = true;
    s.owner_ = std::move(m);
    return s;
  }
  // The first `len` bytes of `this`, sharing its owner (len <= size()).
  SharedBytes prefix(uint64_t len) const {
    SharedBytes s = *this;
    s.size_ = len < size_ ? len : size_;
    return s;
  }

  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(size_)}; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool is_mapped() const { return mapped_; }
  // A mapping's pages leave resident memory (`MappedFile::drop_resident`);
  // an owned buffer is left alone.
  void drop_resident() const {
    if (mapped_) static_cast<const MappedFile*>(owner_.get())->drop_resident();
  }
  // The same for the pages that hold bytes [offset, offset + len) of `this`.
  void drop_resident(uint64_t offset, uint64_t len) const {
    if (!mapped_ || offset >= size_) return;
    const auto* file = static_cast<const MappedFile*>(owner_.get());
    file->drop_resident(static_cast<uint64_t>(data_ - file->data()) + offset, std::min(len, size_ - offset));
  }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  bool mapped_ = false;
};

template <class T>
class ColumnArray {
 public:
  ColumnArray() = default;
  explicit ColumnArray(std::vector<T> values) {
    auto v = std::make_shared<const std::vector<T>>(std::move(values));
    data_ = v->data();
    size_ = v->size();
    owner_ = std::move(v);
  }
  ColumnArray(std::shared_ptr<const void> owner, const T* data, size_t n)
      : owner_(std::move(owner)), data_(data), size_(n) {}

  std::span<const T> span() const { return {data_, size_}; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T operator[](size_t i) const { return data_[i]; }

 private:
  std::shared_ptr<const void> owner_;
  const T* data_ = nullptr;
  size_t size_ = 0;
};

// A typed view of bytes [offset, offset + len) of `backing`, sharing it.
// Errors: "column section out of bounds", "column section not element-sized",
// "column section misaligned".
template <class T>
Result<ColumnArray<T>> column_section(const SharedBytes& backing, uint64_t offset, uint64_t len) {
  if (offset > backing.size() || len > backing.size() - offset) return fail_msg("column section out of bounds");
  if (len % sizeof(T) != 0) return fail_msg("column section not element-sized");
  const uint8_t* start = backing.data() + offset;
  if (reinterpret_cast<uintptr_t>(start) % sizeof(T) != 0) return fail_msg("column section misaligned");
  return ColumnArray<T>(backing.owner(), reinterpret_cast<const T*>(start), static_cast<size_t>(len / sizeof(T)));
}

inline Result<ColumnArray<uint16_t>> column_section_u16(const SharedBytes& b, uint64_t offset, uint64_t len) {
  return column_section<uint16_t>(b, offset, len);
}
inline Result<ColumnArray<uint64_t>> column_section_u64(const SharedBytes& b, uint64_t offset, uint64_t len) {
  return column_section<uint64_t>(b, offset, len);
}

}  // namespace tembic

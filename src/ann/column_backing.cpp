/*
 * Turns a byte range of a mapped file into a typed view without copying it. Each public function
 * fixes the element type and goes through column_section, which builds the view once
 * checked_section has accepted the range and otherwise passes its error on.
 */
#include "ann/column_backing.h"

#include "base/byte_io.h"

namespace tembic {
namespace {

// The section's start, or the first failing check's text.
template <class T>
Result<const T*> checked_section(const SharedMapping& mapping, uint64_t offset, uint64_t length) {
  // A null mapping counts as zero bytes, so an empty section at offset 0 still fits and gets a
  // null start.
  const uint64_t size = mapping ? mapping->size() : 0;
  if (!range_fits(offset, length, size)) return fail_msg(kColumnOutOfBounds);
  if (length % sizeof(T) != 0) return fail_msg(kColumnNotElementSized);
  const uint8_t* start = mapping && mapping->data() ? mapping->data() + offset : nullptr;
  if (reinterpret_cast<uintptr_t>(start) % sizeof(T) != 0) return fail_msg(kColumnMisaligned);
  return reinterpret_cast<const T*>(start);
}

template <class T>
Result<ColumnBacking<T>> column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length) {
  auto start = checked_section<T>(mapping, offset, length);
  if (!start) return fail(std::move(start).error());
  // The division is exact after the size check: 24 bytes of uint64_t give 3 elements.
  return ColumnBacking<T>::mapped(mapping, *start, length / sizeof(T));
}

}  // namespace

Result<ColumnBacking<uint8_t>> byte_column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length) {
  return column_section<uint8_t>(mapping, offset, length);
}

Result<ColumnBacking<uint32_t>> u32_column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length) {
  return column_section<uint32_t>(mapping, offset, length);
}

Result<ColumnBacking<uint64_t>> u64_column_section(const SharedMapping& mapping, uint64_t offset, uint64_t length) {
  return column_section<uint64_t>(mapping, offset, length);
}

Result<ColumnBacking<double>> f64_column_section(const SharedMapping& mapping, uint64_t length) {
  // 56 is 7 × 8, so the start is aligned for 8-byte elements whenever the mapping's base is.
  return column_section<double>(mapping, 56, length);
}

}  // namespace tembic

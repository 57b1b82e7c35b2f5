// Little-endian byte reading and writing for the binary file formats. The
// reader never reads past its buffer: every read reports whether the bytes
// were there, and checked_* helpers guard sizes computed from untrusted counts.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tembic {

// Reads fixed-width little-endian values from a span. A read that does not
// fit fails (returns false or nothing) and leaves the position unchanged.
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return bytes_.size(); }
  uint64_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  // Moves to an absolute offset; false when it lies past the end.
  bool seek(uint64_t pos) {
    if (pos > bytes_.size()) return false;
    pos_ = pos;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

  template <class T>
  bool read(T& out) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    if (sizeof(T) > remaining()) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));  // little-endian hosts only
    pos_ += sizeof(T);
    return true;
  }
  bool u8(uint8_t& v) { return read(v); }
  bool u16(uint16_t& v) { return read(v); }
  bool u32(uint32_t& v) { return read(v); }
  bool u64(uint64_t& v) { return read(v); }

  // A view of the next n bytes.
  bool bytes(uint64_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool text(uint64_t n, std::string_view& out) {
    std::span<const uint8_t> b;
    if (!bytes(n, b)) return false;
    out = {reinterpret_cast<const char*>(b.data()), b.size()};
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// A value at an absolute offset, or nothing when it does not fit.
template <class T>
std::optional<T> read_le_at(std::span<const uint8_t> bytes, uint64_t offset) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

// a * b, or nothing on 64-bit overflow.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a + b, or nothing on 64-bit overflow.
inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// Whether [offset, offset + len) lies inside a buffer of `size` bytes.
inline bool range_fits(uint64_t offset, uint64_t len, uint64_t size) {
  return offset <= size && len <= size - offset;
}

// Appends little-endian values to a byte vector.
class ByteWriter {
 public:
  std::vector<uint8_t>& buffer() { return buf_; }
  const std::vector<uint8_t>& buffer() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }
  uint64_t size() const { return buf_.size(); }
  void reserve(uint64_t n) { buf_.reserve(n); }

  // Byte by byte: each append is inlined, where a resize would zero the new
  // bytes through a call before they are written.
  template <class T>
  void put(T v) {
    static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    for (uint8_t b : bytes) buf_.push_back(b);
  }
  void u8(uint8_t v) { put(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void zeros(uint64_t n) { buf_.insert(buf_.end(), n, 0); }
  // Overwrites a value written earlier (a count or offset known only later).
  template <class T>
  void patch(uint64_t offset, T v) {
    std::memcpy(buf_.data() + offset, &v, sizeof(T));
  }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace tembic

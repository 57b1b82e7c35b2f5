// SerializableRange and SerializablePosition: a written source range. Lines
// and columns count from 0; a column counts characters (Unicode scalar
// values) from the start of its line. Whether start lies before end is the
// rule compiler's check, not the readers'.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tembic {

struct SerializablePosition {
  uint64_t line = 0;
  std::optional<uint64_t> column;  // absent: any column
  bool operator==(const SerializablePosition&) const = default;
};

struct SerializableRange {
  SerializablePosition start;
  SerializablePosition end;
  bool operator==(const SerializableRange&) const = default;
};

inline constexpr std::array<std::string_view, 2> kSerializableRangeFields = {"start", "end"};
inline constexpr std::array<std::string_view, 2> kSerializablePositionFields = {"line", "column"};

}  // namespace tembic

// DefinitionSpan: the byte span of one definition of a file, with its id
// word (the low 32 bits are the definition index: 0 the file itself, then
// each outline item followed by its members). A file's spans are kept
// sorted by start.
#pragma once

#include <cstdint>

namespace tembic {

struct DefinitionSpan {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  uint64_t id = 0;
  bool operator==(const DefinitionSpan&) const = default;
};

}  // namespace tembic

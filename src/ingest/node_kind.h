// NodeKind: the 8-bit kind of a definition as the graph stores it (File 0 to
// TypeAlias 21, Other 255). Definition tables give every definition of a
// file one; the graph and the products carry the same codes.
#pragma once

#include <cstdint>

namespace tembic {

enum class NodeKind : uint8_t {
  File = 0,
  Module = 1,
  Package = 2,
  Class = 3,
  Struct = 4,
  Interface = 5,
  Enum = 6,
  EnumMember = 7,
  Function = 8,
  Method = 9,
  Constructor = 10,
  Field = 11,
  Property = 12,
  Variable = 13,
  Constant = 14,
  Import = 15,
  TypeParameter = 16,
  Route = 17,
  Channel = 18,
  Macro = 19,
  Union = 20,
  TypeAlias = 21,
  Other = 255,
};

}  // namespace tembic

// SymbolKind: what kind of definition an outline item is. One byte, 31
// values in a fixed order; the value is what compiled rules, outline items
// and product records carry, the name is what rule documents write under
// `symbolType`. Values 0 to 25 follow the editor protocol's symbol kinds
// (their numbers minus one); 26 to 30 are this system's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tembic {

enum class SymbolKind : uint8_t {
  File = 0,
  Module = 1,
  Namespace = 2,
  Package = 3,
  Class = 4,
  Method = 5,
  Property = 6,
  Field = 7,
  Constructor = 8,
  Enum = 9,
  Interface = 10,
  Function = 11,
  Variable = 12,
  Constant = 13,
  String = 14,
  Number = 15,
  Boolean = 16,
  Array = 17,
  Object = 18,
  Key = 19,
  Null = 20,
  EnumMember = 21,
  Struct = 22,
  Event = 23,
  Operator = 24,
  TypeParameter = 25,
  Route = 26,
  Channel = 27,
  Macro = 28,
  Union = 29,
  TypeAlias = 30,
};

inline constexpr std::size_t kSymbolKindCount = 31;

// The written names, indexed by value.
inline constexpr std::array<std::string_view, kSymbolKindCount> kSymbolKindNames = {
    "file",     "module",      "namespace", "package", "class",  "method",   "property", "field",
    "constructor", "enum",     "interface", "function", "variable", "constant", "string", "number",
    "boolean",  "array",       "object",    "key",     "null",   "enumMember", "struct", "event",
    "operator", "typeParameter", "route",   "channel", "macro",  "union",    "typeAlias"};

// The written name of `k`; "" for a byte outside the 31 values.
constexpr std::string_view symbol_kind_name(SymbolKind k) {
  auto i = static_cast<std::size_t>(k);
  return i < kSymbolKindCount ? kSymbolKindNames[i] : std::string_view{};
}

// The value whose name equals `name` exactly (case matters), or none.
constexpr std::optional<SymbolKind> symbol_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSymbolKindCount; ++i)
    if (kSymbolKindNames[i] == name) return static_cast<SymbolKind>(i);
  return std::nullopt;
}

}  // namespace tembic

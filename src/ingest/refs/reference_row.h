// The reference records of a file: ReferenceRow (one reference, as stored
// in the product), CallArgument, the walk's pending items (PendingRef) and
// the type-parameter spans (LocalName) that the row merge consumes. All
// texts are owned copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tembic {

// How a call argument is shaped.
enum class ArgumentClass : uint8_t { Identifier = 0, Member = 1, Call = 2, Literal = 3, Other = 4 };

struct CallArgument {
  std::optional<std::string> keyword;  // the name of a keyword argument
  std::optional<std::string> text;     // identifier and member arguments of at most 64 bytes
  uint16_t position = 0;               // among the call's named argument children
  ArgumentClass cls = ArgumentClass::Other;
  bool operator==(const CallArgument&) const = default;
};

// The `category` of a row.
enum RefCategory : uint8_t { kCategoryCall = 0, kCategoryTypeUse = 1, kCategoryImport = 2, kCategoryImpl = 3 };

struct ReferenceRow {
  std::vector<CallArgument> arguments;
  std::string name;
  std::optional<std::string> qualifier;
  std::optional<std::string> alias;
  std::optional<std::string> receiver_name;
  uint64_t scope = 0;  // id word of the enclosing definition span
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t qualifier_kind = 0;
  uint8_t category = kCategoryCall;
  bool operator==(const ReferenceRow&) const = default;
};

// A type use or implementation found by the walk, before de-duplication.
struct PendingTypeUse {
  std::string name;
  uint64_t scope = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};
struct PendingImpl {
  std::string name;
  uint64_t scope = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};
// Ends a pending list: it and everything after it are dropped.
struct PendingEnd {};

using PendingRef = std::variant<ReferenceRow, PendingTypeUse, PendingImpl, PendingEnd>;

// A type parameter's name, visible over [start, end).
struct LocalName {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string name;
  bool operator==(const LocalName&) const = default;
};

}  // namespace tembic

// Argument counts: how many arguments a call passes, and how many a
// callable's parameter list takes (defaults, variadic and keyword parameters,
// a receiver's self), read from its signature text.
#pragma once

#include <cstdint>
#include <string_view>

namespace tembic {

// A count that is not known: a call whose arguments were not recorded, or a
// parameter list without an upper bound.
inline constexpr uint16_t kArgumentsUnknown = 0xFFFF;

// The argument counts a callable takes: [min, max], max kArgumentsUnknown
// when a variadic parameter takes any number.
struct ParameterRange {
  uint16_t min = 0;
  uint16_t max = kArgumentsUnknown;
  bool operator==(const ParameterRange&) const = default;
};

// The range of the parameter list in `signature`: the first "(" and its
// matching ")" (none matching: any count). Each top-level piece is one
// parameter, except "*" and "/" alone (Python's markers); "...", a leading
// "*" or "**", "vararg " or "params " make the list variadic; a top-level
// "=" (not "==" or "=>") or a name ending in "?" makes a parameter optional.
// A first parameter "self" or "cls" (when `member`), "this: T" or "this T"
// (an extension's receiver) is the receiver and takes no argument.
ParameterRange parameter_range(std::string_view signature, bool member);

// The range of a definition of node kind `kind` (a NodeKind byte): that of
// its signature for a function, method or constructor (a member's first
// self or cls being its receiver), any count for every other kind.
ParameterRange candidate_parameters(uint8_t kind, std::string_view signature, bool member);

// Whether a call with `arguments` arguments (kArgumentsUnknown: any) fits.
constexpr bool range_fits(ParameterRange r, uint16_t arguments) {
  if (arguments == kArgumentsUnknown) return true;
  return r.min <= arguments && (r.max == kArgumentsUnknown || arguments <= r.max);
}

}  // namespace tembic

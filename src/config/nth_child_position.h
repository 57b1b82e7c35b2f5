// The position syntax of `nthChild` and of the selector pseudo-classes
// nth-child and nth-last-child: A·n+B (as in "2n+1", "-n+3", "3", "n").
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "config/rule_errors.h"

namespace tembic {

// (A, B): the step and the offset.
using NthChildPosition = std::pair<int32_t, int32_t>;

// A number n is (0, n), keeping only its low 32 bits.
NthChildPosition parse_nth_child_position(uint64_t number);

// Reads A·n+B from a text, skipping Unicode white space anywhere. Errors:
// IllegalCharacter (any character other than digits, n, N, + and -) and
// InvalidSyntax (also for a number above 2^31 - 1, as the integer form).
Result<NthChildPosition, NthChildError> nth_child_position_from_str(std::string_view text);

// The text form, as rule records carry it.
inline Result<NthChildPosition, NthChildError> parse_nth_child_position(std::string_view text) {
  return nth_child_position_from_str(text);
}

}  // namespace tembic

/*
 * Reads the A·n+B notation with a small state machine, one character at a time. The same sign and
 * number states serve both parts: an n stores the step, and the sign after it opens the offset.
 * For "2n+1", the 2 is collected as a value, n moves it into the step, and the end of the text
 * returns (2, 1).
 */
#include "config/nth_child_position.h"

#include <cstdint>

#include "base/unicode_text.h"

namespace tembic {

NthChildPosition parse_nth_child_position(uint64_t number) {
  return {0, static_cast<int32_t>(static_cast<uint32_t>(number))};
}

namespace {

// With this limit on the magnitude, either sign fits an int32_t.
constexpr int64_t kMaxNumber = INT32_MAX;

}  // namespace

Result<NthChildPosition, NthChildError> nth_child_position_from_str(std::string_view text) {
  enum class State { Start, AfterSign, Number, AfterN };
  State state = State::Start;
  int32_t sign = 1, step = 0;
  int64_t value = 0;
  // Set by the sign after n; from then on another n is refused, so "2n+3n" is a syntax error.
  bool offset_part = false;
  const NthChildError syntax(NthChildError::InvalidSyntax{});

  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar_lossy(text, i);
    if (is_white_space(c)) continue;
    const bool digit = c >= '0' && c <= '9';
    const bool is_n = c == 'n' || c == 'N';
    // Tested before the state, so a foreign character is reported as illegal wherever it is
    // reached, unless a syntax error came earlier.
    if (!digit && !is_n && c != '+' && c != '-')
      return fail(NthChildError(NthChildError::IllegalCharacter{c}));
    switch (state) {
      case State::Start:
        if (digit) {
          value = c - '0';
          state = State::Number;
        } else if (is_n) {
          // A bare n has step 1 or, after a minus, -1: "-n+3" gives (-1, 3).
          step = sign;
          state = State::AfterN;
        } else {
          sign = c == '-' ? -1 : 1;
          state = State::AfterSign;
        }
        break;
      case State::AfterSign:
        if (digit) {
          value = c - '0';
          state = State::Number;
        } else if (is_n && !offset_part) {
          step = sign;
          state = State::AfterN;
        } else {
          return fail(syntax);
        }
        break;
      case State::Number:
        if (digit) {
          // Refused like an integer position beyond the 32-bit signed range.
          value = value * 10 + (c - '0');
          // Checked after each digit, so the 64-bit value never comes near overflow.
          if (value > kMaxNumber) return fail(syntax);
        } else if (is_n && !offset_part) {
          step = static_cast<int32_t>(sign * value);
          value = 0;
          state = State::AfterN;
        } else {
          return fail(syntax);
        }
        break;
      case State::AfterN:
        if (digit || is_n) return fail(syntax);
        sign = c == '-' ? -1 : 1;
        offset_part = true;
        state = State::AfterSign;
        break;
    }
  }
  switch (state) {
    case State::Number: return NthChildPosition{step, static_cast<int32_t>(sign * value)};
    case State::AfterN: return NthChildPosition{step, 0};
    // Empty or blank text and a dangling sign, as in "2n+", end here.
    default: return fail(syntax);
  }
}

}  // namespace tembic

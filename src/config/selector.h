// Selectors: compact CSS-like texts naming node kinds and their structural
// relations ("call_expression", "a > b", "a ~ b", ":has(> x)", ":not(...)",
// ":nth-child(2n+1 of k)"), parsed into an ordinary Rule built only from
// kind, all, any, not, inside, has, follows and nthChild.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "config/rule.h"
#include "config/rule_errors.h"
#include "language/qz_lang.h"

namespace tembic {

struct SelectorToken {
  enum class Kind : uint8_t { Identifier, Combinator, Dot, Colon, LeftParen, RightParen, Comma };
  Kind kind;
  std::string_view text;  // Identifier: its text
  char combinator = 0;    // Combinator: ' ' (descendant), '>', '+' or '~'
};

// One parse: the text not yet consumed, at most one token read ahead, and the
// language that turns kind names into kind ids.
struct SelectorTokenizer {
  std::string_view remaining;
  std::optional<SelectorToken> lookahead;
  QzLang language;

  SelectorTokenizer(std::string_view text, QzLang lang) : remaining(text), language(lang) {}
  // Nothing left: no text and no token waiting.
  bool exhausted() const { return remaining.empty() && !lookahead; }
};

// The next token from the remaining text (ignoring the lookahead), or none at
// the end of the text, or IllegalCharacter.
Result<std::optional<SelectorToken>, SelectorError> selector_next_token(SelectorTokenizer& state);

// Parses a selector list (complex selectors separated by commas) into an `any`
// rule, even for one selector or none (an empty text matches nothing). What
// follows the last selector stays in `state`; the caller decides whether a
// leftover is an error.
Result<Rule, SelectorError> parse_selector(SelectorTokenizer& state);

// Parses the whole text; a leftover token is UnexpectedToken.
Result<Rule, SelectorError> parse_selector(std::string_view text, QzLang lang);

}  // namespace tembic

/*
 * Turns selector text into a nested Rule by cutting tokens off the front of `remaining` and
 * feeding them to a recursive descent parser. A list is made of complex selectors, a complex
 * selector of compounds joined by combinators, and a compound may go back up through a
 * pseudo-class argument, so a depth counter bounds the recursion. The rightmost compound describes
 * the node being matched, and whatever stands to its left becomes a relation of that node. Both
 * the tokenizer state and the single lookahead token are shared by all levels, so a token that one
 * level leaves waiting is the next thing its caller sees.
 */
#include "config/selector.h"

#include "config/nth_child_position.h"
#include "config/rule_analysis.h"
#include "base/unicode_text.h"

// GCC 12 reports the error variants moved into a Result here as maybe
// uninitialized: a false positive of its variant analysis at -O2 and above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tembic {

namespace {

// The hyphen counts as a letter here, so "nth-child" is read as one identifier. A digit can
// continue a name but not start one.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Drops the white space at the front of `s`.
void skip_white_space(std::string_view& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    // `j` is a trial position: `i` moves up to it only once the scalar is known to be white space,
    // so the first other character stays in `s`.
    if (!is_white_space(next_scalar_lossy(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
}

using T = SelectorToken::Kind;

}  // namespace

Result<std::optional<SelectorToken>, SelectorError> selector_next_token(SelectorTokenizer& state) {
  std::string_view& s = state.remaining;
  if (s.empty()) return std::optional<SelectorToken>();
  if (s.front() == ' ') {
    std::string_view after = s;
    skip_white_space(after);
    if (!after.empty()) {
      char c = after.front();
      // A blank before one of these is mere spacing, not a descendant combinator. For "a > b" the
      // text after "a" is " > b"; the blank is dropped and the second call returns '>'. That call
      // cannot recurse again, because the text now starts with a non-blank.
      if (c == ')' || c == '+' || c == ',' || c == '>' || c == '~') {
        s = after;
        return selector_next_token(state);
      }
    }
    s = after;
    return std::optional<SelectorToken>(SelectorToken{T::Combinator, {}, ' '});
  }
  const char c = s.front();
  // Takes a one-character token. With `eat_space` the white space behind it goes too, so that it
  // is not read as a descendant combinator by the next call.
  auto single = [&](T kind, bool eat_space) {
    s.remove_prefix(1);
    if (eat_space) skip_white_space(s);
    return std::optional<SelectorToken>(SelectorToken{kind, {}, kind == T::Combinator ? c : '\0'});
  };
  switch (c) {
    case '(': return single(T::LeftParen, true);
    case ',': return single(T::Comma, true);
    case '>':
    case '+':
    case '~': return single(T::Combinator, true);
    // The blank after ')' must stay: in "a:has(b) c" it is the descendant combinator between the
    // two compounds.
    case ')': return single(T::RightParen, false);
    case '.': return single(T::Dot, false);
    case ':': return single(T::Colon, false);
    default: break;
  }
  if (is_ident_start(c)) {
    size_t n = 1;
    while (n < s.size() && is_ident_char(s[n])) ++n;
    SelectorToken t{T::Identifier, s.substr(0, n), 0};
    s.remove_prefix(n);
    return std::optional<SelectorToken>(t);
  }
  size_t i = 0;
  return fail(SelectorError(SelectorError::IllegalCharacter{next_scalar_lossy(s, i)}));
}

namespace {

// Recursive descent in three levels (list, complex, compound) plus the
// pseudo-class arguments. Each level peeks at the lookahead and consumes it
// only when the token belongs to it. The first error stops the parse: it is
// kept in `error` and every level then returns none.
class SelectorParser {
 public:
  explicit SelectorParser(SelectorTokenizer& st) : st_(st) {}

  std::optional<SelectorError> error;

  // An empty text skips the loop and gives an `any` without members. A token other than a comma
  // ends the list and stays in the lookahead, which is how the ')' of ":is(a, b)" reaches the
  // check in compound().
  std::optional<Rule> list() {
    std::vector<Rule> members;
    while (!st_.exhausted()) {
      std::optional<Rule> complex_rule = complex();
      if (!complex_rule) return std::nullopt;
      members.push_back(std::move(*complex_rule));
      const SelectorToken* next = peek();
      // A null from peek() means either the end of the text or a tokenizer error, so `error` has
      // to be tested before null is taken as the end.
      if (error) return std::nullopt;
      if (next == nullptr || next->kind != T::Comma) break;
      consume();
    }
    return make_any_rule(std::move(members));
  }

  // Folds from left to right, each step wrapping the rule so far in a relation of the next
  // compound. "a > b c" first gives all(b, inside a as neighbor), then all(c, inside that rule up
  // to the end).
  std::optional<Rule> complex() {
    std::optional<Rule> left = compound();
    if (!left) return std::nullopt;
    Rule l = std::move(*left);
    // Each step nests the rule built so far one level deeper.
    const uint32_t entry_depth = depth_;
    for (;;) {
      const SelectorToken* next = peek();
      if (error) return std::nullopt;
      if (next == nullptr || next->kind != T::Combinator) {
        // The steps of this chain no longer count once it is finished; otherwise the members of a
        // long comma list would add up to the cap.
        depth_ = entry_depth;
        return l;
      }
      // Copied out because consume() destroys the token that `next` points to.
      const char comb = next->combinator;
      consume();
      if (++depth_ > kMaxSelectorNesting) return failed(SelectorError::Unsupported{kTooDeep});
      std::optional<Rule> right = compound();
      if (!right) return std::nullopt;
      std::vector<Rule> parts;
      // The right-hand compound goes first in the `all`, ahead of the relation to what stands on
      // its left.
      parts.push_back(std::move(*right));
      switch (comb) {
        case ' ': parts.push_back(make_relation_rule_inside(std::move(l), CompiledStopBy::end())); break;
        case '>': parts.push_back(make_relation_rule_inside(std::move(l), CompiledStopBy::neighbor())); break;
        case '+': parts.push_back(make_relation_rule_follows(std::move(l), CompiledStopBy::neighbor())); break;
        // The remaining case is '~', since the tokenizer produces no combinators but these four.
        default: parts.push_back(make_relation_rule_follows(std::move(l), CompiledStopBy::end())); break;
      }
      l = make_all_rule(std::move(parts));
    }
  }

 private:
  // The waiting token, reading one if needed; null at the end of the text or
  // after a tokenizer error.
  const SelectorToken* peek() {
    if (!st_.lookahead) {
      auto t = selector_next_token(st_);
      if (!t.ok()) {
        error.emplace(t.error());
        return nullptr;
      }
      st_.lookahead = *t;
    }
    return st_.lookahead ? &*st_.lookahead : nullptr;
  }
  void consume() { st_.lookahead.reset(); }

  // Keeps the first error and returns none, so that callers can write `return failed(...)` in one
  // step.
  template <class V>
  std::optional<Rule> failed(V v) {
    if (!error) error.emplace(std::move(v));
    return std::nullopt;
  }

  // Consumes the next token when it is of `kind`.
  bool take(T kind) {
    const SelectorToken* t = peek();
    if (t == nullptr || t->kind != kind) return false;
    consume();
    return true;
  }

  // Reads an optional kind name followed by any number of pseudo-classes and requires all of them
  // at the same node. A token that belongs to neither, such as a combinator, a comma or ')', is
  // left for the caller.
  std::optional<Rule> compound() {
    std::vector<Rule> parts;
    const SelectorToken* first = peek();
    if (error) return std::nullopt;
    if (first != nullptr && first->kind == T::Identifier) {
      // The view points into the selector text, not into the token, so it stays valid after
      // consume().
      std::string_view name = first->text;
      consume();
      uint16_t id = kind_id_for_name(st_.language, name);
      if (id == 0) return failed(SelectorError::InvalidKind{KindMatcherError({std::string(name)})});
      parts.push_back(Rule(KindRule{id}));
    }
    for (;;) {
      const SelectorToken* next = peek();
      if (error) return std::nullopt;
      if (next == nullptr) break;
      if (next->kind == T::Dot) return failed(SelectorError::Unsupported{"class-selector"});
      if (next->kind != T::Colon) break;
      consume();
      const SelectorToken* name_token = peek();
      if (error) return std::nullopt;
      if (name_token == nullptr || name_token->kind != T::Identifier) return failed(SelectorError::UnexpectedToken{});
      std::string_view name = name_token->text;
      consume();
      // take() also returns false when the tokenizer failed; in that case the error already
      // recorded is the one to report.
      if (!take(T::LeftParen)) return error ? std::nullopt : failed(SelectorError::ExpectedLeftParen{});
      std::optional<Rule> pseudo = pseudo_class(name);
      if (!pseudo) return std::nullopt;
      if (!take(T::RightParen)) return error ? std::nullopt : failed(SelectorError::ExpectedRightParen{});
      parts.push_back(std::move(*pseudo));
    }
    // Reached when no part could be read, as for "> b" or for the missing selector after the
    // combinator in "a >".
    if (parts.empty()) return failed(SelectorError::MissingSelector{});
    return make_all_rule(std::move(parts));
  }

  std::optional<Rule> pseudo_class(std::string_view name) {
    // An error path may leave `depth_` raised, which does no harm because the first error ends the
    // whole parse.
    if (++depth_ > kMaxSelectorNesting) return failed(SelectorError::Unsupported{kTooDeep});
    std::optional<Rule> out = pseudo_class_argument(name);
    --depth_;
    return out;
  }

  // Only `is` takes a comma list. The others read one complex selector, so in ":not(a, b)" the
  // comma stays waiting and compound() reports ExpectedRightParen.
  std::optional<Rule> pseudo_class_argument(std::string_view name) {
    if (name == "is") return list();
    if (name == "has") {
      const SelectorToken* next = peek();
      if (error) return std::nullopt;
      bool child = false;
      // A leading '>' restricts the search to neighbor, that is, to children; without it the
      // search goes down to the end.
      if (next != nullptr && next->kind == T::Combinator && next->combinator == '>') {
        consume();
        child = true;
      }
      std::optional<Rule> inner = complex();
      if (!inner) return std::nullopt;
      return make_relation_rule_has(std::move(*inner), child ? CompiledStopBy::neighbor() : CompiledStopBy::end());
    }
    if (name == "not") {
      std::optional<Rule> inner = complex();
      if (!inner) return std::nullopt;
      return make_not_rule(std::move(*inner));
    }
    if (name == "nth-child") return nth_child_argument(false);
    if (name == "nth-last-child") return nth_child_argument(true);
    return failed(SelectorError::UnknownPseudoClass{std::string(name)});
  }

  // Read straight from the remaining text: the left parenthesis was consumed
  // with the white space after it, so no token is waiting.
  std::optional<Rule> nth_child_argument(bool reverse) {
    std::string_view& s = st_.remaining;
    size_t n = 0;
    while (n < s.size()) {
      char c = s[n];
      // Collects the characters a position formula can hold and stops at the first other one. For
      // "2n+1 of k)" it takes "2n+1 ", which is trimmed to "2n+1", and leaves "of k)" for the
      // tokenizer.
      if (!((c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == 'n' || c == 'N')) break;
      ++n;
    }
    std::string_view arg = s.substr(0, n);
    s.remove_prefix(n);
    while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == ' ') arg.remove_suffix(1);
    auto pos = nth_child_position_from_str(arg);
    if (!pos.ok()) return failed(SelectorError::InvalidNthChild{pos.error()});
    skip_white_space(s);
    std::optional<Rule> of_rule;
    const SelectorToken* next = peek();
    if (error) return std::nullopt;
    // If the waiting token is not "of" it stays in the lookahead, where compound() expects to find
    // the ')'.
    if (next != nullptr && next->kind == T::Identifier && next->text == "of") {
      consume();
      // The blank after "of" separates it from the selector; it is no combinator.
      skip_white_space(s);
      of_rule = complex();
      if (!of_rule) return std::nullopt;
    }
    return make_nth_child_rule(pos->first, pos->second, std::move(of_rule), reverse);
  }

  // Nesting of pseudo-classes and combinator steps, which the parse (and the
  // rule it builds) follow recursively; capped so that any text is safe.
  static constexpr uint32_t kMaxSelectorNesting = 128;
  static constexpr std::string_view kTooDeep = "selector nesting deeper than 128 levels";

  SelectorTokenizer& st_;
  uint32_t depth_ = 0;
};

}  // namespace

// Leaves unread text and a waiting token in `state`, so a caller that wants the whole text used
// has to check exhausted() itself.
Result<Rule, SelectorError> parse_selector(SelectorTokenizer& state) {
  SelectorParser parser(state);
  std::optional<Rule> rule = parser.list();
  if (rule) return std::move(*rule);
  return fail(parser.error ? std::move(*parser.error) : SelectorError(SelectorError::MissingSelector{}));
}

Result<Rule, SelectorError> parse_selector(std::string_view text, QzLang lang) {
  SelectorTokenizer st(text, lang);
  auto rule = parse_selector(st);
  if (!rule) return rule;
  // Catches text such as "a)", where the list ends at a token that no level consumed.
  if (!st.exhausted()) return fail(SelectorError(SelectorError::UnexpectedToken{}));
  return rule;
}

}  // namespace tembic

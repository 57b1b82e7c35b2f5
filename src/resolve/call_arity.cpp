/*
 * Works out how many arguments a callable takes by scanning its signature text.
 * candidate_parameters lets functions, methods and constructors through to parameter_range, which
 * cuts the first parenthesised list at its top-level commas and tests each trimmed piece with the
 * small helpers: receiver first, then variadic, then optional or required. Required pieces raise
 * both bounds, optional ones only the upper. Nothing is kept between calls.
 */
#include "resolve/call_arity.h"

#include <algorithm>

#include "graph/node_kind.h"
#include <vector>

namespace tembic {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The parameter's name part: before a top-level ":" (a type annotation).
std::string_view name_part(std::string_view p) {
  const size_t colon = p.find(':');
  return trimmed(colon == std::string_view::npos ? p : p.substr(0, colon));
}

// Only an "=" outside brackets counts. In "cb: (x = 1) => void" the first "=" stands at depth 1
// and the second belongs to "=>", so there is no default.
bool has_default(std::string_view p) {
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if ((c == ')' || c == ']' || c == '}' || c == '>') && depth > 0 && !(c == '>' && i > 0 && p[i - 1] == '='))
      --depth;
    if (c != '=' || depth != 0) continue;
    const char next = i + 1 < p.size() ? p[i + 1] : '\0';
    const char prev = i > 0 ? p[i - 1] : '\0';
    if (next == '=' || next == '>' || prev == '=' || prev == '!' || prev == '<' || prev == '>') continue;
    return true;
  }
  return false;
}

bool variadic(std::string_view p) {
  return p.find("...") != std::string_view::npos || p.starts_with("*") || p.starts_with("vararg ") ||
         p.starts_with("params ");
}

// The name this counts for any callable, but self and cls only for a member, so a free function
// with a parameter called self still expects an argument for it.
bool receiver(std::string_view p, bool first, bool member) {
  if (!first) return false;
  const std::string_view name = name_part(p);
  if (name == "this" || p.starts_with("this ")) return true;
  return member && (name == "self" || name == "cls");
}

}  // namespace

ParameterRange parameter_range(std::string_view signature, bool member) {
  const size_t open = signature.find('(');
  if (open == std::string_view::npos) return {};
  // The matching ")", with the top-level commas between.
  std::vector<size_t> cuts{open};
  int round = 0, other = 0;
  size_t close = std::string_view::npos;
  char quote = '\0';
  for (size_t i = open; i < signature.size(); ++i) {
    const char c = signature[i];
    if (quote != '\0') {
      // Steps over the escaped character, so an escaped quote does not end the literal.
      if (c == '\\') ++i;
      else if (c == quote) quote = '\0';
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') quote = c;
    else if (c == '(') ++round;
    else if (c == ')' && --round == 0) {
      close = i;
      break;
    } else if (c == '[' || c == '{' || c == '<') ++other;
    else if ((c == ']' || c == '}' || (c == '>' && signature[i - 1] != '=')) && other > 0) --other;
    else if (c == ',' && round == 1 && other == 0) cuts.push_back(i);
  }
  if (close == std::string_view::npos) return {};
  cuts.push_back(close);
  ParameterRange r{0, 0};
  bool open_ended = false;
  bool first = true;
  // Piece k lies between cuts k and k + 1. For a member "f(self, a, b=1)" self is skipped, a
  // raises both bounds and b only the upper, which gives 1 to 2.
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::string_view p = trimmed(signature.substr(cuts[k] + 1, cuts[k + 1] - cuts[k] - 1));
    // These pieces leave `first` set, so the next real parameter can still be the receiver.
    if (p.empty() || p == "*" || p == "/") continue;
    const bool was_first = first;
    first = false;
    if (receiver(p, was_first, member)) continue;
    if (variadic(p)) {
      open_ended = true;
      continue;
    }
    // Both counts stop one short of kArgumentsUnknown, so a counted bound is not read as an open
    // one.
    if (r.max < kArgumentsUnknown - 1) ++r.max;
    if (!has_default(p) && !name_part(p).ends_with('?') && r.min < kArgumentsUnknown - 1) ++r.min;
  }
  if (open_ended) r.max = kArgumentsUnknown;
  return r;
}

ParameterRange candidate_parameters(uint8_t kind, std::string_view signature, bool member) {
  const auto k = static_cast<NodeKind>(kind);
  if (k != NodeKind::Function && k != NodeKind::Method && k != NodeKind::Constructor) return {};
  // A method is treated as a member whatever the caller passes; a function or constructor only
  // when the caller says so.
  return parameter_range(signature, member || k == NodeKind::Method);
}

}  // namespace tembic

// Type-text normalisation.
#include "ingest/refs/type_text.h"

#include "base/unicode_text.h"
#include "ingest/refs/ref_names.h"

namespace tembic {

namespace {

std::string_view strip_both(std::string_view text, std::string_view chars) {
  std::size_t b = text.find_first_not_of(chars);
  // When every character is stripped, the result is an empty view at the end of `text`, still
  // pointing into the caller's buffer.
  if (b == std::string_view::npos) return text.substr(text.size());
  std::size_t e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

// Text over the limit gives none and is never cut short, so a 65-byte name is dropped whole.
std::optional<std::string> bounded(std::string_view text) {
  if (text.empty() || text.size() > kMaxTypeTextBytes) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> identifier_or_none(std::string_view text) {
  if (!is_identifier_text(text)) return std::nullopt;
  return std::string(text);
}

std::optional<NodeRef> field_child(const NodeRef& n, std::string_view field) { return child_in_field(n, field); }

}  // namespace

std::optional<std::string> normalize_type_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == ':') t.remove_prefix(1);
  t = trim_white_space(t);
  // Markers can alternate, so the passes repeat until one removes nothing. "&mut *const T" becomes
  // "*const T" after the first pass and "T" after the second; the third changes nothing and ends
  // the loop. The space in "mut " keeps a name such as "mutex" whole.
  for (;;) {
    const std::string_view before = t;
    while (!t.empty() && (t.front() == '&' || t.front() == '*')) t.remove_prefix(1);
    t = trim_white_space_start(t);
    while (t.starts_with("mut ")) t.remove_prefix(4);
    while (t.starts_with("const ")) t.remove_prefix(6);
    t = trim_white_space_start(t);
    if (t == before) break;
  }
  const std::size_t open = t.find('<');
  // Arguments are cut from the first '<', but only when the text also ends in '>'. "Map<K,
  // Vec<V>>" gives "Map", "Vec<u8>[]" stays as it is, and "<T>" leaves nothing and gives none.
  if (open != std::string_view::npos && t.back() == '>') {
    t = trim_white_space_end(t.substr(0, open));
    if (t.empty()) return std::nullopt;
  }
  return bounded(t);
}

// There is no special rule for the first character, so "9a" passes, while "a.b" and "a::b" fail.
bool is_identifier_text(std::string_view text) {
  return !text.empty() && all_chars(text, [](char32_t c) { return c == '_' || c == '$' || is_alphanumeric(c); });
}

std::optional<std::string> constructed_type_of(const NodeRef& node, int depth) {
  if (depth >= 4) return std::nullopt;
  const std::string_view kind = node_kind_name(node);
  // A cheap length test ahead of the string comparisons: "call" has 4 characters and
  // "object_creation_expression" has 26. A kind added below must fit this range or widen it.
  if (kind.size() < 4 || kind.size() > 26) return std::nullopt;
  if (kind == "call" || kind == "call_expression") {
    auto f = field_child(node, "function");
    if (!f) return std::nullopt;
    std::string_view text = f->text();
    if (text.ends_with("::new")) {
      // Drops the five characters of "::new" and keeps the last path segment: "a::Foo::new" gives
      // "Foo", while "Foo<T>::new" leaves "Foo<T>", which is no identifier, and gives none.
      std::string_view rest = text.substr(0, text.size() - 5);
      std::size_t sep = rest.rfind("::");
      if (sep != std::string_view::npos) rest = rest.substr(sep + 2);
      return identifier_or_none(rest);
    }
    // A plain call yields its callee's name whether that names a type or a function; "a.b" gives
    // none.
    return identifier_or_none(text);
  }
  if (kind == "new_expression") {
    auto c = field_child(node, "constructor");
    return c ? identifier_or_none(c->text()) : std::nullopt;
  }
  if (kind == "expression_list") {
    if (ts_node_named_child_count(node.node) == 0) return std::nullopt;
    // Only the first expression of a list is considered, and the step counts towards the depth
    // limit.
    return constructed_type_of(node.with(ts_node_named_child(node.node, 0)), depth + 1);
  }
  if (kind == "unary_expression") {
    auto c = field_child(node, "operand");
    return c ? constructed_type_of(*c, depth + 1) : std::nullopt;
  }
  if (kind == "struct_expression") {
    auto c = field_child(node, "name");
    // The name is returned as written, so a path such as "a::Foo" stays whole here.
    return c ? std::optional<std::string>(std::string(c->text())) : std::nullopt;
  }
  if (kind == "composite_literal" || kind == "object_creation_expression") {
    auto c = field_child(node, "type");
    if (!c) return std::nullopt;
    auto t = normalize_type_text(c->text());
    // Normalising comes first, so "List<String>" passes as "List", while "[]int" still fails the
    // identifier test.
    return t && is_identifier_text(*t) ? t : std::nullopt;
  }
  return std::nullopt;
}

// Whole runs are removed at each end, in any mix and without pairing them; quotes inside the text
// stay.
std::string_view trim_quotes(std::string_view text) { return strip_both(text, "\"'`"); }

std::string_view trim_quotes_and_angles(std::string_view text) { return strip_both(text, "\"'`<>"); }

}  // namespace tembic

/*
 * Finds the script, style and front-matter blocks in a parsed markup tree and returns their ranges
 * with a language name. A single pre-order walk sorts matching nodes into groups, which are joined
 * at the end. For scripts and styles, the range comes from the raw text child and the language
 * from a second, smaller walk over the element's attributes. Node kinds are compared by numeric
 * id, looked up by name in the grammar, with 0 meaning that the grammar has no such kind.
 */
#include "ingest/refs/embedded_regions.h"

#include "language/qz_lang.h"

namespace tembic {
namespace {

// Returning true from the callback ends the walk, so the result is the first match in pre-order,
// and start itself can be the match. Kind 0 is answered with none before walking.
std::optional<NodeRef> first_of_kind(const NodeRef& start, uint16_t kind) {
  std::optional<NodeRef> found;
  if (kind == 0) return found;
  walk_pre_order(start, [&](const NodeRef& n) {
    if (n.kind_id() != kind) return false;
    found = n;
    return true;
  });
  return found;
}

Range48 range_of(TSNode n) {
  TSPoint s = ts_node_start_point(n);
  TSPoint e = ts_node_end_point(n);
  return Range48{s.row, s.column, e.row, e.column, ts_node_start_byte(n), ts_node_end_byte(n)};
}

// The range of the element's first direct `raw_text` child.
std::optional<Range48> raw_text_range(const NodeRef& element) {
  for (NodeChildren c(element); c.has_current(); c.advance()) {
    NodeRef child = c.current();
    if (node_kind_name(child) == "raw_text") return range_of(child.node);
  }
  return std::nullopt;
}

// The region of a script or style element, when it has a `raw_text` child.
void add_element(const NodeRef& element, SupportLang lang, std::string_view fallback,
                 std::vector<EmbeddedRegion>& out) {
  auto range = raw_text_range(element);
  if (!range) return;
  // A lang attribute replaces the default: a script with lang="ts" is named "ts", one without is
  // named "js".
  std::string name = element_lang_attribute(element, lang).value_or(std::string(fallback));
  out.push_back(EmbeddedRegion{std::move(name), {*range}});
}

}  // namespace

std::optional<std::string> element_lang_attribute(const NodeRef& element, SupportLang lang) {
  QzLang l = QzLang::builtin(lang);
  uint16_t attribute = kind_id_for_name(l, "attribute");
  uint16_t name_kind = kind_id_for_name(l, "attribute_name");
  uint16_t value_kind = kind_id_for_name(l, "attribute_value");
  std::optional<std::string> result;
  if (attribute == 0) return result;
  walk_pre_order(element, [&](const NodeRef& n) {
    if (n.kind_id() != attribute) return false;
    auto name = first_of_kind(n, name_kind);
    if (!name || name->text() != "lang") return false;
    auto value = first_of_kind(n, value_kind);
    // A lang attribute without a value does not end the search; returning false lets the walk go
    // on to later attributes.
    if (!value) return false;
    result = std::string(value->text());
    return true;
  });
  return result;
}

std::vector<EmbeddedRegion> embedded_regions(const NodeRef& root, SupportLang lang) {
  std::vector<EmbeddedRegion> out;
  if (lang != SupportLang::Astro && lang != SupportLang::Html && lang != SupportLang::Svelte &&
      lang != SupportLang::Vue)
    return out;
  const QzLang l = QzLang::builtin(lang);
  // Kind 0 names no node: a kind the grammar lacks matches nothing.
  const uint16_t front = lang == SupportLang::Astro ? kind_id_for_name(l, "frontmatter_js_block") : 0;
  const uint16_t script = kind_id_for_name(l, "script_element");
  const uint16_t style = kind_id_for_name(l, "style_element");
  // One walk for the three groups, each kept in document order.
  std::vector<EmbeddedRegion> scripts, styles;
  walk_pre_order(root, [&](const NodeRef& n) {
    const uint16_t kind = n.kind_id();
    // front is 0 outside Astro, and script or style is 0 if the grammar lacks it, so a node of
    // kind 0 would otherwise match one of them.
    if (kind == 0) return false;
    if (kind == front)
      out.push_back(EmbeddedRegion{"ts", {range_of(n.node)}});
    else if (kind == script)
      add_element(n, lang, "js", scripts);
    else if (kind == style)
      add_element(n, lang, "css", styles);
    return false;
  });
  // Front-matter blocks went straight into out during the walk, so appending scripts and then
  // styles gives the promised order, even where a style element precedes a script in the document.
  for (EmbeddedRegion& r : scripts) out.push_back(std::move(r));
  for (EmbeddedRegion& r : styles) out.push_back(std::move(r));
  return out;
}

}  // namespace tembic

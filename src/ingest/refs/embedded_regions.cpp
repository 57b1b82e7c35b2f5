#include "ingest/refs/embedded_regions.h"

#include "language/qz_lang.h"

namespace tembic {
namespace {

// Every node of `kind` under `start` (itself included), in pre-order.
template <class Fn>
void for_each_of_kind(const NodeRef& start, uint16_t kind, Fn&& fn) {
  if (kind == 0) return;
  walk_pre_order(start, [&](const NodeRef& n) {
    if (n.kind_id() == kind) fn(n);
    return false;
  });
}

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

void collect_elements(const NodeRef& root, SupportLang lang, std::string_view kind,
                      std::string_view fallback, std::vector<EmbeddedRegion>& out) {
  QzLang l = QzLang::builtin(lang);
  for_each_of_kind(root, kind_id_for_name(l, kind), [&](const NodeRef& element) {
    auto range = raw_text_range(element);
    if (!range) return;
    std::string name = element_lang_attribute(element, lang).value_or(std::string(fallback));
    out.push_back(EmbeddedRegion{std::move(name), {*range}});
  });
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
    if (!value) return false;
    result = std::string(value->text());
    return true;
  });
  return result;
}

std::vector<EmbeddedRegion> embedded_regions(const NodeRef& root, SupportLang lang) {
  std::vector<EmbeddedRegion> out;
  switch (lang) {
    case SupportLang::Astro:
      for_each_of_kind(root, kind_id_for_name(QzLang::builtin(lang), "frontmatter_js_block"),
                       [&](const NodeRef& n) { out.push_back(EmbeddedRegion{"ts", {range_of(n.node)}}); });
      [[fallthrough]];
    case SupportLang::Html:
    case SupportLang::Svelte:
    case SupportLang::Vue:
      collect_elements(root, lang, "script_element", "js", out);
      collect_elements(root, lang, "style_element", "css", out);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tembic

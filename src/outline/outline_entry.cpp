// OutlineEntry construction: names, default signatures and character columns.
#include "outline/outline_entry.h"

#include <optional>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/fix_template.h"
#include "core/node_ref.h"

namespace tembic {

namespace {

bool is_lead_byte(unsigned char c) { return (c & 0xC0) != 0x80; }

uint64_t count_chars(std::string_view text, uint64_t from, uint64_t to) {
  uint64_t n = 0;
  for (uint64_t i = from; i < to; ++i) n += is_lead_byte(static_cast<unsigned char>(text[i]));
  return n;
}

// The first line of `text` that is not blank, trimmed; empty when none.
std::string_view first_nonblank_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view t = trim_white_space(line);
    if (!t.empty()) return t;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// Annotations, decorators and attributes written before a declaration, in
// the grammars that make them children of the declaration's node.
bool is_annotation_kind(std::string_view kind) {
  return kind == "annotation" || kind == "marker_annotation" || kind == "decorator" || kind == "attribute_list" ||
         kind == "attribute_item";
}

// The start of the first token of `node` that is neither a leading
// annotation (also inside a leading "modifiers" node, where some grammars
// put them, with attributes spelled "attribute") nor a comment; none when the
// node holds nothing else.
std::optional<uint32_t> declaration_start(const NodeRef& node, bool in_modifiers) {
  NodeChildren children(node);
  for (; children.has_current(); children.advance()) {
    const NodeRef c = children.current();
    const std::string_view kind = node_kind_name(c);
    if (c.is_extra() || is_annotation_kind(kind) || (in_modifiers && kind == "attribute")) continue;
    if (!in_modifiers && kind == "modifiers") {
      if (auto s = declaration_start(c, true)) return s;
      continue;
    }
    return c.start_byte();
  }
  return std::nullopt;
}

// The node's text from its declaration on: the default signature shows the
// declaration, not the annotation lines above it, so that annotated
// overloads keep distinct signatures.
std::string_view declaration_text(const NodeRef& node) {
  const std::string_view text = node.text();
  const std::optional<uint32_t> start = declaration_start(node, false);
  if (!start || *start <= node.start_byte()) return text;
  return text.substr(*start - node.start_byte());
}

std::string owned_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return decode_utf8_lossy(bytes);
}

}  // namespace

uint64_t ColumnCounter::column(uint64_t line_start, uint64_t offset) {
  if (offset - line_start < kColumnStride) return count_chars(text_, line_start, offset);
  if (cached_line_ != line_start) {
    cached_line_ = line_start;
    checkpoints_.assign(1, 0);
  }
  const uint64_t k = (offset - line_start) / kColumnStride;
  while (checkpoints_.size() <= k) {
    const uint64_t from = line_start + (checkpoints_.size() - 1) * kColumnStride;
    checkpoints_.push_back(checkpoints_.back() + count_chars(text_, from, from + kColumnStride));
  }
  return checkpoints_[k] + count_chars(text_, line_start + k * kColumnStride, offset);
}

uint64_t ColumnCounter::column(uint64_t offset) {
  const std::size_t nl = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
  return column(nl == std::string_view::npos ? 0 : nl + 1, offset);
}

std::string render_name_template(const FixTemplate& t, const NodeMatch& m, std::string& scratch) {
  render_fix_template(t, m, scratch);
  return owned_text(scratch);
}

OutlineEntry outline_item_from_match(const CompiledOutlineRule& rule, bool is_member, const NodeMatch& m,
                                     std::string& scratch, ColumnCounter& columns) {
  OutlineEntry e;
  if (const std::string* var = std::get_if<std::string>(&rule.name)) {
    if (auto captured = m.env.get_single(*var)) e.name = owned_text(captured->text());
  } else {
    e.name = render_name_template(std::get<FixTemplate>(rule.name), m, scratch);
  }
  if (rule.signatures_requested) {
    if (rule.signature)
      e.signature = render_name_template(*rule.signature, m, scratch);
    else
      e.signature = owned_text(first_nonblank_line(declaration_text(m.node)));
  }
  e.kind = node_kind_name(m.node);
  const TSPoint sp = ts_node_start_point(m.node.node);
  const TSPoint ep = ts_node_end_point(m.node.node);
  e.start_byte = m.node.start_byte();
  e.end_byte = m.node.end_byte();
  e.start_row = sp.row;
  e.end_row = ep.row;
  e.start_column = sp.column <= e.start_byte ? columns.column(e.start_byte - sp.column, e.start_byte)
                                             : columns.column(e.start_byte);
  e.end_column = ep.column <= e.end_byte ? columns.column(e.end_byte - ep.column, e.end_byte) : columns.column(e.end_byte);
  e.is_member = is_member;
  e.symbol_type = static_cast<SymbolKind>(rule.symbol_type);
  return e;
}

}  // namespace tembic

// FixTemplate parsing and rendering.
#include "core/fix_template.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/indent.h"

namespace tembic {
namespace {

// Lower case ends a name: with $ as the meta character, $Aname is slot A followed by the literal
// text name.
bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Appends `block`, moved from the indentation of the line holding `start` in
// `source` to `slot_indent`. One-line texts are appended as they are.
void append_block(std::string& out, std::string_view block, std::string_view source, uint32_t start,
                  uint32_t slot_indent) {
  if (block.find('\n') == std::string_view::npos) {
    out += block;
    return;
  }
  auto r = reindent_lines(slot_indent, TextBlock::multi_line(block, line_indent_before(source, start)));
  if (auto* v = std::get_if<std::string_view>(&r))
    out += *v;
  else
    out += std::get<std::string>(r);
}

// A slot without a binding appends nothing, so the fragments around it simply meet.
void append_slot(std::string& out, const TemplateSlot& slot, const MetaVarEnv& env) {
  switch (slot.kind) {
    case SlotKind::SingleSlot: {
      std::optional<NodeRef> n = env.get_single(slot.name);
      if (!n || n->root == nullptr) return;
      append_block(out, n->text(), n->root->source, n->start_byte(), slot.indentation);
      return;
    }
    case SlotKind::MultiSlot: {
      std::vector<NodeRef> nodes = env.get_multi(slot.name);
      if (nodes.empty() || nodes.front().root == nullptr) return;
      const std::string& src = nodes.front().root->source;
      // The text runs from the start of the first node to the end of the last, so whatever stands
      // between them in the source, such as commas, is kept.
      uint32_t s = nodes.front().start_byte(), e = nodes.back().end_byte();
      // Without this check e - s could wrap around, or substr could throw on a start past the end.
      if (s > e || e > src.size()) return;
      append_block(out, std::string_view(src).substr(s, e - s), src, s, slot.indentation);
      return;
    }
    case SlotKind::TransformSlot: {
      std::optional<std::string_view> v = env.get_transformed(slot.name);
      if (!v) return;
      if (v->find('\n') == std::string_view::npos || slot.indentation == 0) {
        out += *v;
        return;
      }
      out += reindented_text(slot.indentation, TextBlock::multi_line(*v, 0));
      return;
    }
  }
}

// Inserts `indent` spaces after every line feed of `out`.
void indent_after_line_feeds(std::string& out, uint32_t indent) {
  size_t feeds = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  // Text on one line needs no copy. Otherwise the first line keeps its place and the rest move: a,
  // line feed, b with an indent of 4 puts four spaces before b.
  if (feeds == 0) return;
  std::string shifted;
  shifted.reserve(out.size() + feeds * indent);
  for (char c : out) {
    shifted += c;
    if (c == '\n') shifted.append(indent, ' ');
  }
  out = std::move(shifted);
}

}  // namespace

// The views point into the slots' own strings, so they must not outlive the template. A name used
// twice is listed twice; a plain template gives an empty list.
std::vector<std::string_view> FixTemplate::used_names() const {
  std::vector<std::string_view> names;
  if (const auto* s = std::get_if<Slotted>(&form))
    for (const TemplateSlot& slot : s->slots) names.push_back(slot.name);
  return names;
}

FixTemplate parse_fix_template(std::string_view text, char32_t meta,
                               std::span<const std::string_view> transform_names) {
  std::string m;
  append_utf8(m, meta);
  // An empty marker would be found at every position, so such a template is taken as plain text.
  if (m.empty()) return FixTemplate{FixTemplate::Plain{std::string(text)}};

  FixTemplate::Slotted slotted;
  size_t literal = 0, pos = 0;
  for (;;) {
    size_t p = text.find(m, pos);
    if (p == std::string_view::npos) break;
    std::string_view rest = text.substr(p);
    size_t prefix = 1;
    while (prefix < 3 && rest.substr(prefix * m.size()).starts_with(m)) ++prefix;
    const size_t name_start = p + prefix * m.size();
    size_t name_end = name_start;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    // Only one meta character is passed over, and literal stays put, so it joins the next
    // fragment. In $$$$A the first try finds no name after three marks; the second starts one mark
    // later and gives a multi slot A after the fragment $.
    if (name_end == name_start) {
      pos = p + m.size();  // a lone meta character stays in the fragment
      continue;
    }
    std::string name(text.substr(name_start, name_end - name_start));
    SlotKind kind = SlotKind::SingleSlot;
    // Three marks win over a transform of the same name; one or two marks mean the same thing.
    if (prefix == 3)
      kind = SlotKind::MultiSlot;
    else if (std::find(transform_names.begin(), transform_names.end(), name) != transform_names.end())
      kind = SlotKind::TransformSlot;
    slotted.fragments.emplace_back(text.substr(literal, p - literal));
    slotted.slots.push_back(TemplateSlot{kind, std::move(name), line_indent_before(text, p)});
    literal = pos = name_end;
  }
  if (slotted.slots.empty()) return FixTemplate{FixTemplate::Plain{std::string(text)}};
  // Added even when empty, so there is one more fragment than slots: f($A) gives the fragments f(
  // and ) around slot A.
  slotted.fragments.emplace_back(text.substr(literal));
  return FixTemplate{std::move(slotted)};
}

void render_fix_template(const FixTemplate& t, const NodeMatch& m, std::string& out) {
  out.clear();
  if (const auto* plain = std::get_if<FixTemplate::Plain>(&t.form)) {
    out += plain->text;
  } else {
    const auto& s = std::get<FixTemplate::Slotted>(t.form);
    if (!s.fragments.empty()) out += s.fragments.front();
    // Bounds the loop so that fragment i + 1 exists for each slot rendered.
    const size_t n = s.fragments.empty() ? 0 : std::min(s.slots.size(), s.fragments.size() - 1);
    for (size_t i = 0; i < n; ++i) {
      append_slot(out, s.slots[i], m.env);
      out += s.fragments[i + 1];
    }
  }
  if (m.node.root == nullptr) return;
  // Runs after the slots are filled, so their lines move too: a slot indented by 2 in the
  // template, for a match on a line indented by 4, ends up at 6.
  uint32_t indent = line_indent_before(m.node.root->source, m.node.start_byte());
  if (indent > 0) indent_after_line_feeds(out, indent);
}

}  // namespace tembic

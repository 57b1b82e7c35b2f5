// FixTemplate: replacement text with meta-variable slots (foo($$$ARGS)),
// parsed once and rendered against a NodeMatch. Rendering keeps multi-line
// replacements aligned: a captured block is first moved to the column of its
// slot inside the template, then the whole result takes the indentation of
// the line on which the matched node starts. Templates are immutable after
// parsing and may be rendered from several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/meta_var_env.h"

namespace tembic {

enum class SlotKind : uint8_t {
  SingleSlot = 0,     // $NAME: the text of a single capture
  MultiSlot = 1,      // $$$NAME: the source span of a multi capture
  TransformSlot = 2,  // $NAME where NAME is a transform variable: its value
};

struct TemplateSlot {
  SlotKind kind = SlotKind::SingleSlot;
  std::string name;  // without meta characters
  // The spaces that begin the template line of the slot, up to the slot.
  uint32_t indentation = 0;

  friend bool operator==(const TemplateSlot&, const TemplateSlot&) = default;
};

struct FixTemplate {
  // A template without any slot.
  struct Plain {
    std::string text;
  };
  // fragments.size() == slots.size() + 1; rendered as fragment 0, slot 0,
  // fragment 1, ..., the last fragment.
  struct Slotted {
    std::vector<std::string> fragments;
    std::vector<TemplateSlot> slots;
  };
  std::variant<Plain, Slotted> form;

  bool is_plain() const { return std::holds_alternative<Plain>(form); }
  // The meta-variable names the slots use, in slot order (none when plain).
  std::vector<std::string_view> used_names() const;
};

// Splits `text` into fragments and slots. `meta` is the language's
// meta-variable character; a slot whose name is one of `transform_names` (and
// whose prefix is not the triple one) reads a transformed value. A meta
// character that starts no name stays literal. Never fails.
FixTemplate parse_fix_template(std::string_view text, char32_t meta,
                               std::span<const std::string_view> transform_names = {});

// Clears `out` and writes the template rendered against `m` into it. Unbound
// slots, and slots whose name is bound in another form, render as nothing.
// Never fails.
void render_fix_template(const FixTemplate& t, const NodeMatch& m, std::string& out);

}  // namespace tembic

// MetaVariable: a meta-variable as written in a pattern, fix template or
// transform ($A, $$A, $_, $$$, $$$ARGS), how its text is read, and the
// process-wide store of meta-variable names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tembic {

enum class MetaVarForm : uint8_t {
  CaptureOne,   // $NAME, $$NAME: one node, bound to the name
  IgnoreOne,    // $_, $_NAME, $$_NAME: one node, nothing bound
  IgnoreMany,   // $$$, $$$_NAME: a run of siblings, nothing bound
  CaptureMany,  // $$$NAME: a run of siblings, bound as a list
};

struct MetaVariable {
  MetaVarForm form = MetaVarForm::IgnoreMany;
  // The text after the meta characters; empty for the two ignore forms.
  std::string name;
  // One meta character before the name: only named nodes match. Read for
  // CaptureOne and IgnoreOne.
  bool named_only = false;

  bool is_ellipsis() const { return form == MetaVarForm::IgnoreMany || form == MetaVarForm::CaptureMany; }
  friend bool operator==(const MetaVariable&, const MetaVariable&) = default;
};

// The meta-variable that the whole of `text` spells with meta character
// `meta`, or none. Name characters are A-Z, 0-9 and "_".
std::optional<MetaVariable> parse_meta_var(std::string_view text, char32_t meta);

}  // namespace tembic

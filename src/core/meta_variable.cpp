/*
 * Reads a meta-variable spelling by testing for the triple prefix first, then for one or two meta
 * characters, and gives none unless the name uses up the rest of the text.
 */
#include "core/meta_variable.h"

#include "base/utf8.h"

namespace tembic {

namespace {

bool is_name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

bool all_name_chars(std::string_view s) {
  for (char c : s)
    if (!is_name_char(c)) return false;
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<MetaVariable> parse_meta_var(std::string_view text, char32_t meta) {
  // Meta characters are compared as whole UTF-8 sequences, so a multi-byte
  // meta character is one character; name characters are ASCII.
  std::string m;
  append_utf8(m, meta);
  const std::string mmm = m + m + m;
  if (text == mmm) return MetaVariable{MetaVarForm::IgnoreMany, {}, false};
  if (starts_with(text, mmm)) {
    std::string_view rest = text.substr(mmm.size());
    if (!all_name_chars(rest)) return std::nullopt;
    // `rest` is not empty here, because the bare triple returned above. A digit may come first in
    // this form: with `$` as meta character, `$$$1A` is accepted with the name `1A`, while `$1A`
    // is rejected below.
    if (rest.front() == '_') return MetaVariable{MetaVarForm::IgnoreMany, {}, false};
    return MetaVariable{MetaVarForm::CaptureMany, std::string(rest), false};
  }
  if (!starts_with(text, m) || text.size() <= m.size()) return std::nullopt;
  std::string_view rest = text.substr(m.size());
  bool named_only = true;
  if (starts_with(rest, m)) {
    named_only = false;
    rest.remove_prefix(m.size());
    // Two meta characters without a name spell nothing, and `rest.front()` below needs a non-empty
    // view.
    if (rest.empty()) return std::nullopt;
  }
  char first = rest.front();
  if (!((first >= 'A' && first <= 'Z') || first == '_') || !all_name_chars(rest)) return std::nullopt;
  if (first == '_') return MetaVariable{MetaVarForm::IgnoreOne, {}, named_only};
  return MetaVariable{MetaVarForm::CaptureOne, std::string(rest), named_only};
}

}  // namespace tembic

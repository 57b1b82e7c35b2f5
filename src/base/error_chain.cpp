/*
 * Renders errors as text. Messages are gathered by following cause(), while debug forms are
 * assembled by DebugForm, which collects payloads through raw() and writes nothing to the output
 * until finish(). A nested error is rendered in its parent's mode.
 */
#include "base/error_chain.h"

#include <cstdio>

#include "base/quoted_text.h"

namespace tembic {

std::string ErrorChainLink::message() const {
  std::string out;
  write_message(out);
  return out;
}

std::string ErrorChainLink::debug(bool alternate) const {
  std::string out;
  write_debug(out, alternate);
  return out;
}

void TextError::write_debug(std::string& out, bool alternate) const {
  DebugForm(out, alternate, debug_name_).text(text_).finish();
}

std::vector<std::string> error_chain_messages(const ErrorChainLink& error) {
  std::vector<std::string> out;
  for (const ErrorChainLink* e = &error; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

namespace {

// Indents the inner lines of an already rendered value too, so nested alternate forms deepen by
// four spaces per level.
std::string indent_lines(const std::string& s) {
  std::string out = "    ";
  for (char ch : s) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) { return quoted_text(s); }

DebugForm& DebugForm::text(std::string_view s) { return raw(debug_quoted(s)); }

DebugForm& DebugForm::character(char32_t c) {
  std::string v = "'";
  append_escaped(v, c, '\'');
  v += '\'';
  return raw(std::move(v));
}

DebugForm& DebugForm::nested(const ErrorChainLink& e) { return raw(e.debug(alternate_)); }

DebugForm& DebugForm::raw(std::string rendered) {
  items_.push_back({std::move(pending_field_), std::move(rendered)});
  // A moved-from string has unspecified contents; clearing it keeps this name off the next
  // payload.
  pending_field_.clear();
  return *this;
}

DebugForm& DebugForm::field(std::string_view name) {
  pending_field_ = std::string(name);
  return *this;
}

void DebugForm::finish() {
  out_ += name_;
  if (items_.empty()) return;
  // The first payload alone picks the bracket style, so name all payloads or none: after an
  // unnamed first one, later names are not printed.
  bool named = !items_.front().field.empty();
  if (!alternate_) {
    out_ += named ? " { " : "(";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out_ += ", ";
      if (named) out_ += items_[i].field + ": ";
      out_ += items_[i].value;
    }
    out_ += named ? " }" : ")";
    return;
  }
  out_ += named ? " {\n" : "(\n";
  for (const Item& it : items_) {
    out_ += indent_lines(named ? it.field + ": " + it.value : it.value);
    out_ += ",\n";
  }
  out_ += named ? "}" : ")";
}

}  // namespace tembic

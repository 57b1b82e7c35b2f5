#include "base/error_chain.h"

#include <cstdio>

#include "base/utf8.h"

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

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  append_utf8(out, c);
}

// Decodes one scalar of valid UTF-8 at `i`, advancing it; a stray byte gives U+FFFD.
char32_t next_scalar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::string indent_lines(const std::string& s) {
  std::string out = "    ";
  for (char ch : s) {
    out += ch;
    if (ch == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) append_escaped(out, next_scalar(s, i), '"');
  out += '"';
  return out;
}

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

/*
 * Decides whether a header is C or C++ by sliding a three-token window over its text and stopping
 * at the first construct that counts as C++. The lexer is told to skip branches compiled only by
 * C++, so a C header with a guarded extern block stays C. lang_of_source runs the scan only for a
 * .h path that resolves to built-in C; other paths keep the answer of lang_of_path.
 */
#include "language/header_language.h"

#include <cstddef>
#include <cstdint>

#include "language/c_tokens.h"
#include "language/support_lang.h"

namespace tembic {
namespace {

bool is_ident(const CToken& t) { return t.type == CTokenType::Ident; }
bool is_punct(const CToken& t, std::string_view p) { return t.type == CTokenType::Punct && t.text == p; }

}  // namespace

bool header_text_is_cpp(std::string_view text) {
  CTokenLexer lex(text, true);
  CToken prev, cur = lex.next(), next = lex.next();
  size_t attribute_depth = 0;  // inside [[...]], where C23 writes gnu::name too
  while (cur.type != CTokenType::End) {
    if (cur.type == CTokenType::RawString) return true;
    if (is_ident(cur)) {
      const std::string_view w = cur.text;
      if (w == "class" && is_ident(next)) return true;
      if (w == "namespace" && (is_ident(next) || is_punct(next, "{"))) return true;
      if (w == "template" && is_punct(next, "<")) return true;
      if (w == "enum" && is_ident(next) && (next.text == "class" || next.text == "struct")) return true;
      // The token before must be one that can end a declaration or open a body, or the start of
      // the text, so a C bit-field such as int public : 3 is not taken for an access label.
      if ((w == "public" || w == "private" || w == "protected") && is_punct(next, ":") &&
          (prev.type == CTokenType::End || is_punct(prev, "{") || is_punct(prev, "}") || is_punct(prev, ";")))
        return true;
      if (w == "using" && is_ident(next) && next.text == "namespace") return true;
    } else if (is_punct(cur, "[[")) {
      ++attribute_depth;
    } else if (is_punct(cur, "]") && attribute_depth > 0 && is_punct(next, "]")) {
      // The lexer joins [[ into one token but gives ]] as two, so the close is found by looking at
      // the next token as well.
      --attribute_depth;
    } else if (is_punct(cur, "::") && attribute_depth == 0 && is_ident(prev) &&
               (is_ident(next) || is_punct(next, "~"))) {
      return true;
    }
    prev = cur;
    cur = next;
    next = lex.next();
  }
  return false;
}

bool language_follows_text(std::string_view path) {
  auto lang = lang_of_path(path);
  return lang && *lang == QzLang::builtin(SupportLang::C) && path_extension(path) == std::optional<std::string_view>("h");
}

std::optional<QzLang> lang_of_source(std::string_view path, std::string_view text) {
  auto lang = lang_of_path(path);
  if (lang && *lang == QzLang::builtin(SupportLang::C) && path_extension(path) == std::optional<std::string_view>("h") &&
      header_text_is_cpp(text))
    return QzLang::builtin(SupportLang::Cpp);
  return lang;
}

}  // namespace tembic

/*
 * Walks the tokens of a text and, after a class key, reads ahead through the head to collect the
 * byte ranges of its macro words, which are overwritten in a copy at the end. The look-ahead runs
 * on its own copy of the lexer, so the outer walk resumes right after the key and still meets
 * classes nested in the body. A head adds ranges only after all of it has been accepted, so a
 * rejected one leaves the shared list untouched.
 */
#include "core/class_head_macros.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "language/c_tokens.h"

namespace tembic {
namespace {

// Tokens a head may span before its base list or body; a longer run is no
// class head this scan takes apart.
constexpr int kMaxHeadTokens = 64;

bool is_ident(const CToken& t) { return t.type == CTokenType::Ident; }
bool is_punct(const CToken& t, std::string_view p) { return t.type == CTokenType::Punct && t.text == p; }

// At least one capital is required: API_2 qualifies, _1 does not.
bool macro_spelling(std::string_view w) {
  bool letter = false;
  for (char c : w) {
    if (c >= 'A' && c <= 'Z') letter = true;
    else if (!(c == '_' || (c >= '0' && c <= '9'))) return false;
  }
  return letter;
}

// Specifiers the grammar reads in a class head itself: never blanked.
bool grammar_specifier(std::string_view w) {
  return w == "__declspec" || w == "alignas" || w == "_Alignas" || w == "__attribute__" || w == "__attribute";
}

// The text is the name alone, while the range also covers the arguments: for ALIGNED(8) the text
// is ALIGNED and the range is 10 bytes long.
struct Word {
  size_t begin = 0, end = 0;  // bytes, the argument list included
  bool has_args = false;
  std::string_view text;
};

// Reads the head after a class key; on success, the byte ranges to blank.
bool scan_head(CTokenLexer lex, std::vector<std::pair<size_t, size_t>>& blank) {
  std::vector<Word> words;
  CToken t = lex.next();
  for (int steps = 0; steps < kMaxHeadTokens; ++steps) {
    // Attributes are stepped over without being recorded, so they are never blanked.
    if (is_punct(t, "[[")) {
      int depth = 1;
      while (depth > 0 && ++steps < kMaxHeadTokens) {
        t = lex.next();
        if (t.type == CTokenType::End) return false;
        if (is_punct(t, "[[")) ++depth;
        else if (is_punct(t, "]")) {
          CToken u = lex.next();
          if (is_punct(u, "]")) --depth;
          t = u;
        }
      }
      t = lex.next();
      continue;
    }
    if (!is_ident(t)) break;
    if (t.text == "final") break;
    Word w{lex.offset_of(t), lex.offset_of(t) + t.text.size(), false, t.text};
    t = lex.next();
    if (is_punct(t, "(")) {
      int depth = 1;
      while (depth > 0 && ++steps < kMaxHeadTokens) {
        t = lex.next();
        if (t.type == CTokenType::End) return false;
        if (is_punct(t, "(")) ++depth;
        else if (is_punct(t, ")")) --depth;
      }
      if (depth > 0) return false;
      w.end = lex.offset_of(t) + 1;
      w.has_args = true;
      t = lex.next();
    }
    words.push_back(w);
  }
  // The last word is the class name, so there must be another before it, and a name cannot carry
  // an argument list.
  if (words.size() < 2 || words.back().has_args) return false;
  if (is_punct(t, "<")) {
    int depth = 1;
    for (int steps = 0; depth > 0 && steps < kMaxHeadTokens; ++steps) {
      t = lex.next();
      if (t.type == CTokenType::End || is_punct(t, ";") || is_punct(t, "{")) return false;
      if (is_punct(t, "<")) ++depth;
      else if (is_punct(t, ">")) --depth;
    }
    if (depth > 0) return false;
    t = lex.next();
  }
  // Only a definition goes on; a forward declaration such as class API Widget; stops here.
  const bool opens = is_punct(t, "{") || is_punct(t, ":") || (is_ident(t) && t.text == "final");
  if (!opens) return false;
  // All words are checked before a range is stored, so one ordinary word rejects the whole head.
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (!grammar_specifier(words[i].text) && !words[i].has_args && !macro_spelling(words[i].text)) return false;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (!grammar_specifier(words[i].text)) blank.emplace_back(words[i].begin, words[i].end);
  return true;
}

}  // namespace

std::optional<std::string> mask_class_head_macros(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> blank;
  CTokenLexer lex(text, false);
  CToken prev;
  for (CToken t = lex.next(); t.type != CTokenType::End; prev = t, t = lex.next()) {
    if (!is_ident(t) || !(t.text == "class" || t.text == "struct" || t.text == "union")) continue;
    if (is_ident(prev) && prev.text == "enum") continue;
    scan_head(lex, blank);
  }
  if (blank.empty()) return std::nullopt;
  std::string out(text);
  // Line feeds inside an argument list survive, which keeps the rows in place.
  for (const auto& [b, e] : blank)
    for (size_t i = b; i < e && i < out.size(); ++i)
      if (out[i] != '\n') out[i] = ' ';
  return out;
}

}  // namespace tembic

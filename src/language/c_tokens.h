// Tokens of C and C++ text for the scans that run before a parse (which
// language a header is written in, which words of a class head are macros):
// identifiers, punctuation ("::" and "[[" as one token each) and literals,
// with comments, line continuations and preprocessor lines left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tembic {

inline bool c_ident_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
inline bool c_ident_char(unsigned char c) { return c_ident_start(c) || (c >= '0' && c <= '9'); }
inline bool c_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

enum class CTokenType : uint8_t { End, Ident, Punct, Literal, RawString };

struct CToken {
  CTokenType type = CTokenType::End;
  std::string_view text;
};

// How a conditional group relates to C++: its branch is compiled only by
// C++ (`#ifdef __cplusplus`), only by C (`#ifndef __cplusplus`), or either.
enum class CppGuard : uint8_t { None, CppBranch, CBranch };

// Tokens of C or C++ text outside comments and preprocessor lines, optionally
// skipping the code of branches that only a C++ compiler sees. Conditional
// nesting is tracked up to a fixed depth; deeper groups count as unguarded.
// Linear in the text; allocates nothing.
class CTokenLexer {
 public:
  // `skip_cpp_branches`: leave out the code of branches only C++ compiles.
  CTokenLexer(std::string_view text, bool skip_cpp_branches) : s_(text), skip_cpp_(skip_cpp_branches) {}
  // Offset of a token's first byte in the text.
  size_t offset_of(const CToken& t) const { return static_cast<size_t>(t.text.data() - s_.data()); }

  CToken next() {
    for (;;) {
      skip_space_and_comments();
      if (i_ >= s_.size()) return {};
      if (at_line_start_ && s_[i_] == '#') {
        directive();
        continue;
      }
      at_line_start_ = false;
      CToken t = lex_one();
      if (!skip_cpp_ || cpp_only_depth_ == 0) return t;
    }
  }

 private:
  static constexpr size_t kMaxDepth = 64;

  void skip_space_and_comments() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        at_line_start_ = true;
        ++i_;
      } else if (c_blank(c)) {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // One directive through its continuation lines; comments inside it are
  // skipped, so a "/*" opened on the line may carry it onto later ones.
  void directive() {
    ++i_;
    std::string_view line = directive_text();
    size_t p = 0;
    auto word = [&]() {
      while (p < line.size() && (c_blank(line[p]) || line[p] == '(' || line[p] == '!')) ++p;
      size_t b = p;
      while (p < line.size() && c_ident_char(static_cast<unsigned char>(line[p]))) ++p;
      return line.substr(b, p - b);
    };
    std::string_view name = word();
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      CppGuard g = CppGuard::None;
      size_t bang = line.find('!');
      std::string_view rest = line.substr(p);
      std::string_view first = word();
      if (first == "defined") first = word();
      const bool plain = rest.find("&&") == std::string_view::npos && rest.find("||") == std::string_view::npos;
      if (first == "__cplusplus" && plain) {
        const bool negated = name == "ifndef" || (name == "if" && bang != std::string_view::npos);
        g = negated ? CppGuard::CBranch : CppGuard::CppBranch;
      }
      push(g);
    } else if (name == "else" || name == "elif" || name == "elifdef" || name == "elifndef") {
      flip();
    } else if (name == "endif") {
      pop();
    }
    at_line_start_ = true;
  }

  std::string_view directive_text() {
    size_t b = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') break;
      if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        size_t b2 = i_;
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        return s_.substr(b, b2 - b);
      } else {
        ++i_;
      }
    }
    return s_.substr(b, i_ - b);
  }

  void push(CppGuard g) {
    if (depth_ < kMaxDepth) {
      guards_[depth_] = g;
      if (g == CppGuard::CppBranch) ++cpp_only_depth_;
    }
    ++depth_;
  }
  void flip() {
    if (depth_ == 0 || depth_ > kMaxDepth) return;
    CppGuard& g = guards_[depth_ - 1];
    if (g == CppGuard::CppBranch) {
      g = CppGuard::CBranch;
      --cpp_only_depth_;
    } else if (g == CppGuard::CBranch) {
      g = CppGuard::CppBranch;
      ++cpp_only_depth_;
    }
  }
  void pop() {
    if (depth_ == 0) return;
    --depth_;
    if (depth_ < kMaxDepth && guards_[depth_] == CppGuard::CppBranch) --cpp_only_depth_;
  }

  void skip_quoted(char quote) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != quote && s_[i_] != '\n') i_ += s_[i_] == '\\' ? 2 : 1;
    if (i_ < s_.size() && s_[i_] == quote) ++i_;
    if (i_ > s_.size()) i_ = s_.size();
  }

  CToken lex_one() {
    const size_t b = i_;
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c_ident_start(c)) {
      while (i_ < s_.size() && c_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
      std::string_view id = s_.substr(b, i_ - b);
      if (i_ < s_.size() && s_[i_] == '"' && !id.empty() && id.back() == 'R' &&
          (id == "R" || id == "u8R" || id == "uR" || id == "UR" || id == "LR")) {
        skip_quoted('"');
        return {CTokenType::RawString, s_.substr(b, i_ - b)};
      }
      if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'') &&
          (id == "L" || id == "u" || id == "U" || id == "u8")) {
        skip_quoted(s_[i_]);
        return {CTokenType::Literal, s_.substr(b, i_ - b)};
      }
      return {CTokenType::Ident, id};
    }
    if (c == '"' || c == '\'') {
      skip_quoted(static_cast<char>(c));
      return {CTokenType::Literal, s_.substr(b, i_ - b)};
    }
    if (c >= '0' && c <= '9') {
      // Digit separators (1'000) are C++14 and C23 alike: part of the number.
      while (i_ < s_.size() && (c_ident_char(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '\''))
        ++i_;
      return {CTokenType::Literal, s_.substr(b, i_ - b)};
    }
    if ((c == ':' || c == '[') && i_ + 1 < s_.size() && s_[i_ + 1] == static_cast<char>(c)) {
      i_ += 2;
      return {CTokenType::Punct, s_.substr(b, 2)};
    }
    ++i_;
    return {CTokenType::Punct, s_.substr(b, 1)};
  }

  std::string_view s_;
  bool skip_cpp_ = false;
  size_t i_ = 0;
  bool at_line_start_ = true;
  CppGuard guards_[kMaxDepth] = {};
  size_t depth_ = 0;
  size_t cpp_only_depth_ = 0;
};


}  // namespace tembic

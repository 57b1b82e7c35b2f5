#include "core/directive_comments.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace tembic {

namespace {

// A backslash ending the line at `i` (before "\n" or "\r\n"): the length of
// the splice, else 0.
size_t line_splice_at(std::string_view t, size_t i) {
  if (t[i] != '\\') return 0;
  if (i + 1 < t.size() && t[i + 1] == '\n') return 2;
  if (i + 2 < t.size() && t[i + 1] == '\r' && t[i + 2] == '\n') return 3;
  return 0;
}

// The end of the block comment opening at `i` (just after "*/", or the end
// of the text when it is not closed).
size_t block_comment_end(std::string_view t, size_t i) {
  size_t close = t.find("*/", i + 2);
  return close == std::string_view::npos ? t.size() : close + 2;
}

// The end of the quoted literal opening at `i`: just after its closing
// quote, or at the line break that ends an unclosed one.
size_t literal_end(std::string_view t, size_t i) {
  const char quote = t[i];
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (size_t s = line_splice_at(t, j)) {
      j += s - 1;
    } else if (t[j] == '\\') {
      ++j;
    } else if (t[j] == quote) {
      return j + 1;
    } else if (t[j] == '\n') {
      return j;
    }
  }
  return t.size();
}

// The end of the line comment opening at `i`: at the line break that is not
// spliced.
size_t line_comment_end(std::string_view t, size_t i) {
  for (size_t j = i + 2; j < t.size(); ++j) {
    if (size_t s = line_splice_at(t, j)) {
      j += s - 1;
    } else if (t[j] == '\n') {
      return j;
    }
  }
  return t.size();
}

// Scans the directive starting at `i` (its "#"); appends the spans of
// one-line block comments followed by more of the directive and returns the
// directive's end (its line break, or the end of the text). A comment that
// spans lines is left alone: masking it would have to remove line breaks.
size_t scan_directive(std::string_view t, size_t i, std::vector<std::pair<size_t, size_t>>& masked) {
  std::vector<std::pair<size_t, size_t>> pending;  // comments not yet followed by content
  size_t j = i + 1;
  while (j < t.size() && t[j] != '\n') {
    if (size_t s = line_splice_at(t, j)) {
      j += s;
      continue;
    }
    const char c = t[j];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++j;
      continue;
    }
    if (c == '/' && j + 1 < t.size() && t[j + 1] == '*') {
      size_t end = block_comment_end(t, j);
      if (t.substr(j, end - j).find('\n') == std::string_view::npos) pending.emplace_back(j, end);
      j = end;
      continue;
    }
    if (c == '/' && j + 1 < t.size() && t[j + 1] == '/') return line_comment_end(t, j);
    masked.insert(masked.end(), pending.begin(), pending.end());
    pending.clear();
    j = (c == '"' || c == '\'') ? literal_end(t, j) : j + 1;
  }
  return j;
}

}  // namespace

std::optional<std::string> mask_directive_comments(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> masked;
  bool line_start = true;  // only white space since the last line break
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      line_start = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '#' && line_start) {
      i = scan_directive(text, i, masked);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = block_comment_end(text, i);
      line_start = false;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = line_comment_end(text, i);
    } else if (c == '"' || c == '\'') {
      i = literal_end(text, i);
      line_start = false;
    } else if (size_t s = line_splice_at(text, i)) {
      i += s;
    } else {
      line_start = false;
      ++i;
    }
  }
  if (masked.empty()) return std::nullopt;
  std::string out(text);
  for (auto [begin, end] : masked) out.replace(begin, end - begin, end - begin, ' ');
  return out;
}

}  // namespace tembic

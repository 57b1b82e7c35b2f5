#include "walk/ignore_glob.h"

#include <cstddef>

namespace tembic {
namespace {

// Exhausted: the text ended while the pattern still needed a character; no
// later start of a star can help then, which keeps star backtracking linear.
enum class Outcome { Match, NoMatch, Exhausted, Abort };

bool class_member(std::string_view name, unsigned char c) {
  if (name == "alnum") return (c >= '0' && c <= '9') || class_member("alpha", c);
  if (name == "alpha") return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return c > 0x20 && c < 0x7F;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7F;
  if (name == "punct") return c > 0x20 && c < 0x7F && !class_member("alnum", c);
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
  return false;
}

// Matches the class starting after "[" at p[i]; sets `end` to the index after "]".
Outcome match_class(std::string_view p, size_t i, unsigned char c, size_t& end) {
  bool negated = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negated = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (true) {
    if (i >= p.size()) return Outcome::Abort;
    unsigned char pc = static_cast<unsigned char>(p[i]);
    if (pc == ']' && !first) break;
    first = false;
    if (pc == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t close = p.find(":]", i + 2);
      if (close == std::string_view::npos) return Outcome::Abort;
      std::string_view name = p.substr(i + 2, close - (i + 2));
      if (!name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos) {
        if (class_member(name, c)) hit = true;
        i = close + 2;
        continue;
      }
    }
    if (pc == '\\') {
      if (++i >= p.size()) return Outcome::Abort;
      pc = static_cast<unsigned char>(p[i]);
    }
    unsigned char lo = pc;
    unsigned char hi = pc;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      i += 2;
      hi = static_cast<unsigned char>(p[i]);
      if (hi == '\\') {
        if (++i >= p.size()) return Outcome::Abort;
        hi = static_cast<unsigned char>(p[i]);
      }
    }
    if (c >= lo && c <= hi) hit = true;
    ++i;
  }
  end = i + 1;
  return hit != negated ? Outcome::Match : Outcome::NoMatch;
}

Outcome match_from(std::string_view p, size_t pi, std::string_view t, size_t ti) {
  while (pi < p.size()) {
    char pc = p[pi];
    switch (pc) {
      case '\\':
        if (pi + 1 >= p.size()) return Outcome::Abort;
        if (ti >= t.size()) return Outcome::Exhausted;
        if (t[ti] != p[pi + 1]) return Outcome::NoMatch;
        pi += 2;
        ++ti;
        continue;
      case '?':
        if (ti >= t.size()) return Outcome::Exhausted;
        if (t[ti] == '/') return Outcome::NoMatch;
        ++pi;
        ++ti;
        continue;
      case '[': {
        if (ti >= t.size()) return Outcome::Exhausted;
        if (t[ti] == '/') return Outcome::NoMatch;
        size_t end = 0;
        Outcome o = match_class(p, pi + 1, static_cast<unsigned char>(t[ti]), end);
        if (o != Outcome::Match) return o;
        pi = end;
        ++ti;
        continue;
      }
      case '*': {
        size_t stars_end = pi;
        while (stars_end < p.size() && p[stars_end] == '*') ++stars_end;
        bool at_component_start = pi == 0 || p[pi - 1] == '/';
        bool at_component_end = stars_end == p.size() || p[stars_end] == '/';
        if (stars_end - pi >= 2 && at_component_start && at_component_end) {
          if (stars_end == p.size()) return Outcome::Match;  // "x/**": anything below
          // "**/": zero or more whole components.
          size_t rest = stars_end + 1;
          size_t pos = ti;
          while (true) {
            Outcome o = match_from(p, rest, t, pos);
            if (o != Outcome::NoMatch) return o;
            size_t slash = t.find('/', pos);
            if (slash == std::string_view::npos) return Outcome::NoMatch;
            pos = slash + 1;
          }
        }
        // Ordinary star(s): any run of characters other than "/".
        size_t rest = stars_end;
        if (rest == p.size()) return t.find('/', ti) == std::string_view::npos ? Outcome::Match : Outcome::NoMatch;
        for (size_t pos = ti;; ++pos) {
          Outcome o = match_from(p, rest, t, pos);
          if (o != Outcome::NoMatch) return o;
          if (pos >= t.size() || t[pos] == '/') return Outcome::NoMatch;
        }
      }
      default:
        if (ti >= t.size()) return Outcome::Exhausted;
        if (t[ti] != pc) return Outcome::NoMatch;
        ++pi;
        ++ti;
        continue;
    }
  }
  return ti == t.size() ? Outcome::Match : Outcome::NoMatch;
}

}  // namespace

bool ignore_glob_match(std::string_view pattern, std::string_view text) {
  return match_from(pattern, 0, text, 0) == Outcome::Match;
}

}  // namespace tembic

#include "walk/ignore_glob.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace tembic {
namespace {

constexpr size_t kNone = std::string_view::npos;

// The members of a "[:name:]" class among the ASCII bytes, as git's ctype
// table has them; none for a name git does not know.
std::optional<std::bitset<256>> named_class(std::string_view name) {
  auto is_alpha = [](unsigned c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  auto is_digit = [](unsigned c) { return c >= '0' && c <= '9'; };
  bool (*test)(unsigned) = nullptr;
  if (name == "alnum") test = [](unsigned c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  else if (name == "alpha") test = is_alpha;
  else if (name == "blank") test = [](unsigned c) { return c == ' ' || c == '\t'; };
  else if (name == "cntrl") test = [](unsigned c) { return c < 0x20 || c == 0x7F; };
  else if (name == "digit") test = is_digit;
  else if (name == "graph") test = [](unsigned c) { return c > 0x20 && c < 0x7F; };
  else if (name == "lower") test = [](unsigned c) { return c >= 'a' && c <= 'z'; };
  else if (name == "print") test = [](unsigned c) { return c >= 0x20 && c < 0x7F; };
  else if (name == "punct")
    test = [](unsigned c) {
      return c > 0x20 && c < 0x7F && !(c >= '0' && c <= '9') && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    };
  else if (name == "space") test = [](unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  else if (name == "upper") test = [](unsigned c) { return c >= 'A' && c <= 'Z'; };
  else if (name == "xdigit")
    test = [](unsigned c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
  if (test == nullptr) return std::nullopt;
  std::bitset<256> set;
  for (unsigned c = 0; c < 128; ++c)
    if (test(c)) set.set(c);
  return set;
}

// Reads the class whose "[" is at p[open], in git's way: a "]" right after
// the "[" (or its "!"/"^") is a member, "a-z" is a range unless the "-" ends
// the class, "[:" up to the next "]" is a named class when that "]" follows a
// ":" and a literal "[" otherwise. Returns the index after the closing "]",
// or kNone when the class is malformed.
size_t read_class(std::string_view p, size_t open, std::bitset<256>& out) {
  size_t i = open + 1;
  if (i >= p.size()) return kNone;
  const bool negated = p[i] == '!' || p[i] == '^';
  if (negated && ++i >= p.size()) return kNone;
  std::bitset<256> set;
  unsigned prev = 0;  // the previous single member; 0 after a range or a named class
  while (true) {
    unsigned c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      if (++i >= p.size()) return kNone;
      c = static_cast<unsigned char>(p[i]);
      set.set(c);
    } else if (c == '-' && prev != 0 && i + 1 < p.size() && p[i + 1] != ']') {
      c = static_cast<unsigned char>(p[++i]);
      if (c == '\\') {
        if (++i >= p.size()) return kNone;
        c = static_cast<unsigned char>(p[i]);
      }
      for (unsigned x = prev; x <= c; ++x) set.set(x);
      c = 0;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t close = p.find(']', i + 2);
      if (close == kNone) return kNone;
      if (close == i + 2 || p[close - 1] != ':') {
        set.set('[');  // no ":]": the "[" is a member and reading goes on at the ":"
      } else {
        auto named = named_class(p.substr(i + 2, close - 1 - (i + 2)));
        if (!named) return kNone;
        set |= *named;
        i = close;
        c = 0;
      }
    } else {
      set.set(c);
    }
    prev = c;
    if (++i >= p.size()) return kNone;
    if (p[i] == ']') break;
  }
  if (negated) set.flip();
  set.reset('/');
  out = set;
  return i + 1;
}

}  // namespace

IgnoreGlob IgnoreGlob::compile(std::string_view p) {
  IgnoreGlob g;
  auto literal = [&g](char c) {
    if (g.steps_.empty() || g.steps_.back().kind != Kind::Literal) g.steps_.push_back(Step{Kind::Literal});
    g.steps_.back().literal.push_back(c);
  };
  // git compares the literal text before the first wildcard on its own and
  // matches the rest as a pattern of its own, so a "**" right there counts
  // as starting a component whatever precedes it.
  const size_t first_wildcard = p.find_first_of("*?[\\");
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {
        g.never_ = true;
        return g;
      }
      literal(p[i + 1]);
      i += 2;
    } else if (c == '?') {
      g.steps_.push_back(Step{Kind::OneByte});
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      size_t end = read_class(p, i, set);
      if (end == kNone) {
        g.never_ = true;
        return g;
      }
      g.steps_.push_back(Step{Kind::Class, static_cast<uint32_t>(g.classes_.size())});
      g.classes_.push_back(set);
      i = end;
    } else if (c == '*') {
      size_t end = i;
      while (end < p.size() && p[end] == '*') ++end;
      const bool starts_component = i == first_wildcard || p[i - 1] == '/';
      const bool slash_next = end < p.size() && p[end] == '/';
      const bool escaped_slash_next = end + 1 < p.size() && p[end] == '\\' && p[end + 1] == '/';
      if (end - i >= 2 && starts_component && (end == p.size() || slash_next || escaped_slash_next)) {
        if (slash_next) {
          g.steps_.push_back(Step{Kind::Components});
          ++end;  // the "/" belongs to the step
        } else {
          g.steps_.push_back(Step{Kind::AnyRun});  // at the end, or before a "\/" that must follow
        }
      } else if (g.steps_.empty() || g.steps_.back().kind != Kind::Star) {
        g.steps_.push_back(Step{Kind::Star});
      }
      i = end;
    } else {
      literal(c);
      ++i;
    }
  }
  return g;
}

bool IgnoreGlob::matches(std::string_view t) const {
  if (never_) return false;
  // Literal text at either end must be there: most paths fail on it at once.
  if (steps_.empty()) return t.empty();
  if (steps_.front().kind == Kind::Literal && !t.starts_with(steps_.front().literal)) return false;
  if (steps_.back().kind == Kind::Literal && !t.ends_with(steps_.back().literal)) return false;
  if (steps_.size() == 1 && steps_.front().kind == Kind::Literal) return t.size() == steps_.front().literal.size();
  const size_t n = t.size();
  // reach[j]: the steps so far can match exactly the first j bytes.
  uint8_t local[512];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* reach = local;
  if (n + 1 > sizeof local) {
    heap = std::make_unique<uint8_t[]>(n + 1);
    reach = heap.get();
  }
  for (size_t j = 0; j <= n; ++j) reach[j] = 0;
  reach[0] = 1;
  size_t lo = 0;  // the first reachable position
  for (const Step& s : steps_) {
    switch (s.kind) {
      case Kind::Literal: {
        const size_t len = s.literal.size();
        for (size_t j = n + 1; j-- > lo;) {
          bool hit = j >= lo + len && reach[j - len] && t.compare(j - len, len, s.literal) == 0;
          reach[j] = hit ? 1 : 0;
        }
        break;
      }
      case Kind::OneByte:
      case Kind::Class: {
        const std::bitset<256>* set = s.kind == Kind::Class ? &classes_[s.index] : nullptr;
        for (size_t j = n; j > lo; --j) {
          const unsigned char c = static_cast<unsigned char>(t[j - 1]);
          reach[j] = reach[j - 1] && (set ? set->test(c) : c != '/') ? 1 : 0;
        }
        reach[lo] = 0;
        break;
      }
      case Kind::Star:
        for (size_t j = lo + 1; j <= n; ++j)
          if (!reach[j] && reach[j - 1] && t[j - 1] != '/') reach[j] = 1;
        break;
      case Kind::AnyRun:
        for (size_t j = lo; j <= n; ++j) reach[j] = 1;
        break;
      case Kind::Components: {
        bool seen = false;  // some position before j is reachable
        for (size_t j = lo; j <= n; ++j) {
          const bool was = reach[j] != 0;
          if (seen && t[j - 1] == '/') reach[j] = 1;
          seen = seen || was;
        }
        break;
      }
    }
    while (lo <= n && !reach[lo]) ++lo;
    if (lo > n) return false;
  }
  return reach[n] != 0;
}

bool ignore_glob_match(std::string_view pattern, std::string_view text) {
  return IgnoreGlob::compile(pattern).matches(text);
}

}  // namespace tembic

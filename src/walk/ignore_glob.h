// Glob matching of ignore-file patterns against slash-separated paths, as git
// matches them: "*" and "?" never cross a "/", "[...]" classes (with "!" or
// "^" negation, ranges and "[:name:]" classes) never match "/", "\" escapes,
// and "**" as a whole path component ("**/x", "x/**", "a/**/b") matches any
// number of components. A pattern is compiled once into steps; matching runs
// them over the text as a set of reachable positions, so its time is at most
// the number of steps times the text's length whatever the pattern.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tembic {

class IgnoreGlob {
 public:
  // Compiles `pattern`. A malformed pattern (an unclosed class, an unknown
  // "[:name:]" class, a trailing "\") gives a glob that matches nothing.
  static IgnoreGlob compile(std::string_view pattern);

  // Whether `text` matches in full.
  bool matches(std::string_view text) const;

 private:
  enum class Kind : uint8_t {
    Literal,    // the bytes of `literal`
    OneByte,    // "?": any byte but "/"
    Class,      // "[...]": a byte of classes_[index], never "/"
    Star,       // "*": any run of bytes without "/"
    AnyRun,     // a trailing "**": any run of bytes
    Components  // "**/": nothing, or any run of bytes that ends with "/"
  };
  struct Step {
    explicit Step(Kind k, uint32_t i = 0) : kind(k), index(i) {}
    Kind kind;
    uint32_t index;  // Class: into classes_
    std::string literal;
  };
  std::vector<Step> steps_;
  std::vector<std::bitset<256>> classes_;
  bool never_ = false;
};

// IgnoreGlob::compile(pattern).matches(text).
bool ignore_glob_match(std::string_view pattern, std::string_view text);

}  // namespace tembic

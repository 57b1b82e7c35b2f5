// IgnoreRules: the patterns of one ignore file (".gitignore", ".ignore",
// "info/exclude", the global excludes file) and their verdict on a path.
// Syntax as git reads it: blank lines and "#" comments skipped, "\" escapes,
// trailing blanks cut unless escaped, "!" negates, a trailing "/" limits the
// pattern to directories, a "/" at the start or in the middle anchors it to
// the file's own directory, otherwise it matches the last component at any
// depth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "walk/ignore_glob.h"

namespace tembic {

enum class IgnoreVerdict : uint8_t { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  // Parses the text of an ignore file. Patterns that cannot match anything
  // (a lone "!", a lone "/") are dropped.
  static IgnoreRules parse(std::string_view text);

  // The verdict of the last pattern that matches `rel`, a path relative to
  // the ignore file's directory with "/" separators and no leading "/".
  IgnoreVerdict match(std::string_view rel, bool is_dir) const;

  bool empty() const { return rules_.empty(); }

 private:
  struct Rule {
    IgnoreGlob glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;
  };
  std::vector<Rule> rules_;
};

}  // namespace tembic

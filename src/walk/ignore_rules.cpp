/*
 * Turns ignore-file text into an ordered list of compiled rules and asks them about a path. The
 * parser strips each line's markers into flags before compiling the rest, and matching scans the
 * rules backwards, so the first hit is the file's last matching line.
 */
#include "walk/ignore_rules.h"

namespace tembic {
namespace {

// Cuts trailing blanks that are not escaped by a backslash.
std::string_view trim_trailing_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    size_t backslashes = 0;
    for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;  // "\ " keeps its blank
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Goes before the blank trimming, which stops at a "\r" and would leave blanks before a CRLF
    // in the pattern.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_blanks(line);
    if (line.empty()) continue;
    Rule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // A "/" anywhere but at the end anchors the pattern.
    bool anchored = line.find('/') != std::string_view::npos;
    // Cut only after anchoring is decided: "/build" compiles as "build" but is matched against the
    // whole relative path, so "src/build" does not match.
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    rule.basename_only = !anchored;
    rule.glob = IgnoreGlob::compile(line);
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

IgnoreVerdict IgnoreRules::match(std::string_view rel, bool is_dir) const {
  std::string_view base = rel;
  if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  for (size_t i = rules_.size(); i-- > 0;) {
    const Rule& r = rules_[i];
    if (r.dir_only && !is_dir) continue;
    if (r.glob.matches(r.basename_only ? base : rel)) {
      return r.negated ? IgnoreVerdict::Whitelist : IgnoreVerdict::Ignore;
    }
  }
  return IgnoreVerdict::None;
}

}  // namespace tembic

// TransformRegex: compiling the `replace` expression of a transformation,
// and the split of its alternatives that run to the end of the text.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/records/transformation.h"

namespace tembic {
namespace {

constexpr std::string_view kToEnd = "[\\s\\S]*$";

struct Alternative {
  std::string_view text;
  int groups = 0;               // capture groups it opens
  size_t last_class = std::string_view::npos;  // offset of its last top-level class
};

// The top-level alternatives of `source`, which the engine has accepted.
// None where it holds a form whose meaning a split could change or that this
// reading does not follow: flags and named or other special groups, quoting,
// and named character classes inside brackets.
std::optional<std::vector<Alternative>> alternatives(std::string_view source) {
  std::vector<Alternative> out;
  size_t begin = 0, i = 0;
  int depth = 0, groups = 0;
  size_t last_class = std::string_view::npos;
  while (i < source.size()) {
    const char c = source[i];
    if (c == '\\') {
      if (i + 1 < source.size() && (source[i + 1] == 'Q' || source[i + 1] == 'E')) return std::nullopt;
      i += 2;
    } else if (c == '[') {
      if (depth == 0) last_class = i - begin;
      size_t j = i + 1;
      if (j < source.size() && source[j] == '^') ++j;
      if (j < source.size() && source[j] == ']') ++j;  // a "]" first is a member
      while (j < source.size() && source[j] != ']') {
        if (source[j] == '\\') {
          ++j;
        } else if (source[j] == '[' && j + 1 < source.size() && source[j + 1] == ':') {
          return std::nullopt;
        }
        ++j;
      }
      if (j >= source.size()) return std::nullopt;
      i = j + 1;
    } else if (c == '(') {
      if (i + 1 < source.size() && source[i + 1] == '?') {
        if (i + 2 >= source.size() || source[i + 2] != ':') return std::nullopt;
      } else {
        ++groups;
      }
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (c == '|' && depth == 0) {
      out.push_back({source.substr(begin, i - begin), groups, last_class});
      begin = ++i;
      groups = 0;
      last_class = std::string_view::npos;
    } else {
      ++i;
    }
  }
  out.push_back({source.substr(begin), groups, last_class});
  return out;
}

std::shared_ptr<const TailCutRegex> tail_cut_of(std::string_view source, const RE2::Options& options) {
  std::optional<std::vector<Alternative>> alts = alternatives(source);
  if (!alts) return nullptr;
  auto cut = std::make_shared<TailCutRegex>();
  std::string heads;
  int group = 1;
  bool any = false;
  for (const Alternative& a : *alts) {
    const bool to_end = a.last_class != std::string_view::npos && a.last_class + kToEnd.size() == a.text.size() &&
                        a.text.substr(a.last_class) == kToEnd;
    any = any || to_end;
    const std::string_view head = to_end ? a.text.substr(0, a.last_class) : a.text;
    if (alts->size() == 1) {
      heads = head;
      cut->branch_group.push_back(0);
    } else {
      if (!heads.empty()) heads += '|';
      heads += '(';
      heads += head;
      heads += ')';
      cut->branch_group.push_back(group);
      group += 1 + a.groups;
    }
    cut->to_end.push_back(to_end);
  }
  if (!any) return nullptr;
  auto regex = std::make_shared<const RE2>(heads, options);
  if (!regex->ok()) return nullptr;
  cut->heads = std::move(regex);
  return cut;
}

}  // namespace

Result<TransformRegex, std::string> TransformRegex::compile(std::string source) {
  RE2::Options options;  // the engine's defaults
  options.set_log_errors(false);  // a bad user expression is reported, not logged
  auto regex = std::make_shared<const RE2>(source, options);
  if (!regex->ok()) return fail(regex->error());
  std::shared_ptr<const TailCutRegex> cut = tail_cut_of(source, options);
  return TransformRegex(std::move(source), std::move(regex), std::move(cut));
}

}  // namespace tembic

// Rule sources: normalisation, error prefixes and the rule-set digest.
#include <algorithm>
#include <cstddef>

#include "base/xxh3.h"
#include "outline/compile_rules.h"
#include "outline/rule_set.h"

namespace tembic {

std::string prefix_error_text(const RuleSource& source, std::string detail) {
  std::string out;
  out.reserve(source.name.size() + 2 + detail.size());
  out += source.name;
  out += ": ";
  out += detail;
  return out;
}

// Works on a sorted copy, so the result does not depend on the order in which the sources arrive.
// Exact duplicates collapse into one.
Result<std::vector<RuleSource>, std::string> collect_rule_sources(const std::vector<RuleSource>& sources) {
  std::vector<RuleSource> sorted(sources);
  std::stable_sort(sorted.begin(), sorted.end(), [](const RuleSource& a, const RuleSource& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.text < b.text;
  });
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Sorting by name first puts equal names side by side, and the erase has dropped equal pairs, so
  // neighbours with one name must differ in text.
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].name == sorted[i - 1].name) {
      return fail("rule source '" + sorted[i].name + "' provided twice with different contents");
    }
  }
  return sorted;
}

namespace {

// The length ahead of the text marks where it ends, so zero bytes or a tag inside the text are not
// taken for the start of the next source.
void feed_source(Xxh3Stream& state, std::string_view tag, const RuleSource& source) {
  state.byte(0);
  state.text(tag);
  state.byte(0);
  state.text(source.name);
  state.byte(0);
  state.u64(source.text.size());
  state.text(source.text);
}

}  // namespace

// The digest depends on the order of each source list; collect_rule_sources is what gives a list a
// fixed order.
uint64_t rule_set_digest(std::string_view builtin_text, const std::vector<RuleSource>& outline_sources,
                         const std::vector<RuleSource>& ref_spec_sources, const std::optional<RuleSource>& injections) {
  Xxh3Stream state;
  state.text(builtin_text);
  for (const RuleSource& s : outline_sources) feed_source(state, "source", s);
  for (const RuleSource& s : ref_spec_sources) feed_reference_table_source_digest(state, s.name, s.text);
  if (injections) feed_source(state, "injections", *injections);
  return xxh3_state_digest(state);
}

}  // namespace tembic

// compile_rules: source normalisation, the rule-set digest and the parallel
// per-language compilation.
#include "outline/compile_rules.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "base/parallel.h"
#include "base/xxh3.h"
#include "config/utility_maps.h"
#include "outline/builtin_rules.h"

namespace tembic {

namespace {

// Turns one build's rule sources into per-language extractors, paired with the reference tables
// and a digest of the inputs. compile_rules gathers built-in and user rules into one flat list,
// which compile_languages_parallel splits into a LanguageGroup per language. Each pool task then
// consumes its own group's rules and leaves either an extractor or an error there, so tasks share
// only the index of the earliest failure. Once the pool is done, a single thread reads the groups
// in order and builds the map or returns the first error.
struct LanguageGroup {
  QzLang language;
  std::vector<SerializableOutlineRule> rules;
  std::optional<CombinedExtractor> extractor;
  std::optional<std::string> error;
};

// Groups in order of each language's first rule.
std::vector<LanguageGroup> group_by_language(std::vector<SerializableOutlineRule> rules) {
  std::vector<LanguageGroup> groups;
  std::unordered_map<QzLang, std::size_t, QzLangHash> index;
  for (SerializableOutlineRule& rule : rules) {
    const QzLang lang = outline_rule_common(rule).language;
    // The current size is the index a new group would get; for a language already seen, emplace
    // changes nothing and yields the earlier index. Rules for languages A, B, A give group 0 the
    // first and third rule and group 1 the second.
    auto [it, inserted] = index.emplace(lang, groups.size());
    if (inserted) groups.push_back(LanguageGroup{lang, {}, std::nullopt, std::nullopt});
    groups[it->second].rules.push_back(std::move(rule));
  }
  return groups;
}

void compile_group(LanguageGroup& group) {
  // The rules are moved out, so a group can be compiled only once. Exceptions become error text
  // here, so that they are reported like other failures instead of leaving the pool task.
  try {
    auto compiled = compile_outline_rules(std::move(group.rules), keep_everything_filter(),
                                          std::make_shared<GlobalUtilMap>(), std::make_shared<ParameterizedUtilMap>());
    if (compiled.ok()) {
      group.extractor.emplace(std::move(compiled).value());
    } else {
      group.error = "compile " + display_language(group.language) + " rules: " + fmt_rule_doc_error(compiled.error());
    }
  } catch (const std::exception& e) {
    group.error = "compile " + display_language(group.language) + " rules panicked: " + e.what() + " (invariant)";
  } catch (...) {
    group.error = "compile " + display_language(group.language) + " rules panicked (invariant)";
  }
}

// Runs the per-language compile tasks on the pool, one task per group. A
// group is skipped once a group before it has failed, so every group before
// the earliest failure is always compiled and the reported failure does not
// depend on scheduling.
void par_compile_outline_rules(std::vector<LanguageGroup>& groups) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> first_failed{kNone};
  par::parallel_for(
      tbb::blocked_range<std::size_t>(0, groups.size(), 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // The comparison is strict: after group 3 fails, groups 4 and up are skipped, while 0 to
          // 2 still run because one of them could fail and take precedence.
          if (first_failed.load(std::memory_order_acquire) < i) return;
          compile_group(groups[i]);
          if (!groups[i].error) continue;
          std::size_t seen = first_failed.load(std::memory_order_acquire);
          // Keeps the minimum of all failing indices. If 5 is recorded and group 2 fails, 2
          // replaces it; if another task stores 1 first, the exchange fails, reloads seen as 1,
          // and the loop ends.
          while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
          }
        }
      },
      tbb::simple_partitioner());
}

}  // namespace

Result<ExtractorMap, std::string> compile_languages_parallel(std::vector<SerializableOutlineRule> rules) {
  std::vector<LanguageGroup> groups = group_by_language(std::move(rules));
  par_compile_outline_rules(groups);
  ExtractorMap map;
  for (LanguageGroup& group : groups) {
    // Skipped groups have neither error nor extractor, but each stands behind a failed one, so
    // this pass must finish before the extractors are examined.
    if (group.error) return fail(std::move(*group.error));
  }
  for (LanguageGroup& group : groups) {
    if (!group.extractor) return fail(std::string("compile rules: a language was not compiled (invariant)"));
    map.emplace(group.language, std::move(*group.extractor));
  }
  return map;
}

Result<CompiledRules, std::string> compile_rules(const std::vector<RuleSource>& outline_sources,
                                                 const std::vector<RuleSource>& ref_spec_sources,
                                                 const std::optional<RuleSource>& injections) {
  if (outline_sources.empty() && ref_spec_sources.empty() && !injections) return builtin_outline_rules();

  auto outline = collect_rule_sources(outline_sources);
  if (!outline.ok()) return fail(std::move(outline).error());
  auto ref_specs = collect_rule_sources(ref_spec_sources);
  if (!ref_specs.ok()) return fail(std::move(ref_specs).error());

  // Taken over the normalised lists, so the order of the sources and exact duplicates among them
  // do not change the digest.
  const uint64_t digest = rule_set_digest(builtin_outline_text(), outline.value(), ref_specs.value(), injections);

  auto parsed = parse_outline_rule_documents(builtin_outline_text());
  if (!parsed.ok()) return fail("parse rules: " + parsed.error().display());
  // Built-in rules go first, so their languages also come first in group order, and with it in the
  // choice of which failure is reported.
  std::vector<SerializableOutlineRule> rules = std::move(parsed).value();
  for (const RuleSource& source : outline.value()) {
    auto user = parse_outline_rule_documents(source.text);
    if (!user.ok()) return fail("parse outline rules from " + source.name + ": " + user.error().display());
    for (SerializableOutlineRule& rule : user.value()) rules.push_back(std::move(rule));
  }

  // Stays default-constructed when there are no reference-table sources.
  UserReferenceTables table;
  if (!ref_specs.value().empty()) {
    std::vector<ReferenceTableSource> ref_tables;
    ref_tables.reserve(ref_specs.value().size());
    for (const RuleSource& s : ref_specs.value()) ref_tables.push_back({s.name, s.text});
    auto admitted = admit_reference_table_sources(ref_tables);
    if (!admitted.ok()) return fail(std::move(admitted).error());
    table = std::move(admitted).value();
  }

  auto extractors = compile_languages_parallel(std::move(rules));
  if (!extractors.ok()) return fail(std::move(extractors).error());
  return CompiledRules{OutlineRuleSet::compiled(std::move(extractors).value()), std::move(table), digest};
}

}  // namespace tembic

// CombinedExtractor: one language's outline rules compiled once, with the
// item rules indexed by the node kinds they can match (one index per rule
// family) and the member rules indexed by parent rule id and node kind, plus
// the filter the walk applies to what it finds. Immutable once built; shared
// read-only by every extraction thread without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "base/result.h"
#include "config/predicate.h"
#include "config/rule_config.h"
#include "config/rule_errors.h"
#include "core/fix_template.h"
#include "outline/outline_item.h"
#include "outline/outline_rule.h"
#include "outline/symbol_kind.h"

namespace tembic {

struct GlobalUtilMap;
struct ParameterizedUtilMap;

// The error of compiling outline rules; its message is its whole display.
using RuleDocError = OutlineRuleError;

// 0 passes everything, 1 only records whose flag is true, 2 only false ones.
enum class BoolFilter : uint8_t { Any = 0, OnlyTrue = 1, OnlyFalse = 2 };

constexpr bool bool_filter_accepts(BoolFilter f, bool flag) {
  return f == BoolFilter::Any || (f == BoolFilter::OnlyTrue) == flag;
}

struct OutlineFilter {
  // Present: an item passes only when its symbol type is listed.
  std::optional<std::vector<SymbolKind>> symbol_types;
  // Present: an item passes only when the pattern finds a match in its name
  // or, failing that, in its signature.
  std::shared_ptr<const re2::RE2> name_pattern;
  // Absent: member rules are dropped and no members are extracted; false:
  // members without signatures; true: with signatures.
  std::optional<bool> members = true;
  BoolFilter member_visibility = BoolFilter::Any;
  bool item_signatures = true;
  BoolFilter imports = BoolFilter::Any;
  BoolFilter exported = BoolFilter::Any;
};

// The filter of every extractor the system builds: everything passes, with
// signatures.
OutlineFilter keep_everything_filter();

struct CompiledItemRule {
  CompiledOutlineRule rule;
  CompiledPredicate is_import;    // default false
  CompiledPredicate is_exported;  // default true
  std::optional<FixTemplate> member_of;
  bool nested = false;
  bool transparent = false;
  bool swallow_recovery = false;
  bool recovery_only = false;
  bool continues_previous = false;
};

struct CompiledMemberRule {
  CompiledOutlineRule rule;
  CompiledPredicate is_public;  // default true
  std::vector<std::string> parent_rule_ids;
};

// Per node kind id, indices into CombinedExtractor::items, ascending (rule
// order). A kind id at or beyond the size has no rules.
using KindIndexedRules = std::vector<std::vector<uint32_t>>;

inline const std::vector<uint32_t> kNoKindRules;

// The rules of `kind` in `slots`, empty when it has none. Inline: the walks
// ask it at every node.
inline const std::vector<uint32_t>& rules_for_kind(const KindIndexedRules& slots, uint16_t kind) {
  return kind < slots.size() ? slots[kind] : kNoKindRules;
}

struct CombinedExtractor {
  std::vector<CompiledItemRule> items;  // rule order
  KindIndexedRules walk_rules;          // neither nested nor recovery_only
  KindIndexedRules nested_rules;
  KindIndexedRules swallow_rules;  // also in walk_rules unless recovery_only/nested
  KindIndexedRules recovery_rules;
  std::vector<CompiledMemberRule> members;  // rule order
  OutlineFilter filter;
  // Parent rule id to node kind id to indices into `members`, ascending.
  std::unordered_map<std::string, std::unordered_map<uint16_t, std::vector<uint32_t>>> members_by_parent;

  // Whether any slot of `slots` holds a rule.
  static bool any_rules(const KindIndexedRules& slots);
};

// Compiles one language's rules (consumed; built-in ones first, then user
// ones) into its extractor. Steps, the first error ending the call with
// nothing kept: every member rule's parents are checked against the rule ids
// (UnknownParentRule, MemberAsParent) before anything is compiled; then each
// rule in order, dropping those the filter rejects by a constant; then the
// kind indexes. `global_utils` and `parameterized_utils` are the extractor's
// shared registries, a fresh pair per extractor.
Result<CombinedExtractor, RuleDocError> compile_outline_rules(
    std::vector<SerializableOutlineRule> rules, OutlineFilter filter,
    std::shared_ptr<GlobalUtilMap> global_utils, std::shared_ptr<ParameterizedUtilMap> parameterized_utils);

// The names of the rule's `transform` entries, or none without `transform`.
std::optional<std::vector<std::string>> collect_map_keys(const SerializableOutlineRule& rule);

// The filter test of a finished item: symbol types, name pattern (name, else
// signature), imports and exported.
bool accept_outline_item(const OutlineFilter& filter, const OutlineItem& item);

// The display form of `e` (its whole message).
std::string fmt_rule_doc_error(const RuleDocError& e);

}  // namespace tembic

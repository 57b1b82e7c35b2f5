// Compiling one language's outline rules into its CombinedExtractor.
#include "outline/combined_extractor.h"

#include <unordered_map>
#include <utility>

#include "config/fixer.h"
#include "config/utility_maps.h"

namespace tembic {

namespace {

// Returns true when the flag's value is known without a syntax node: a missing predicate takes the
// value of `absent`, a literal bool its own. For other predicates it returns false and leaves
// `constant` unset by this call.
bool predicate_constant_or(const std::optional<SerializablePredicate>& p, bool absent, bool& constant) {
  if (!p) {
    constant = absent;
    return true;
  }
  if (const bool* b = std::get_if<bool>(&*p)) {
    constant = *b;
    return true;
  }
  return false;
}

// Whether `filter` rejects a flag that is known at compile time.
bool rejects_constant(BoolFilter filter, const std::optional<SerializablePredicate>& p, bool absent) {
  bool constant = false;
  // The filter is asked only when the value is known. A predicate that depends on the matched node
  // is not rejected here.
  return predicate_constant_or(p, absent, constant) && !bool_filter_accepts(filter, constant);
}

// Moves the strings and rule parts out of `c`, so callers must read what they still need from it
// beforehand; only `language` and `symbolType` are copied.
RuleConfig rule_config_of(SerializableOutlineCommon&& c) {
  RuleConfig config;
  config.core = std::move(c.core);
  config.name = std::move(c.name);
  config.rewriters = std::move(c.rewriters);
  config.signature = std::move(c.signature);
  config.language = c.language;
  config.id = std::move(c.id);
  config.symbol_type = static_cast<uint8_t>(c.symbolType);
  return config;
}

void add_to_slots(KindIndexedRules& slots, const KindSet& kinds, uint32_t index) {
  for (uint16_t k : kinds.kinds()) {
    // Slots are addressed directly by kind id, so kind 57 needs 58 slots; the ones added in
    // between stay empty.
    if (slots.size() <= k) slots.resize(static_cast<std::size_t>(k) + 1);
    slots[k].push_back(index);
  }
}

// compile_rule_config refuses a rule without a potential-kind set, so every
// compiled outline rule has one; kept as a check for a future compiler change.
Status<RuleDocError> require_kinds(const CompiledOutlineRule& rule) {
  // The index loops of compile_outline_rules dereference `kinds` without a test, so a rule lacking
  // it must stop here.
  if (!rule.core.kinds) return fail(RuleDocError(OutlineRuleError::MissingPotentialKinds{}));
  return Unit{};
}

}  // namespace

OutlineFilter keep_everything_filter() { return OutlineFilter{}; }

bool CombinedExtractor::any_rules(const KindIndexedRules& slots) {
  // The outer size proves nothing, since add_to_slots also creates empty slots below the highest
  // kind it meets.
  for (const auto& s : slots)
    if (!s.empty()) return true;
  return false;
}

std::optional<std::vector<std::string>> collect_map_keys(const SerializableOutlineRule& rule) {
  const auto& transform = outline_rule_common(rule).core.transform;
  if (!transform) return std::nullopt;
  std::vector<std::string> keys;
  // A `transform` without entries gives an empty list, which differs from the none returned when
  // it is absent.
  for (const auto& [name, t] : *transform) keys.push_back(name);
  return keys;
}

Result<CombinedExtractor, RuleDocError> compile_outline_rules(std::vector<SerializableOutlineRule> rules,
                                                              OutlineFilter filter,
                                                              std::shared_ptr<GlobalUtilMap> global_utils,
                                                              std::shared_ptr<ParameterizedUtilMap> parameterized_utils) {
  // Role table: the later rule of a shared id decides its role.
  std::unordered_map<std::string, bool> is_item_rule;
  // Filled in a pass of its own so that a member may name a parent that comes later in `rules`.
  // Index 0 of the variant is the item rule.
  for (const SerializableOutlineRule& r : rules)
    is_item_rule.insert_or_assign(outline_rule_common(r).id, r.index() == 0);
  // Runs over all member rules, including those the filter drops later, so a bad parent id is an
  // error whatever the filter says.
  for (const SerializableOutlineRule& r : rules) {
    const auto* m = std::get_if<SerializableMemberRule>(&r);
    if (!m) continue;
    for (const std::string& parent : m->parentRuleIds) {
      auto it = is_item_rule.find(parent);
      if (it == is_item_rule.end())
        return fail(RuleDocError(OutlineRuleError::UnknownParentRule{m->common.id, parent}));
      if (!it->second) return fail(RuleDocError(OutlineRuleError::MemberAsParent{m->common.id, parent}));
    }
  }

  CombinedExtractor out;
  // Filter tests come before compilation, so a dropped rule costs no compile and its compile
  // errors are not reported.
  for (SerializableOutlineRule& r : rules) {
    if (auto* m = std::get_if<SerializableMemberRule>(&r)) {
      if (!filter.members) continue;
      // A rule without isPublic counts as public, so OnlyFalse drops it here and OnlyTrue keeps
      // it.
      if (rejects_constant(filter.member_visibility, m->isPublic, true)) continue;
      auto compiled = compile_rule_config(rule_config_of(std::move(m->common)), global_utils, parameterized_utils,
                                          *filter.members);
      if (!compiled.ok()) return fail(std::move(compiled).error());
      if (auto k = require_kinds(*compiled); !k.ok()) return fail(std::move(k).error());
      // The predicate is compiled against the finished rule, so this must come after
      // compile_rule_config and before `compiled` is moved into the list.
      auto is_public = compile_predicate(m->isPublic, *compiled, true);
      if (!is_public.ok()) return fail(std::move(is_public).error());
      out.members.push_back(
          CompiledMemberRule{std::move(compiled).value(), std::move(is_public).value(), std::move(m->parentRuleIds)});
      continue;
    }
    auto& item = std::get<SerializableItemRule>(r);
    // A list that is present but empty drops every item rule, unlike an absent list, which drops
    // none.
    if (filter.symbol_types) {
      bool listed = false;
      for (SymbolKind k : *filter.symbol_types) listed = listed || k == item.common.symbolType;
      if (!listed) continue;
    }
    if (rejects_constant(filter.imports, item.isImport, false)) continue;
    if (rejects_constant(filter.exported, item.isExported, true)) continue;
    // Must be parsed before rule_config_of moves item.common away, because the template reads the
    // rule's language and transform.
    std::optional<FixTemplate> member_of;
    if (item.memberOf)
      member_of = parse_config_template(*item.memberOf, item.common.language, item.common.core.transform);
    auto compiled = compile_rule_config(rule_config_of(std::move(item.common)), global_utils, parameterized_utils,
                                        filter.item_signatures);
    if (!compiled.ok()) return fail(std::move(compiled).error());
    if (auto k = require_kinds(*compiled); !k.ok()) return fail(std::move(k).error());
    auto is_import = compile_predicate(item.isImport, *compiled, false);
    if (!is_import.ok()) return fail(std::move(is_import).error());
    auto is_exported = compile_predicate(item.isExported, *compiled, true);
    if (!is_exported.ok()) return fail(std::move(is_exported).error());
    out.items.push_back(CompiledItemRule{std::move(compiled).value(), std::move(is_import).value(),
                                         std::move(is_exported).value(), std::move(member_of),
                                         item.nested.value_or(false), item.transparent.value_or(false),
                                         item.swallowRecovery.value_or(false), item.recoveryOnly.value_or(false),
                                         item.continuesPrevious.value_or(false)});
  }

  // Indexing waits until the list is complete, so positions are final, and counting upward keeps
  // each slot in rule order.
  for (uint32_t i = 0; i < out.items.size(); ++i) {
    const CompiledItemRule& item = out.items[i];
    const KindSet& kinds = *item.rule.core.kinds;
    // The families can overlap: a rule both nested and swallow_recovery lands in nested_rules and
    // swallow_rules but not in walk_rules, while one that is only recovery_only lands in
    // recovery_rules alone.
    if (!item.nested && !item.recovery_only) add_to_slots(out.walk_rules, kinds, i);
    if (item.nested) add_to_slots(out.nested_rules, kinds, i);
    if (item.swallow_recovery) add_to_slots(out.swallow_rules, kinds, i);
    if (item.recovery_only) add_to_slots(out.recovery_rules, kinds, i);
  }
  for (uint32_t i = 0; i < out.members.size(); ++i) {
    const CompiledMemberRule& member = out.members[i];
    const KindSet& kinds = *member.rule.core.kinds;
    for (const std::string& parent : member.parent_rule_ids) {
      // Creates the parent's entry on first use. The parent id is known to be an item rule, though
      // the filter may have dropped that rule from out.items.
      auto& by_kind = out.members_by_parent[parent];
      for (uint16_t k : kinds.kinds()) by_kind[k].push_back(i);
    }
  }
  // Moved last, since the loop over the rules reads the filter throughout.
  out.filter = std::move(filter);
  return out;
}

// Repeats the symbol type and flag tests on the finished item, because flags computed from a node
// were unknown when the rules were compiled.
bool accept_outline_item(const OutlineFilter& filter, const OutlineItem& item) {
  if (filter.symbol_types) {
    bool listed = false;
    for (SymbolKind k : *filter.symbol_types) listed = listed || k == item.entry.symbol_type;
    if (!listed) return false;
  }
  // PartialMatch is unanchored, so the pattern "get" accepts the name "widget"; a pattern needs ^
  // and $ to cover the whole text.
  if (filter.name_pattern && !re2::RE2::PartialMatch(item.entry.name, *filter.name_pattern) &&
      !re2::RE2::PartialMatch(item.entry.signature, *filter.name_pattern))
    return false;
  // With imports set to OnlyFalse, an item whose is_import is true is refused; Any accepts both
  // values.
  return bool_filter_accepts(filter.imports, item.is_import) && bool_filter_accepts(filter.exported, item.is_exported);
}

std::string fmt_rule_doc_error(const RuleDocError& e) { return e.message(); }

}  // namespace tembic

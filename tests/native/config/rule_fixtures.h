// Helpers for rule tests: small rule constructors and a compact description
// of a rule's structure.
#pragma once

#include <re2/re2.h>

#include <string>

#include "core/tree_fixtures.h"
#include "config/rule.h"
#include "config/rule_analysis.h"
#include "config/rule_match.h"

namespace tembic::testing_rules {

using namespace testing_trees;

// EXPECT_NE records a failure without stopping, so an unknown name still returns 0 but the test
// that used it fails.
inline uint16_t kind_id(std::string_view name, QzLang lang = js()) {
  uint16_t id = kind_id_for_name(lang, name);
  EXPECT_NE(id, 0) << name;
  return id;
}

// An anonymous token's kind id, such as "," or "]".
inline uint16_t token_id(std::string_view text, QzLang lang = js()) {
  // The final false asks for an anonymous symbol. The length is passed because a string_view need
  // not end in a null byte. An unknown token gives 0, and unlike in kind_id nothing checks for it.
  return ts_language_symbol_for_name(ts_language_of(lang), text.data(), static_cast<uint32_t>(text.size()), false);
}

inline Rule kind(std::string_view name, QzLang lang = js()) { return Rule(KindRule{kind_id(name, lang)}); }
inline Rule pattern(std::string_view text, QzLang lang = js()) { return Rule(compile(text, lang)); }
inline Rule regex(const std::string& re) { return Rule(RegexRule{std::make_shared<const re2::RE2>(re)}); }

// Every argument is moved into the vector in the order given, named variables included, so a
// caller must not use a passed rule again.
template <class... Rs>
std::vector<Rule> rules(Rs&&... rs) {
  std::vector<Rule> v;
  (v.push_back(std::move(rs)), ...);
  return v;
}

// Declared ahead because describe_relation and describe call each other for nested rules.
inline std::string describe(const Rule& r);

inline std::string describe_relation(std::string_view name, const CompiledRelation& rel) {
  std::string s(name);
  s += "(" + describe(*rel.rule) + ",";
  switch (rel.stop_by.kind) {
    case CompiledStopBy::Kind::Neighbor: s += "neighbor"; break;
    case CompiledStopBy::Kind::End: s += "end"; break;
    case CompiledStopBy::Kind::Rule: s += describe(*rel.stop_by.rule); break;
  }
  // The field appears by number and only when set: a has rule over a pattern, stopping at the end,
  // with field 7 gives `has(pattern,end,field7)`.
  if (rel.field) s += ",field" + std::to_string(*rel.field);
  return s + ")";
}

// kind(ID), all[...], any[...], inside(R,stop), has(...), follows(...),
// not(R), nth(A,B,rev,of), pattern, regex, range, matches(id).
inline std::string describe(const Rule& r) {
  auto list = [](std::string_view name, const std::vector<Rule>& members) {
    std::string s(name);
    s += "[";
    for (size_t i = 0; i < members.size(); ++i) s += (i ? "," : "") + describe(members[i]);
    return s + "]";
  };
  if (const auto* k = r.get<KindRule>()) return "kind(" + std::to_string(k->kind) + ")";
  if (const auto* a = r.get<AllRule>()) return list("all", a->members);
  if (const auto* a = r.get<AnyRule>()) return list("any", a->members);
  if (const auto* i = r.get<InsideRule>()) return describe_relation("inside", i->relation);
  if (const auto* h = r.get<HasRule>()) return describe_relation("has", h->relation);
  if (const auto* p = r.get<PrecedesRule>()) return describe_relation("precedes", p->relation);
  if (const auto* f = r.get<FollowsRule>()) return describe_relation("follows", f->relation);
  if (const auto* n = r.get<NotRule>()) return "not(" + describe(*n->rule) + ")";
  // Step 2, offset 1, reversed, of a pattern gives `nth(2,1,rev,of pattern)`; the last two parts
  // are left out when unset.
  if (const auto* n = r.get<NthChildRule>())
    return "nth(" + std::to_string(n->step) + "," + std::to_string(n->offset) + (n->reverse ? ",rev" : "") +
           (n->of_rule ? ",of " + describe(*n->of_rule) : "") + ")";
  // These three show only their type, so two different patterns have equal descriptions.
  if (r.is<Pattern>()) return "pattern";
  if (r.is<RegexRule>()) return "regex";
  if (r.is<RangeRule>()) return "range";
  if (const auto* m = r.get<MatchesRule>()) return "matches(" + m->referent.id + ")";
  return "?";
}

// The texts of the nodes of `root` at which `rule` matches, in pre-order.
inline std::vector<std::string> matching_texts(const Rule& rule, const ParsedRoot& root) {
  std::vector<std::string> out;
  for (const NodeRef& n : all_nodes(root)) {
    // A fresh slot per node keeps the captures of one node from affecting the next.
    EnvSlot env;
    // The tested node's text is collected, not that of the node rule_match returns, which for a
    // relational rule is the related one.
    if (rule_match(rule, n, env)) out.emplace_back(n.text());
  }
  return out;
}

}  // namespace tembic::testing_rules

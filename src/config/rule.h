// Rule: a compiled structural rule, a tree of tests of thirteen kinds that
// decides whether one syntax node matches and records captures while doing
// so. Immutable once built; shared read-only between threads. A Rule owns its
// sub-rules, relations and regular expression; `matches` rules refer to their
// registration without owning it (config/referent_rule.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "config/kind_set.h"
#include "config/referent_rule.h"
#include "core/pattern.h"

namespace re2 {
class RE2;
}

namespace tembic {

class Rule;

// How far a relational search goes: the nearest candidate only, every
// candidate, or up to (and including) the first at which a stop rule matches.
struct CompiledStopBy {
  enum class Kind : uint8_t { Neighbor, End, Rule };
  Kind kind = Kind::Neighbor;
  std::unique_ptr<Rule> rule;  // set for Kind::Rule

  static CompiledStopBy neighbor() { return {}; }
  static CompiledStopBy end() { return {Kind::End, nullptr}; }
  static CompiledStopBy until(Rule r);
};

struct CompiledRelation {
  std::unique_ptr<Rule> rule;  // the inner rule
  CompiledStopBy stop_by;
  std::optional<uint16_t> field;  // `inside` and `has` only
};

struct KindRule {
  uint16_t kind;
};

struct RegexRule {
  std::shared_ptr<const re2::RE2> regex;  // searched unanchored in the node's text
};

struct NthChildRule {
  int32_t step = 0;    // A
  int32_t offset = 0;  // B
  std::unique_ptr<Rule> of_rule;
  bool reverse = false;
};

// Lines count from 0; columns count characters (not bytes) from the line start.
struct RangeRule {
  uint64_t start_line = 0;
  std::optional<uint64_t> start_column;
  uint64_t end_line = 0;
  std::optional<uint64_t> end_column;
};

struct InsideRule {
  CompiledRelation relation;
};
struct HasRule {
  CompiledRelation relation;
};
struct PrecedesRule {
  CompiledRelation relation;  // no field
};
struct FollowsRule {
  CompiledRelation relation;  // no field
};

// Members in order; the kind set, computed once at construction, is absent
// when the members admit every kind.
struct AllRule {
  std::optional<KindSet> kinds;
  std::vector<Rule> members;
};
struct AnyRule {
  std::optional<KindSet> kinds;
  std::vector<Rule> members;
};

struct NotRule {
  std::unique_ptr<Rule> rule;
};

struct MatchesRule {
  ReferentRule referent;
};

class Rule {
 public:
  // Tag order: pattern, kind, regex, nthChild, range, inside, has, precedes,
  // follows, all, any, not, matches.
  using Variant = std::variant<Pattern, KindRule, RegexRule, NthChildRule, RangeRule, InsideRule, HasRule,
                               PrecedesRule, FollowsRule, AllRule, AnyRule, NotRule, MatchesRule>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Rule(V v) : v_(std::move(v)) {}
  Rule(Rule&&) noexcept = default;
  Rule& operator=(Rule&&) noexcept = default;
  ~Rule();

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

 private:
  Variant v_;
};

inline CompiledStopBy CompiledStopBy::until(Rule r) { return {Kind::Rule, std::make_unique<Rule>(std::move(r))}; }

// Small constructors, mostly for rules built in code (selectors, tests).
Rule make_relation_rule_inside(Rule inner, CompiledStopBy stop_by, std::optional<uint16_t> field = std::nullopt);
Rule make_relation_rule_has(Rule inner, CompiledStopBy stop_by, std::optional<uint16_t> field = std::nullopt);
Rule make_relation_rule_precedes(Rule inner, CompiledStopBy stop_by);
Rule make_relation_rule_follows(Rule inner, CompiledStopBy stop_by);
Rule make_not_rule(Rule inner);
Rule make_nth_child_rule(int32_t step, int32_t offset, std::optional<Rule> of_rule, bool reverse);

}  // namespace tembic

// Rule records built in code for the compiler tests:
// R().pattern("f($A)").kind("call_expression"), R().inside(R().kind("x"), end()).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/records/rule_core.h"
#include "config/records/serializable_rule.h"

namespace tembic::testing_records {

// Builds rule records by chaining: a setter writes one field of the wrapped SerializableRule and
// returns the same object, so different fields accumulate while setters that share a field
// overwrite one another. Nested R arguments are taken by value and their inner records moved into
// the parent, so a rule tree is assembled from the leaves up. The free functions after it build
// the stop rules, positions and name-keyed maps that go with these records.
struct R {
  SerializableRule r;

  R& pattern(std::string text) {
    r.pattern = PatternStyle(std::move(text));
    return *this;
  }
  // Shares r.pattern with pattern(), so the later of the two calls wins.
  R& contextual(std::string context, std::optional<std::string> selector,
                std::optional<PatternStrictness> strictness = std::nullopt) {
    r.pattern = PatternStyle(ContextualPattern{std::move(context), std::move(selector), strictness});
    return *this;
  }
  R& kind(std::string k) {
    r.kind = std::move(k);
    return *this;
  }
  R& regex(std::string re) {
    r.regex = std::move(re);
    return *this;
  }
  R& nth(NthChildSimple position) {
    r.nthChild = SerializableNthChild(std::move(position));
    return *this;
  }
  R& nth(NthChildSimple position, std::optional<R> of_rule, bool reverse = false) {
    NthChildComplex c{std::move(position), std::nullopt, reverse};
    // Without a rule, ofRule keeps the nullopt set above. A given rule has to be boxed, because a
    // SerializableRule can hold another one through this field.
    if (of_rule) c.ofRule = Box<SerializableRule>(std::move(of_rule->r));
    r.nthChild = SerializableNthChild(std::move(c));
    return *this;
  }
  R& range(SerializablePosition start, SerializablePosition end) {
    r.range = SerializableRange{start, end};
    return *this;
  }
  R& all(std::vector<R> members) {
    r.all = unwrap(std::move(members));
    return *this;
  }
  R& any(std::vector<R> members) {
    r.any = unwrap(std::move(members));
    return *this;
  }
  R& not_(R inner) {
    r.not_ = Box<SerializableRule>(std::move(inner.r));
    return *this;
  }
  R& matches(std::string id) {
    r.matches = SerializableMatches(std::move(id));
    return *this;
  }
  // Stores into the same field as matches(), which takes a plain id, so a rule carries one or the
  // other.
  R& call(UtilityCall c) {
    r.matches = SerializableMatches(std::move(c));
    return *this;
  }
  // Without a stop argument the relation gets StopByNeighbor; pass stop_end() or stop_at() for the
  // other stop rules.
  R& inside(R inner, StopBy stop = StopByNeighbor{}, std::optional<std::string> field = std::nullopt) {
    r.inside = relation(std::move(inner), std::move(stop), std::move(field));
    return *this;
  }
  R& has(R inner, StopBy stop = StopByNeighbor{}, std::optional<std::string> field = std::nullopt) {
    r.has = relation(std::move(inner), std::move(stop), std::move(field));
    return *this;
  }
  R& precedes(R inner, StopBy stop = StopByNeighbor{}, std::optional<std::string> field = std::nullopt) {
    r.precedes = relation(std::move(inner), std::move(stop), std::move(field));
    return *this;
  }
  R& follows(R inner, StopBy stop = StopByNeighbor{}, std::optional<std::string> field = std::nullopt) {
    r.follows = relation(std::move(inner), std::move(stop), std::move(field));
    return *this;
  }

  // The setters return an lvalue reference, so even R().kind("x") converts through this copying
  // overload. The rvalue overload is chosen for a bare R() or one passed through std::move.
  operator SerializableRule() const& { return r; }
  operator SerializableRule() && { return std::move(r); }

  static Box<Relation> relation(R inner, StopBy stop, std::optional<std::string> field) {
    return Box<Relation>(Relation{std::move(inner.r), std::move(stop), std::move(field)});
  }
  static std::vector<SerializableRule> unwrap(std::vector<R> rs) {
    std::vector<SerializableRule> out;
    for (R& x : rs) out.push_back(std::move(x.r));
    return out;
  }
};

inline StopBy stop_end() { return StopByEnd{}; }
inline StopBy stop_at(R rule) { return Box<SerializableRule>(std::move(rule.r)); }

inline SerializablePosition pos(uint64_t line, std::optional<uint64_t> column = std::nullopt) {
  return SerializablePosition{line, column};
}

template <class V>
NamedMap<V> named(std::vector<std::pair<std::string, V>> entries) {
  NamedMap<V> m;
  // A repeated name keeps its last value, since insert_or_assign overwrites.
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), std::move(v));
  return m;
}

inline NamedMap<SerializableRule> rule_map(std::vector<std::pair<std::string, R>> entries) {
  NamedMap<SerializableRule> m;
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), std::move(v.r));
  return m;
}

inline NamedMap<Transformation> transform_texts(std::vector<std::pair<std::string, std::string>> entries) {
  NamedMap<Transformation> m;
  // The text is stored as given; a malformed one shows up later, when setup_transforms parses it.
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), Transformation(std::move(v)));
  return m;
}

}  // namespace tembic::testing_records

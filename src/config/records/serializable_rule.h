// SerializableRule and its companions: a rule as written in a rule document
// or given from Python, before the rule compiler turns it into a matcher.
// Every record owns everything it holds; copying a rule copies its tree.
//
//   SerializableRule   thirteen `Maybe` fields in declared order (the order is
//                      also the field index of integer keys and of the
//                      sequence form)
//   Relation           its own flattened rule, `stopBy`, `field`
//   StopBy             neighbor | end | a rule
//   SerializableNthChild  NthChildSimple | NthChildComplex
//   NthChildSimple     a number | a formula text (kept as written)
//   SerializableMatches   a utility id | a utility call
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/records/box.h"
#include "config/records/named_map.h"
#include "config/records/pattern_style.h"
#include "config/records/serializable_range.h"

namespace tembic {

// A rule field: absent, or present with a value. Unlike an optional field,
// its written form refuses null ("Maybe field cannot be null.").
template <class T>
using Maybe = std::optional<T>;

struct SerializableRule;
struct Relation;

// Index 0: a position number; index 1: a formula text such as "2n+1".
using NthChildSimple = std::variant<uint64_t, std::string>;

// The `Complex` form of `nthChild`.
struct NthChildComplex {
  NthChildSimple position;
  std::optional<Box<SerializableRule>> ofRule;
  bool reverse = false;
};

// Index 0: the simple form; index 1: `Complex`.
using SerializableNthChild = std::variant<NthChildSimple, NthChildComplex>;

// Arguments of one utility call: argument name to rule.
using UtilityArguments = NamedMap<SerializableRule>;
// A utility call: utility name to its arguments.
using UtilityCall = NamedMap<UtilityArguments>;

// Index 0: a utility id; index 1: a utility call.
using SerializableMatches = std::variant<std::string, UtilityCall>;

struct SerializableRule {
  Maybe<PatternStyle> pattern;
  Maybe<std::string> kind;
  Maybe<std::string> regex;
  Maybe<SerializableNthChild> nthChild;
  Maybe<SerializableRange> range;
  Maybe<Box<Relation>> inside;
  Maybe<Box<Relation>> has;
  Maybe<Box<Relation>> precedes;
  Maybe<Box<Relation>> follows;
  Maybe<std::vector<SerializableRule>> all;
  Maybe<std::vector<SerializableRule>> any;
  Maybe<Box<SerializableRule>> not_;  // written `not`
  Maybe<SerializableMatches> matches;
};

// Field names of SerializableRule, in declared order.
inline constexpr std::array<std::string_view, 13> kSerializableRuleFields = {
    "pattern", "kind", "regex", "nthChild", "range", "inside", "has",
    "precedes", "follows", "all", "any", "not", "matches"};

// The field index (0 to 12) of a rule key (exact, case-sensitive), or none.
std::optional<std::size_t> rule_field_index(std::string_view name);

struct StopByNeighbor {};
struct StopByEnd {};
// Where a relational search stops. Index 0 neighbor (the default), 1 end,
// 2 a rule: stop at the first node matching it.
using StopBy = std::variant<StopByNeighbor, StopByEnd, Box<SerializableRule>>;

struct Relation {
  SerializableRule rule;  // written flat, beside `stopBy` and `field`
  StopBy stopBy;
  std::optional<std::string> field;
};

// Field names of the `Complex` form of `nthChild`, in declared order.
inline constexpr std::array<std::string_view, 3> kNthChildComplexFields = {"position", "ofRule",
                                                                           "reverse"};

}  // namespace tembic

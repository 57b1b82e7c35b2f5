// The records around a rule: the rule core shared by every configuration,
// rewriters with their fixes, and the predicates of outline rules.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/records/named_map.h"
#include "config/records/serializable_rule.h"
#include "config/records/transformation.h"

namespace tembic {

// The four core fields of every configuration. The maps keep the order of
// first occurrence with the later value of a repeated name (NamedMap); nothing
// may depend on that order.
struct SerializableRuleCore {
  SerializableRule rule;
  std::optional<NamedMap<SerializableRule>> constraints;  // meta-variable name to rule
  std::optional<NamedMap<SerializableRule>> utils;        // utility id to rule
  std::optional<NamedMap<Transformation>> transform;      // variable name to transformation
};
using SerializableCore = SerializableRuleCore;

inline constexpr std::array<std::string_view, 4> kRuleCoreFields = {"rule", "constraints", "utils",
                                                                    "transform"};

// One fix with its optional range expansion and title. Fields in declared
// order (also the order of the sequence form).
struct SerializableFixConfig {
  std::string template_;  // written `template`: the fix template text
  Maybe<Relation> expandEnd;
  Maybe<Relation> expandStart;
  std::optional<std::string> title;
};

inline constexpr std::array<std::string_view, 4> kFixConfigFields = {"template", "expandEnd",
                                                                     "expandStart", "title"};

// Index 0: a template text; 1: one fix configuration; 2: a list of them.
using SerializableFixer =
    std::variant<std::string, SerializableFixConfig, std::vector<SerializableFixConfig>>;

// One element of a `rewriters` list: its own `id` and `fix`, and a rule core
// written flat beside them.
struct SerializableRewriter {
  std::string id;
  SerializableFixer fix;
  SerializableRuleCore core;
};

// Index 0: a constant truth value; 1: a rule evaluated at the matched node.
using SerializablePredicate = std::variant<bool, SerializableRule>;

}  // namespace tembic

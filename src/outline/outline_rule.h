// Outline rules as written: one YAML document is one SerializableOutlineRule,
// an item rule or a member rule chosen by its `role` key. The reader keeps
// absence as a state of its own; defaults are applied when the rules are
// compiled (combined_extractor.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/records/rule_core.h"
#include "config/yaml/yaml_read_error.h"
#include "language/qz_lang.h"
#include "outline/symbol_kind.h"

namespace tembic {

// The keys both roles carry.
struct SerializableOutlineCommon {
  SerializableCore core;  // `rule`, `constraints`, `utils`, `transform`
  std::string id;
  std::string name;  // name template, e.g. "$NAME" or "constructor"
  std::optional<std::vector<SerializableRewriter>> rewriters;
  std::optional<std::string> signature;  // signature template
  QzLang language;
  SymbolKind symbolType = SymbolKind::File;
};

// role: item
struct SerializableItemRule {
  SerializableOutlineCommon common;
  std::optional<std::string> memberOf;  // owner-name template
  std::optional<SerializablePredicate> isImport;    // absent: false once compiled
  std::optional<SerializablePredicate> isExported;  // absent: true once compiled
  std::optional<bool> nested;
  std::optional<bool> transparent;
  std::optional<bool> swallowRecovery;
  std::optional<bool> recoveryOnly;
  // A match continues the item just before it when that one has the same
  // name and symbol type (a further clause or equation of one function).
  std::optional<bool> continuesPrevious;
};

// role: member
struct SerializableMemberRule {
  SerializableOutlineCommon common;
  std::vector<std::string> parentRuleIds;  // required, may be empty
  std::optional<SerializablePredicate> isPublic;  // absent: true once compiled
};

// Index 0: item rule; index 1: member rule.
using SerializableOutlineRule = std::variant<SerializableItemRule, SerializableMemberRule>;

// The shared keys of either role.
const SerializableOutlineCommon& outline_rule_common(const SerializableOutlineRule& r);
SerializableOutlineCommon& outline_rule_common(SerializableOutlineRule& r);

// Reads every document of `text`, in document order. The first document that
// fails ends the reading with its error and nothing else is returned. An
// empty text (or only comments) is one empty document and fails. Keeps no
// state; safe on several threads at once.
Result<std::vector<SerializableOutlineRule>, YamlReadError> parse_outline_rule_documents(std::string_view text);

}  // namespace tembic

// Reference-table documents: the records of a user reference table
// as written in YAML (SerializableRefSpec and its six entry records), and
// their readers from the event stream, with the value readers they share.
//
// Every record refuses keys outside its set ("unknown field"), a key given
// twice ("duplicate field", before its value is read) and a missing
// required key ("missing field"); an entry written as nothing is an empty
// mapping. Null written for an optional value means absent; for a list, a
// boolean or an enumeration it is an error of that value kind. Errors leave
// located at their node (key path, line and column).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/yaml/reference_enums.h"
#include "config/yaml/yaml_reader.h"

namespace tembic {

struct SerializableCallSpec {
  std::string kind;
  SerializableSel callee = SelFirstNamedChild{};
  std::optional<std::string> receiver_field;
  std::optional<std::string> scope_field;
  bool optional = false;
};

struct SerializableImportSpec {
  std::string kind;
  SerializableSel target = SelFirstNamedChild{};
  bool string_target = false;
  SerializableQualSource qualifier = QualNone{};
  bool optional = false;
};

struct SerializableTextRule {
  std::string callee;
  SerializableTextAction action = SerializableTextAction::SkipDefinition;
};

struct SerializableImplSpec {
  std::string kind;
  std::optional<SerializableSel> target;
  bool optional = false;
};

struct SerializableRouteSpec {
  std::string kind;
  std::vector<SerializableSel> name;
  std::vector<std::string> names;
  std::vector<SerializableSel> args;
  bool path_any = false;
  SerializableHandlerAt handler = HandlerLastArgument{};
  bool optional = false;
};

struct SerializableRequestSpec {
  std::string kind;
  std::vector<SerializableSel> name;
  std::vector<std::string> verb_names;
  std::vector<std::string> get_names;
  std::vector<std::string> event_names;
  std::vector<std::string> receivers;
  std::vector<SerializableSel> args;
  std::optional<uint8_t> method_from_arg;
  bool optional = false;
};

struct SerializableRefSpec {
  std::string language;
  std::vector<SerializableCallSpec> calls;
  std::vector<SerializableImportSpec> imports;
  std::vector<SerializableTextRule> text_rules;
  std::vector<std::string> types;
  std::vector<SerializableImplSpec> implements;
  std::vector<std::string> type_params;
  std::vector<std::string> type_placeholders;
  std::vector<std::string> static_callee_kinds;
  std::vector<std::string> method_callee_kinds;
  std::vector<std::string> self_receivers;
  std::vector<SerializableRouteSpec> routes;
  std::vector<SerializableRequestSpec> requests;
  std::vector<std::string> type_ref_wrappers;
};

// Keys in declared order.
inline constexpr std::array<std::string_view, 14> kReferenceTableFields = {
    "language",         "calls",          "imports",          "textRules",         "types",
    "implements",       "typeParams",     "typePlaceholders", "staticCalleeKinds", "methodCalleeKinds",
    "selfReceivers",    "routes",         "requests",         "typeRefWrappers"};
inline constexpr std::array<std::string_view, 5> kCallEntryFields = {"kind", "callee", "receiverField", "scopeField",
                                                                    "optional"};
inline constexpr std::array<std::string_view, 5> kImportEntryFields = {"kind", "target", "stringTarget", "qualifier",
                                                                      "optional"};
inline constexpr std::array<std::string_view, 2> kTextRuleFields = {"callee", "action"};
inline constexpr std::array<std::string_view, 3> kImplEntryFields = {"kind", "target", "optional"};
inline constexpr std::array<std::string_view, 7> kRouteEntryFields = {"kind", "name",    "names",   "args",
                                                                     "pathAny", "handler", "optional"};

// One document of a reference-table stream (its root: a mapping, or nothing,
// which fails with the missing `language`).
Result<SerializableRefSpec, YamlReadError> deserialize_ref_spec(YamlReader& reader);

// Every document of a reference-table source, in order; the first failure
// ends the read. A text without documents is one empty document. A syntax
// error cuts its document short: the nodes before it are read, and a
// failure among them is reported in place of the syntax error.
Result<std::vector<SerializableRefSpec>, YamlReadError> read_reference_table_documents(std::string_view text);

// Entry readers and list readers.
Result<SerializableCallSpec, YamlReadError> de_call_spec_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableImportSpec, YamlReadError> de_import_spec_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableTextRule, YamlReadError> de_text_rule_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableImplSpec, YamlReadError> de_impl_spec_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableRouteSpec, YamlReadError> de_route_spec_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableRequestSpec, YamlReadError> de_request_spec_yaml(YamlReader& reader, const YamlNode& node);
Result<std::vector<SerializableCallSpec>, YamlReadError> de_call_spec_list_yaml(YamlReader& reader,
                                                                               const YamlNode& node);
Result<std::vector<SerializableImportSpec>, YamlReadError> de_import_spec_list_yaml(YamlReader& reader,
                                                                                   const YamlNode& node);
Result<std::vector<SerializableTextRule>, YamlReadError> de_text_rule_list_yaml(YamlReader& reader,
                                                                               const YamlNode& node);
Result<std::vector<SerializableImplSpec>, YamlReadError> de_impl_spec_list_yaml(YamlReader& reader,
                                                                               const YamlNode& node);
Result<std::vector<SerializableRouteSpec>, YamlReadError> de_route_spec_list_yaml(YamlReader& reader,
                                                                                 const YamlNode& node);
Result<std::vector<SerializableRequestSpec>, YamlReadError> de_request_spec_list_yaml(YamlReader& reader,
                                                                                     const YamlNode& node);

// Key readers: the key's index in the record's key order, "unknown field"
// for another text, "invalid type: {}, expected field identifier" for a key
// that is not a scalar holding UTF-8.
Result<std::size_t, YamlReadError> de_reference_table_field_yaml(YamlReader& reader, const YamlNode& key);
Result<std::size_t, YamlReadError> de_call_spec_field_yaml(YamlReader& reader, const YamlNode& key);
Result<std::size_t, YamlReadError> de_import_spec_field_yaml(YamlReader& reader, const YamlNode& key);
Result<std::size_t, YamlReadError> de_text_rule_field_yaml(YamlReader& reader, const YamlNode& key);
Result<std::size_t, YamlReadError> de_impl_spec_field_yaml(YamlReader& reader, const YamlNode& key);
Result<std::size_t, YamlReadError> de_route_spec_field_yaml(YamlReader& reader, const YamlNode& key);

// Value readers. A boolean: a plain scalar, or a literal block scalar with
// the core boolean tag, holding true/True/TRUE or false/False/FALSE
// ("invalid type: {}, expected a boolean" otherwise).
Result<bool, YamlReadError> de_bool_yaml(YamlReader& reader, const YamlNode& node);
// A list of selectors: a sequence, or an empty plain scalar for none.
Result<std::vector<SerializableSel>, YamlReadError> de_sel_list_yaml(YamlReader& reader, const YamlNode& node);
// Whether an optional value is absent: an untagged plain null spelling
// (empty, ~, null, Null, NULL), or a plain scalar with the core null tag
// holding ~, null, Null or NULL ("invalid value: {}, expected null" when it
// holds another text, the empty one included).
Result<bool, YamlReadError> is_absent_yaml(YamlReader& reader, const YamlNode& node);

}  // namespace tembic

// The enumerations held by reference table records and their direct
// readers from the YAML event stream, with the value readers they use and
// the key identifier of SerializableRequestSpec.
//
// An enumeration value is a plain scalar naming a variant without value
// (whatever its quoting; core-schema tags such as !!str count as no tag), or
// a node with a local tag naming the variant, the node itself (tag set
// aside) being the variant's value. An untagged mapping or sequence is
// "invalid type: map|sequence, expected a YAML tag starting with '!'". Names
// are compared exactly. Every error leaves located at its node (key path,
// message, line and column).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/yaml/yaml_read_error.h"
#include "config/yaml/yaml_reader.h"

namespace tembic {

// SerializableSel: which node, relative to a matched node, supplies a part
// of a reference. Index is the declared order.
struct SelFirstNamedChild {};
struct SelField {
  std::string field;  // a syntax field name
};
struct SelFieldLast {
  std::string field;
};
struct SelChildOfKind {
  std::vector<std::string> kinds;  // node kind names, written order
};
using SerializableSel = std::variant<SelFirstNamedChild, SelField, SelFieldLast, SelChildOfKind>;
inline constexpr std::array<std::string_view, 4> kSelNames = {"firstNamedChild", "field", "fieldLast",
                                                              "childOfKind"};

// SerializableQualSource: where an import's qualifier comes from.
struct QualNone {};
struct QualNodeField {
  std::string field;
};
struct QualTargetPath {};
using SerializableQualSource = std::variant<QualNone, QualNodeField, QualTargetPath>;
inline constexpr std::array<std::string_view, 3> kQualSourceNames = {"none", "nodeField", "targetPath"};

// SerializableTextAction: what a text rule does with the call it matches.
enum class SerializableTextAction : uint8_t { SkipDefinition = 0, ImportFirstArg = 1 };
inline constexpr std::array<std::string_view, 2> kTextActionNames = {"skipDefinition", "importFirstArg"};

// The `decoratedDefinition` value of SerializableHandlerAt.
struct DecoratedDefinition {
  std::vector<std::string> ancestors;  // node kind names
  std::optional<std::string> via;
};

// SerializableHandlerAt: where a route's handler sits relative to its node.
struct HandlerLastArgument {};
struct HandlerUnwrappedArgument {
  uint8_t index = 0;
};
struct HandlerNextSibling {
  std::vector<std::string> kinds;
};
using SerializableHandlerAt =
    std::variant<HandlerLastArgument, HandlerUnwrappedArgument, DecoratedDefinition, HandlerNextSibling>;
inline constexpr std::array<std::string_view, 4> kHandlerAtNames = {"lastArgument", "unwrappedArgument",
                                                                    "decoratedDefinition", "nextSibling"};

// Keys of SerializableRequestSpec in declared order.
inline constexpr std::array<std::string_view, 9> kRequestEntryFields = {
    "kind", "name", "verbNames", "getNames", "eventNames", "receivers", "args", "methodFromArg", "optional"};

// The expected phrase of the unsigned 8-bit integer.
inline constexpr std::string_view kU8Name = "u8";

// The enumeration readers, at `node` (aliases already followed by the walk
// that produced it). The root of an empty document is the end of input.
Result<SerializableSel, YamlReadError> de_sel_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableQualSource, YamlReadError> de_qual_source_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableTextAction, YamlReadError> de_text_action_yaml(YamlReader& reader, const YamlNode& node);
Result<SerializableHandlerAt, YamlReadError> de_handler_at_yaml(YamlReader& reader, const YamlNode& node);

// A variant's index by name, or "unknown variant `{}`, expected one of ...".
Result<std::size_t, YamlReadError> sel_variant_from_str(std::string_view name);
Result<std::size_t, YamlReadError> handler_at_variant_from_str(std::string_view name);

// Value readers. A text: a scalar's characters whatever its style or tag
// ("invalid type: {}, expected a string" for a collection).
Result<std::string, YamlReadError> de_string_yaml(YamlReader& reader, const YamlNode& node);
// A list of texts: a sequence, or an empty plain scalar for the empty list
// ("invalid type: {}, expected a sequence" otherwise).
Result<std::vector<std::string>, YamlReadError> de_string_list_yaml(YamlReader& reader, const YamlNode& node);
// An unsigned 8-bit integer from a plain integer scalar; "invalid value"
// above 255 or below 0, "invalid type" for anything else, both expecting "u8".
Result<uint8_t, YamlReadError> de_int_yaml(YamlReader& reader, const YamlNode& node);
// A DecoratedDefinition: a mapping (an empty plain scalar is an empty one)
// of `ancestors` (required) and `via` (plain null is absent); other scalar
// keys are skipped with their values.
Result<DecoratedDefinition, YamlReadError> de_decorated_definition_yaml(YamlReader& reader, const YamlNode& node);

// A key of a SerializableRequestSpec mapping: its index in
// kRequestEntryFields, "unknown field `{}`, expected one of ..." for another
// text, "invalid type: {}, expected field identifier" for a collection.
Result<std::size_t, YamlReadError> de_request_spec_field_yaml(YamlReader& reader, const YamlNode& key);

}  // namespace tembic

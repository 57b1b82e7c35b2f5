// How YAML scalars are typed. The buffered mode types a plain untagged
// scalar by its text: null (empty, ~, null, Null, NULL), boolean (true, True,
// TRUE, false, False, FALSE), integer (optional sign; 0x, 0o, 0b or decimal
// digits without a leading zero), float (.inf, .nan spellings, or decimal
// notation), else text. Quoted and block scalars are text; core-schema tags
// force their type; local tags (!name) cannot be buffered. Direct-mode
// readers use the parse_yaml_* pieces for fields that want a number or a
// boolean.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

enum class YamlScalarStyle : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

bool parse_yaml_null(std::string_view text);
std::optional<bool> parse_yaml_bool(std::string_view text);

// An integer literal. Unsigned and Signed fit 64 bits; U128 and I128 are
// literals beyond those ranges that still fit 128 bits (an error when
// buffered); None is no integer.
struct YamlInteger {
  enum class Form : uint8_t { None, Unsigned, Signed, U128, I128 } form = Form::None;
  uint64_t u = 0;
  int64_t i = 0;
  std::string wide;  // decimal digits of a U128 or I128 value, with its sign
};
YamlInteger parse_yaml_integer(std::string_view text);

std::optional<double> parse_yaml_float(std::string_view text);

// The buffered value of a scalar. `tag` is the resolved tag, if any.
Result<BufferedValue, YamlReadError> buffer_yaml_scalar(std::string_view text, YamlScalarStyle style,
                                                        const std::optional<std::string_view>& tag);

// Tags of the YAML core schema, as the parser resolves them.
inline constexpr std::string_view kYamlTagStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kYamlTagInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kYamlTagFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kYamlTagBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kYamlTagNull = "tag:yaml.org,2002:null";

// A local tag (written !name, or ! alone) names an enumeration variant.
inline bool is_local_yaml_tag(std::string_view tag) { return !tag.empty() && tag[0] == '!'; }

}  // namespace tembic

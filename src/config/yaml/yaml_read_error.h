// YamlReadError: the one error of every rule-document reader, and the
// builders of its generic messages.
//
// An error is a message (with an optional location: the position and key
// path of the node whose read it left), a syntax error of the YAML parser, or
// one of the reader's fixed conditions (end of input, recursion limit,
// unknown anchor, repetition limit, alias expansion limit). display() gives
// the text users see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tembic {

class BufferedValue;

// A position in the whole YAML text: byte offset, line and column (in
// characters), each counted from 0.
struct YamlMark {
  uint64_t index = 0;
  uint64_t line = 0;
  uint64_t column = 0;
  bool operator==(const YamlMark&) const = default;
};

struct YamlLocation {
  YamlMark mark;
  std::string path;  // "." for the document's root
};

class YamlReadError {
 public:
  enum class Kind : uint8_t {
    Message,
    Syntax,
    EndOfInput,       // "EOF while parsing a value"
    RecursionLimit,   // "recursion limit exceeded"
    UnknownAnchor,    // "unknown anchor"
    RepetitionLimit,  // "repetition limit exceeded"
    ExpansionLimit,   // aliases would copy more nodes than kMaxAliasExpansion
  };

  static YamlReadError message(std::string text);
  static YamlReadError syntax(std::string problem, YamlMark problem_mark, uint64_t problem_offset,
                              std::optional<std::string> context, YamlMark context_mark);
  static YamlReadError fixed(Kind kind, std::optional<YamlMark> mark = std::nullopt);

  Kind kind() const { return kind_; }
  // The message text, or the syntax problem, or the fixed condition's text.
  const std::string& text() const { return text_; }
  const std::optional<YamlLocation>& location() const { return location_; }
  // The position of a fixed condition or of a syntax problem, if any.
  const std::optional<YamlMark>& mark() const { return mark_; }

  // Gives a message without location the node's position and key path;
  // errors that have one keep it, so the innermost read decides.
  void locate(const YamlMark& mark, std::string_view path);

  // The text shown to users: for a message, "{path}: " unless the path is the
  // root, the message, and " at line {} column {}" (from 1) unless the
  // position is the start of the text.
  std::string display() const;

 private:
  Kind kind_ = Kind::Message;
  std::string text_;
  std::optional<YamlLocation> location_;
  std::optional<YamlMark> mark_;
  uint64_t problem_offset_ = 0;
  std::optional<std::string> context_;
  YamlMark context_mark_;
};

// The most nodes that following aliases may copy in one document.
inline constexpr uint64_t kMaxAliasExpansion = 1'000'000;

// Builders; all make errors without location.
YamlReadError yaml_error_msg(std::string text);
// "invalid type: {phrase of v}, expected {expected}".
YamlReadError yaml_invalid_type_ref(const BufferedValue& v, std::string_view expected);
YamlReadError yaml_invalid_type(std::string_view phrase, std::string_view expected);
// "invalid value: {phrase}, expected {expected}".
YamlReadError yaml_invalid_value(std::string_view phrase, std::string_view expected);
YamlReadError yaml_missing_field(std::string_view name);
YamlReadError yaml_duplicate_field(std::string_view name);
YamlReadError yaml_unknown_field(std::string_view key, std::span<const std::string_view> names);
YamlReadError yaml_unknown_variant(std::string_view name, std::span<const std::string_view> names);
YamlReadError yaml_invalid_length(uint64_t length, std::string_view expected);
// "Maybe field cannot be null."
YamlReadError yaml_maybe_null();
// "data did not match any variant of untagged enum {name}".
YamlReadError yaml_untagged_mismatch(std::string_view enum_name);

// A complete name list as messages show it: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string render_name_list(std::span<const std::string_view> names);
// "{n} elements in sequence", or "1 element in sequence".
std::string elements_in_sequence(uint64_t n);

}  // namespace tembic

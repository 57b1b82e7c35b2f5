// Transformation: one entry of a rule's `transform` section, a derived
// meta-variable computed from the text of another. Either the text form
// (stored unchanged; the transform parser reads it when the rule environment
// is resolved) or a TransformRecord of one of four kinds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace tembic {

// The target case of `convert`.
enum class StringCase : uint8_t {
  LowerCase = 0,
  UpperCase = 1,
  Capitalize = 2,
  CamelCase = 3,
  SnakeCase = 4,
  KebabCase = 5,
  PascalCase = 6,
};
inline constexpr std::array<std::string_view, 7> kStringCaseNames = {
    "lowerCase", "upperCase", "capitalize", "camelCase", "snakeCase", "kebabCase", "pascalCase"};
std::optional<StringCase> string_case_from_name(std::string_view name);

// A word boundary of `convert`.
enum class Separator : uint8_t {
  CaseChange = 0,
  Dash = 1,
  Dot = 2,
  Slash = 3,
  Space = 4,
  Underscore = 5,
};
inline constexpr std::array<std::string_view, 6> kSeparatorNames = {
    "caseChange", "dash", "dot", "slash", "space", "underscore"};
std::optional<Separator> separator_from_name(std::string_view name);

// An expression whose alternatives are read apart, some of them ending in
// "[\s\S]*$" (everything to the end of the text): a match of such an
// alternative starts where its head matches and always ends at the end, so a
// search for the heads alone finds the same matches without reading the text
// through twice. The heads form one expression, each alternative a capture
// group of its own, in their written order.
struct TailCutRegex {
  std::shared_ptr<const re2::RE2> heads;
  std::vector<int> branch_group;  // the capture group of each alternative in `heads`
  std::vector<bool> to_end;       // whether the alternative ended in "[\s\S]*$"
};

// A regular expression compiled when the document is read, with its source
// text. Copies share the compiled expression, which is immutable and safe to
// use from several threads.
class TransformRegex {
 public:
  // Compiles `source` with the engine's default options; on failure returns
  // the engine's description of the problem.
  static Result<TransformRegex, std::string> compile(std::string source);

  const std::string& source() const { return source_; }
  const re2::RE2& regex() const { return *regex_; }
  // The alternatives' heads, where some alternative runs to the end and the
  // expression is plain enough to be split (no flags, named groups or
  // quoting); null otherwise.
  const TailCutRegex* tail_cut() const { return tail_cut_.get(); }

 private:
  TransformRegex(std::string source, std::shared_ptr<const re2::RE2> regex,
                 std::shared_ptr<const TailCutRegex> tail_cut)
      : source_(std::move(source)), regex_(std::move(regex)), tail_cut_(std::move(tail_cut)) {}
  std::string source_;
  std::shared_ptr<const re2::RE2> regex_;
  std::shared_ptr<const TailCutRegex> tail_cut_;
};

struct Substring {
  std::string source;
  std::optional<int32_t> startChar;
  std::optional<int32_t> endChar;
};

struct Replace {
  std::string source;
  TransformRegex replace;
  std::string by;
};

struct Convert {
  std::string source;
  StringCase toCase = StringCase::LowerCase;
  std::optional<std::vector<Separator>> separatedBy;  // written order, repeats kept
};

struct Rewrite {
  std::string source;
  std::vector<std::string> rewriters;
  std::optional<std::string> joinBy;
};

// Index is the kind: substring 0, replace 1, convert 2, rewrite 3.
using TransformRecord = std::variant<Substring, Replace, Convert, Rewrite>;
inline constexpr std::array<std::string_view, 4> kTransformKindNames = {"substring", "replace",
                                                                        "convert", "rewrite"};
std::optional<std::size_t> transform_kind_from_name(std::string_view name);

// Field names of each record, `source` first, in declared order.
inline constexpr std::array<std::string_view, 3> kSubstringFields = {"source", "startChar", "endChar"};
inline constexpr std::array<std::string_view, 3> kReplaceFields = {"source", "replace", "by"};
inline constexpr std::array<std::string_view, 3> kConvertFields = {"source", "toCase", "separatedBy"};
inline constexpr std::array<std::string_view, 3> kRewriteFields = {"source", "rewriters", "joinBy"};

// Index 0: the text form; index 1: a record.
using Transformation = std::variant<std::string, TransformRecord>;

}  // namespace tembic

// parse_transform: the text form of transforms. The shape is cut by hand;
// each argument value is then read as one YAML document through the rule
// document reader, so a quoted value is a YAML quoted scalar and a [...]
// value a flow sequence.
#include "config/transform_parse.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode_text.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/transform_reader.h"
#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_reader.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {
namespace {

// The arguments each transform takes, in reading order, and the text that
// RequiredArg shows when a required one is missing (empty: optional).
struct ArgShape {
  // Both arrays share one index, and a parsed value keeps it too: position 0 of `names`,
  // `required` and the `values` array in parse_transform all mean the same argument.
  std::array<std::string_view, 2> names;
  std::array<std::string_view, 2> required;
};
// Indexed by the number transform_kind_from_name returns, so the rows must stay in the order of
// the cases in parse_transform: substring, replace, convert, rewrite. A new transform needs both a
// row here and a case there.
constexpr std::array<ArgShape, 4> kArgShapes = {{
    {{"startChar", "endChar"}, {"", ""}},
    {{"replace", "by"}, {"replace", "by"}},
    {{"toCase", "separatedBy"}, {"to_case", ""}},
    {{"rewriters", "joinBy"}, {"rewriters", ""}},
}};

// Keeps only the displayed text of the YAML error, wrapped as a "Yaml" TextError, so callers see
// one ArgValue kind whether the text was bad YAML or had the wrong type.
TransformParseError arg_value_error(YamlReadError e) {
  return TransformParseError::ArgValue{std::make_shared<TextError>("Yaml", e.display())};
}

// `text` as one YAML document, buffered.
Result<BufferedValue, YamlReadError> read_yaml_value(std::string_view text) {
  YamlDocumentStream stream(text);
  auto first = stream.next();
  if (!first.ok()) return fail(std::move(first).error());
  // Text that holds no document becomes none rather than an error here; the typed reader then
  // decides, and de_string_content_ref, for one, refuses it.
  if (!first.value()) return BufferedValue::none();
  // The stream is pulled a second time only to prove that it has ended, since a value must be
  // exactly one document.
  auto second = stream.next();
  if (!second.ok()) return fail(std::move(second).error());
  if (second.value())
    return fail(yaml_error_msg("deserializing from YAML containing more than one document is not supported"));
  const YamlDocument& doc = *first.value();
  YamlReader reader(doc);
  // The buffered tree owns all it holds, so it can outlive the stream and the document, which end
  // with this function.
  return reader.buffer(reader.root());
}

// Reads an argument value as YAML and then as a T through `de`.
template <class F>
auto read_arg(std::string_view value, F&& de)
    -> Result<typename std::decay_t<decltype(de(std::declval<const BufferedValue&>()).value())>,
              TransformParseError> {
  // Two stages can fail, the YAML reading and the conversion by `de`, and both errors go through
  // arg_value_error.
  auto doc = read_yaml_value(value);
  if (!doc.ok()) return fail(arg_value_error(std::move(doc).error()));
  auto r = de(doc.value());
  if (!r.ok()) return fail(arg_value_error(std::move(r).error()));
  return std::move(r).value();
}

// The views point into the text given to cut_text, so that text must outlive the Cut. Keys are
// neither checked nor deduplicated here.
struct Cut {
  std::string_view name, source;
  std::vector<std::pair<std::string_view, std::string_view>> pairs;  // key, value text
};

// Steps 1-4: the name, the source and the (key, value) pairs; false on a
// structural failure.
bool cut_text(std::string_view text, Cut& out) {
  // For "substring($A, startChar=1, endChar=-1)" the name is "substring", the source "$A" and the
  // pairs are (startChar, 1) and (endChar, -1).
  const size_t open = text.find('(');
  if (open == std::string_view::npos) return false;
  out.name = trim_white_space(text.substr(0, open));
  std::string_view inner = text.substr(open + 1);
  while (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
  // The comma after the source is required even without arguments: "substring($A)" fails here,
  // while "substring($A,)" passes with no pairs.
  const size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return false;
  out.source = trim_white_space(inner.substr(0, comma));
  std::string_view args = trim_white_space(inner.substr(comma + 1));
  while (!args.empty()) {
    const size_t eq = args.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trim_white_space(args.substr(0, eq));
    std::string_view rest = trim_white_space_start(args.substr(eq + 1));
    std::string_view value;
    // A quoted or bracketed value is cut at its closing character rather than at a comma, so
    // [dash, caseChange] stays one value. The delimiters stay in `value` because the YAML reader
    // needs them to see a quoted scalar or a sequence.
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'' || rest[0] == '[')) {
      const char close = rest[0] == '[' ? ']' : rest[0];
      const size_t end = rest.find(close, 1);
      if (end == std::string_view::npos) return false;
      value = rest.substr(0, end + 1);
      rest = rest.substr(end + 1);
    } else {
      const size_t c = rest.find(',');
      // Without a further comma `c` is npos and substr takes the whole rest. Otherwise the comma
      // stays at the front of `rest`, to be skipped below.
      value = rest.substr(0, c);
      rest = c == std::string_view::npos ? std::string_view() : rest.substr(c);
    }
    out.pairs.emplace_back(key, value);
    // Skips a run of commas before the next key, so a trailing comma simply ends the loop. From ",
    // endChar=-1" `keep` is 1 and the next round starts at "endChar=-1".
    const size_t keep = rest.find_first_not_of(',');
    args = keep == std::string_view::npos ? std::string_view() : trim_white_space(rest.substr(keep));
  }
  return true;
}

}  // namespace

Result<TransformRecord, TransformParseError> parse_transform(std::string_view text) {
  Cut cut;
  // The order of checks fixes which problem is reported when there are several: shape, transform
  // name, unknown keys, missing arguments, and only then the values.
  if (!cut_text(text, cut)) return fail(TransformParseError(TransformParseError::Syntax{std::string(text)}));

  const std::optional<size_t> kind = transform_kind_from_name(cut.name);
  if (!kind) return fail(TransformParseError(TransformParseError::InvalidTransform{std::string(cut.name)}));
  const ArgShape& shape = kArgShapes[*kind];

  std::array<std::optional<std::string_view>, 2> values;
  // A key given twice is not an error: the later value overwrites the earlier one, which is then
  // never read as YAML.
  for (const auto& [key, value] : cut.pairs) {
    size_t i = 0;
    while (i < shape.names.size() && shape.names[i] != key) ++i;
    if (i == shape.names.size()) return fail(TransformParseError(TransformParseError::InvalidArg{std::string(key)}));
    values[i] = value;
  }
  for (size_t i = 0; i < shape.names.size(); ++i)
    if (!shape.required[i].empty() && !values[i])
      return fail(TransformParseError(TransformParseError::RequiredArg{shape.required[i]}));

  std::string source(cut.source);
  switch (*kind) {
    case 0: {
      Substring s{std::move(source), std::nullopt, std::nullopt};
      // Index 0 is startChar and 1 is endChar, as in kArgShapes; one left out stays nullopt.
      for (size_t i = 0; i < 2; ++i) {
        if (!values[i]) continue;
        auto v = read_arg(*values[i], de_i32_content_ref);
        if (!v.ok()) return fail(std::move(v).error());
        (i == 0 ? s.startChar : s.endChar) = *v;
      }
      return TransformRecord(std::move(s));
    }
    case 1: {
      // Both values can be dereferenced without a test because the required check above has
      // already refused a missing one. The same holds for values[0] of convert and rewrite.
      auto pattern = read_arg(*values[0], de_string_content_ref);
      if (!pattern.ok()) return fail(std::move(pattern).error());
      // The expression is compiled before `by` is read, so if both are bad the Regex error is the
      // one returned.
      auto regex = TransformRegex::compile(std::move(pattern).value());
      if (!regex.ok())
        return fail(TransformParseError(TransformParseError::Regex{RegexEngineError(std::move(regex).error())}));
      auto by = read_arg(*values[1], de_string_content_ref);
      if (!by.ok()) return fail(std::move(by).error());
      return TransformRecord(Replace{std::move(source), std::move(regex).value(), std::move(by).value()});
    }
    case 2: {
      auto to_case = read_arg(*values[0], de_string_case_content_ref);
      if (!to_case.ok()) return fail(std::move(to_case).error());
      Convert c{std::move(source), *to_case, std::nullopt};
      if (values[1]) {
        auto seps = read_arg(*values[1], de_separators_content_ref);
        if (!seps.ok()) return fail(std::move(seps).error());
        c.separatedBy = std::move(seps).value();
      }
      return TransformRecord(std::move(c));
    }
    // Kind 3, rewrite. As the default case it also gives every path through the switch a return.
    default: {
      auto ids = read_arg(*values[0], de_string_seq_content_ref);
      if (!ids.ok()) return fail(std::move(ids).error());
      Rewrite r{std::move(source), std::move(ids).value(), std::nullopt};
      if (values[1]) {
        auto join = read_arg(*values[1], de_string_content_ref);
        if (!join.ok()) return fail(std::move(join).error());
        r.joinBy = std::move(join).value();
      }
      return TransformRecord(std::move(r));
    }
  }
}

}  // namespace tembic

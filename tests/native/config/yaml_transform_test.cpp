// The `transform` section read from buffered YAML documents.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <re2/re2.h>

#include "config/yaml/transform_reader.h"
#include "yaml_test_support.h"

namespace tembic {
namespace {

// Reads `transform` sections from YAML and compares the result with a compact text form, so that
// one table row covers parsing, defaults and errors. The `read` helper buffers the document, hands
// the value to the section reader, and prints either the displayed error or the entries, using the
// record printer for those that are not plain text. Two table tests cover the section as a whole
// and the fields of each kind; the last two check the compiled expression and the name lookups
// directly. An entry that fits no form gives the single message below, whatever the inner cause.
const std::string kMismatch = "data did not match any variant of untagged enum Transformation";

// `_` stands for an absent number, so it cannot be confused with a given 0.
std::string show_opt_int(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "_"; }

// Tries three of the record kinds in turn and takes what remains as `Rewrite`; `std::get` would
// throw if the variant gained another kind that is not handled above it.
std::string show_record(const TransformRecord& r) {
  if (const auto* s = std::get_if<Substring>(&r))
    return "substring(" + s->source + "," + show_opt_int(s->startChar) + "," + show_opt_int(s->endChar) + ")";
  // Prints the expression's source text between slashes, so a row shows that the pattern was kept
  // as written.
  if (const auto* s = std::get_if<Replace>(&r))
    return "replace(" + s->source + ",/" + s->replace.source() + "/,'" + s->by + "')";
  if (const auto* s = std::get_if<Convert>(&r)) {
    // The enum value indexes the name table, so the two must keep the same order. The separators
    // below rely on the same rule.
    std::string out = "convert(" + s->source + "," + std::string(kStringCaseNames[static_cast<int>(s->toCase)]) + ",";
    // An absent list prints `_` and an empty one prints `[]`, because the reader keeps them apart.
    if (!s->separatedBy) return out + "_)";
    out += "[";
    for (std::size_t i = 0; i < s->separatedBy->size(); ++i)
      out += (i ? "," : "") + std::string(kSeparatorNames[static_cast<int>((*s->separatedBy)[i])]);
    return out + "])";
  }
  const auto& w = std::get<Rewrite>(r);
  std::string out = "rewrite(" + w.source + ",[";
  for (std::size_t i = 0; i < w.rewriters.size(); ++i) out += (i ? "," : "") + w.rewriters[i];
  // Quotes around `joinBy` make an empty text visible as `''`, distinct from the `_` of an absent
  // one.
  return out + "]," + (w.joinBy ? "'" + *w.joinBy + "'" : "_") + ")";
}

// The section read from the document `yaml`: its entries in map order as
// "NAME=form", or the displayed error.
std::string read(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  // The prefix separates a failure while buffering from one in the section reader, so a row cannot
  // pass on an error from the wrong stage.
  if (!v.ok()) return "buffer: " + v.error().display();
  // The reader takes the buffered value over, so `v` must not be used after this line.
  auto m = de_transform_map_content(std::move(v).value());
  if (!m.ok()) return m.error().display();
  std::string out;
  for (const auto& [name, t] : *m) {
    if (!out.empty()) out += "; ";
    out += name + "=";
    // Quoting the text form keeps its outer spaces visible and tells the text `replace` from a
    // printed record.
    if (const auto* text = std::get_if<std::string>(&t))
      out += "'" + *text + "'";
    else
      out += show_record(std::get<TransformRecord>(t));
  }
  return out;
}

struct Case {
  std::string yaml;
  std::string want;
};

TEST(YamlTransformTest, Section) {
  // Entries are read in written order and the first fault wins: `B` is refused before the integer
  // key `3` is reached, so the mismatch shows and not the complaint about the key. A repeated name
  // is allowed, and the later value replaces the earlier one even if their forms differ. Kinds may
  // be given by position, 0 for `substring` to 3 for `rewrite`, which makes 4 a mismatch.
  const Case cases[] = {
      {"{}", ""},
      {"5", "invalid type: integer `5`, expected a map"},
      {"[a]", "invalid type: sequence, expected a map"},
      {"1: 'x'", "invalid type: integer `1`, expected a string"},
      {"true: 'x'", "invalid type: boolean `true`, expected a string"},
      // The text form is kept as written, even a bare kind name.
      {"A: ' substring($B, startChar=1) '", "A=' substring($B, startChar=1) '"},
      {"A: replace", "A='replace'"},
      {"A: ''", "A=''"},
      // The later of two entries with one name wins.
      {"A: x\nB: y\nA: {substring: {source: $C}}", "A=substring($C,_,_); B='y'"},
      // The first failing entry decides; names before it do not matter.
      {"A: x\nB: {nope: {source: $C}}\n3: y", kMismatch},
      // Values fitting no form.
      {"A: {substring: {source: $B}, replace: {source: $B, replace: a, by: b}}", kMismatch},
      {"A: {}", kMismatch},
      {"A: [substring, {source: $B}]", kMismatch},
      {"A: ~", kMismatch},
      {"A:", kMismatch},
      {"A: 5", kMismatch},
      {"A: true", kMismatch},
      {"A: {Substring: {source: $B}}", kMismatch},
      {"A: {substring: $B}", kMismatch},
      {"A: {substring: ~}", kMismatch},
      {"A: {4: {source: $B}}", kMismatch},
      // Kind positions 0 to 3.
      {"A: {0: {source: $B}}\nB: {3: [$C, [r], ~]}", "A=substring($B,_,_); B=rewrite($C,[r],_)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.yaml), c.want) << c.yaml;
}

TEST(YamlTransformTest, Records) {
  // Field positions work inside records: in `{0: $B, 2: 4, 3: x}` 0 is `source`, 2 is `endChar`,
  // and 3 lies past the last field and is skipped like an unknown name. A boolean key is refused,
  // though. The bounds are those of a signed 32-bit integer, so 2147483647 reads and 2147483648
  // does not. Enum positions also count from 0: 6 is `pascalCase` and 5 is `underscore`.
  // Backslashes are doubled for C++ only, since YAML single quotes keep them as they are.
  const Case cases[] = {
      // substring: integers in the signed 32-bit range only.
      {"A: {substring: {source: $B, startChar: -1, endChar: 2147483647}}", "A=substring($B,-1,2147483647)"},
      {"A: {substring: {source: $B, startChar: -2147483648, endChar: ~}}", "A=substring($B,-2147483648,_)"},
      {"A: {substring: {source: $B, startChar: 2147483648}}", kMismatch},
      {"A: {substring: {source: $B, endChar: -2147483649}}", kMismatch},
      {"A: {substring: {source: $B, startChar: 1.5}}", kMismatch},
      {"A: {substring: {source: $B, startChar: '1'}}", kMismatch},
      {"A: {substring: {source: $B, startChar: 0x10}}", "A=substring($B,16,_)"},
      // Keys: misspelt extras are skipped, a misspelt `source` is missing.
      {"A: {substring: {source: $B, startchar: [x]}}", "A=substring($B,_,_)"},
      {"A: {substring: {sourc: $B}}", kMismatch},
      {"A: {substring: {source: ~}}", kMismatch},
      {"A: {substring: {source: 5}}", kMismatch},
      {"A: {substring: {source: $B, endChar: ~, endChar: 1}}", kMismatch},
      {"A: {substring: {0: $B, 2: 4, 3: x}}", "A=substring($B,_,4)"},
      {"A: {substring: {source: $B, true: 1}}", kMismatch},
      // Sequence form: exactly three elements.
      {"A: {substring: [$B, ~, 3]}", "A=substring($B,_,3)"},
      {"A: {substring: [$B]}", kMismatch},
      {"A: {substring: [$B, 1, 2, 3]}", kMismatch},
      {"A: {replace: [$B, '\\s+', ' ']}", "A=replace($B,/\\s+/,' ')"},
      // replace: `by` may be empty but not null or absent; the expression
      // compiles while reading.
      {"A: {replace: {source: $B, replace: '\\{[\\s\\S]*$', by: ''}}", "A=replace($B,/\\{[\\s\\S]*$/,'')"},
      {"A: {replace: {source: $B, replace: x}}", kMismatch},
      {"A: {replace: {source: $B, replace: x, by: }}", kMismatch},
      {"A: {replace: {source: $B, replace: '(', by: ''}}", kMismatch},
      {"A: {replace: {source: $B, replace: 5, by: ''}}", kMismatch},
      // convert: case names are exact; the one-entry map form reads too.
      {"A: {convert: {source: $B, toCase: upperCase}}", "A=convert($B,upperCase,_)"},
      {"A: {convert: {source: $B, toCase: UpperCase}}", kMismatch},
      {"A: {convert: {source: $B, toCase: {upperCase: ~}}}", "A=convert($B,upperCase,_)"},
      {"A: {convert: {source: $B, toCase: {6: }}}", "A=convert($B,pascalCase,_)"},
      {"A: {convert: {source: $B, toCase: {7: }}}", kMismatch},
      {"A: {convert: {source: $B, toCase: {upperCase: 1}}}", kMismatch},
      {"A: {convert: {source: $B}}", kMismatch},
      {"A: {convert: {source: $B, toCase: ~}}", kMismatch},
      // separatedBy: a sequence only, written order and repeats kept.
      {"A: {convert: {source: $B, toCase: snakeCase, separatedBy: dash}}", kMismatch},
      {"A: {convert: {source: $B, toCase: snakeCase, separatedBy: [dash]}}", "A=convert($B,snakeCase,[dash])"},
      {"A: {convert: {source: $B, toCase: snakeCase, separatedBy: [dash, {5: ~}, dash]}}",
       "A=convert($B,snakeCase,[dash,underscore,dash])"},
      {"A: {convert: {source: $B, toCase: snakeCase, separatedBy: []}}", "A=convert($B,snakeCase,[])"},
      {"A: {convert: {source: $B, toCase: snakeCase, separatedBy: ~}}", "A=convert($B,snakeCase,_)"},
      {"A: {convert: {source: $B, toCase: snakeCase, separatedBy: [dash, Dot]}}", kMismatch},
      // rewrite: `rewriters` a sequence of texts; `joinBy` optional.
      {"A: {rewrite: {source: $B, rewriters: [r1, r1], joinBy: ~}}", "A=rewrite($B,[r1,r1],_)"},
      {"A: {rewrite: {source: $B, rewriters: [], joinBy: ''}}", "A=rewrite($B,[],'')"},
      {"A: {rewrite: {source: $B, rewriters: r1}}", kMismatch},
      {"A: {rewrite: {source: $B, rewriters: [1]}}", kMismatch},
      {"A: {rewrite: {source: $B, joinBy: x}}", kMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.yaml), c.want) << c.yaml;
}

// The regular expression is compiled once, while reading.
TEST(YamlTransformTest, CompiledRegex) {
  // The key's expression has one parenthesised group, which `$1` in `by` refers to.
  auto v = testing::buffer_document("SIG: {replace: {source: $BODYLESS, replace: '^\\s*([^\\n]*)[\\s\\S]*$', by: '$1'}}");
  ASSERT_TRUE(v.ok());
  auto m = de_transform_map_content(std::move(v).value());
  ASSERT_TRUE(m.ok()) << m.error().display();
  // `std::get` throws if the entry was read as plain text. The reference points into `m`, which
  // must stay alive.
  const auto& rec = std::get<Replace>(std::get<TransformRecord>(*m->find("SIG")));
  // RE2 returns -1 here for an expression that did not compile, so 1 proves both the compilation
  // and the group.
  EXPECT_EQ(rec.replace.regex().NumberOfCapturingGroups(), 1);
}

TEST(YamlTransformTest, Identifiers) {
  // The number is the name's position in its list, the same one that may serve as a key in YAML:
  // `rewrite` is 3, as in `{3: [$C, [r], ~]}`.
  EXPECT_EQ(*transform_kind_from_str("rewrite"), 3u);
  EXPECT_EQ(*string_case_from_str("pascalCase"), 6u);
  EXPECT_EQ(*separator_from_bytes("underscore"), 5u);
  EXPECT_EQ(separator_from_str("Dash").error().display(),
            "unknown variant `Dash`, expected one of `caseChange`, `dash`, `dot`, `slash`, `space`, `underscore`");
  // The byte 0xFF is not valid UTF-8, so the message shows U+FFFD in its place, encoded as EF BF
  // BD.
  EXPECT_EQ(transform_kind_from_bytes("\xFF").error().display(),
            "unknown variant `\xEF\xBF\xBD`, expected one of `substring`, `replace`, `convert`, `rewrite`");
  EXPECT_EQ(substring_field_from_str("endChar"), 2u);
  EXPECT_EQ(convert_field_from_str("separatedBy"), 2u);
  EXPECT_EQ(rewrite_field_from_str("source"), 0u);
  // Field lookups do not fail. An unknown name yields 3, one past the last of the three fields,
  // which is how a misspelt key comes to be skipped.
  EXPECT_EQ(rewrite_field_from_str("Source"), 3u);
}

}  // namespace
}  // namespace tembic

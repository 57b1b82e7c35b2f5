// Scalar typing of buffered YAML values: each row is the scalar as written
// after "v: " and the phrase of the buffered value, or the displayed error.
#include <gtest/gtest.h>

#include <string>

#include "config/yaml/yaml_scalar.h"
#include "yaml_test_support.h"

namespace tembic {
namespace {

using testing::buffer_document;

// Pins how YAML scalars are typed, first through whole documents and then through the parsing and
// rendering functions themselves. The table test buffers each scalar as a map value and compares a
// phrase naming its type and value, or the error text. The later tests check which integer kind a
// sign selects, what the separate parsers return when a text is not theirs, and how floats are
// written out in full. The phrases in the table contain rendered floats, so a change in rendering
// breaks rows there too.
struct ScalarCase {
  std::string written;
  std::string phrase;  // or the displayed error
};

std::string phrase_of(const std::string& written) {
  auto v = buffer_document("v: " + written);
  if (!v.ok()) return v.error().display();
  // The document is a map with one entry, so entry 0 is the scalar under test.
  return content_unexpected(v->entries().at(0).second);
}

TEST(YamlScalarTest, BufferedTyping) {
  // Letter case matters: `Null` is null but `nULL` is a string, and `0x1F` is 1 * 16 + 15 = 31
  // while `0X1F` stays text. A leading zero stops an integer but not a float, so `007` is a string
  // and `01.5` is 1.5. An integer outside 64 bits but within 128 is an error, such as 0x1 followed
  // by twenty zeros, which is 2^80; ten to the 39th exceeds 128 bits and becomes a float. An
  // explicit `!!` tag overrides the plain typing, and fails if the text does not fit.
  const ScalarCase cases[] = {
      {"", "unit value"},
      {"~", "unit value"},
      {"Null", "unit value"},
      {"nULL", "string \"nULL\""},
      {"True", "boolean `true`"},
      {"FALSE", "boolean `false`"},
      {"tRUE", "string \"tRUE\""},
      {"yes", "string \"yes\""},
      {"off", "string \"off\""},
      {"0x1F", "integer `31`"},
      {"0X1F", "string \"0X1F\""},
      {"0o17", "integer `15`"},
      {"0b101", "integer `5`"},
      {"0x", "string \"0x\""},
      {"+5", "integer `5`"},
      {"-0x10", "integer `-16`"},
      {"+-5", "string \"+-5\""},
      {"007", "string \"007\""},
      {"-00", "string \"-00\""},
      {"1_000", "string \"1_000\""},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {".5", "floating point `0.5`"},
      {"5.", "floating point `5.0`"},
      {"1.0", "floating point `1.0`"},
      {"2e0", "floating point `2.0`"},
      {"-2e3", "floating point `-2000.0`"},
      {"1e20", "floating point `100000000000000000000.0`"},
      {"0.1", "floating point `0.1`"},
      {"01.5", "floating point `1.5`"},
      {"1e400", "floating point `inf`"},
      {".inf", "floating point `inf`"},
      {"+.INF", "floating point `inf`"},
      {"-.Inf", "floating point `-inf`"},
      {".NaN", "floating point `NaN`"},
      {"inf", "string \"inf\""},
      {"nan", "string \"nan\""},
      {"Infinity", "string \"Infinity\""},
      {"1e", "string \"1e\""},
      {".", "string \".\""},
      {"'123'", "string \"123\""},
      {"\"true\"", "string \"true\""},
      {"''", "string \"\""},
      {"|\n  ~\n", "string \"~\\n\""},
      {"\"a\\tb\\\"\\\\\\x01\"", "string \"a\\tb\\\"\\\\\\u{1}\""},
      {"!!str 12", "string \"12\""},
      {"!!int '12'", "integer `12`"},
      {"!!float 1", "floating point `1.0`"},
      {"!!bool 'true'", "boolean `true`"},
      {"!!null ''", "unit value"},
      {"!<tag:example.com,2000:x> 5", "string \"5\""},
      {"!!int abc", "v: invalid value: string \"abc\", expected an integer at line 1 column 4"},
      {"!!float 007", "v: invalid value: string \"007\", expected a float at line 1 column 4"},
      {"!!bool yes", "v: invalid value: string \"yes\", expected a boolean at line 1 column 4"},
      {"!!null x", "v: invalid value: string \"x\", expected null at line 1 column 4"},
      {"!x 5", "v: invalid type: enum, expected any value at line 1 column 4"},
      {"! 5", "v: invalid type: enum, expected any value at line 1 column 4"},
      {"!x [1]", "v: invalid type: enum, expected any value at line 1 column 4"},
      {"18446744073709551616",
       "v: invalid type: integer `18446744073709551616` as u128, expected any value at line 1 column 4"},
      {"-9223372036854775809",
       "v: invalid type: integer `-9223372036854775809` as i128, expected any value at line 1 column 4"},
      {std::string("0x1").append(20, '0'),
       "v: invalid type: integer `1208925819614629174706176` as u128, expected any value at line 1 column 4"},
      // Beyond 128 bits, a decimal integer is read as a float.
      {std::string("1").append(39, '0'), std::string("floating point `1").append(39, '0') + ".0`"},
  };
  for (const auto& c : cases) EXPECT_EQ(phrase_of(c.written), c.phrase) << "scalar: " << c.written;
}

TEST(YamlScalarTest, IntegerSignDecidesKind) {
  using K = BufferedValue::Kind;
  // `-0` and `+0` are equal in value, so only the written minus sign can separate their kinds.
  auto v = buffer_document("[5, -5, -0, +0]");
  // Stops here on failure, because the items are indexed next.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->items()[0].kind(), K::UInt);
  EXPECT_EQ(v->items()[1].kind(), K::Int);
  EXPECT_EQ(v->items()[2].kind(), K::Int);
  EXPECT_EQ(v->items()[3].kind(), K::UInt);
}

TEST(YamlScalarTest, DirectModePieces) {
  // Direct-mode fields that want numbers or booleans use the same rules.
  EXPECT_EQ(parse_yaml_integer("0x1F").form, YamlInteger::Form::Unsigned);
  EXPECT_EQ(parse_yaml_integer("0x1F").u, 31u);
  // `None` means the text is no integer at all, which is how `007` ends up as a string when
  // buffered.
  EXPECT_EQ(parse_yaml_integer("007").form, YamlInteger::Form::None);
  EXPECT_EQ(parse_yaml_bool("True"), std::optional<bool>(true));
  // An empty optional says the text is not a boolean, which is distinct from a parsed `false`.
  EXPECT_EQ(parse_yaml_bool("yes"), std::nullopt);
  EXPECT_TRUE(parse_yaml_null(""));
  // Only the dotted spelling is infinity in YAML. C's `strtod` accepts `inf`, so the parser has to
  // rule it out.
  EXPECT_FALSE(parse_yaml_float("inf").has_value());
}

TEST(YamlScalarTest, FloatRendering) {
  // The smallest positive double is written without an exponent: 323 zeros after the point, then a
  // 5 in the 324th place.
  EXPECT_EQ(render_float(5e-324), std::string("0.").append(323, '0') + "5");
  // The sign of a negative zero survives, so it differs from the `0.0` below.
  EXPECT_EQ(render_float(-0.0), "-0.0");
  // The largest double has 309 digits before the point: the 17 significant ones and 292 zeros. The
  // `.0` marks it as a float.
  EXPECT_EQ(render_float(1.7976931348623157e308), std::string("17976931348623157").append(292, '0') + ".0");
  EXPECT_EQ(render_float(0.0), "0.0");
  EXPECT_EQ(render_float(123.456), "123.456");
  EXPECT_EQ(render_float(1e-7), "0.0000001");
}

}  // namespace
}  // namespace tembic

// The YAML reader frame: documents, nesting and alias limits, positions and
// key paths of errors, syntax errors, and direct reading.
#include <gtest/gtest.h>

#include <string>

#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_reader.h"
#include "yaml_test_support.h"

namespace tembic {
namespace {

using testing::buffer_document;
using testing::buffer_error;
using testing::same_value;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlReaderTest, NestingLimit) {
  EXPECT_EQ(buffer_error(nested(128)), "");
  EXPECT_EQ(buffer_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Block mappings count the same way; the 129th level is on line 129.
  std::string block;
  for (int i = 0; i < 129; ++i) block += std::string(i * 2, ' ') + "k:\n";
  EXPECT_EQ(buffer_error(block), "recursion limit exceeded at line 129 column 257");
  // An aliased node counts at the depth where it is read.
  std::string aliased = "a: &a " + nested(100) + "\nb: " + std::string(28, '[') + "*a" + std::string(28, ']');
  EXPECT_EQ(buffer_error(aliased), "recursion limit exceeded at line 1 column 106");
}

TEST(YamlReaderTest, AliasesCopyTheirAnchor) {
  auto v = buffer_document("a: &x {k: [1, two]}\nb: *x\nc: &y 3\nd: *y");
  ASSERT_TRUE(v.ok()) << v.error().display();
  const auto& e = v->entries();
  EXPECT_TRUE(same_value(e[0].second, e[1].second));
  EXPECT_EQ(content_unexpected(e[3].second), "integer `3`");
  // An alias written before its anchor.
  EXPECT_EQ(buffer_error("a: *x\nb: &x 1"), "unknown anchor at line 1 column 4");
  // Anchors do not reach into the next document.
  EXPECT_EQ(buffer_error("a: &x 1\n---\nb: *x", 1), "unknown anchor at line 3 column 4");
}

TEST(YamlReaderTest, AliasStepLimit) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  const char* names[] = {"a", "b", "c", "d", "e", "f"};
  for (int level = 1; level < 6; ++level) {
    text += std::string(names[level]) + ": &" + names[level] + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? ", *" : "*") + names[level - 1];
    text += "]\n";
  }
  // Located at the alias of the document being read (the eighth one of e),
  // not at the nested alias inside its anchor where the count ran out.
  EXPECT_EQ(buffer_error(text), "repetition limit exceeded at line 5 column 36");
}

TEST(YamlReaderTest, AliasExpansionCap) {
  // 1000 nodes copied 100 times per alias of b, 100 aliases of b: ten million
  // nodes from under four kilobytes, well within the step limit.
  std::string text = "a: &a [0";
  for (int i = 1; i < 1000; ++i) text += ",0";
  text += "]\nb: &b [*a";
  for (int i = 1; i < 100; ++i) text += ",*a";
  text += "]\nc: [*b";
  for (int i = 1; i < 100; ++i) text += ",*b";
  text += "]\n";
  ASSERT_LT(text.size(), 4096u);
  auto v = buffer_document(text);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), YamlReadError::Kind::ExpansionLimit);
  // Reading b copies 100100 nodes, each alias of b in c 100101 more: the
  // ninth one crosses the cap.
  EXPECT_EQ(v.error().display(),
            "alias expansion limit exceeded (more than 1000000 nodes) at line 3 column 29");
}

TEST(YamlReaderTest, KeyPathsAndPositions) {
  const std::pair<const char*, const char*> cases[] = {
      {"rule:\n  all:\n    - kind: a\n    - pattern: !x y\n",
       "rule.all[1].pattern: invalid type: enum, expected any value at line 4 column 16"},
      {"- 1\n- !x y", ".[1]: invalid type: enum, expected any value at line 2 column 3"},
      {"? [a]\n: !x y", "?: invalid type: enum, expected any value at line 2 column 3"},
      {"a:\n  ? [a]\n  : !x y", "a.?: invalid type: enum, expected any value at line 3 column 5"},
      {"a: &n {b: !x y}\nc: *n", "a.b: invalid type: enum, expected any value at line 1 column 11"},
      // A key written as an alias of a scalar shows that scalar's text.
      {"k: &k name\n*k : !x y", "name: invalid type: enum, expected any value at line 2 column 6"},
      {"k: &k [a]\n*k : !x y", "?: invalid type: enum, expected any value at line 2 column 6"},
      // At the very start of the text: no path, no position.
      {"!x y", "invalid type: enum, expected any value"},
      {"!x [1]", "invalid type: enum, expected any value"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(buffer_error(text), shown) << text;
  // The second document counts lines from the start of the whole text.
  EXPECT_EQ(buffer_error("a: 1\n---\n!x y", 1), "invalid type: enum, expected any value at line 3 column 1");
}

TEST(YamlReaderTest, SyntaxErrors) {
  EXPECT_EQ(buffer_error("a: [1, 2\n"),
            "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 4");
  EXPECT_EQ(buffer_error("\xff"), "invalid leading UTF-8 octet");
  EXPECT_EQ(buffer_error("ab: \xff"), "invalid leading UTF-8 octet at position 4");
}

TEST(YamlReaderTest, Documents) {
  // An empty text, or only comments, is one empty document, buffered as none.
  for (const char* text : {"", "# only a comment\n"}) {
    YamlDocumentStream stream(text);
    auto first = stream.next();
    ASSERT_TRUE(first.ok() && first->has_value()) << text;
    YamlReader reader(**first);
    auto v = reader.buffer(reader.root());
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(content_unexpected(*v), "Option value");
    auto second = stream.next();
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value());
  }
  // A trailing "---" gives a last document holding null.
  YamlDocumentStream stream("a: 1\n---\n");
  int count = 0;
  std::string last;
  for (;;) {
    auto d = stream.next();
    ASSERT_TRUE(d.ok());
    if (!*d) break;
    ++count;
    YamlReader reader(**d);
    last = content_unexpected(*reader.buffer(reader.root()));
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(last, "unit value");
}

TEST(YamlReaderTest, DirectReading) {
  // A directly read text field takes a scalar's characters whatever they look
  // like; an error raised while reading a value gets its path and position.
  YamlDocumentStream stream("a: 123\nb: true\nc: ~\nd: {e: [x, *q]}\n");
  auto doc = stream.next();
  ASSERT_FALSE(doc.ok());  // q is not anchored
  EXPECT_EQ(doc.error().display(), "unknown anchor at line 4 column 12");

  YamlDocumentStream ok_stream("a: 123\nb: true\nc: ~\nd: &d {e: [x, y]}\nf: *d\n");
  auto good = ok_stream.next();
  ASSERT_TRUE(good.ok());
  YamlReader reader(**good);
  std::vector<std::string> texts;
  auto s = reader.each_entry(reader.root(), [&](const YamlNode& key, const YamlNode& value) -> Status<YamlReadError> {
    const std::string& name = reader.event(key).value;
    if (reader.event(value).type == YamlEvent::Type::Scalar) {
      texts.push_back(reader.event(value).value);
      return Unit{};
    }
    if (name == "d") return Unit{};
    // Under f (an alias of d): fail at the second element of e.
    return reader.each_entry(value, [&](const YamlNode&, const YamlNode& e) {
      return reader.each_element(e, [&](std::size_t i, const YamlNode&) -> Status<YamlReadError> {
        if (i == 1) return fail(yaml_error_msg("bad element"));
        return Unit{};
      });
    });
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"123", "true", "~"}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "f.e[1]: bad element at line 4 column 15");
}

TEST(YamlReaderTest, DirectRecordsAndEnums) {
  const std::string_view fields[] = {"kind", "sel", "optional"};
  const std::string_view sels[] = {"field", "child", "text"};
  auto read = [&](std::string_view text, bool refuse) -> std::string {
    YamlDocumentStream stream(text);
    auto doc = stream.next();
    if (!doc.ok()) return doc.error().display();
    YamlReader reader(**doc);
    std::string got;
    auto seen = reader.each_record_field(
        reader.root(), fields, refuse, "struct Sample",
        [&](std::size_t i, const YamlNode& value) -> Status<YamlReadError> {
          if (i == 1) {
            auto v = reader.direct_variant(value, sels);
            if (!v.ok()) return fail(std::move(v).error());
            got += "sel=" + std::string(sels[v->index]) + (v->tagged ? "(" + reader.event(value).value + ")" : "") + ";";
            return Unit{};
          }
          if (i == 2 && reader.is_plain_null(value)) {
            got += "optional=absent;";
            return Unit{};
          }
          auto t = reader.direct_text(value);
          if (!t.ok()) return fail(std::move(t).error());
          got += std::string(fields[i]) + "=" + *t + ";";
          return Unit{};
        });
    if (!seen.ok()) return seen.error().display();
    if (!seen->has(0)) return "missing field `kind`";
    return got;
  };
  EXPECT_EQ(read("kind: 123\nsel: !field name\noptional: ~\nother: [1]", false),
            "kind=123;sel=field(name);optional=absent;");
  EXPECT_EQ(read("kind: true\nsel: child\noptional: '~'", false), "kind=true;sel=child;optional=~;");
  // Keys are read at their mapping's path.
  EXPECT_EQ(read("kind: a\nother: 1", true),
            "unknown field `other`, expected one of `kind`, `sel`, `optional` at line 2 column 1");
  EXPECT_EQ(read("kind: a\nkind: b", false), "duplicate field `kind` at line 2 column 1");
  EXPECT_EQ(read("kind: a\nsel: [x]", false),
            "sel: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 6");
  EXPECT_EQ(read("kind: a\nsel: !nope x", false),
            "sel: unknown variant `nope`, expected one of `field`, `child`, `text` at line 2 column 6");
  EXPECT_EQ(read("kind: {a: 1}", false), "kind: invalid type: map, expected a string at line 1 column 7");
  // A key written as an alias of a scalar is that scalar, in the path too.
  EXPECT_EQ(read("x: &k kind\n*k : {a: 1}", false),
            "kind: invalid type: map, expected a string at line 2 column 6");
  // An empty plain scalar is an empty mapping; an empty document is none.
  EXPECT_EQ(read("---\n", false), "missing field `kind`");
  EXPECT_EQ(read("", false), "invalid type: Option value, expected struct Sample");
  EXPECT_EQ(read("5", false), "invalid type: integer `5`, expected struct Sample");
  EXPECT_EQ(read("- 5", false), "invalid type: sequence, expected struct Sample");
}

}  // namespace
}  // namespace tembic

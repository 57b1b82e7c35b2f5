// Per-file extraction end to end: the product of empty, erroneous and
// markup files, digests, and streamed extraction against extract_file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/xxh3.h"
#include "core/parse.h"
#include "ingest/pipeline/extract_file.h"
#include "ingest/pipeline/extraction_key.h"
#include "ingest/pipeline/streamed_extract.h"
#include "ingest/products/owned_product.h"
#include "ingest/products/product_writer.h"
#include "language/grammar_digest.h"
#include "outline/builtin_rules.h"

#include "builtin_test_rules.h"

namespace tembic {
namespace {

std::vector<std::string> item_names(const FileProduct& p) {
  std::vector<std::string> out;
  for (const OutlineItem& i : p.items) out.push_back(i.entry.name);
  return out;
}

TEST(ExtractFile, NoLanguageGivesNoProduct) {
  EXPECT_FALSE(extract_file(builtin_test_rules(), "notes.unknown-extension", "text").has_value());
  // The path has a known language here. What leaves the file without a product is the byte 0xff,
  // which cannot occur in UTF-8 text.
  EXPECT_FALSE(extract_file(builtin_test_rules(), "bad.py", "x = '\xff'\n").has_value());
}

TEST(ExtractFile, EmptyPythonFile) {
  auto p = extract_file(builtin_test_rules(), "pkg/empty.py", "");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->items.empty());
  EXPECT_TRUE(p->rows.empty());
  EXPECT_TRUE(p->error_spans.empty());
  EXPECT_EQ(p->error_count, 0u);
  EXPECT_EQ(p->content_digest, xxh3_64(""));
  EXPECT_EQ(p->extraction_key, *grammar_digest_for_path("pkg/empty.py", builtin_test_rules().digest));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(encode_product(*p, bytes).ok());
  // With no items, rows or error spans to write, the encoding still takes 84 bytes. A change to
  // the layout of an empty product shows up here, even when encoder and decoder still agree with
  // each other.
  EXPECT_EQ(bytes.size(), 84u);
  auto back = decode_product_owned(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(products_equal(*back, *p));
}

// MISSING and ERROR nodes anywhere in a tree.
struct RepairCounts {
  int missing = 0;
  int error = 0;
};

// Adds to the counts the caller passes in, so they must start at zero. The walk takes every child
// and not just the named ones, because a missing token such as ";" or "}" is an anonymous node.
void count_repairs(TSNode n, RepairCounts& c) {
  c.missing += ts_node_is_missing(n);
  c.error += ts_node_is_error(n);
  for (uint32_t i = 0; i < ts_node_child_count(n); ++i) count_repairs(ts_node_child(n, i), c);
}

TEST(ExtractFile, MissingTokenCountsNoErrorNode) {
  // Each text is repaired by the parser with a MISSING token and no ERROR
  // node: the tree has an error, the product counts none.
  const struct {
    const char* path;
    SupportLang lang;
    const char* text;
  } cases[] = {
      {"a.c", SupportLang::C, "int a = 1\n"},
      {"a.json", SupportLang::Json, "{\"a\": 1"},
      {"a.go", SupportLang::Go, "package p\nfunc f() { g(1 }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto tree = parse_source(c.text, QzLang::builtin(c.lang));
    ASSERT_TRUE(tree.ok());
    RepairCounts repairs;
    count_repairs(tree->root_node(), repairs);
    // This flag is set for missing tokens as well as for ERROR nodes, so it cannot tell the two
    // apart. The counts below do, and they stop the test if a grammar starts to repair one of the
    // texts in another way.
    ASSERT_TRUE(ts_node_has_error(tree->root_node()));
    ASSERT_GE(repairs.missing, 1);
    ASSERT_EQ(repairs.error, 0);

    auto p = extract_file(builtin_test_rules(), c.path, c.text);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->error_count, 0u);
    EXPECT_TRUE(p->error_spans.empty());
    EXPECT_EQ(p->error_bytes, 0u);
  }
}

TEST(ExtractFile, ErrorSpansMergeAndSum) {
  auto p = extract_file(builtin_test_rules(), "a.c", "int a = ;;; } } int b(void) { return 1; }\n@@@ $$$\n");
  ASSERT_TRUE(p.has_value());
  ASSERT_GT(p->error_count, 0u);
  uint64_t total = 0;
  // Each span is a start and an end offset with the end excluded, so its length is second minus
  // first.
  for (size_t i = 0; i < p->error_spans.size(); ++i) {
    total += p->error_spans[i].second - p->error_spans[i].first;
    if (i > 0) {
      // The comparison is strict, so spans that merely touch must have been merged too: 4 to 6
      // followed by 6 to 9 has to appear as 4 to 9. With no overlap left, the lengths add up to
      // error_bytes without counting a byte twice.
      EXPECT_GT(p->error_spans[i].first, p->error_spans[i - 1].second);
    }
  }
  EXPECT_EQ(total, p->error_bytes);
  // Merging can leave fewer spans than ERROR nodes but not more.
  EXPECT_GE(p->error_count, p->error_spans.size());
}

TEST(ExtractFile, HtmlScriptsAreParsedAsTheirLanguage) {
  std::string html =
      "<html>\n<script lang=\"coffee\">skipped = -> 1</script>\n"
      "<script>\nfunction first() { return 1 }\n</script>\n"
      "<div></div>\n<script>\nfunction second() {}\n</script>\n</html>\n";
  auto p = extract_file(builtin_test_rules(), "page.html", html);
  ASSERT_TRUE(p.has_value());
  auto names = item_names(*p);
  // Gives names.size() for a name that is absent. The two ASSERT_LT checks below rule that out
  // before the positions are compared and before one of them is used to index items.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_LT(at("first"), static_cast<long>(names.size()));
  ASSERT_LT(at("second"), static_cast<long>(names.size()));
  EXPECT_LT(at("first"), at("second"));
  for (size_t i = 1; i < p->items.size(); ++i)
    EXPECT_LE(p->items[i - 1].entry.start_byte, p->items[i].entry.start_byte);
  // Positions of embedded items are positions in the html text.
  const OutlineItem& first = p->items[at("first")];
  // The word starts at byte 62 of the page. Had the offset been counted from just after its script
  // tag it would be 1, and the eight bytes there begin with "html>".
  EXPECT_EQ(html.substr(first.entry.start_byte, 8), "function");
}

TEST(ExtractFile, StreamedBytesEqualEncodedProduct) {
  const char* files[][2] = {
      {"pkg/empty.py", ""},
      {"a.py", "class A:\n    def m(self):\n        pass\n\ndef f(x):\n    return g(x)\n"},
      {"a.c", "struct s { int f; };\nint main(void) { return helper(1); }\n"},
      {"page.html", "<script>function f() { g() }</script><style>p{}</style>"},
      {"broken.rs", "fn a( { let x = ; }\n"},
  };
  for (auto& f : files) {
    auto p = extract_file(builtin_test_rules(), f[0], f[1]);
    ASSERT_TRUE(p.has_value()) << f[0];
    // extract_file is given only a path and a text, so the size and time are set by hand to the
    // values the sink carries below. Otherwise the two encodings could not be compared byte for
    // byte.
    p->file_size = 77;
    p->modified_ns = -3;
    std::vector<uint8_t> want;
    ASSERT_TRUE(encode_product(*p, want).ok());
    // The sink takes the time as unsigned, so -3 is passed as 2^64 - 3, the same 64 bits as the
    // signed field above.
    uint64_t size = 77, modified = static_cast<uint64_t>(int64_t{-3});
    // The buffer starts with two bytes in it because streaming appends. The comparison below skips
    // these two, and would fail if the product were written from the start of the buffer.
    std::vector<uint8_t> got = {9, 9};
    auto r = extract_file_streamed(builtin_test_rules(), f[0], f[1], ProductSink{size, modified, got});
    ASSERT_EQ(r.tag, 1) << f[0];
    EXPECT_EQ(r.error_bytes, p->error_bytes);
    EXPECT_EQ(r.error_count, p->error_count);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2, got.end()), want) << f[0];
  }
  uint64_t size = 0, modified = 0;
  // Without a language the tag is 0 instead of 1, and the buffer must keep exactly the byte it
  // had.
  std::vector<uint8_t> untouched = {1};
  EXPECT_EQ(extract_file_streamed(builtin_test_rules(), "x.unknown-extension", "a", ProductSink{size, modified, untouched}).tag, 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>{1});
}

TEST(ExtractFile, SameTextGivesEqualProducts) {
  std::string text = "fn a() { b(); }\nstruct S { f: u32 }\n";
  auto p = extract_file(builtin_test_rules(), "x.rs", text);
  auto q = extract_file(builtin_test_rules(), "x.rs", text);
  ASSERT_TRUE(p && q);
  EXPECT_TRUE(products_equal(*p, *q));
  // Line ends are not normalised before hashing, so the same code with CRLF gets another content
  // digest.
  auto crlf = extract_file(builtin_test_rules(), "x.rs", "fn a() { b(); }\r\nstruct S { f: u32 }\r\n");
  ASSERT_TRUE(crlf);
  EXPECT_NE(crlf->content_digest, p->content_digest);
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

TEST(ExtractFileWalk, VueTypeScriptRegionYieldsEntityParams) {
  std::string vue =
      "<template><div/></template>\n<script lang=\"ts\">\nfunction area(w: number, h: number): number {\n"
      "  return scale(w * h)\n}\n</script>\n";
  auto p = extract_file(builtin_test_rules(), "c.vue", vue);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->entity_params.size(), 1u);
  const auto& params = p->entity_params[0].params;
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].first, "w");
  // The type is kept as its source text in an optional, so the expected value is wrapped in one as
  // well.
  EXPECT_EQ(params[0].second, std::optional<std::string>("number"));
  EXPECT_EQ(p->returns.size(), 1u);
  bool call = false;
  for (const ProductRow& r : p->rows) call = call || r.name == "scale";
  EXPECT_TRUE(call);
}

TEST(ExtractFileWalk, HtmlScriptRowsSortedAndSketchesSeeded) {
  std::string body;
  // The loop number is written into each line, so the twelve statements differ in their last
  // argument.
  for (int i = 0; i < 12; ++i) body += "  total = total + compute(i, " + std::to_string(i) + ");\n";
  std::string html = "<p>x</p>\n<script>\nfunction a(total) {\n" + body + "}\n</script>\n<script>\nfunction b() { c() }\n</script>\n";
  auto p = extract_file(builtin_test_rules(), "p.html", html);
  ASSERT_TRUE(p.has_value());
  ASSERT_GE(p->rows.size(), 2u);
  for (size_t i = 1; i < p->rows.size(); ++i) EXPECT_LE(p->rows[i - 1].start, p->rows[i].start);
  // The call to c stands in the last script, so in rows sorted by start across both scripts it
  // comes last.
  EXPECT_EQ(p->rows.back().name, "c");
  // Function a has enough tokens for a sketch; b has too few.
  std::vector<uint32_t> index;  // definition index of each item
  // Index 0 is the file itself, so items start at 1. An item takes one index and each of its
  // members another: if the first item has two members and the second none, they get 1 and 4, and
  // next ends at 5.
  uint32_t next = 1;
  for (const OutlineItem& item : p->items) {
    index.push_back(next);
    next += 1 + static_cast<uint32_t>(item.members.size());
  }
  std::vector<std::string> sketched;
  // Turns each sketch's definition index back into an item name. A sketch that belongs to a member
  // matches no entry of index and is left out.
  for (const SketchRecord& s : p->sketches)
    for (size_t i = 0; i < index.size(); ++i)
      if (index[i] == s.definition) sketched.push_back(p->items[i].entry.name);
  EXPECT_NE(std::find(sketched.begin(), sketched.end(), "a"), sketched.end()) << ::testing::PrintToString(sketched);
  EXPECT_EQ(std::find(sketched.begin(), sketched.end(), "b"), sketched.end());
}

TEST(ExtractFileWalk, ScopesAreDefinitionIndexes) {
  auto p = extract_file(builtin_test_rules(), "m.py", "import os\n\nclass A:\n    def m(self):\n        helper()\n\nhelper()\n");
  ASSERT_TRUE(p.has_value());
  std::vector<uint32_t> scopes;
  for (const ProductRow& r : p->rows)
    if (r.name == "helper") scopes.push_back(r.scope);
  ASSERT_EQ(scopes.size(), 2u);
  // Rows come in source order, so the first call is the one inside the method. Its scope only has
  // to differ from 0, the file's own index, which the call at module level must have.
  EXPECT_NE(scopes[0], 0u);
  EXPECT_EQ(scopes[1], 0u);
}

// The items of the nested rules (routes, channels) are definitions like any
// other: a call written inside one is scoped to it, and a file holding none
// is scoped as its other items say.
TEST(ExtractFileWalk, RowsInsideNestedItemsTakeTheirScope) {
  struct Case {
    const char* path;
    const char* text;
    const char* nested_name;  // the nested item, last of the file's items
    const char* inner_call;   // a call inside it
    const char* outer_call;   // a call inside the first item, outside it
  } cases[] = {
      {"app.rs",
       "fn main() {\n    let app = Router::new().route(\"/users\", get(list_users));\n    helper();\n}\n"
       "fn helper() {}\n",
       "GET /users", "get", "helper"},
      {"app.ts",
       "function main() {\n  app.get('/users', (req, res) => { listUsers(res); });\n  helper();\n}\n"
       "function helper() {}\n",
       "GET /users", "listUsers", "helper"},
      {"bus.go",
       "package p\nfunc main() {\n\tr.HandleFunc(\"/users\", func(w W, q Q) { listUsers(w) })\n\thelper()\n}\n"
       "func helper() {}\n",
       nullptr, "listUsers", "helper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = extract_file(builtin_test_rules(), c.path, c.text);
    ASSERT_TRUE(p.has_value());
    ASSERT_GE(p->items.size(), 3u) << ::testing::PrintToString(item_names(*p));
    // The Go case gives no name, so its nested item is identified only by being last.
    if (c.nested_name != nullptr) {
      EXPECT_EQ(p->items.back().entry.name, c.nested_name);
    }
    // Definition indexes: 0 the file, then items and their members in order.
    uint32_t index = 0, first = 0, nested = 0;
    // The index is raised before it is read, then moved past the item's members. Three items
    // without members give first = 1 and nested = 3.
    for (size_t i = 0; i < p->items.size(); ++i) {
      ++index;
      if (i == 0) first = index;
      if (i + 1 == p->items.size()) nested = index;
      index += static_cast<uint32_t>(p->items[i].members.size());
    }
    std::vector<uint32_t> inner, outer;
    // Rows are matched by name alone, so a text must call each of the two names just once. A
    // second row of that name would make the vector longer than the single scope expected below.
    for (const ProductRow& r : p->rows) {
      if (r.name == c.inner_call) inner.push_back(r.scope);
      if (r.name == c.outer_call) outer.push_back(r.scope);
    }
    EXPECT_EQ(inner, std::vector<uint32_t>{nested});
    // One row each: the walk that found the nested item left none behind.
    EXPECT_EQ(outer, std::vector<uint32_t>{first});
  }
}

}  // namespace
}  // namespace tembic

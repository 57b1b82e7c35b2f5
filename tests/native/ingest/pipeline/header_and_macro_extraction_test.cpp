// Definitions and calls on real C++ and Rust code: a ".h" header of C++ read
// as C++ (export macros in class heads, member functions defined in the class
// body, templates), a header of C read exactly as before, and Rust items and
// calls written inside macro calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/pipeline/extract_file.h"
#include "ingest/pipeline/tree_cache.h"
#include "ingest/products/product_writer.h"
#include "ingest/products/owned_product.h"
#include "ingest/refs/macro_regions.h"
#include "ingest/refs/reference_row.h"
#include "language/grammar_digest.h"
#include "language/support_lang.h"

#include "builtin_test_rules.h"

namespace tembic {
namespace {

// "kind name" per item, members indented below it.
std::string outline_of(const FileProduct& p) {
  std::string out;
  for (const OutlineItem& i : p.items) {
    out += std::string(symbol_kind_name(i.entry.symbol_type)) + " " + i.entry.name + "\n";
    for (const OutlineMember& m : i.members)
      out += "  " + std::string(symbol_kind_name(m.entry.symbol_type)) + " " + m.entry.name + "\n";
  }
  return out;
}

// The names of the definitions in scope order: the file, then each item
// followed by its members.
std::vector<std::string> scope_names(const FileProduct& p) {
  std::vector<std::string> names{"<file>"};
  for (const OutlineItem& i : p.items) {
    names.push_back(i.entry.name);
    for (const OutlineMember& m : i.members) names.push_back(i.entry.name + "." + m.entry.name);
  }
  return names;
}

// "callee <- scope" for every call row, sorted.
std::vector<std::string> calls_of(const FileProduct& p) {
  const std::vector<std::string> names = scope_names(p);
  std::vector<std::string> out;
  for (const ProductRow& r : p.rows) {
    if (r.category != kCategoryCall) continue;
    out.push_back(r.name + " <- " + (r.scope < names.size() ? names[r.scope] : "?"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool has_call(const FileProduct& p, const std::string& call) {
  const std::vector<std::string> calls = calls_of(p);
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

constexpr const char* kCppHeader =
    "#pragma once\n"
    "namespace ui {\n"
    "class API Widget : public Base {\n"
    " public:\n"
    "  Widget() : size_(0) {}\n"
    "  ~Widget() {}\n"
    "  size_t size() const { return count(size_); }\n"
    "  int* data() { return raw(); }\n"
    "  template <class T> void each(T t) { visit(t); }\n"
    "  void declared();\n"
    "  bool operator<(const Widget& o) const { return less(o); }\n"
    "  friend bool operator==(const Widget&, const Widget&) { return same(); }\n"
    " private:\n"
    "  size_t size_;\n"
    "};\n"
    "struct ALIGNED(8) Point { int x; };\n"
    "enum class Color { red };\n"
    "template <typename T> T twice(T v) { return item(v); }\n"
    "}\n";

TEST(HeaderExtraction, CppHeaderIsReadAsCpp) {
  auto p = extract_file(builtin_test_rules(), "include/ui/widget.h", kCppHeader);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(outline_of(*p),
            "module ui\n"
            "class Widget\n"
            "  constructor Widget\n"
            "  constructor ~Widget\n"
            "  method size\n"
            "  method data\n"
            "  method each\n"
            "  method declared\n"
            "  method operator<\n"
            "  field size_\n"
            "struct Point\n"
            "  field x\n"
            "enum Color\n"
            "  enumMember red\n"
            "function twice\n");
  // Calls in member bodies come from their members; a friend defined in the
  // body is no member, so its call stays with the class.
  EXPECT_TRUE(has_call(*p, "count <- Widget.size")) << ::testing::PrintToString(calls_of(*p));
  EXPECT_TRUE(has_call(*p, "raw <- Widget.data"));
  EXPECT_TRUE(has_call(*p, "visit <- Widget.each"));
  EXPECT_TRUE(has_call(*p, "item <- twice"));
  EXPECT_TRUE(has_call(*p, "less <- Widget.operator<"));
  EXPECT_TRUE(has_call(*p, "same <- Widget"));
  // A member's span is its definition's, body included.
  const OutlineMember& size = p->items[1].members[2];
  EXPECT_EQ(std::string_view(kCppHeader).substr(size.entry.start_byte, size.entry.end_byte - size.entry.start_byte),
            "size_t size() const { return count(size_); }");
  // The product's key is C++'s, and a later build takes it as fitting the path.
  const uint64_t rules = builtin_test_rules().digest;
  EXPECT_EQ(p->extraction_key, extraction_key(grammar_digest(QzLang::builtin(SupportLang::Cpp)), rules));
  EXPECT_NE(p->extraction_key, *grammar_digest_for_path("include/ui/widget.h", rules));
  EXPECT_TRUE(extraction_key_fits_path("include/ui/widget.h", rules, p->extraction_key));
  EXPECT_FALSE(extraction_key_fits_path("src/widget.c", rules, p->extraction_key));
}

TEST(HeaderExtraction, CHeaderKeepsItsProduct) {
  // A header of C (an extern "C" block guarded for C++ included) gives the
  // product it gives under a ".c" name: same language, same key.
  const char* text =
      "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
      "struct point { int x, y; };\n"
      "static inline int add(int a, int b) { return sum(a, b); }\n"
      "int api(struct point *p);\n"
      "#ifdef __cplusplus\n}\n#endif\n";
  auto h = extract_file(builtin_test_rules(), "lib/point.h", text);
  auto c = extract_file(builtin_test_rules(), "lib/point.c", text);
  ASSERT_TRUE(h.has_value() && c.has_value());
  EXPECT_TRUE(products_equal(*h, *c));
  EXPECT_EQ(h->extraction_key, *grammar_digest_for_path("lib/point.h", builtin_test_rules().digest));
  EXPECT_EQ(outline_of(*h), "struct point\n  field x\n  field y\nfunction add\n");
}

TEST(HeaderExtraction, ExportMacroHeadsInCppFiles) {
  // The same heads in a ".cpp" file: each class is named by its own name.
  auto p = extract_file(builtin_test_rules(), "src/w.cpp",
                        "class EXPORT_MACRO Widget { int a; };\n"
                        "class A_API DEPRECATED(\"use B\") Old final : public B { void f() { g(); } };\n"
                        "union PACKED U { int i; };\n");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(outline_of(*p),
            "class Widget\n  field a\n"
            "class Old\n  method f\n"
            "union U\n  field i\n");
  EXPECT_TRUE(has_call(*p, "g <- Old.f"));
}

constexpr const char* kRustSource =
    "macro_rules! cfg_rt { ($($item:item)*) => { $($item)* } }\n"
    "cfg_rt! {\n"
    "    pub fn spawn_blocking() -> u32 { helper() }\n"
    "    pub struct SpawnMeta { name: u32 }\n"
    "    impl SpawnMeta { pub fn new() -> Self { make() } }\n"
    "    cfg_net! { pub fn bind() { open_socket() } }\n"
    "}\n"
    "cfg_if::cfg_if! {\n"
    "    if #[cfg(unix)] {\n"
    "        fn unix_only() { unix_call() }\n"
    "    } else {\n"
    "        fn other() {}\n"
    "    }\n"
    "}\n"
    "#[test]\n"
    "fn checks() {\n"
    "    assert_eq!(parse(1), 2);\n"
    "    let v = vec![make_one(), make_two()];\n"
    "    println!(\"{} {}\", name(), v.len());\n"
    "    assert!(matches!(kind(), Kind::A));\n"
    "    if matches!(state(), State::Idle) { go() }\n"
    "}\n"
    "fn opaque() {\n"
    "    sql!(SELECT a FROM t WHERE hidden(a));\n"
    "    html! { <p>{inner()}</p> }\n"
    "}\n";

TEST(MacroExtraction, ItemsInsideItemMacros) {
  auto p = extract_file(builtin_test_rules(), "src/rt.rs", kRustSource);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(outline_of(*p),
            "macro cfg_rt\n"
            "function spawn_blocking\n"
            "struct SpawnMeta\n"
            "  field name\n"
            "object SpawnMeta\n"
            "  method new\n"
            "function bind\n"
            "function unix_only\n"
            "function other\n"
            "function checks\n"
            "function opaque\n");
  const std::vector<std::string> calls = calls_of(*p);
  for (const char* want : {"helper <- spawn_blocking", "make <- SpawnMeta.new", "open_socket <- bind",
                           "unix_call <- unix_only"})
    EXPECT_TRUE(has_call(*p, want)) << want << " in " << ::testing::PrintToString(calls);
}

// A call at module level written with parentheses or brackets and a ";"
// (by a scoped path or not) is at item position as a braced one is: its
// content reads as items, and content that reads as neither items nor
// expressions (a linker macro's strings and signature) adds nothing.
TEST(MacroExtraction, ParenthesizedCallsAtModuleLevelAreItemCalls) {
  const std::string text =
      "::krate::define!(pub fn made() { helper(); });\n"
      "defined!(fn also() {});\n"
      "#[cfg(windows)]\n"
      "krate::link!(\"k.dll\" \"system\" fn Imported(a: u32) -> u32);\n"
      "fn user() { made(); }\n";
  auto p = extract_file(builtin_test_rules(), "src/defs.rs", text);
  ASSERT_TRUE(p.has_value());
  const std::string outline = outline_of(*p);
  for (const char* want : {"function made\n", "function also\n", "function user\n"})
    EXPECT_NE(outline.find(want), std::string::npos) << want << " in " << outline;
  EXPECT_EQ(outline.find("Imported"), std::string::npos) << outline;
  EXPECT_TRUE(has_call(*p, "helper <- made"));
  EXPECT_TRUE(has_call(*p, "made <- user"));
}

// An item macro's content reads as items whatever token an item begins or
// ends with; comments at either end change nothing.
TEST(MacroExtraction, ItemsBeginAndEndWithAnyOfTheirTokens) {
  const struct {
    const char* text;
    const char* item;
  } cases[] = {
      {"m! { #[inline] fn a() {} }", "function a"},
      {"m! { #![allow(x)] fn b() {} }", "function b"},
      {"m! { pub(crate) fn c() {} }", "function c"},
      {"m! { const fn d() {} }", "function d"},
      {"m! { async fn e() {} }", "function e"},
      {"m! { unsafe fn f() {} }", "function f"},
      {"m! { extern \"C\" fn g() {} }", "function g"},
      {"m! { ; fn h() {} }", "function h"},
      {"m! { // first\n fn i() {} /* last */ }", "function i"},
      {"m! { static S: u8 = 0; fn j() {} }", "function j"},
      {"m! { use a::b; fn k() {} }", "function k"},
      {"m! { type T = u8; fn l() {} }", "function l"},
      {"m! { mod inner { fn m() {} } }", "function m"},
      {"m! { struct N; }", "struct N"},
      {"m! { enum O { A } }", "enum O"},
      {"m! { union P { a: u8 } }", "union P"},
      {"m! { trait Q {} }", "interface Q"},
      {"m! { impl R { fn r() {} } }", "  method r"},
      {"m! { macro_rules! z { () => {} } fn s() {} }", "function s"},
      {"m! { other! { fn t() {} } }", "function t"},
      {"m! { ::other::n! { fn u() {} } }", "function u"},
      {"m! { self::n! { fn v() {} } }", "function v"},
      {"m! { crate::n! { fn w() {} } }", "function w"},
  };
  for (const auto& c : cases) {
    auto p = extract_file(builtin_test_rules(), "src/items.rs", c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    const std::string outline = outline_of(*p);
    EXPECT_NE(outline.find(std::string(c.item) + "\n"), std::string::npos) << c.text << " gives " << outline;
  }
}

// Items written in an item macro inside an impl or trait body are what they
// are when written in the body itself: the same outline and the same calls
// from the same scopes.
TEST(MacroExtraction, ItemsInImplBodiesReadAsInTheBody) {
  const struct {
    const char* in_macro;
    const char* direct;
  } cases[] = {
      {"impl A {\n fn a(&self) { f() }\n m! { pub fn b(&self) -> u8 { self.a(); g() } } }",
       "impl A {\n fn a(&self) { f() }\n pub fn b(&self) -> u8 { self.a(); g() } }"},
      {"pub trait T { fn s(&self);\n m! { fn t(&self); fn u(&self) { f() } } }",
       "pub trait T { fn s(&self);\n fn t(&self); fn u(&self) { f() } }"},
      {"impl<X: Clone> T for W<X> where X: Send {\n m! { fn t(&self) { f() } }\n fn s(&self) {} }",
       "impl<X: Clone> T for W<X> where X: Send {\n fn t(&self) { f() }\n fn s(&self) {} }"},
      {"/// Doc.\n#[cfg(x)]\nunsafe impl Send for A { m! { #[inline] fn a(&self) { f() } } }",
       "/// Doc.\n#[cfg(x)]\nunsafe impl Send for A { #[inline] fn a(&self) { f() } }"},
      // Associated items and a macro nested in a macro.
      {"impl A { m! { const C: u8 = 1; type O = u8; fn a() { f() } n! { fn b() { g() } } } }",
       "impl A { const C: u8 = 1; type O = u8; fn a() { f() } fn b() { g() } }"},
      // An impl inside an item macro, with a macro call in its body.
      {"m! { fn top() {} impl A { n! { fn a(&self) { f() } } } }", "fn top() {} impl A { fn a(&self) { f() } }"},
      // A token tree that reads as no items beside one that does.
      {"impl A { m! { fn a(&self) { f() } } n! { fn x() -> ; } }", "impl A { fn a(&self) { f() } }"},
      // Braced groups of a call that reads as no items.
      {"impl A { cfg_if! { if #[cfg(x)] { fn a(&self) { f() } } else { fn b(&self) {} } } }",
       "impl A { fn a(&self) { f() } fn b(&self) {} }"},
      // An impl in a function of another impl's body, both with macro calls.
      {"impl A { m! { fn a() {} } fn f() { impl B { m! { fn b() { g() } } } } m! { fn c() {} } }",
       "impl A { fn a() {} fn f() { impl B { fn b() { g() } } } fn c() {} }"},
  };
  for (const auto& c : cases) {
    auto got = extract_file(builtin_test_rules(), "src/body.rs", c.in_macro);
    auto want = extract_file(builtin_test_rules(), "src/body.rs", c.direct);
    ASSERT_TRUE(got.has_value() && want.has_value()) << c.in_macro;
    EXPECT_EQ(outline_of(*got), outline_of(*want)) << c.in_macro;
    EXPECT_EQ(calls_of(*got), calls_of(*want)) << c.in_macro;
  }
}

TEST(MacroExtraction, CallsInsideExpressionMacros) {
  auto p = extract_file(builtin_test_rules(), "src/rt.rs", kRustSource);
  ASSERT_TRUE(p.has_value());
  const std::vector<std::string> calls = calls_of(*p);
  for (const char* want : {"parse <- checks", "make_one <- checks", "make_two <- checks", "name <- checks",
                           "kind <- checks", "state <- checks", "go <- checks"})
    EXPECT_TRUE(has_call(*p, want)) << want << " in " << ::testing::PrintToString(calls);
  // Token trees that read as neither items nor expressions add nothing.
  for (const char* absent : {"hidden <- opaque", "inner <- opaque"})
    EXPECT_FALSE(has_call(*p, absent)) << absent;
}

TEST(MacroExtraction, SameTextSameProduct) {
  auto a = extract_file(builtin_test_rules(), "src/rt.rs", kRustSource);
  auto b = extract_file(builtin_test_rules(), "src/rt.rs", kRustSource);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(products_equal(*a, *b));
}

TEST(MacroExtraction, DeepMacroNestingIsBounded) {
  // Macro calls nested far deeper than are read: extraction ends, and the
  // levels it reads give their calls.
  std::string text = "fn deep() {\n";
  std::string open, close;
  for (int i = 0; i < 300; ++i) {
    open += "m!(f" + std::to_string(i) + "(), ";
    close += ")";
  }
  text += "    " + open + "x" + close + ";\n}\n";
  auto p = extract_file(builtin_test_rules(), "src/deep.rs", text);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(has_call(*p, "f0 <- deep"));
  EXPECT_FALSE(has_call(*p, "f299 <- deep"));
}

TEST(MacroExtraction, EveryKindTheScanNamesResolves) {
  for (std::string_view kind : macro_region_kinds())
    EXPECT_NE(builtin_kind_id(SupportLang::Rust, kind), 0) << kind;
}

TEST(MacroExtraction, ParsesPerFileAreBounded) {
  // Expression calls with no ";" between them need a parse each: a file
  // reads a bounded number of them, so its copies of the text stay few.
  std::string text = "fn many() {\n    total(";
  for (int i = 0; i < 40; ++i) text += (i ? " + " : "") + std::string("m!(g") + std::to_string(i) + "())";
  text += ");\n}\n";
  auto p = extract_file(builtin_test_rules(), "src/many.rs", text);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(has_call(*p, "total <- many"));
  EXPECT_TRUE(has_call(*p, "g0 <- many"));
  EXPECT_FALSE(has_call(*p, "g39 <- many"));
}

// A large Rust file with macro calls goes through the tree cache as any file
// does: its third parse reuses the tree of the second, and each edit (inside
// a call's contents, a new call, text outside any call) gives the product of
// a fresh parse.
TEST(MacroExtraction, EditedLargeFileReusesItsTree) {
  const TreeCacheSettings& cache = tree_cache_settings();
  if (!cache.on) GTEST_SKIP() << "tree cache switched off";
  // Macro calls, then comment lines up to the cache's minimum size.
  std::vector<std::string> parts;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    parts.push_back("cfg_rt! {\n    pub fn spawn" + n + "() { go" + n + "(); }\n}\n\nfn check" + n +
                    "() {\n    assert_eq!(parse" + n + "(1), vec![make()]);\n}\n\n");
  }
  std::string filler;
  while (filler.size() < cache.min_size + 4096) filler += "// a comment line that fills the file up\n";
  parts.push_back(filler);
  auto join = [&] {
    std::string s;
    for (const std::string& p : parts) s += p;
    return s;
  };
  auto encoded = [](const std::optional<FileProduct>& p) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(p.has_value());
    if (p) {
      EXPECT_TRUE(encode_product(*p, out).ok());
    }
    return out;
  };
  const std::string path = "src/large_macros.rs";
  ::setenv("TEMBIC_TREE_CACHE_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  (void)extract_file(builtin_test_rules(), path, join());
  (void)extract_file(builtin_test_rules(), path, join());
  const std::vector<std::pair<size_t, std::string>> edits = {
      {3, "cfg_rt! {\n    pub fn spawn3() { go3(); again(); }\n}\n\n"},      // inside a call's contents
      {5, "fn added() {\n    println!(\"{}\", name());\n}\n\n"},            // a new call
      {7, "struct Outside { f: u32 }\n\n"},                                   // outside every call
  };
  int step = 0;
  for (const auto& [at, text] : edits) {
    parts.insert(parts.begin() + at, text);
    auto reused = extract_file(builtin_test_rules(), path, join());
    auto fresh = extract_file(builtin_test_rules(), "src/fresh" + std::to_string(step++) + ".rs", join());
    EXPECT_EQ(encoded(reused), encoded(fresh)) << text;
    ASSERT_TRUE(reused.has_value());
    EXPECT_TRUE(has_call(*reused, "go3 <- spawn3"));
    EXPECT_TRUE(has_call(*reused, "parse5 <- check5"));
  }
  const std::string trace = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TEMBIC_TREE_CACHE_TRACE");
  const std::string reuse = "[tree-cache] " + path + ": history=true promote=true\n";
  std::string want = "[tree-cache] " + path + ": history=false promote=false\n[tree-cache] " + path +
                     ": history=false promote=true\n";
  for (size_t i = 0; i < edits.size(); ++i) want += reuse;
  std::string got;
  for (size_t p = 0, e; (e = trace.find('\n', p)) != std::string::npos; p = e + 1)
    if (trace.compare(p, 13 + path.size(), "[tree-cache] " + path) == 0) got += trace.substr(p, e + 1 - p);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tembic

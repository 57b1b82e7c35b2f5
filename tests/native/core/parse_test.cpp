/*
 * Parses real text through the public entry points and checks the trees, the failures and the
 * limits put on a parse. Syntax errors are reported inside a successful tree, while a missing
 * language, an oversized source, a spent budget or an interrupt makes the result itself fail. The
 * reparse tests hand an earlier tree and its source back in and compare the edit bounds and the
 * resulting tree with what a fresh parse gives.
 */
#include "core/parse.h"
#include "core/parser_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "in_child_process.h"

#include <functional>
#include <utility>
#include <string>

namespace tembic {
namespace {

QzLang B(SupportLang l) { return QzLang::builtin(l); }

// A small valid sample per built-in language, in table order.
const char* const kSamples[kBuiltinLanguageCount] = {
    "echo \"hi\"\nf() { ls -la; }\n",                                   // Bash
    "int main(void) { return 0; }\n",                                   // C
    "cmake_minimum_required(VERSION 3.10)\nproject(demo)\n",            // CMake
    "-module(demo).\nadd(A, B) -> A + B.\n",                            // Erlang
    "namespace n { class A { public: int f() const; }; }\n",            // Cpp
    "class A { public int F() { return 1; } }\n",                       // CSharp
    "a .b { color: red; }\n",                                           // Css
    "class A { int f() => 1; }\nvoid main() { print('x'); }\n",         // Dart
    "FROM debian:12\nRUN echo hi\n",                                    // Dockerfile
    "defmodule A do\n  def f(x), do: x\nend\n",                         // Elixir
    "package main\n\nfunc main() {}\n",                                 // Go
    "type Query { hello: String }\n",                                   // GraphQL
    "module Main where\nmain = print 1\n",                              // Haskell
    "resource \"a\" \"b\" {\n  x = 1\n}\n",                             // Hcl
    "<html><body><p>hi</p></body></html>\n",                            // Html
    "[core]\nname = value\n",                                           // Ini
    "class A { void f() { } }\n",                                       // Java
    "function f(a) { return a + 1; }\n",                                // JavaScript
    "function f(x)\n    x + 1\nend\n",                                  // Julia
    "/**\n * Adds one.\n * @param {number} a the value\n */",                                         // JsDoc
    "{\"a\": [1, 2, null]}\n",                                          // Json
    "class A {\n    fun f(): Int = 1\n}\n",                                   // Kotlin
    "local function f(x) return x end\n",                               // Lua
    "all: main.o\n\tcc -o app main.o\n",                                // Make
    "# Title\n\nSome text.\n",                                          // Markdown
    "---\nconst a = 1;\n---\n<div>{a}</div>\n",                         // Astro
    "@interface A : NSObject\n@end\n",                                  // ObjectiveC
    "let f x = x + 1\n",                                                // OCaml
    "{ a = 1; b = \"x\"; }\n",                                          // Nix
    "<?php\nfunction f($a) { return $a; }\n",                           // Php
    "syntax = \"proto3\";\nmessage A { int32 x = 1; }\n",               // Proto
    "sub f { my $x = shift; return $x; }\n",                            // Perl
    "function Get-A {\n    param($x)\n    return $x\n}\n",                         // PowerShell
    "def f(x):\n    return x\n",                                        // Python
    "f <- function(x) x + 1\n",                                         // R
    "class A\n  def f; end\nend\n",                                     // Ruby
    "fn main() { let x = 1; }\n",                                       // Rust
    "object A { def f(x: Int): Int = x }\n",                            // Scala
    "<script>let a = 1;</script>\n<p>{a}</p>\n",                        // Svelte
    "SELECT a FROM t WHERE b = 1;\n",                                   // Sql
    "contract A { function f() public {} }\n",                          // Solidity
    "func f() -> Int { return 1 }\n",                                   // Swift
    "[a]\nb = 1\n",                                                     // Toml
    "const A = () => <div>hi</div>;\n",                                 // Tsx
    "function f(a: number): string { return ''; }\n",                   // TypeScript
    "<?xml version=\"1.0\"?>\n<a><b>x</b></a>\n",                       // Xml
    "pub fn main() void {}\n",                                          // Zig
    "<template><div>{{ a }}</div></template>\n",                        // Vue
    "a: 1\nb: [x, y]\n",                                                // Yaml
};

TEST(Parse, EverySampleParsesWithoutErrors) {
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    // The index doubles as the enum value, so the samples must follow the enum's order. The array
    // has a fixed size: a sample left out would compile and leave a null pointer at the end.
    auto l = static_cast<SupportLang>(i);
    auto root = parse_source(kSamples[i], B(l));
    ASSERT_TRUE(root.ok()) << display_name(l) << ": " << root.error().message;
    // A successful result is not enough here, since a tree with error nodes also counts as one.
    EXPECT_FALSE(ts_node_has_error(root->root_node()))
        << display_name(l) << ": " << ts_node_string(root->root_node());
    EXPECT_EQ(root->source, kSamples[i]);
  }
}

TEST(Parse, EmptyAndMalformedText) {
  auto empty = parse_source("", B(SupportLang::Rust));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ts_node_end_byte(empty->root_node()), 0u);
  auto bad = parse_source("fn ( {{", B(SupportLang::Rust));
  // Malformed text still yields a tree; callers who care about syntax must ask the root for
  // errors.
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(ts_node_has_error(bad->root_node()));
  EXPECT_FALSE(parse_source("x", QzLang::none()).ok());
}

TEST(Parse, NodeTextAndReadCallback) {
  auto root = parse_source("fn main() {}\n", B(SupportLang::Rust));
  ASSERT_TRUE(root.ok());
  // The root reaches to the end of the text, so its text includes the final line feed.
  EXPECT_EQ(*node_text(root->source, root->root_node()), "fn main() {}\n");
  TSNode fn = ts_node_named_child(root->root_node(), 0);
  // The field name is passed with its length, 4, and not as a terminated string.
  TSNode name = ts_node_child_by_field_name(fn, "name", 4);
  EXPECT_EQ(*node_text(root->source, name), "main");
  // The function ends at byte 12 and "short" has five bytes, so a node paired with the wrong
  // source is an error and not a read past the end.
  EXPECT_FALSE(node_text("short", fn).ok());

  std::string_view text = "abc";
  uint32_t n = 99;
  // Offset 3 is the end of "abc"; a count of zero is how the parser learns that the input is over.
  // The 99 shows that the callback really writes the count.
  parse_read_callback(&text, 3, TSPoint{0, 0}, &n);
  EXPECT_EQ(n, 0u);
  // From offset 1 the callback hands out all that is left, two bytes, as a pointer into the text.
  const char* p = parse_read_callback(&text, 1, TSPoint{0, 0}, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(*p, 'b');
}

TEST(Parse, SourcesOf4GiBAreRefused) {
  // 4,294,967,296 is one more than a 32-bit offset can hold, and the runtime's byte offsets are 32
  // bits wide.
  size_t size = size_t{1} << 32;
  // An anonymous mapping without reserve takes address space but no memory until a page is
  // touched, so the test stays cheap as long as the size is checked before the text is read.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto r = parse_source(std::string_view(static_cast<const char*>(p), size), B(SupportLang::Json));
  // Unmapped before the assertions, because a failing ASSERT_FALSE leaves the test at once.
  munmap(p, size);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kSourceTooLarge);
}

struct ReparseCase {
  const char* old_text;
  const char* new_text;
  // p is the expected length of the common prefix, where the edit starts, and s that of the common
  // suffix, both in bytes.
  uint64_t p, s;
  uint32_t start_row, start_col;
};

// The prefix is measured first and the suffix gets only what is left: "aaa" to "aaaa" shares three
// bytes in front, which uses up the old text, so the suffix is 0. In the last case the lines start
// at bytes 0, 3 and 6, so byte 7 is row 2, column 1, and the closing \r\n makes the suffix 2.
TEST(Parse, ReparseEditBounds) {
  const ReparseCase cases[] = {
      {"abc", "abXc", 2, 1, 0, 2},
      {"aaa", "aaaa", 3, 0, 0, 3},
      {"same", "same", 4, 0, 0, 4},
      {"a\r\nb\r\ncX\r\n", "a\r\nb\r\ncY\r\n", 7, 2, 2, 1},
  };
  for (const auto& c : cases) {
    auto old_root = parse_source(c.old_text, B(SupportLang::Python));
    ASSERT_TRUE(old_root.ok());
    // The tree is lent as a bare pointer, so old_root has to stay alive during the call.
    auto out = reparse_with_previous(c.new_text, B(SupportLang::Python),
                                     PreviousParse{old_root->source, old_root->tree.get()});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->edit_start, c.p) << c.new_text;
    EXPECT_EQ(out->common_suffix, c.s) << c.new_text;
    EXPECT_EQ(out->old_len, std::string_view(c.old_text).size());
    EXPECT_EQ(out->new_len, std::string_view(c.new_text).size());
    // Given a previous parse, changed has a value even when both texts are the same.
    ASSERT_TRUE(out->changed.has_value());
    TSPoint start = text_point_at(c.old_text, c.p);
    EXPECT_EQ(start.row, c.start_row) << c.new_text;
    EXPECT_EQ(start.column, c.start_col) << c.new_text;
  }
  auto same = parse_source("x = 1\n", B(SupportLang::Python));
  auto out = reparse_with_previous("x = 1\n", B(SupportLang::Python), PreviousParse{same->source, same->tree.get()});
  // An empty list means that nothing changed; no value, as below, means that there was no earlier
  // tree to compare with.
  EXPECT_TRUE(out->changed->empty());
  auto fresh = reparse_with_previous("x = 1\n", B(SupportLang::Python), std::nullopt);
  EXPECT_FALSE(fresh->changed.has_value());
}

std::string sexp(TSNode n) {
  char* s = ts_node_string(n);
  std::string out(s);
  // The runtime allocates this string, so it goes back through parser_free, after the copy has
  // been made.
  parser_free(s);
  return out;
}

// The texts differ in two places, but one edit covers both: it starts at byte 7, after "def f(x",
// and runs to the end of the return line, from where the rest is equal.
TEST(Parse, IncrementalReparseEqualsFreshParse) {
  std::string old_text = "def f(x):\n    return x\n\nclass A:\n    pass\n";
  std::string new_text = "def f(x, y):\n    return x + y\n\nclass A:\n    pass\n";
  auto old_root = parse_source(old_text, B(SupportLang::Python));
  auto out = reparse_with_previous(new_text, B(SupportLang::Python),
                                   PreviousParse{old_root->source, old_root->tree.get()});
  ASSERT_TRUE(out.ok());
  auto fresh = parse_source(new_text, B(SupportLang::Python));
  // Comparing the printed trees catches a reused node that a full parse would have built
  // differently.
  EXPECT_EQ(sexp(out->root.root_node()), sexp(fresh->root_node()));
  EXPECT_FALSE(out->changed->empty());
  // The previous tree is left as it was.
  EXPECT_EQ(sexp(old_root->root_node()), sexp(parse_source(old_text, B(SupportLang::Python))->root_node()));
}

TEST(Parse, NestedParseOnOneThreadUsesAFreshParser) {
  // A parse started while this thread's parser is busy must not reuse it.
  bool inner_ok = false;
  // The callback runs while the thread's parser is held, which makes the parse inside it the
  // nested one. inner_ok starts out false, so a callback that never ran would fail the test too.
  with_thread_parser([&](TSParser*) {
    inner_ok = parse_source("fn a() {}", B(SupportLang::Rust)).ok();
    return true;
  });
  EXPECT_TRUE(inner_ok);
}

}  // namespace
}  // namespace tembic

namespace tembic {
namespace {

// Inputs whose scanners used to write past the runtime's 1,024-byte state
// buffer (the debug build keeps the runtime's assertion on it live) or abort
// on deep nesting. Each parses in a child, so a crash fails only this test.
void scanner_state_checks() {
  // Each prefix opens one more level without closing it, so the repeat count is the nesting depth;
  // the Kotlin strings nest 1,025 deep.
  const std::pair<SupportLang, std::string> inputs[] = {
      {SupportLang::Yaml, [] { std::string s; for (int i = 0; i < 260; ++i) s += "- "; return s + "x"; }()},
      {SupportLang::Yaml, [] { std::string s; for (int i = 0; i < 300; ++i) s += "? "; return s; }()},
      {SupportLang::Markdown, [] { std::string s; for (int i = 0; i < 260; ++i) s += "> "; return s + "x"; }()},
      {SupportLang::Kotlin, [] { std::string s; for (int i = 0; i < 1025; ++i) s += "\"${"; return s; }()},
  };
  for (const auto& [lang, text] : inputs) {
    auto root = parse_source(text, QzLang::builtin(lang));
    // Only success is required, as unclosed input may well leave error nodes in the tree. EXPECT
    // lets the remaining inputs run after a failure.
    EXPECT_TRUE(root.ok()) << text.substr(0, 12);
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(ParseDeathTest, ScannerStateFitsItsBuffer) { expect_checks_pass_in_child(scanner_state_checks); }

TEST(Parse, BudgetBoundsEveryParse) {
  // 14 bytes that make the tsx grammar loop; a small budget gives up quickly.
  ParseControl small;
  // The budget counts operations per byte of source, so it grows with the text: 14 bytes allow
  // about 70, and the 26 bytes of the valid text further down about 130.
  small.budget = 5;
  auto r = parse_source_checked("<me\">{(1}p<{> ", QzLang::builtin(SupportLang::Tsx), small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParseFailureKind::BudgetExceeded);
  EXPECT_EQ(r.error().message,
            "parse budget exceeded for Tsx text: more than 5 parser operations per byte of source "
            "(TEMBIC_PARSE_BUDGET)");
  // The same budget is plenty for ordinary text, and the parser is reusable after.
  auto ok = parse_source_checked("const a = <div>{b}</div>;\n", QzLang::builtin(SupportLang::Tsx), small);
  // The parse that was given up must leave no state behind that would spoil this one.
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_FALSE(ts_node_has_error(ok->root_node()));
}

TEST(Parse, PollInterruptsAParse) {
  int polls = 0;
  ParseControl control;
  control.payload = &polls;
  // The lambda captures nothing and reaches the counter through the payload, which must live as
  // long as the parse. Returning true on the third call asks the parse to stop.
  control.poll = [](void* p) { return ++*static_cast<int*>(p) == 3; };
  // The looping text keeps the parser busy long enough to be polled three times; a short valid
  // text might finish first.
  auto r = parse_source_checked("<me\">{(1}p<{> ", QzLang::builtin(SupportLang::Tsx), control);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ParseFailureKind::Interrupted);
  // Exactly three also shows that polling ends once the callback has asked to stop.
  EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace tembic

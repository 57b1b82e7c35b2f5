// Types declared inside other types, with the built-in rules: a nested type
// is an item of its own with its own members, and the members of an
// anonymous type (an anonymous class, an object expression, an object
// literal or class expression inside a class) belong to no enclosing type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

// Pairs a source snippet with the exact outline text it must produce, and a single loop runs all
// pairs through the built-in rules and the shared renderer. The expected text lists items in the
// order their declarations start, an outer type before the types inside it, each followed by its
// own members. Comparison is verbatim, so spaces, order and the final newline count.
struct NestedCase {
  SupportLang lang;
  // Each literal ends its line with a newline, and rows are counted from 0, so adding a line
  // shifts the row numbers in the expected outline.
  std::string source;
  std::string outline;  // render_outline of the built-in outline
};

// Two things are checked at once: a nested type takes its own members, and the outer type gets
// back the ones that follow it. In the Python case `after` comes behind `Inner` in the source but
// is listed under `Outer`, not under `Inner`.
TEST(NestedTypes, KeepTheirOwnMembers) {
  // In the Java case `run` and `hidden` belong to an anonymous class and must appear nowhere,
  // while `Inner`, `Deep` and `Mode` become items. `Deep` has no modifier and is expected as
  // local. The Kotlin companion object is the exception among nested types: it is listed as a
  // member of `Outer`, and its `create` is left out. In the TypeScript case neither `build` from
  // the decorator argument nor `help` from the static block may leak into `Store`, whose `load`
  // and `size` come after them.
  const std::vector<NestedCase> cases = {
      {SupportLang::Java,
       "public class Outer {\n"
       "  private Runnable task = new Runnable() {\n"
       "    public void run() {}\n"
       "    public int hidden;\n"
       "  };\n"
       "  public void start() {\n"
       "    new Thread(new Runnable() { public void run() {} }).start();\n"
       "  }\n"
       "  public static class Inner {\n"
       "    public void inner() {}\n"
       "    interface Deep { void deep(); }\n"
       "  }\n"
       "  enum Mode { ON; void flip() {} }\n"
       "  public void stop() {}\n"
       "}\n",
       "class Outer exported @0-14\n"
       "  method start public\n"
       "  method stop public\n"
       "class Inner exported @8-11\n"
       "  method inner public\n"
       "interface Deep local @10-10\n"
       "  method deep private\n"
       "enum Mode local @12-12\n"
       "  enumMember ON public\n"
       "  method flip private\n"},
      {SupportLang::Kotlin,
       "class Outer {\n"
       "  init {\n"
       "    val r = object : Runnable {\n"
       "      override fun run() {}\n"
       "    }\n"
       "  }\n"
       "  fun start() {}\n"
       "  class Nested {\n"
       "    fun nested() {}\n"
       "  }\n"
       "  object Registry {\n"
       "    val size = 1\n"
       "  }\n"
       "  companion object {\n"
       "    fun create() = Outer()\n"
       "  }\n"
       "}\n",
       "class Outer exported @0-16\n"
       "  method start public\n"
       "  object companion object public\n"
       "class Nested exported @7-9\n"
       "  method nested public\n"
       "object Registry exported @10-12\n"
       "  property size public\n"},
      {SupportLang::Python,
       "class Outer:\n"
       "    limit = 3\n"
       "    def method(self): pass\n"
       "    class Inner:\n"
       "        depth = 1\n"
       "        def inner(self): pass\n"
       "    def after(self): pass\n",
       "class Outer exported @0-6\n"
       "  field limit public\n"
       "  method method public\n"
       "  method after public\n"
       "class Inner exported @3-5\n"
       "  field depth public\n"
       "  method inner public\n"},
      {SupportLang::Ruby,
       "module Shop\n"
       "  class Cart\n"
       "    def add; end\n"
       "  end\n"
       "  module Tax\n"
       "    def self.rate; end\n"
       "  end\n"
       "  def self.open; end\n"
       "end\n",
       "module Shop exported @0-8\n"
       "  method open public\n"
       "class Cart exported @1-3\n"
       "  method add public\n"
       "module Tax exported @4-6\n"
       "  method rate public\n"},
      {SupportLang::CSharp,
       "public class Outer {\n"
       "  public void Run() {}\n"
       "  private class Inner { public void Go() {} }\n"
       "  public enum Mode { On, Off }\n"
       "  public int Count { get; set; }\n"
       "}\n",
       "class Outer exported @0-5\n"
       "  method Run public\n"
       "  property Count public\n"
       "class Inner local @2-2\n"
       "  method Go public\n"
       "enum Mode exported @3-3\n"
       "  enumMember On public\n"
       "  enumMember Off public\n"},
      {SupportLang::TypeScript,
       "export class Store {\n"
       "  @Get({ build() { return 1; } })\n"
       "  load() {}\n"
       "  static { const Helper = class { help() {} }; }\n"
       "  size = 0;\n"
       "}\n",
       "class Store exported @0-5\n"
       "  method load public\n"
       "  field size public\n"},
      {SupportLang::Tsx,
       "class View {\n"
       "  static { const Part = class { draw() {} }; }\n"
       "  render() { return <div/>; }\n"
       "}\n",
       "class View local @0-3\n"
       "  method render public\n"},
      // The engine's rule holds for every language: an impl and a module
      // inside a module are items of their own.
      {SupportLang::Rust,
       "mod outer {\n"
       "    pub fn f() {}\n"
       "    impl S { pub fn m() {} }\n"
       "    mod inner { pub fn g() {} }\n"
       "}\n",
       "module outer local @0-4\n"
       "  function f public\n"
       "object S local @2-2\n"
       "  method m public\n"
       "module inner local @3-3\n"
       "  function g public\n"},
      // HCL blocks inside a block (lifecycle, provisioner) belong to it.
      {SupportLang::Hcl,
       "resource \"aws_instance\" \"web\" {\n"
       "  ami = \"x\"\n"
       "  lifecycle {\n"
       "    create_before_destroy = true\n"
       "  }\n"
       "}\n",
       "object web exported @0-5\n"
       "  property ami public\n"
       "  property create_before_destroy public\n"},
  };
  for (const NestedCase& c : cases) {
    // The failures raised inside builtin_outline do not say which snippet was running, so the
    // trace adds the source to them.
    SCOPED_TRACE(c.source);
    // The third argument demands a parse without syntax errors, so a mistyped snippet is reported
    // as such and not just as a differing outline. If the language has no extractor,
    // builtin_outline records that failure and returns an empty list, and the comparison then
    // fails too.
    EXPECT_EQ(render_outline(builtin_outline(c.lang, c.source, true)), c.outline) << display_name(c.lang);
  }
}

}  // namespace
}  // namespace tembic::testing

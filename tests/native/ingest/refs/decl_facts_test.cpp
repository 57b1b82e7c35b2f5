// The reference walk: declaration facts, type parameters, type uses and
// implementations.
#include <gtest/gtest.h>

#include "ingest/walk_fixtures.h"

namespace tembic {
namespace {

using namespace testing_walk;

std::vector<std::string> show_facts(const std::vector<DeclFact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.name + ":" + opt(f.type) + ":" + std::to_string(f.role));
  return out;
}

TEST(ReferenceWalkDecls, FactsByNameMode) {
  // The cases fix the role numbers: 0 for a variable with a written type, 1 for a type read from
  // the constructor call, 2 for a parameter, 3 for a field, 4 for a return type. A function's
  // return fact comes before its parameters, as in g:Foo:4, a, b. A None return or a plain Go :=
  // gives no fact.
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> facts;
  } cases[] = {
      {SupportLang::Python, "def f(self, x: int, *args, **kw):\n    pass\n",
       {"self:<none>:2", "x:int:2", "*args:<none>:2", "**kw:<none>:2"}},
      {SupportLang::Python, "def g(a=1, b: str = 'x') -> Foo:\n    pass\n", {"g:Foo:4", "a:<none>:2", "b:str:2"}},
      {SupportLang::Python, "def h() -> None:\n    pass\n", {}},
      {SupportLang::Python, "x: int = 3\ny = Foo()\n", {"x:int:0", "y:Foo:1"}},
      {SupportLang::Java, "class A { void run() { var list = new ArrayList<String>(); } }", {"list:ArrayList:1"}},
      {SupportLang::Java, "class A { String name() { return n; } }", {"name:String:4"}},
      {SupportLang::Java, "class A { Foo a, b; void m(Bar p) {} }", {"a:Foo:3", "b:Foo:3", "p:Bar:2"}},
      {SupportLang::Go, "package p\nfunc f() { a, b := 1, 2 }\n", {}},
      {SupportLang::Go, "package p\nfunc f(x int) Foo { var y Bar }\n", {"f:Foo:4", "x:int:2", "y:Bar:0"}},
      {SupportLang::Rust, "fn f(x: &mut Foo) -> Bar { let y: Vec<u8> = v; let z = Thing::new(); }",
       {"f:Bar:4", "x:Foo:2", "y:Vec:0", "z:Thing:1"}},
      {SupportLang::TypeScript, "function f(a: string, b?: Foo): Bar { let c = new Baz(); }",
       {"f:Bar:4", "a:string:2", "b:Foo:2", "c:Baz:1"}},
      // JavaScript has no declaration kinds.
      {SupportLang::JavaScript, "function f(a) { let c = new Baz(); }", {}},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    EXPECT_EQ(show_facts(r.facts), c.facts) << c.text;
  }
  // Facts start at their declaring node.
  auto r = walk_text("def f(self, x: int):\n    pass\n", SupportLang::Python);
  // ASSERT stops the test here, because the next lines index both elements.
  ASSERT_EQ(r.facts.size(), 2u);
  // "def f(" is 6 bytes, so self starts at 6; "self, " is 6 more, so x starts at 12.
  EXPECT_EQ(r.facts[0].start, 6u);
  EXPECT_EQ(r.facts[1].start, 12u);
}

TEST(ReferenceWalkTypes, TypeParametersCoverTheirDeclaration) {
  const std::string text = "struct W<T, U> { t: T, u: Other }";
  auto r = walk_text(text, SupportLang::Rust);
  ASSERT_EQ(r.raw.locals.size(), 2u);
  // The local's range is the whole struct, from 0 to text.size(), not the place where T is
  // written.
  EXPECT_EQ(r.raw.locals[0], (LocalName{0, text.size(), "T"}));
  EXPECT_EQ(r.raw.locals[1].name, "U");
  // The use of T inside is dropped by the merge; Other stays.
  EXPECT_EQ(names(of_category(r.rows, kCategoryTypeUse)), (std::vector<std::string>{"Other"}));
}

TEST(ReferenceWalkTypes, TypeUses) {
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> uses;
  } cases[] = {
      {SupportLang::Rust, "fn f(a: Foo) -> Self { let b: Foo = x; }", {"Foo"}},
      {SupportLang::Rust, "struct S { a: Foo }", {"Foo"}},
      {SupportLang::C, "struct S x;", {"S"}},
      {SupportLang::C, "struct S { int a; };", {}},
      {SupportLang::C, "typedef int T; T v;", {"T"}},
      {SupportLang::Java, "class A extends Base implements I { Foo f; }", {"Foo"}},
      {SupportLang::Go, "package p\ntype T struct { a Foo }\nfunc f(x Bar) {}\n", {"Foo", "Bar"}},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    EXPECT_EQ(names(of_category(r.rows, kCategoryTypeUse)), c.uses) << c.text;
  }
}

// A dotted Python base gives one row for each part, mod and Mixin. A Rust impl block without a
// trait gives none.
TEST(ReferenceWalkTypes, Implementations) {
  struct Case {
    SupportLang lang;
    std::string text;
    std::vector<std::string> impls;
  } cases[] = {
      {SupportLang::Java, "class A extends Base implements B, C {}", {"Base", "B", "C"}},
      {SupportLang::TypeScript, "class X extends A implements B, C {}", {"A", "B", "C"}},
      {SupportLang::Python, "class X(Base, mod.Mixin):\n    pass\n", {"Base", "mod", "Mixin"}},
      {SupportLang::Rust, "impl Display for Foo {}", {"Display"}},
      {SupportLang::Rust, "impl Foo {}", {}},
  };
  for (const Case& c : cases) {
    auto r = walk_text(c.text, c.lang);
    EXPECT_EQ(names(of_category(r.rows, kCategoryImpl)), c.impls) << c.text;
  }
  // Java's interface clause: both names span the clause node.
  const std::string text = "class A implements B, C {}";
  auto r = walk_text(text, SupportLang::Java);
  auto impls = of_category(r.rows, kCategoryImpl);
  ASSERT_EQ(impls.size(), 2u);
  // The clause starts at byte 8 and ends at 23, before the blank and brace, so B and C share one
  // range.
  EXPECT_EQ(impls[0].start, text.find("implements"));
  EXPECT_EQ(impls[1].start, impls[0].start);
  EXPECT_EQ(impls[1].end, text.find(" {"));
}

}  // namespace
}  // namespace tembic

// Which definitions the built-in rules find in C, Go, Erlang and Haskell:
// every declarator of a declaration, members of anonymous records, exported
// flags by Go's rule, and one item per function however many clauses or
// equations it has. Each case is a small source and its rendered outline
// (golden_support.h's format).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "golden_support.h"

namespace tembic::testing {
namespace {

// One source text and the complete outline expected from it. The outline is compared as a whole,
// so a row also proves what must not appear: in c_every_declarator the prototype `int g(void)`
// gives no item, although `h` in the same declaration does, and in c_locals_stay_out neither x nor
// y is listed.
struct DefinitionCase {
  const char* name;
  // Selects the grammar and rules, and with them the meaning of the flags. In C, `static` makes an
  // item local. In Go the first letter decides, also beyond ASCII: `Ünïcode` is exported. The same
  // rule makes members public or private, and an embedded field is judged by its bare type name,
  // so `*inner` is the private field inner and `io.Reader` the public field Reader.
  SupportLang lang;
  // Rows are counted from zero, so the text after the first "\n" is row 1 in the expected ranges.
  const char* source;
  // Top-level items end in "@first-last", and members follow their owner, indented by two spaces
  // and without a range. A C macro's range runs to the row after its last line, because the
  // directive includes its line end: LOCKED fills rows 0 to 3 and is given as @0-4, and SET ends
  // on row 11, where `later` begins.
  const char* outline;
  // The default lets a row stop after its outline, as the rows below do; they all run with true.
  bool clean = true;
};

class BuiltinDefinitions : public ::testing::TestWithParam<DefinitionCase> {};

// Both sides are plain text, so the order of items counts as well as their content. A Go method is
// listed under its receiver's type even when it is declared far below: Norm appears under Point,
// and Warm under Celsius despite its pointer receiver.
TEST_P(BuiltinDefinitions, FindsTheExpectedItems) {
  const DefinitionCase& c = GetParam();
  EXPECT_EQ(render_outline(builtin_outline(c.lang, c.source, c.clean)), c.outline) << c.source;
}

// Members of unnamed records join the enclosing struct, but a named one, like `struct named`
// inside s, becomes an item of its own. A typedef of an unnamed record takes the first name: U is
// listed and PU is not, and named_t gives nothing because its struct has a name. Erlang clauses
// joined by ";" are one function, whereas perimeter, with each clause ended by ".", gives two
// items. A Haskell signature joins only equations of its own name: fact covers rows 2 to 5, and
// `lone` stays by itself before fact2.
const DefinitionCase kCases[] = {
    {"c_every_declarator", SupportLang::C,
     "int a, *b, c[3] = {0}, d = 1;\n"
     "static int e, f;\n"
     "int g(void), h;\n",
     "variable a exported @0-0\n"
     "variable b exported @0-0\n"
     "variable c exported @0-0\n"
     "variable d exported @0-0\n"
     "variable e local @1-1\n"
     "variable f local @1-1\n"
     "variable h exported @2-2\n"},
    {"c_locals_stay_out", SupportLang::C,
     "int f(void) {\n  int x, y;\n  return 0;\n}\n",
     "function f exported @0-3\n"},
    {"c_field_list", SupportLang::C,
     "struct s {\n  int x, *y, z[2];\n  unsigned a : 1, b : 2;\n  int (*cb)(int), n;\n};\n",
     "struct s exported @0-4\n"
     "  field x public\n"
     "  field y public\n"
     "  field z public\n"
     "  field a public\n"
     "  field b public\n"
     "  field cb public\n"
     "  field n public\n"},
    {"c_nested_anonymous_records", SupportLang::C,
     "struct s {\n"
     "  union { int i; float f; };\n"
     "  struct { int p, q; } pair;\n"
     "  enum { K1, K2 } kind;\n"
     "  struct named { int hidden; } held;\n"
     "};\n",
     "struct s exported @0-5\n"
     "  field i public\n"
     "  field f public\n"
     "  field p public\n"
     "  field q public\n"
     "  field pair public\n"
     "  enumMember K1 public\n"
     "  enumMember K2 public\n"
     "  field kind public\n"
     "  field held public\n"
     // A named record declared inside is a type of its own, with its fields.
     "struct named exported @4-4\n"
     "  field hidden public\n"},
    {"c_typedef_anonymous_records", SupportLang::C,
     "typedef enum { A, B } Mode;\n"
     "typedef struct { int x, y; } P;\n"
     "typedef union { int i; float f; } U, *PU;\n"
     "typedef struct named { int z; } named_t;\n"
     "typedef unsigned int u32;\n",
     "enum Mode exported @0-0\n"
     "  enumMember A public\n"
     "  enumMember B public\n"
     "struct P exported @1-1\n"
     "  field x public\n"
     "  field y public\n"
     "union U exported @2-2\n"
     "  field i public\n"
     "  field f public\n"
     "struct named exported @3-3\n"
     "  field z public\n"
     "typeAlias u32 exported @4-4\n"},
    {"c_top_level_anonymous_enum", SupportLang::C,
     "enum { LIMIT = 8, OTHER };\n"
     "enum { ON } state;\n"
     "void f(void) { enum { LOCAL }; }\n",
     "enumMember LIMIT exported @0-0\n"
     "enumMember OTHER exported @0-0\n"
     "enumMember ON exported @1-1\n"
     "variable state exported @1-1\n"
     "function f exported @2-2\n"},
    {"c_comment_inside_a_multi_line_define", SupportLang::C,
     "#define LOCKED(x) \\\n"
     "  do { \\\n"
     "  /* take the lock */ \\\n"
     "  } while (0)\n"
     "\n"
     "int after(void) { return 0; }\n"
     "#define SET(F) /* uses dup */ \\\n"
     "int set_##F(int v) \\\n"
     "{ \\\n"
     "  return v; \\\n"
     "}\n"
     "static int later(void) { return 1; }\n",
     "macro LOCKED exported @0-4\n"
     "function after exported @5-5\n"
     "macro SET exported @6-11\n"
     "function later local @11-11\n"},

    {"go_exported_by_name", SupportLang::Go,
     "package p\n"
     "const Big = 1\n"
     "const small = 2\n"
     "var Shared int\n"
     "var mine int\n"
     "type Point struct{ X, y int }\n"
     "type point struct{}\n"
     "type Reader interface{ Read() }\n"
     "type reader interface{ read() }\n"
     "type Celsius float64\n"
     "type celsius float64\n"
     "type Alias = int\n"
     "type alias = int\n"
     "type Ünïcode int\n"
     "func Run() {}\n"
     "func run() {}\n",
     "constant Big exported @1-1\n"
     "constant small local @2-2\n"
     "variable Shared exported @3-3\n"
     "variable mine local @4-4\n"
     "struct Point exported @5-5\n"
     "  field X public\n"
     "  field y private\n"
     "struct point local @6-6\n"
     "interface Reader exported @7-7\n"
     "  method Read public\n"
     "interface reader local @8-8\n"
     "  method read private\n"
     "typeAlias Celsius exported @9-9\n"
     "typeAlias celsius local @10-10\n"
     "typeAlias Alias exported @11-11\n"
     "typeAlias alias local @12-12\n"
     "typeAlias Ünïcode exported @13-13\n"
     "function Run exported @14-14\n"
     "function run local @15-15\n"},
    {"go_blank_identifier", SupportLang::Go,
     "package p\n"
     "var _ Reader = (*T)(nil)\n"
     "var _, second = f()\n"
     "var _, Third = g()\n"
     "const _ = 0\n"
     "type T struct{ _ int; Kept int }\n",
     "variable second local @2-2\n"
     "variable Third exported @3-3\n"
     "struct T exported @5-5\n"
     "  field Kept public\n"},
    // A grouped declaration gives one item per spec, each over its own lines,
    // and methods join the types of the group; grouped constants and
    // variables are one item per spec as well.
    {"go_grouped_declarations", SupportLang::Go,
     "package p\n"
     "type (\n"
     "\tPoint struct{ X int }\n"
     "\treader interface {\n"
     "\t\tRead() int\n"
     "\t}\n"
     "\tCelsius float64\n"
     "\tAlias = Point\n"
     ")\n"
     "type (Single struct{})\n"
     "const (\n\tBig = 1\n\tsmall = 2\n)\n"
     "var (\n\tShared int\n\tmine int\n)\n"
     "func (c *Celsius) Warm() {}\n"
     "func (p Point) Norm() int { return p.X }\n",
     "struct Point exported @2-2\n"
     "  field X public\n"
     "  method Norm public\n"
     "interface reader local @3-5\n"
     "  method Read public\n"
     "typeAlias Celsius exported @6-6\n"
     "  method Warm public\n"
     "typeAlias Alias exported @7-7\n"
     "struct Single exported @9-9\n"
     "constant Big exported @11-11\n"
     "constant small local @12-12\n"
     "variable Shared exported @15-15\n"
     "variable mine local @16-16\n"},
    {"go_embedded_fields", SupportLang::Go,
     "package p\n"
     "type S struct {\n"
     "\tBase\n"
     "\t*inner\n"
     "\tio.Reader\n"
     "\tList[int]\n"
     "\tName string\n"
     "}\n",
     "struct S exported @1-7\n"
     "  field Base public\n"
     "  field inner private\n"
     "  field Reader public\n"
     "  field List public\n"
     "  field Name public\n"},

    {"erlang_clauses_are_one_function", SupportLang::Erlang,
     "-module(shapes).\n"
     "-type shape() :: {circle, float()} | {square, float()}.\n"
     "area({circle, R}) -> 3.14 * R * R;\n"
     "%% the other shape\n"
     "area({square, S}) -> S * S.\n"
     "perimeter({circle, R}) -> 2 * R.\n"
     "perimeter({square, S}) -> 4 * S.\n",
     "module shapes exported @0-0\n"
     "typeAlias shape exported @1-1\n"
     "function area exported @2-4\n"
     "function perimeter exported @5-5\n"
     "function perimeter exported @6-6\n"},
    {"haskell_equations_and_signature_are_one_function", SupportLang::Haskell,
     "module M where\n"
     "\n"
     "fact :: Int -> Int\n"
     "fact 0 = 1\n"
     "-- the general case\n"
     "fact n = n * fact (n - 1)\n"
     "\n"
     "other x = x\n"
     "\n"
     "lone :: Int\n"
     "fact2 :: Int -> Int\n"
     "fact2 n = n\n",
     "function fact exported @2-5\n"
     "function other exported @7-7\n"
     "function lone exported @9-9\n"
     "function fact2 exported @10-11\n"},
};

// Each row becomes a test such as
// Cases/BuiltinDefinitions.FindsTheExpectedItems/go_blank_identifier. GoogleTest rejects duplicate
// names, so a new row needs a `name` that no other row has, made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BuiltinDefinitions, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DefinitionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tembic::testing

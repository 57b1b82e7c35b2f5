// Signatures of the built-in rules: the declaration's first line without its
// body, the templates of the pattern rules, and the default first line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outline/golden_support.h"

namespace tembic::testing {
namespace {

struct SignatureCase {
  SupportLang lang;
  std::string source;
  std::string name;  // of the item or member whose signature is checked
  std::string signature;
};

const OutlineEntry* find_entry(const std::vector<OutlineItem>& items, const std::string& name) {
  for (const OutlineItem& item : items) {
    if (item.entry.name == name) return &item.entry;
    for (const OutlineMember& m : item.members) {
      if (m.entry.name == name) return &m.entry;
    }
  }
  return nullptr;
}

TEST(BuiltinSignatures, IdiomsPerLanguage) {
  const std::vector<SignatureCase> cases = {
      {SupportLang::Rust, "pub fn open(path: &str) -> io::Result<File> {\n    todo!()\n}\n", "open",
       "pub fn open(path: &str) -> io::Result<File>"},
      {SupportLang::Rust, "pub struct Unit;\n", "Unit", "pub struct Unit"},
      {SupportLang::Rust, "struct Key {\n    name: String,\n}\n", "Key", "struct Key"},
      {SupportLang::Rust, "trait T {\n    fn get(&self) -> u8;\n}\n", "get", "fn get(&self) -> u8"},
      {SupportLang::Rust, "impl<'a, T> Cache<'a, T> {\n}\n", "Cache", "impl<'a, T> Cache<'a, T>"},
      {SupportLang::Rust, "pub const LIMIT: usize = 8;\n", "LIMIT", "pub const LIMIT: usize"},
      {SupportLang::Rust, "type Map = HashMap<u8, u8>;\n", "Map", "type Map"},
      {SupportLang::Rust, "enum E { A, B }\n", "A", "A"},
      {SupportLang::Scala, "class Cart(owner: String) extends Base {\n}\n", "Cart", "class Cart(owner: String) extends Base"},
      {SupportLang::Scala, "object Registry:\n  val size = 1\n", "Registry", "object Registry"},
      {SupportLang::Scala, "def total(a: Int): Int = a + 1\n", "total", "def total(a: Int): Int"},
      {SupportLang::Lua, "function M.load(path, mode) return read(path) end\n", "M.load", "function M.load(path, mode)"},
      {SupportLang::Haskell, "area :: Shape\n  -> Double\n", "area", "area :: Shape"},
      {SupportLang::Bash, "build() {\n  echo hi\n}\n", "build", "build()"},
      {SupportLang::Hcl, "resource \"aws_s3_bucket\" \"logs\" {\n  acl = \"x\"\n}\n", "logs",
       "resource \"aws_s3_bucket\" \"logs\""},
      {SupportLang::Java, "import java.util.List;\n", "java.util.List", "import java.util.List"},
      {SupportLang::Kotlin, "class A {\n  companion object {}\n}\n", "companion object", "companion object"},
      // Without a template: the first non-blank line of the node, trimmed.
      {SupportLang::Go, "func Run(ctx context.Context) error {\n\treturn nil\n}\n", "Run",
       "func Run(ctx context.Context) error {"},
      // A type declared alone starts at its keyword; in a group, each spec
      // at its own name.
      {SupportLang::Go, "type Shop struct {\n\tName string\n}\n", "Shop", "type Shop struct {"},
      {SupportLang::Go, "type (\n\tShop struct {\n\t\tName string\n\t}\n\tID int\n)\n", "Shop", "Shop struct {"},
      {SupportLang::Go, "type (\n\tShop struct {\n\t\tName string\n\t}\n\tID int\n)\n", "ID", "ID int"},
      // ... from the declaration on: annotations, decorators and attributes
      // before it, on lines of their own or not, are not the signature.
      {SupportLang::Java, "class A {\n  @Override\n  public String toString() {\n    return \"\";\n  }\n}\n", "toString",
       "public String toString() {"},
      {SupportLang::Java, "class A {\n  @SuppressWarnings({\n      \"unchecked\"\n  })\n  void raw() {\n  }\n}\n", "raw",
       "void raw() {"},
      {SupportLang::Java, "class A {\n  @Test @Slow void same(int a) {\n  }\n}\n", "same", "void same(int a) {"},
      {SupportLang::Java, "class A {\n  @Deprecated // old\n  static void old() {\n  }\n}\n", "old", "static void old() {"},
      {SupportLang::Java, "@Entity\npublic class Row {\n}\n", "Row", "public class Row {"},
      {SupportLang::Kotlin, "class A {\n  @Test\n  fun run() {\n  }\n}\n", "run", "fun run() {"},
      {SupportLang::Kotlin, "@JvmInline\nvalue class Id(val v: Int)\n", "Id", "value class Id(val v: Int)"},
      {SupportLang::CSharp, "class A {\n  [Fact]\n  [Trait(\"k\", \"v\")]\n  public void Run() {\n  }\n}\n", "Run",
       "public void Run() {"},
      {SupportLang::TypeScript, "@Injectable()\nexport class Service {\n}\n", "Service", "export class Service {"},
      {SupportLang::TypeScript, "@Component({\n  selector: 'x',\n})\nclass View {\n}\n", "View", "class View {"},
      {SupportLang::TypeScript, "class A {\n  @Input()\n  size = 1;\n}\n", "size", "size = 1"},
      {SupportLang::Swift, "class A {\n  @objc\n  func tap() {\n  }\n}\n", "tap", "func tap() {"},
      // The decorators of a Python definition and the attributes of a Rust
      // item stand outside the matched node.
      {SupportLang::Python, "@app.route(\"/x\")\n@login_required\ndef view():\n    pass\n", "view", "def view():"},
      {SupportLang::Rust, "#[test]\n#[ignore]\nfn check() {\n}\n", "check", "fn check()"},
      // A node of annotations only keeps its text.
      {SupportLang::Java, "class A {\n  @interface Tag {}\n}\n", "Tag", "@interface Tag {}"},
  };
  for (const SignatureCase& c : cases) {
    SCOPED_TRACE(c.source);
    const std::vector<OutlineItem> items = builtin_outline(c.lang, c.source, true);
    const OutlineEntry* entry = find_entry(items, c.name);
    ASSERT_NE(entry, nullptr) << render_outline(items);
    EXPECT_EQ(entry->signature, c.signature);
  }
}

}  // namespace
}  // namespace tembic::testing

namespace tembic::testing {
namespace {

// Overloads told apart only by the lines below their annotations: each is a
// member of its own with the declaration as its signature.
TEST(BuiltinSignatures, AnnotatedOverloadsKeepDistinctSignatures) {
  const char* src =
      "public class Box {\n"
      "  @Override\n"
      "  public int value() { return 0; }\n"
      "  @Test\n"
      "  public int value(int a) {\n"
      "    return a;\n"
      "  }\n"
      "  @Test\n"
      "  public int value(String s) {\n"
      "    return 1;\n"
      "  }\n"
      "}\n";
  const std::vector<OutlineItem> items = builtin_outline(SupportLang::Java, src, true);
  ASSERT_EQ(items.size(), 1u) << render_outline(items);
  std::vector<std::string> signatures;
  for (const OutlineMember& m : items[0].members) signatures.push_back(m.entry.signature);
  EXPECT_EQ(signatures, (std::vector<std::string>{"public int value() { return 0; }", "public int value(int a) {",
                                                  "public int value(String s) {"}));
}

}  // namespace
}  // namespace tembic::testing

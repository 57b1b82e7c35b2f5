/*
 * Checks the identifiers and keys given to definitions, and the tables that map symbol kinds to
 * node kinds and node kinds to edge relations. A key is built from a name, a kind and a signature;
 * a path and a key are then hashed into an id, whose bytes also yield the external id.
 */
#include <gtest/gtest.h>

#include "canonical/canonical_id.h"

namespace tembic {
namespace {

TEST(CanonicalId, LengthPrefixesSeparatePathAndKey) {
  // Both pairs join to "abc", so only the lengths hashed with them keep the ids apart.
  EXPECT_NE(canonical_id("ab", "c"), canonical_id("a", "bc"));
  EXPECT_EQ(canonical_id("src/a.py", "run"), canonical_id("src/a.py", "run"));
  CanonicalId id = canonical_id("p", "k");
  ExternalIdParts e = external_id_of(id);
  uint64_t lo = 0;
  // Reads the first eight bytes as a little-endian number: id[7] goes in first and ends up
  // highest.
  for (int i = 7; i >= 0; --i) lo = lo << 8 | id[i];
  EXPECT_EQ(e.lo, lo);
}

TEST(CanonicalId, ContentHashMarksEveryText) {
  EXPECT_NE(node_content_hash({"ab", ""}), node_content_hash({"a", "b"}));
  EXPECT_NE(node_content_hash({"a"}), node_content_hash({"a", ""}));
}

// Functions and methods append a non-empty signature after a 0x1f separator, which keeps overloads
// apart. Variables and fields leave their type out, so a change of type keeps the key.
TEST(CanonicalId, Keys) {
  EXPECT_EQ(item_key("run", NodeKind::Function, "(x)"), "run\x1f(x)");
  EXPECT_EQ(item_key("run", NodeKind::Function, ""), "run");
  EXPECT_EQ(item_key("limit", NodeKind::Variable, "int"), "limit");
  EXPECT_EQ(member_key("A", "go", NodeKind::Method, "(self)"), "A.go\x1f(self)");
  EXPECT_EQ(member_key("A", "go", NodeKind::Method, ""), "A.go");
  EXPECT_EQ(member_key("A", "x", NodeKind::Field, "int"), "A.x");
}

TEST(CanonicalId, KindTables) {
  EXPECT_EQ(symbol_kind_table(SymbolKind::Namespace), NodeKind::Module);
  EXPECT_EQ(symbol_kind_table(SymbolKind::Key), NodeKind::Property);
  EXPECT_EQ(symbol_kind_table(SymbolKind::TypeAlias), NodeKind::TypeAlias);
  for (SymbolKind s : {SymbolKind::String, SymbolKind::Number, SymbolKind::Boolean, SymbolKind::Array,
                       SymbolKind::Object, SymbolKind::Null, SymbolKind::Event, SymbolKind::Operator})
    EXPECT_EQ(symbol_kind_table(s), NodeKind::Other);
  // A kind made from a bare number, here 31, must also come out as Other.
  EXPECT_EQ(symbol_kind_table(static_cast<SymbolKind>(31)), NodeKind::Other);
  EXPECT_EQ(member_relation_table(NodeKind::EnumMember), EdgeRelation::HasField);
  EXPECT_EQ(member_relation_table(NodeKind::Constructor), EdgeRelation::HasMethod);
  EXPECT_EQ(member_relation_table(NodeKind::Function), EdgeRelation::Defines);
  EXPECT_EQ(member_relation_table(NodeKind::Class), EdgeRelation::Defines);
}

// The third field, when present, decides alone: "Self.x" gives "Self", and ".x" gives nothing
// without falling back to the others. Otherwise a non-empty second field adds a separator and its
// part before the dot to the name, even if that part is empty. With the name alone, the part
// before its dot is used, or the whole name if it has no dot.
TEST(CanonicalId, QualifyName) {
  struct Case {
    ScopeRecord scope;
    std::optional<std::string> want;
  } cases[] = {
      {{"pkg.Outer", "", std::nullopt}, "pkg"},
      {{".x", "", std::nullopt}, std::nullopt},
      {{"Impl", "Trait.method", std::nullopt}, std::string("Impl\x1fTrait")},
      {{"Impl", ".method", std::nullopt}, std::string("Impl\x1f")},
      {{"", "", std::nullopt}, std::nullopt},
      {{"Name", "", std::nullopt}, "Name"},
      {{"a.b", "c", std::string_view("Self.x")}, "Self"},
      {{"a.b", "c", std::string_view(".x")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qualify_name(c.scope), c.want) << c.scope.name << "|" << c.scope.second;
}

}  // namespace
}  // namespace tembic

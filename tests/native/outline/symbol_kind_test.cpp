/*
 * Pins symbol kind names and numeric values in both directions, with a strict spelling on lookup.
 */
#include "outline/symbol_kind.h"

#include <gtest/gtest.h>

namespace tembic {
namespace {

TEST(OutlineSymbolKind, NamesRoundTripInValueOrder) {
  for (std::size_t i = 0; i < kSymbolKindCount; ++i) {
    auto k = symbol_kind_from_name(kSymbolKindNames[i]);
    ASSERT_TRUE(k.has_value()) << kSymbolKindNames[i];
    EXPECT_EQ(static_cast<std::size_t>(*k), i);
    EXPECT_EQ(symbol_kind_name(*k), kSymbolKindNames[i]);
  }
  // The loop would pass if enum and name table were reordered together; these fixed values would
  // not.
  EXPECT_EQ(symbol_kind_name(SymbolKind::TypeParameter), "typeParameter");
  EXPECT_EQ(static_cast<int>(SymbolKind::Route), 26);
  EXPECT_EQ(static_cast<int>(SymbolKind::TypeAlias), 30);
}

TEST(OutlineSymbolKind, NamesAreCaseSensitive) {
  EXPECT_FALSE(symbol_kind_from_name("Function").has_value());
  EXPECT_FALSE(symbol_kind_from_name("enummember").has_value());
  EXPECT_FALSE(symbol_kind_from_name("").has_value());
  // 31 is one past TypeAlias, and a value without a name yields empty text.
  EXPECT_EQ(symbol_kind_name(static_cast<SymbolKind>(31)), "");
}

}  // namespace
}  // namespace tembic

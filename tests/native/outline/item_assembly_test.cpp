// Item assembly: continued items folded into the one before them, and one
// level of `memberOf` adoption.
#include <gtest/gtest.h>

#include "outline/outline_item.h"
#include "outline_fixtures.h"

namespace tembic {
namespace {

using testing::item_names;
using testing::Names;

// The tests feed hand-made matches, with no parser or rules involved, to assemble_outline_items
// and check the items that come out. Assembly first folds a continued match into the item before
// it, then moves items that name an owner into that owner's members. Matches are moved into the
// call, so each list serves for one run.
OutlineMatch match(std::string name, std::optional<std::string> member_of = std::nullopt, bool is_import = false,
                   bool exported = true) {
  OutlineMatch m;
  m.item.entry.name = std::move(name);
  m.item.is_import = is_import;
  m.item.is_exported = exported;
  m.member_of = std::move(member_of);
  return m;
}

TEST(OutlineAssembly, Adoption) {
  struct Case {
    const char* what;
    std::vector<OutlineMatch> matches;
    Names expected;
  };
  // Used by the last case: an item that names an owner but already has a member of its own.
  OutlineMatch with_members = match("Render", "Widget");
  with_members.item.members.push_back(OutlineMember{});
  with_members.item.members.back().entry.name = "own";
  std::vector<Case> cases;
  cases.push_back({"no memberOf", {match("a"), match("b")}, {"a", "b"}});
  // The owner stands between its two methods, so adoption must look at the whole list and not just
  // at what came earlier. Adopted members keep the order of their matches.
  cases.push_back({"adopted after own members, type declared later",
                   {match("Render", "Widget"), match("Widget"), match("Close", "Widget")},
                   {"Widget{Render,Close}"}});
  cases.push_back({"no owner in the file", {match("Render", "Widget"), match("other")}, {"Render", "other"}});
  cases.push_back({"first of two owners", {match("Widget"), match("Widget"), match("Render", "Widget")},
                   {"Widget{Render}", "Widget"}});
  // The import has the right name but does not count as an owner, so `Render` stays an item.
  cases.push_back({"imports never adopt", {match("Widget", std::nullopt, true), match("Render", "Widget")},
                   {"Widget", "Render"}});
  // Adoption goes one level deep: `Widget` names an owner itself, so it cannot take `Render`, and
  // as no `Other` exists both remain items.
  cases.push_back({"an item with memberOf is no owner",
                   {match("Widget", "Other"), match("Render", "Widget")},
                   {"Widget", "Render"}});
  // This case is completed by the next two lines, which add the prepared match and replace the
  // expected names. `Render` stays outside because it would bring its member `own` along.
  cases.push_back({"an item with members stays", {match("Widget")}, {"Widget{Render}"}});
  cases.back().matches.push_back(std::move(with_members));
  cases.back().expected = {"Widget", "Render{own}"};
  for (Case& c : cases) EXPECT_EQ(item_names(assemble_outline_items(std::move(c.matches))), c.expected) << c.what;
}

TEST(OutlineAssembly, AdoptedEntryBecomesAMember) {
  std::vector<OutlineMatch> ms;
  ms.push_back(match("Widget"));
  // `Size` is the owner's own member and keeps position 0; the adopted `render` is appended at
  // position 1.
  ms.back().item.members.push_back(OutlineMember{});
  ms.back().item.members.back().entry.name = "Size";
  ms.push_back(match("render", "Widget", false, false));
  // An arbitrary offset, there to show that the position travels with the entry into the member.
  ms.back().item.entry.start_byte = 42;
  auto items = assemble_outline_items(std::move(ms));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].members.size(), 2u);
  const OutlineMember& m = items[0].members[1];
  EXPECT_EQ(m.entry.name, "render");
  EXPECT_TRUE(m.entry.is_member);
  EXPECT_FALSE(m.is_public);  // its exported flag
  EXPECT_EQ(m.entry.start_byte, 42u);
}

// A clause or equation spanning [start, end) on rows [start, end).
OutlineMatch clause(std::string name, uint64_t start, uint64_t end, bool continues,
                    SymbolKind type = SymbolKind::Function) {
  OutlineMatch m = match(std::move(name));
  m.item.entry.symbol_type = type;
  // One number fills the byte and the row, and below also the end column, so a single value can be
  // checked in all of them after folding.
  m.item.entry.start_byte = m.item.entry.start_row = start;
  m.item.entry.end_byte = m.item.entry.end_row = m.item.entry.end_column = end;
  m.continues_previous = continues;
  return m;
}

TEST(OutlineAssembly, ContinuedMatchesFoldIntoTheItemBefore) {
  struct Case {
    const char* what;
    std::vector<OutlineMatch> matches;
    std::vector<std::string> expected;  // "name start-end"
  };
  std::vector<Case> cases;
  // The three `f` clauses become one item that keeps the first start, 0, and takes the last end,
  // 3. `g` does not continue anything and starts a new item.
  cases.push_back({"clauses of one function",
                   {clause("f", 0, 1, false), clause("f", 1, 2, true), clause("f", 2, 3, true), clause("g", 3, 4, false)},
                   {"f 0-3", "g 3-4"}});
  cases.push_back({"a continued match without a predecessor stays", {clause("f", 0, 1, true)}, {"f 0-1"}});
  cases.push_back({"another name is not continued", {clause("f", 0, 1, false), clause("g", 1, 2, true)},
                   {"f 0-1", "g 1-2"}});
  // The first match is a struct and the second a function by default, so the shared name and the
  // continue flag are not enough to fold them.
  cases.push_back({"another symbol type is not continued",
                   {clause("f", 0, 1, false, SymbolKind::Struct), clause("f", 1, 2, true)}, {"f 0-1", "f 1-2"}});
  cases.push_back({"a plain match of the same name is an item of its own",
                   {clause("f", 0, 1, false), clause("f", 1, 2, false)}, {"f 0-1", "f 1-2"}});
  for (Case& c : cases) {
    std::vector<std::string> got;
    for (const OutlineItem& item : assemble_outline_items(std::move(c.matches))) {
      const OutlineEntry& e = item.entry;
      // Folding has to move all end fields together; if it extended just the bytes, the row and
      // column would still hold the end of the first clause.
      EXPECT_EQ(e.end_row, e.end_byte) << c.what;
      EXPECT_EQ(e.end_column, e.end_byte) << c.what;
      got.push_back(e.name + " " + std::to_string(e.start_byte) + "-" + std::to_string(e.end_byte));
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(OutlineAssembly, FoldingHappensBeforeAdoption) {
  // A method continued by a second clause is adopted once, with the folded end.
  std::vector<OutlineMatch> ms;
  // The clauses span 5 to 6 and 6 to 9. Folded first, they reach `T` as one member ending at 9; a
  // second member or an end of 6 would mean that the steps ran in another order.
  ms.push_back(match("T"));
  ms.push_back(clause("m", 5, 6, false));
  ms.back().member_of = "T";
  ms.push_back(clause("m", 6, 9, true));
  ms.back().member_of = "T";
  auto items = assemble_outline_items(std::move(ms));
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0].members.size(), 1u);
  EXPECT_EQ(items[0].members[0].entry.end_byte, 9u);
}

}  // namespace
}  // namespace tembic

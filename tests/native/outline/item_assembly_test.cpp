// Item assembly: one level of `memberOf` adoption.
#include <gtest/gtest.h>

#include "outline/outline_item.h"
#include "outline_fixtures.h"

namespace tembic {
namespace {

using testing::item_names;
using testing::Names;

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
  OutlineMatch with_members = match("Render", "Widget");
  with_members.item.members.push_back(OutlineMember{});
  with_members.item.members.back().entry.name = "own";
  std::vector<Case> cases;
  cases.push_back({"no memberOf", {match("a"), match("b")}, {"a", "b"}});
  cases.push_back({"adopted after own members, type declared later",
                   {match("Render", "Widget"), match("Widget"), match("Close", "Widget")},
                   {"Widget{Render,Close}"}});
  cases.push_back({"no owner in the file", {match("Render", "Widget"), match("other")}, {"Render", "other"}});
  cases.push_back({"first of two owners", {match("Widget"), match("Widget"), match("Render", "Widget")},
                   {"Widget{Render}", "Widget"}});
  cases.push_back({"imports never adopt", {match("Widget", std::nullopt, true), match("Render", "Widget")},
                   {"Widget", "Render"}});
  cases.push_back({"an item with memberOf is no owner",
                   {match("Widget", "Other"), match("Render", "Widget")},
                   {"Widget", "Render"}});
  cases.push_back({"an item with members stays", {match("Widget")}, {"Widget{Render}"}});
  cases.back().matches.push_back(std::move(with_members));
  cases.back().expected = {"Widget", "Render{own}"};
  for (Case& c : cases) EXPECT_EQ(item_names(assemble_outline_items(std::move(c.matches))), c.expected) << c.what;
}

TEST(OutlineAssembly, AdoptedEntryBecomesAMember) {
  std::vector<OutlineMatch> ms;
  ms.push_back(match("Widget"));
  ms.back().item.members.push_back(OutlineMember{});
  ms.back().item.members.back().entry.name = "Size";
  ms.push_back(match("render", "Widget", false, false));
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

}  // namespace
}  // namespace tembic

// Hostile shapes for the outline walk: a chain of wrecked functions, each
// swallowing the rest of the file, and deep nesting. The walk must finish
// with every function top-level; a watchdog fails loudly on a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "c_rules.h"
#include "outline_fixtures.h"
#include "watchdog.h"

namespace tembic {
namespace {

using testing::compile_outline_yaml;
using testing::outline_source;

// Feeds the outline walk C sources built to strain it: a function that swallows thousands of
// definitions, blocks nested 20000 deep, and one tree walked from several threads. Each test
// compiles the shared C function and variable rules, builds its source as a string and checks item
// counts and names. A watchdog is started ahead of the expensive walk, so a hang ends in a
// failure.
TEST(OutlineHostile, OneLostBraceSwallowingThousandsOfDefinitions) {
  auto ex = compile_outline_yaml(std::string(testing::kCFunctionRule) + "---\n" + testing::kCVariableRules);
  ASSERT_TRUE(ex.ok()) << ex.error();
  constexpr int kFunctions = 3000;
  // wrecked never gets its closing brace, so what the loop appends is parsed as part of its body.
  std::string src = "void wrecked(int x) {\n  int w = 0;\n  LOCK(x)\n  work();\n";
  for (int i = 0; i < kFunctions; ++i) {
    const std::string n = std::to_string(i);
    src += "int f" + n + "(int a) {\n  int local" + n + " = a;\n  return local" + n + ";\n}\n";
    src += "int g" + n + " = " + n + ";\n";
  }
  Watchdog dog("the swallowed file", std::chrono::seconds(600));
  auto out = outline_source(*ex, SupportLang::C, src);
  // One item for wrecked plus an f and a g per round gives 1 + 2 * 3000 = 6001; the locals in the
  // bodies must not add to it.
  ASSERT_EQ(out.items.size(), static_cast<std::size_t>(1 + 2 * kFunctions));
  EXPECT_EQ(out.items[0].entry.name, "wrecked");
  for (int i = 0; i < kFunctions; ++i) {
    // Item 0 is wrecked, so round 2, for example, puts f2 at index 5 and g2 at index 6.
    EXPECT_EQ(out.items[1 + 2 * i].entry.name, "f" + std::to_string(i));
    EXPECT_EQ(out.items[2 + 2 * i].entry.name, "g" + std::to_string(i));
  }
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].lifted_items, static_cast<uint32_t>(2 * kFunctions));
}

TEST(OutlineHostile, DeepNestingIsWalkedWithoutRecursion) {
  auto ex = compile_outline_yaml(std::string(testing::kCFunctionRule) + "---\n" + testing::kCVariableRules);
  ASSERT_TRUE(ex.ok()) << ex.error();
  constexpr int kDepth = 20000;
  std::string src = "int g;\nint deep(void) {\n";
  // Each brace pair is one more nested block, so a walk that recursed per level would need 20000
  // stack frames here.
  src.append(kDepth, '{');
  src.append(kDepth, '}');
  src += "\n}\nint after(void) { return 0; }\n";
  Watchdog dog("the deep nesting", std::chrono::seconds(600));
  auto out = outline_source(*ex, SupportLang::C, src);
  ASSERT_EQ(out.items.size(), 3u);
  EXPECT_EQ(out.items[2].entry.name, "after");
}

TEST(OutlineHostile, ThreadsSharingOneExtractorAgreeWithOneThread) {
  auto ex = compile_outline_yaml(std::string(testing::kCFunctionRule) + "---\n" + testing::kCVariableRules);
  ASSERT_TRUE(ex.ok()) << ex.error();
  std::string src = "void wrecked(int x) {\n  LOCK(x)\n  work();\n";
  for (int i = 0; i < 200; ++i)
    src += "struct S" + std::to_string(i) + " { int a; char *b; };\nint f" + std::to_string(i) +
           "(void) { static int k = 1; return k; }\n";
  auto base = outline_source(*ex, SupportLang::C, src);
  const std::vector<std::string> expected = testing::item_names(base.items);
  // S0 lies before the first lifted function and stays in the wreck's own content.
  ASSERT_EQ(expected.size(), 400u);
  EXPECT_EQ(expected[0], "wrecked");
  // With S0 absent the list runs wrecked, f0, S1, f1 and so on: 1 + 200 functions + 199 structs =
  // 400, which puts S1 at index 2.
  EXPECT_EQ(expected[2], "S1{a,b}");
  Watchdog dog("the threaded walks", std::chrono::seconds(600));
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::size_t> events(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // A tree-sitter tree must not be used by several threads at once, so each thread walks its
      // own copy and the extractor is what they share.
      ParsedRoot copy{base.root->source, base.root->language, TreePtr(ts_tree_copy(base.root->tree.get()))};
      for (int round = 0; round < 5; ++round) {
        std::vector<RecoveryEvent> ev;
        auto items = run_outline_extractor(*ex, NodeRef{&copy, copy.root_node()}, ev);
        // Slot t belongs to thread t alone, and the main thread reads it only after the joins.
        results[t] = testing::item_names(items);
        events[t] = ev.size();
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(results[t], expected);
    EXPECT_EQ(events[t], base.events.size());
  }
}

}  // namespace
}  // namespace tembic

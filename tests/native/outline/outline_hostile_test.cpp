// Hostile shapes for the outline walk: a chain of wrecked functions, each
// swallowing the rest of the file, and deep nesting. The walk must finish
// with every function top-level; a watchdog fails loudly on a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "c_rules.h"
#include "outline_fixtures.h"

namespace tembic {
namespace {

using testing::compile_outline_yaml;
using testing::outline_source;

// Aborts the process when the guarded scope outlives a generous limit.
class Watchdog {
 public:
  explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(600))
      : thread_([this, what, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST(OutlineHostile, OneLostBraceSwallowingThousandsOfDefinitions) {
  auto ex = compile_outline_yaml(std::string(testing::kCFunctionRule) + "---\n" + testing::kCVariableRules);
  ASSERT_TRUE(ex.ok()) << ex.error();
  constexpr int kFunctions = 3000;
  std::string src = "void wrecked(int x) {\n  int w = 0;\n  LOCK(x)\n  work();\n";
  for (int i = 0; i < kFunctions; ++i) {
    const std::string n = std::to_string(i);
    src += "int f" + n + "(int a) {\n  int local" + n + " = a;\n  return local" + n + ";\n}\n";
    src += "int g" + n + " = " + n + ";\n";
  }
  Watchdog dog("the swallowed file");
  auto out = outline_source(*ex, SupportLang::C, src);
  ASSERT_EQ(out.items.size(), static_cast<std::size_t>(1 + 2 * kFunctions));
  EXPECT_EQ(out.items[0].entry.name, "wrecked");
  for (int i = 0; i < kFunctions; ++i) {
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
  src.append(kDepth, '{');
  src.append(kDepth, '}');
  src += "\n}\nint after(void) { return 0; }\n";
  Watchdog dog("the deep nesting");
  auto out = outline_source(*ex, SupportLang::C, src);
  ASSERT_EQ(out.items.size(), 3u);
  EXPECT_EQ(out.items[2].entry.name, "after");
}

}  // namespace
}  // namespace tembic

// Process-lifetime texts: one stored copy of each distinct text, whichever
// thread asks first.
#include "base/static_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tembic {
namespace {

TEST(StaticText, EqualTextsShareOneCopyAcrossThreads) {
  // The argument is a temporary that dies with this statement, so the view stays readable only
  // because the text is copied into lasting storage.
  std::string_view here = intern_static_text(std::string("SHARED_NAME"));
  std::vector<std::string_view> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
  // joins come before the reads.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&seen, i] { seen[i] = intern_static_text(std::string("SHARED_NAME")); });
  for (auto& t : threads) t.join();
  for (std::string_view v : seen) EXPECT_EQ(v.data(), here.data());
  EXPECT_EQ(here, "SHARED_NAME");
  EXPECT_NE(intern_static_text("OTHER").data(), here.data());
}

// Nothing is interned here before the threads start, so they compete over the first store itself.
TEST(StaticText, StoresOneCopyAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] { seen[t] = intern_static_text("interner_race_kind").data(); });
  for (auto& th : threads) th.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace tembic

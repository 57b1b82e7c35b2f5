#include "core/parser_allocator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parse.h"

// The runtime's allocator hook, as ts_set_allocator leaves it.
extern "C" void (*ts_current_free)(void*);

namespace tembic {
namespace {

// The parser runtime allocates from the thread-caching allocator before the
// first parse, and parser_free hands its blocks back there.
TEST(ParserAllocator, TheRuntimeAllocatesFromIt) {
  ASSERT_TRUE(parser_allocator_is_thread_caching());
  void* lib = ::dlopen(kParserAllocatorLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  const auto mi_free = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "mi_free"));
  const auto mi_usable_size = reinterpret_cast<size_t (*)(const void*)>(::dlsym(lib, "mi_usable_size"));
  ASSERT_NE(mi_usable_size, nullptr);
  EXPECT_EQ(ts_current_free, mi_free);
  // Everything else keeps the process's allocator.
  EXPECT_NE(::dlsym(RTLD_DEFAULT, "malloc"), ::dlsym(lib, "malloc"));
  auto root = parse_source("fn main() { let x = 1; }\n", QzLang::builtin(SupportLang::Rust));
  ASSERT_TRUE(root) << root.error().message;
  char* text = ts_node_string(root->root_node());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).rfind("(source_file", 0), 0u) << text;
  EXPECT_GE(mi_usable_size(text), std::string(text).size() + 1);
  parser_free(text);
}

// Trees parsed on worker threads are released on another thread, and the
// changed ranges of a re-parse are released through parser_free.
TEST(ParserAllocator, BlocksOutliveTheThreadThatAllocatedThem) {
  const std::string before = "fn a() {}\nfn b() {}\n";
  const std::string after = "fn a() {}\nfn bb() { 1 }\n";
  std::vector<std::optional<ReparseOutcome>> outcomes(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < outcomes.size(); ++t)
    threads.emplace_back([&, t] {
      auto first = parse_source(before, QzLang::builtin(SupportLang::Rust));
      if (!first) return;
      auto next = reparse_with_previous(after, QzLang::builtin(SupportLang::Rust),
                                        PreviousParse{before, first->tree.get()});
      if (next) outcomes[t] = std::move(*next);
    });
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < outcomes.size(); ++t) {
    ASSERT_TRUE(outcomes[t]) << t;
    ASSERT_TRUE(outcomes[t]->changed) << t;
    EXPECT_FALSE(outcomes[t]->changed->empty()) << t;
  }
  outcomes.clear();
}

// What parsing threads freed before they ended stays committed to the
// allocator until it is handed back; the trees parse the same afterwards.
TEST(ParserAllocator, FreeMemoryOfEndedThreadsGoesBack) {
  void* lib = ::dlopen(kParserAllocatorLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  using ProcessInfo = void (*)(size_t*, size_t*, size_t*, size_t*, size_t*, size_t*, size_t*, size_t*);
  const auto info = reinterpret_cast<ProcessInfo>(::dlsym(lib, "mi_process_info"));
  ASSERT_NE(info, nullptr);
  auto committed = [&] {
    size_t elapsed = 0, user = 0, sys = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
    info(&elapsed, &user, &sys, &rss, &peak_rss, &commit, &peak_commit, &faults);
    return commit;
  };
  std::string source;
  for (int i = 0; i < 20000; ++i) source += "fn f" + std::to_string(i) + "(a: u32) -> u32 { a + " + std::to_string(i) + " }\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] { (void)parse_source(source, QzLang::builtin(SupportLang::Rust)); });
  for (auto& th : threads) th.join();
  const size_t before = committed();
  parser_release_free_memory();
  EXPECT_LT(committed(), before);
  auto root = parse_source(source, QzLang::builtin(SupportLang::Rust));
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_FALSE(ts_node_has_error(root->root_node()));
}

}  // namespace
}  // namespace tembic

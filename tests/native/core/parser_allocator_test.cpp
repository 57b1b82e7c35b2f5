#include "core/parser_allocator.h"

#include <gtest/gtest.h>
#include <mimalloc.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parse.h"

namespace tembic {
namespace {

// The parser runtime's blocks come from the thread-caching allocator, and
// parser_free hands them back to it; the rest of the process keeps its own
// allocator.
TEST(ParserAllocator, TheRuntimeAllocatesFromItAndNothingElseDoes) {
  auto root = parse_source("fn main() { let x = 1; }\n", QzLang::builtin(SupportLang::Rust));
  ASSERT_TRUE(root) << root.error().message;
  char* text = ts_node_string(root->root_node());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).rfind("(source_file", 0), 0u) << text;
  EXPECT_TRUE(mi_is_in_heap_region(text));
  parser_free(text);

  void* plain = std::malloc(64);
  auto owned = std::make_unique<char[]>(64);
  EXPECT_FALSE(mi_is_in_heap_region(plain));
  EXPECT_FALSE(mi_is_in_heap_region(owned.get()));
  std::free(plain);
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
    EXPECT_TRUE(mi_is_in_heap_region(outcomes[t]->root.tree.get())) << t;
  }
  outcomes.clear();
}

}  // namespace
}  // namespace tembic

/*
 * Checks when TreeCache keeps a parsed file and what it hands on to the next walk. The first parse
 * of a path keeps nothing, the second puts the file in the cache, and a later one starts from that
 * history. store adds a walk's capture to a kept entry, and the next parse leaves it, together
 * with the edit, in a slot that take_last_tree_for_path empties. Tests of the handover therefore
 * parse twice, store, parse again and then take.
 */
#include "ingest/pipeline/tree_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

const QzLang kPy = QzLang::builtin(SupportLang::Python);
const QzLang kJs = QzLang::builtin(SupportLang::JavaScript);

// Gives exactly n bytes: six-byte lines, then # signs for the rest, so 200 is 33 lines and two
// signs. This lets the tests meet the cache's limits to the byte.
std::string source_of(size_t n) {
  std::string s;
  while (s.size() + 6 <= n) s += "x = 1\n";
  s.append(n - s.size(), '#');
  return s;
}

std::unique_ptr<WalkCapture> capture_for(const std::string& text) {
  auto c = std::make_unique<WalkCapture>();
  // The digest ties the capture to its text; without a match to the cached text the capture is not
  // handed over.
  c->source_digest = xxh3_64(text);
  return c;
}

TEST(TreeCache, PromotesOnSecondParseAndReusesFromThird) {
  TreeCache cache({100, 1 << 20, true});
  std::string text = source_of(200);
  ::setenv("TEMBIC_TREE_CACHE_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cache.parse(kPy, "a.py", text).ok());
  EXPECT_FALSE(cache.contains("a.py"));
  ASSERT_TRUE(cache.parse(kPy, "a.py", text).ok());
  EXPECT_TRUE(cache.contains("a.py"));
  cache.store("a.py", capture_for(text));

  std::string edited = text;
  // Replaces the second line, bytes 6 to 10, by one that is a byte longer, so the text grows from
  // 200 to 201.
  edited.replace(6, 5, "y = 22");
  auto third = cache.parse(kPy, "a.py", edited);
  std::string trace = testing::internal::GetCapturedStderr();
  ::unsetenv("TEMBIC_TREE_CACHE_TRACE");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(trace,
            "[tree-cache] a.py: history=false promote=false\n"
            "[tree-cache] a.py: history=false promote=true\n"
            "[tree-cache] a.py: history=true promote=true\n");

  EXPECT_FALSE(take_last_tree_for_path("b.py").has_value());
  // The slot was emptied by the mismatching take.
  EXPECT_FALSE(take_last_tree_for_path("a.py").has_value());
}

TEST(TreeCache, TracesOnlyFilesAtTheDefaultMinimum) {
  TreeCache cache({1048576, 268435456, true});
  // One byte decides: the minimum itself is large enough, one less is neither traced nor kept.
  std::string at = source_of(1048576), below = source_of(1048575);
  ::setenv("TEMBIC_TREE_CACHE_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) (void)cache.parse(kPy, "below.py", below);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) (void)cache.parse(kPy, "at.py", at);
  std::string trace = testing::internal::GetCapturedStderr();
  ::unsetenv("TEMBIC_TREE_CACHE_TRACE");
  EXPECT_TRUE(cache.contains("at.py"));
  EXPECT_FALSE(cache.contains("below.py"));
  EXPECT_EQ(trace,
            "[tree-cache] at.py: history=false promote=false\n"
            "[tree-cache] at.py: history=false promote=true\n"
            "[tree-cache] at.py: history=true promote=true\n");
}

TEST(TreeCache, HandsOverTheCaptureOfAValidPreviousWalk) {
  TreeCache cache({100, 1 << 20, true});
  std::string text = source_of(300);
  (void)cache.parse(kPy, "a.py", text);
  (void)cache.parse(kPy, "a.py", text);
  // The capture needs an entry to go to, and that exists from the second parse on.
  cache.store("a.py", capture_for(text));
  std::string edited = text;
  edited.replace(12, 5, "zz = 7");
  ASSERT_TRUE(cache.parse(kPy, "a.py", edited).ok());
  auto bundle = take_last_tree_for_path("a.py");
  ASSERT_TRUE(bundle.has_value());
  ASSERT_TRUE(bundle->capture);
  EXPECT_EQ(bundle->edit_start, 12u);
  EXPECT_EQ(bundle->old_len, text.size());
  EXPECT_EQ(bundle->new_len, edited.size());
  bool covers_edit = false;
  // The replacement fills bytes 12 to 17 of the new text, and at least one changed range has to
  // overlap it.
  for (auto [start, end] : bundle->changed) covers_edit |= start < 18 && end > 12;
  EXPECT_TRUE(covers_edit);

  // A capture whose digest does not match the cached text is not handed over.
  cache.store("a.py", capture_for("something else"));
  ASSERT_TRUE(cache.parse(kPy, "a.py", text).ok());
  EXPECT_FALSE(take_last_tree_for_path("a.py").has_value());
}

TEST(TreeCache, LanguageChangeAndStrayCaptures) {
  TreeCache langs({10, 1 << 20, true});
  std::string text = "let x = 1;\n";
  (void)langs.parse(kPy, "f", text);
  (void)langs.parse(kJs, "f", text);
  // The parse as Python does not count towards JavaScript, so the second call was a first parse
  // again.
  EXPECT_FALSE(langs.contains("f"));
  (void)langs.parse(kJs, "f", text);
  EXPECT_TRUE(langs.contains("f"));

  langs.store("nowhere", capture_for(text));
  EXPECT_FALSE(langs.contains("nowhere"));
}

TEST(TreeCache, BudgetEvictsOldestAndRefusesOversizedEntries) {
  // An entry counts with its text length: two of 400 fit into 1000, a third would make 1200, so
  // the oldest, a.py, has to go.
  TreeCache cache({10, 1000, true});
  std::string text = source_of(400);
  for (const char* p : {"a.py", "b.py"}) {
    (void)cache.parse(kPy, p, text);
    (void)cache.parse(kPy, p, text);
  }
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.total_bytes(), 800u);
  (void)cache.parse(kPy, "c.py", text);
  (void)cache.parse(kPy, "c.py", text);
  EXPECT_FALSE(cache.contains("a.py"));
  EXPECT_TRUE(cache.contains("b.py"));
  EXPECT_TRUE(cache.contains("c.py"));

  // An entry larger than the whole budget is refused and evicts nothing.
  std::string huge = source_of(2000);
  (void)cache.parse(kPy, "huge.py", huge);
  (void)cache.parse(kPy, "huge.py", huge);
  EXPECT_FALSE(cache.contains("huge.py"));
  EXPECT_EQ(cache.entry_count(), 2u);
}

TEST(TreeCache, SwitchedOffParsesPlainly) {
  // The text has 6 bytes against a minimum of 1, so it is the switch and not the size that keeps
  // it out.
  TreeCache cache({1, 1 << 20, false});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.parse(kPy, "a.py", "x = 1\n").ok());
  EXPECT_FALSE(cache.contains("a.py"));
}

TEST(TreeCache, EnvironmentNumbers) {
  // The fallback of 7 is not among the values set, so it cannot be mistaken for a parsed one. The
  // largest 64-bit number is still accepted; one more falls back.
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{"+1000", 1000}, {"1e6", 7}, {"-5", 7}, {"", 7}, {"0", 7}, {"+", 7},
               {"18446744073709551616", 7}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& c : cases) {
    ::setenv("TEMBIC_TEST_NUMBER", c.value, 1);
    EXPECT_EQ(env_u64_or_default("TEMBIC_TEST_NUMBER", 7), c.want) << c.value;
  }
  ::unsetenv("TEMBIC_TEST_NUMBER");
  EXPECT_EQ(env_u64_or_default("TEMBIC_TEST_NUMBER", 7), 7u);
}

}  // namespace
}  // namespace tembic

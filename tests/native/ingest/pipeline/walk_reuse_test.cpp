// Walk reuse: the dirty region of an edit, and products of large C files
// that are byte-identical whether the previous walk was reused or not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ingest/pipeline/extract_file.h"
#include "ingest/pipeline/streamed_extract.h"
#include "ingest/pipeline/tree_cache.h"
#include "ingest/pipeline/walk_reuse.h"
#include "ingest/products/product_writer.h"
#include "outline/builtin_rules.h"

#include "builtin_test_rules.h"

namespace tembic {
namespace {

CapturedMatch match_at(uint32_t s, uint32_t e) {
  CapturedMatch m;
  m.core.start = s;
  m.core.end = e;
  return m;
}

TEST(WalkReuse, DirtyRegion) {
  std::vector<CapturedMatch> matches = {match_at(0, 10), match_at(20, 40), match_at(50, 60)};
  struct Case {
    const char* what;
    ReuseBundle edit;
    std::optional<std::array<int64_t, 5>> want;  // old start, old end, new start, new end, delta
  };
  // Takes the edit start, the common suffix, the old and new lengths, and the changed ranges in
  // positions of the new text. An edit's old end is the old length minus the suffix: 70 - 45 = 25
  // for the inserted byte, an empty range that then grows to the whole match, 20 to 40.
  auto edit = [](uint64_t p, uint64_t s, uint64_t lo, uint64_t ln, std::vector<std::pair<uint64_t, uint64_t>> ch) {
    ReuseBundle b;
    b.edit_start = p;
    b.common_suffix = s;
    b.old_len = lo;
    b.new_len = ln;
    b.changed = std::move(ch);
    return b;
  };
  // In the shifted case the edit is old 12 to 20 and new 12 to 22, so text behind it moves by 2.
  // The changed range 60 to 62 was at 58 to 60 before, which puts the old end at 60.
  Case cases[] = {
      {"unchanged text: empty region at the end", edit(70, 0, 70, 70, {}), std::array<int64_t, 5>{70, 70, 70, 70, 0}},
      {"one byte inserted inside the second match", edit(25, 45, 70, 71, {}),
       std::array<int64_t, 5>{20, 40, 20, 41, 1}},
      {"edit between matches touches none", edit(44, 25, 70, 70, {{44, 45}}),
       std::array<int64_t, 5>{44, 45, 44, 45, 0}},
      {"changed range after the edit shifts back", edit(12, 50, 70, 72, {{12, 14}, {60, 62}}),
       std::array<int64_t, 5>{12, 60, 12, 62, 2}},
      {"length beyond 32 bits", edit(0, 0, uint64_t{1} << 32, 1, {}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = compute_dirty_region(matches, c.edit);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.what;
    if (!r) continue;
    // The extra parentheses keep the macro from splitting its argument at the array's commas.
    EXPECT_EQ((std::array<int64_t, 5>{r->old_start, r->old_end, r->new_start, r->new_end, r->delta}), *c.want)
        << c.what;
  }
}

// A C file of at least the tree cache's minimum size.
std::vector<std::string> c_functions(size_t min_bytes) {
  // A top-level initializer with calls, which holds no definition.
  std::vector<std::string> fns = {"static int table[] = {\n  make(1),\n  make(2),\n  make(3),\n};\n\n"};
  // The table is not counted, so the joined text is longer than min_bytes.
  size_t total = 0;
  for (int i = 0; total < min_bytes; ++i) {
    std::string f = "struct rec" + std::to_string(i) + " { int a; long b; };\n\nint fn" + std::to_string(i) +
                    "(int x) {\n  int y = helper" + std::to_string(i % 7) + "(x, " + std::to_string(i) +
                    ");\n  for (int k = 0; k < y; ++k) { y += other(k, x) * 3; }\n  return y + fn" +
                    std::to_string(i / 2) + "(y);\n}\n\n";
    total += f.size();
    fns.push_back(std::move(f));
  }
  return fns;
}

std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// A missing product fails the test but still gives empty bytes to compare. ASSERT macros cannot
// stand here, as the function returns a value.
std::vector<uint8_t> encoded(const std::optional<FileProduct>& p) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(p.has_value());
  if (p) {
    EXPECT_TRUE(encode_product(*p, out).ok());
  }
  return out;
}

TEST(WalkReuse, ProductsEqualFullWalkOverScriptedEdits) {
  const TreeCacheSettings& cache = tree_cache_settings();
  // Without the cache there is no earlier walk to reuse, and the trace lines expected below would
  // be absent.
  if (!cache.on) GTEST_SKIP() << "tree cache switched off";
  // The extra 4096 bytes leave room for the removed function, so the edited text does not fall
  // below the minimum.
  std::vector<std::string> fns = c_functions(cache.min_size + 4096);
  const std::string path = "reuse/large.c";
  setenv("TEMBIC_WALK_REUSE_TRACE", "", 1);
  ::testing::internal::CaptureStderr();
  // The second parse enters the cache, and its walk is captured.
  (void)extract_file(builtin_test_rules(), path, join(fns));
  (void)extract_file(builtin_test_rules(), path, join(fns));

  // A fixed seed gives the same edits on each run.
  std::mt19937 rng(20);
  int fresh_path = 0;
  const int kEdits = 4;
  for (int step = 0; step < kEdits; ++step) {
    // The search below moves on, past the end to the start if needed, to an element with a for
    // loop. It passes over the table and the added function, so the table stays at index 0.
    size_t at = rng() % fns.size();
    if (step == 2) {  // an edit inside the initializer
      // Step 2 also removes a function, so the text changes in two places at once.
      size_t p = fns[0].find("make(2)");
      fns[0].replace(p, 7, "make(22)");
    }
    while (fns[at].find("for (") == std::string::npos) at = (at + 1) % fns.size();
    switch (step % 4) {
      case 0:  // a one-line edit inside a body
        fns[at].insert(fns[at].find("return"), "  y = y - 1;\n");
        break;
      case 1:  // a new function
        fns.insert(fns.begin() + at, "static void added" + std::to_string(step) + "(void) { sink(" +
                                         std::to_string(step) + "); }\n\n");
        break;
      case 2:  // a function removed
        fns.erase(fns.begin() + at);
        break;
      case 3:  // an unbalanced brace, then repaired on the next edit
        fns[at].insert(fns[at].find("for"), "{ ");
        break;
    }
    std::string text = join(fns);
    auto reused = extract_file(builtin_test_rules(), path, text);
    // A path not used before has no earlier walk, so this is the full walk to compare with. As the
    // paths differ, equal bytes also need an encoding that does not depend on the path.
    auto full = extract_file(builtin_test_rules(), "reuse/fresh" + std::to_string(fresh_path++) + ".c", text);
    EXPECT_EQ(encoded(reused), encoded(full)) << "step " << step;
    if (step % 4 == 3) fns[at].erase(fns[at].find("{ for"), 2);
  }
  // The first capture has to end before the next one starts, since stderr can have one capture at
  // a time.
  std::string trace = ::testing::internal::GetCapturedStderr();
  ::testing::internal::CaptureStderr();
  // Streamed extraction reuses too and writes the same bytes (the extraction
  // before it captures the walk).
  (void)extract_file(builtin_test_rules(), path, join(fns));
  // The element at index 1 must contain a return here, because insert throws on the position find
  // gives when there is none.
  fns[1].insert(fns[1].find("return"), "  y++;\n");
  std::string text = join(fns);
  uint64_t size = text.size(), modified = 1;
  std::vector<uint8_t> streamed;
  ASSERT_EQ(extract_file_streamed(builtin_test_rules(), path, text, ProductSink{size, modified, streamed}).tag, 1);
  auto full = extract_file(builtin_test_rules(), "reuse/fresh-last.c", text);
  ASSERT_TRUE(full.has_value());
  // The sink was given the size and time but extract_file was not, so they are filled in before
  // the bytes are compared.
  full->file_size = size;
  full->modified_ns = 1;
  EXPECT_EQ(streamed, encoded(full));
  std::string last = ::testing::internal::GetCapturedStderr();
  if (std::getenv("X3_SHOW_TRACE")) std::fputs((trace + last).c_str(), stdout);
  EXPECT_NE(last.find("[walk-reuse] reuse/large.c: regional walk+merge "), std::string::npos);

  unsetenv("TEMBIC_WALK_REUSE_TRACE");
  EXPECT_NE(trace.find("[walk-reuse] reuse/large.c: dirty old "), std::string::npos) << trace.substr(0, 2000);
  EXPECT_NE(trace.find("[walk-reuse] reuse/large.c: regional walk+merge "), std::string::npos)
      << trace.substr(0, 2000);
  // The unbalanced brace of step 3 is what leads to this fallback.
  EXPECT_NE(trace.find("[walk-reuse] reuse/large.c: swallow recovery fired in the dirty region \u2014 full walk"),
            std::string::npos);
  // A new path is captured for later use but has no dirty region, as there is no earlier walk to
  // compare it with.
  EXPECT_NE(trace.find("[walk-reuse] reuse/fresh0.c: capture+store "), std::string::npos);
  EXPECT_EQ(trace.find("[walk-reuse] reuse/fresh0.c: dirty old"), std::string::npos);
}

}  // namespace
}  // namespace tembic

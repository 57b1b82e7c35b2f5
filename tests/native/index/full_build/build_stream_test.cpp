/*
 * Builds real indexes from small generated C trees and checks what happens to a file that cannot
 * be extracted within the stream budget or that runs out of memory: it is left out with a note on
 * stderr and the other files are still indexed. Each test writes a tree, sets the environment or
 * fault hook, and calls `run_build`. The outcome is read from the report's counters, the captured
 * stderr and, where a file is left out, the file nodes of the stored graph. Budget and hook must
 * be in place before the build starts.
 */
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>

#include "base/safe_fs.h"
#include "index/driver/build_driver.h"
#include "index/full_build/build_stream.h"
#include "ingest/pipeline/stream_settings.h"
#include "index/generation/graph_load.h"
#include "index/test_hooks.h"
#include "kg/node_access.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "scoped_env.h"

namespace tembic {
namespace {

// A C file of about `bytes` bytes: one small function after another.
std::string c_source(size_t bytes) {
  // The size is tested before each append, so the text ends with a whole function and may exceed
  // `bytes` by up to one line.
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "int f" + std::to_string(i) + "(int x) { return g(x) + " + std::to_string(i) + "; }\n";
  return text;
}

// `small` one-function C files and, with `extra`, one more file of that name
// and content; every file an hour old, so none is racy.
void c_tree(const TempTree& t, int small, const std::string& extra = "", const std::string& text = "") {
  // The small files are named s0.c, s1.c and so on; `extra` must not reuse such a name, or it
  // would replace one and the expected counts would be off by one.
  for (int i = 0; i < small; ++i)
    put_old(t.path("s" + std::to_string(i) + ".c"), "int s" + std::to_string(i) + "(void) { return 1; }\n");
  if (!extra.empty()) put_old(t.path(extra), text);
}

// Returns the paths as stored in the graph, to be compared with `src.path(...)`. The set owns
// copies because the graph is gone on return. A failed load is recorded as a test failure and
// gives an empty set.
std::set<std::string> file_nodes(const std::string& index_dir) {
  std::set<std::string> files;
  auto graph = load_graph(index_dir);
  EXPECT_TRUE(graph) << graph.error().message;
  if (!graph) return files;
  for (uint64_t id = 0; id < graph->node_count; ++id)
    if (auto row = node_row(*graph, id); row && row->kind == NodeKind::File) files.insert(std::string(row->path));
  return files;
}

// The serial form (few files) and the threaded form (more files than one
// shard holds, several workers).
struct Form {
  const char* name;
  int small;
};
const Form kForms[] = {{"serial", 3}, {"threaded", 40}};

// The argument is 1 MiB in bytes and must agree with the value "1" the tests put in
// TEMBIC_STREAM_BUDGET_MB, since the expected note prints this limit.
constexpr uint64_t kOneMiBLimit = stream_file_size_limit(1048576);

TEST(BuildStream, FileOverTheBudgetsSizeLimitIsSkippedWithANote) {
  ScopedEnv threads("TEMBIC_INDEX_THREADS", "4");
  const std::string big = c_source(3 * kOneMiBLimit);
  for (const Form& form : kForms) {
    TempTree src, out;
    c_tree(src, form.small, "big.c", big);
    ScopedEnv budget("TEMBIC_STREAM_BUDGET_MB", "1");
    testing::internal::CaptureStderr();
    auto report = run_build(src.root(), out.root());
    // Capturing ends before the first ASSERT, so an early return cannot leave stderr redirected.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(report) << form.name << ": " << report.error().message;
    EXPECT_EQ(report->indexed, static_cast<uint64_t>(form.small)) << form.name;
    // Left out, not replayed: the report's replayed count stays 0.
    EXPECT_EQ(report->skipped, 0u) << form.name;
    EXPECT_NE(err.find("note: skipped " + src.path("big.c") + ": " + std::to_string(big.size()) +
                       " bytes, more than the " + std::to_string(kOneMiBLimit) +
                       " bytes a file may have to be extracted within the stream budget of 1 MiB "
                       "(TEMBIC_STREAM_BUDGET_MB)\n"),
              std::string::npos)
        << form.name << ": " << err;
    const std::set<std::string> files = file_nodes(out.root());
    EXPECT_EQ(files.size(), static_cast<size_t>(form.small)) << form.name;
    EXPECT_EQ(files.count(src.path("big.c")), 0u) << form.name;
  }
  // Under the default budget the same file is extracted.
  TempTree src, out;
  // The budget variable was scoped to the loop body, so it no longer applies here; the count of 4
  // is the three small files plus big.c.
  c_tree(src, 3, "big.c", big);
  auto report = run_build(src.root(), out.root());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->indexed, 4u);
  EXPECT_EQ(report->skipped, 0u);
}

TEST(BuildStream, FileAtTheSizeLimitIsExtracted) {
  ScopedEnv budget("TEMBIC_STREAM_BUDGET_MB", "1");
  TempTree src, out;
  // A generated line is far shorter than 100 bytes, so the text stays below the limit and the
  // resize only adds newlines, never cutting a function. The file is then exactly at the limit,
  // which shows that the limit itself is still allowed.
  std::string text = c_source(kOneMiBLimit - 100);
  text.resize(kOneMiBLimit, '\n');
  c_tree(src, 1, "edge.c", text);
  auto report = run_build(src.root(), out.root());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->indexed, 2u);
  EXPECT_EQ(report->skipped, 0u);
}

// The slash in the suffix keeps a name like boom.c from matching, and the length test keeps
// `size() - 6` from wrapping around on a short path.
void fail_oom_c(const std::string& path) {
  if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/oom.c") == 0) throw std::bad_alloc();
}

// The file is tiny, so the size limit plays no part and only the hook can make it fail. The
// exception must be contained per file in both the serial and the threaded form.
TEST(BuildStream, OutOfMemoryInOneExtractionSkipsThatFileOnly) {
  ScopedEnv threads("TEMBIC_INDEX_THREADS", "4");
  for (const Form& form : kForms) {
    TempTree src, out;
    c_tree(src, form.small, "oom.c", "int lost(void) { return 0; }\n");
    set_extraction_fault_test_hook(fail_oom_c);
    testing::internal::CaptureStderr();
    auto report = run_build(src.root(), out.root());
    const std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the assertions so that a failing one cannot leave the fault active for later
    // tests.
    set_extraction_fault_test_hook(nullptr);
    ASSERT_TRUE(report) << form.name << ": " << report.error().message;
    EXPECT_EQ(report->indexed, static_cast<uint64_t>(form.small)) << form.name;
    EXPECT_EQ(report->skipped, 0u) << form.name;
    EXPECT_NE(err.find("note: skipped " + src.path("oom.c") + ": out of memory while extracting it\n"),
              std::string::npos)
        << form.name << ": " << err;
    const std::set<std::string> files = file_nodes(out.root());
    EXPECT_EQ(files.size(), static_cast<size_t>(form.small)) << form.name;
    EXPECT_EQ(files.count(src.path("oom.c")), 0u) << form.name;
  }
}

// A touched file that is now over the limit is not re-extracted to renew its
// stamp: the full build skips it instead.
TEST(BuildStream, TouchedFileOverTheLimitTakesTheFullBuild) {
  // The first build runs under the default budget and stores big.c, which makes its absence from
  // the second graph meaningful.
  TempTree src, out;
  const std::string big = c_source(3 * kOneMiBLimit);
  c_tree(src, 3, "big.c", big);
  auto first = run_build(src.root(), out.root());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->indexed, 4u);

  // Moves the age from one hour to two without changing the content, so only the file's time stamp
  // differs from the first build.
  ASSERT_TRUE(set_age(src.path("big.c"), 7200));
  ScopedEnv budget("TEMBIC_STREAM_BUDGET_MB", "1");
  testing::internal::CaptureStderr();
  auto second = run_build(src.root(), out.root());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->reused);
  EXPECT_EQ(second->indexed, 0u);  // the three small files replayed, big.c left out
  EXPECT_EQ(second->skipped, 3u);
  EXPECT_NE(err.find("note: skipped " + src.path("big.c") + ": "), std::string::npos) << err;
  EXPECT_EQ(file_nodes(out.root()).count(src.path("big.c")), 0u);
}

}  // namespace
}  // namespace tembic

#include "index/incremental/compose_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git_child.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/rebuild_harness.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

constexpr const char* kPy = "tests/python/test_qzroot.py";

// The phase messages written while `run` runs that name a fast path's
// decline ("<path>: ineligible (...)" or "<path>: fell back ...").
std::vector<std::string> fast_path_lines(const std::function<void()>& run) {
  ScopedEnv trace("TEMBIC_PHASE_TRACE", "1");
  testing::internal::CaptureStderr();
  run();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    const size_t close = line.find("] ");
    if (!line.starts_with("[phase ") || close == std::string::npos) continue;
    const std::string message = line.substr(close + 2);
    for (const char* name : {"respan: ", "defs-stable: ", "defs-changed: "})
      if (message.starts_with(name)) lines.push_back(message);
  }
  return lines;
}

bool commit_in(const std::string& root, const std::string& home) {
  auto r = run_git({"-C", root, "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false",
                    "commit", "-q", "--allow-empty", "-m", "later"},
                   home);
  return r && r->exit_code == 0;
}

// The driver tries the three paths in order after the stamp-only commit
// declines: with the co-change inputs current respan names the family the
// body edit moved and the other two decline silently; after
// a commit in the repository each traces its co-change line in turn and the
// full build that follows equals a fresh one; in verified mode none runs.
TEST(ComposeDriver, TriesTheThreePathsInOrderThenTheFullBuild) {
  Watchdog dog("compose driver", std::chrono::seconds(600));
  rebuild::HarnessTree tree;
  if (!tree.usable()) GTEST_SKIP() << "git or a source file missing";
  TempTree home;
  auto first = run_build(tree.root(), tree.index_dir());
  ASSERT_TRUE(first) << first.error().message;
  const std::string fresh = tree.scratch() + "/fresh";

  struct Case {
    const char* name;
    bool commit;
    const char* verify;
    std::vector<std::string> lines;
  } cases[] = {
      // The body edit adds tokens to a function long enough for a sketch.
      {"co-change inputs current", false, nullptr,
       {"respan: ineligible (" + path_join(tree.root(), kPy) + "): near-clone sketches"}},
      {"verified mode", true, "1", {}},
      {"co-change inputs moved", true, nullptr,
       {"respan: ineligible (co-change inputs moved)", "defs-stable: ineligible (co-change inputs moved)",
        "defs-changed: ineligible (co-change inputs moved)"}},
  };
  uint64_t salt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.commit) {
      ASSERT_TRUE(commit_in(tree.root(), home.root()));
    }
    ScopedEnv verify("TEMBIC_VERIFY_CACHE", c.verify);
    std::vector<rebuild::Edit> edits{{kPy, rebuild::EditKind::EditBody, salt++}};
    rebuild::StepResult step;
    auto lines = fast_path_lines([&] { step = rebuild::run_step(tree, edits, fresh); });
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(lines, c.lines);
    EXPECT_TRUE(step.ok()) << step.explain();
    EXPECT_EQ(step.ending, rebuild::Ending::Full);
    EXPECT_EQ(step.report.cache_mode, c.verify ? "verified" : "fast-stat");
  }
}

}  // namespace
}  // namespace tembic

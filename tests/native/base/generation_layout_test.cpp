// The layout table against what a build writes: every file a full build
// leaves in its staging directory, scratch aside, is a file the table names,
// so the commit's scrub keeps all of it; and every file the content
// identifier covers is one the build writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/generation_layout.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/content_id.h"
#include "index/full_build/full_build.h"
#include "index/generation/generation.h"
#include "index/test_hooks.h"
#include "scoped_env.h"

namespace tembic {
namespace {

std::string g_index_dir;
std::set<std::string> g_staged;

// Every regular file under `dir`, as "/"-separated relative paths.
void collect_files(const std::string& dir, const std::string& prefix, std::set<std::string>& out) {
  auto names = list_dir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = path_join(dir, name), rel = prefix.empty() ? name : prefix + "/" + name;
    const EntryType t = entry_type(path);
    if (t == EntryType::Directory) collect_files(path, rel, out);
    else if (t == EntryType::Regular) out.insert(rel);
  }
}

// Once the manifest is written, the staging directory holds everything the
// build wrote for the commit.
std::optional<std::string> snapshot_staging(int step) {
  if (step != kStepManifest) return std::nullopt;
  auto names = list_dir(path_join(g_index_dir, "gen"));
  if (!names) return std::nullopt;
  for (const std::string& name : *names)
    if (name.starts_with(".staging-")) collect_files(path_join(path_join(g_index_dir, "gen"), name), "", g_staged);
  return std::nullopt;
}

// Names the build removes itself before its commit.
bool is_build_scratch(const std::string& rel) {
  return rel.starts_with(".refs.") || rel == "strings.heap.tmp" || rel.ends_with(".spool");
}

TEST(GenerationLayout, EveryFileABuildCommitsIsInTheTable) {
  TempTree src;
  src.write("app/models.py", "from app.util import slug\n\nclass Post:\n    def url(self):\n        return slug(1)\n");
  src.write("app/util.py", "def slug(text):\n    return text\n");
  src.write("web/main.ts", "export function start(root: string): void {}\n");
  src.write("README.md", "# Demo\n");
  for (const char* format : {"next", "flat"}) {
    SCOPED_TRACE(format);
    ScopedEnv env("TEMBIC_FORMAT", format);
    ScopedEnv cochange("TEMBIC_COCHANGE_COMMITS", "0");
    TempTree out;
    g_index_dir = out.root();
    g_staged.clear();
    set_full_build_fault_test_hook(snapshot_staging);
    auto r = run_build(src.root(), out.root());
    set_full_build_fault_test_hook(nullptr);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(g_staged.empty());

    const std::string gen = current_generation_dir(out.root());
    std::set<std::string> committed;
    collect_files(gen, "", committed);
    for (const std::string& rel : g_staged) {
      if (is_build_scratch(rel)) continue;
      EXPECT_TRUE(committed.contains(rel)) << rel << " was written but not committed";
    }
    for (const std::string& rel : committed) EXPECT_TRUE(g_staged.contains(rel)) << rel;

    const bool bucketed = std::string(format) == "next";
    EXPECT_EQ(is_bucketed_generation(gen), bucketed);
    if (bucketed) {
      for (const std::string& rel : content_id_selection(gen))
        EXPECT_TRUE(committed.contains(rel)) << rel << " is covered but never written";
    }
  }
}

}  // namespace
}  // namespace tembic

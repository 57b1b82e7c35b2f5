#include "index/incremental/defs_stable_surgery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"
#include "kg/node_store.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Two Python modules, indexed in the layout `format` names.
struct SmallIndex {
  TempTree dirs;
  std::string src = dirs / "tree", out = dirs / "index", staging = dirs / "staging";
  std::string gen;

  explicit SmallIndex(const char* format) {
    ScopedEnv layout("TEMBIC_FORMAT", format);
    dirs.write("tree/a.py", "def f(x):\n    return g(x)\n");
    dirs.write("tree/b.py", "def g(y):\n    return y\n");
    dirs.mkdir("staging");
    auto built = run_build(src, out);
    EXPECT_TRUE(built) << built.error().message;
    gen = current_generation_dir(out);
  }
};

// The surgery's refusals before its carry leave the staging directory as
// it was: a flat prior, an empty session, a file outside the prior table and
// a file whose row count moved.
TEST(DefsStableSurgery, RefusalsBeforeTheCarryWriteNothing) {
  Watchdog dog("defs-stable surgery", std::chrono::seconds(300));
  struct Case {
    const char* name;
    const char* format;
    int files;       // session files, all for "a.py"
    int extra_rows;  // rows beyond the prior block's
    uint64_t key_xor;
    const char* error;
  } cases[] = {
      {"flat prior", "flat", 1, 0, 0, "defs-stable: prior has no bucketed node store"},
      {"empty session", nullptr, 0, 0, 0, "defs-stable: empty session"},
      {"file outside the table", nullptr, 1, 0, 1, "defs-stable: file outside the prior universe"},
      {"one row more", nullptr, 1, 1, 0, "defs-stable: node row count moved — not defs-stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallIndex idx(c.format);
    auto graph = load_generation(idx.gen);
    ASSERT_TRUE(graph);
    uint32_t rows = 0;
    if (auto map = read_bucket_map(idx.gen))
      for (const FileTableEntry& f : map->files())
        if (f.key == file_key("a.py")) rows = f.rows;
    DefsStableSession session;
    for (int i = 0; i < c.files; ++i) {
      StableSessionFile f;
      f.file_key = file_key("a.py") ^ c.key_xor;
      f.rows.resize(rows + c.extra_rows);
      session.files.push_back(std::move(f));
    }
    auto st = defs_stable_surgery(idx.staging, idx.gen, *graph, session);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
    auto left = list_dir(idx.staging);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
}

}  // namespace
}  // namespace tembic

#include "index/incremental/defs_stable/surgery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"
#include "kg/node_store.h"
#include "base/mapped_file.h"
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

// Steps that share no file run side by side, yet of several failing steps
// the first in step order is the one reported: the node slabs (step 6)
// before the evidence (step 7) before the edge TOC (step 8) before the data
// flow (step 12).
TEST(DefsStableSurgery, FirstFailureInStepOrder) {
  Watchdog dog("defs-stable surgery, failure order", std::chrono::seconds(300));
  struct Case {
    const char* name;
    bool nodes, evidence, edges, dataflow;
    const char* error;
  } cases[] = {
      {"node slabs and edges", true, false, true, false, "respan: prior node slab: segment too small: 3 bytes"},
      {"all three", false, true, true, true, "defs-stable: prior evidence unreadable"},
      {"edges and data flow", false, false, true, true, "defs-stable: edge TOC too short"},
      {"data flow alone", false, false, false, true, "defs-stable: prior dataflow unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallIndex idx(nullptr);
    auto graph = load_generation(idx.gen);
    ASSERT_TRUE(graph);
    auto map = read_bucket_map(idx.gen);
    ASSERT_TRUE(map);
    DefsStableSession session;
    for (const FileTableEntry& f : map->files()) {
      if (f.key != file_key("a.py")) continue;
      StableSessionFile s;
      s.file_key = f.key;
      s.rows.resize(f.rows);
      session.files.push_back(std::move(s));
    }
    ASSERT_EQ(session.files.size(), 1u);
    auto cut = [&](const std::string& rel, size_t keep) {
      auto bytes = read_file_no_follow(path_join(idx.gen, rel), 1 << 26);
      ASSERT_TRUE(bytes);
      const std::vector<uint8_t> kept(bytes->begin(), bytes->begin() + static_cast<long>(std::min(keep, bytes->size())));
      ASSERT_TRUE(replace_file(path_join(idx.gen, rel), kept));
    };
    if (c.nodes)
      for (uint32_t b = 0; b < map->bucket_count(); ++b) cut("nodes/" + slab_name(b, ".tseg"), 3);
    if (c.evidence) cut("evidence/toc.bin", 24);
    if (c.edges) cut("edges/toc.bin", 0);
    if (c.dataflow) cut("dataflow.bin", 3);
    auto st = defs_stable_surgery(idx.staging, idx.gen, *graph, session);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
}

}  // namespace
}  // namespace tembic

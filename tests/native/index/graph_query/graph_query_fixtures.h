// Graphs for the graph-query tests: a writer graph saved as a flat
// generation (edges with chosen relations and grades, external ids and
// evidence rows set through the writer and the savers), and a small tree in
// three languages built by the build pipeline.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ann/ann_fixtures.h"
#include "fs_fixture.h"
#include "index/full_build/kg_save.h"
#include "index/generation/graph_load.h"
#include "kg/graph_seal.h"
#include "kg/graph_writer.h"
#include "kg/kg_fixtures.h"
#include "kg/name_index.h"
#include "kg/node_access.h"

namespace tembic {

// A writer graph sealed and saved into `dir` as a flat generation, then
// loaded back as a query would load it.
struct SavedGraph {
  TempTree tree;
  std::string dir;
  KnowledgeGraph graph;
};

inline void save_writer_graph(GraphWriter w, SavedGraph& out, std::vector<EvidenceRecord> evidence = {}) {
  out.dir = out.tree / "gen";
  ASSERT_TRUE(make_dirs(out.dir));
  auto sealed = seal_graph(std::move(w));
  ASSERT_TRUE(sealed) << sealed.error().message;
  KgSaveJob job;
  job.dir = out.dir;
  job.graph = &*sealed;
  job.evidence = std::move(evidence);
  KgSaveOutcome saved = save_kg_parallel(std::move(job));
  ASSERT_TRUE(saved.first_error()) << saved.first_error().error().message;
  auto loaded = load_graph(out.dir);
  ASSERT_TRUE(loaded) << loaded.error().message;
  out.graph = std::move(*loaded);
}

// Adds one file of items to the writer; returns the node ids of the items in
// order (the file's own node left out).
inline std::vector<uint32_t> add_items(GraphWriter& w, const std::string& path,
                                       const std::vector<OutlineItem>& items) {
  w.clear_identity_index();
  auto rows = compute_canonical_ids(w, path, items);
  EXPECT_TRUE(rows) << rows.error().message;
  std::vector<uint32_t> ids;
  if (!rows) return ids;
  for (size_t i = 1; i < rows->size(); ++i) ids.push_back(static_cast<uint32_t>((*rows)[i].node));
  return ids;
}

// The only node named `name` whose path ends with `path`.
inline uint64_t node_named(const KnowledgeGraph& g, std::string_view name, std::string_view path) {
  std::vector<uint64_t> found;
  for (uint64_t id : find_nodes_by_name(g, name)) {
    if (node_row(g, id)->path.ends_with(path)) found.push_back(id);
  }
  EXPECT_EQ(found.size(), 1u) << name << " in " << path;
  return found.empty() ? UINT64_MAX : found[0];
}

// "eid:" and the node's external id as 32 lower-case hex digits.
inline std::string eid_text(const KnowledgeGraph& g, uint64_t id) {
  const ExternalId e = *node_row(g, id)->external_id;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(e.hi),
                static_cast<unsigned long long>(e.lo));
  return std::string("eid:") + buf;
}

// Python, TypeScript and Rust files with calls within and across files,
// imports of definitions and of a module, implementations and type uses.
inline const SourceFiles& multi_language_tree() {
  static const SourceFiles files = {
      {"py/shapes.py", "class Shape:\n    def area(self):\n        return 0\n\n\ndef unit():\n    return Shape()\n"},
      {"py/settings.py", "LIMIT = 10\n"},
      {"py/square.py",
       "from shapes import Shape, unit\n\n\nclass Square(Shape):\n    def area(self):\n        return side() * side()\n"
       "\n\ndef side():\n    return unit()\n"},
      {"py/report.py",
       "from settings import LIMIT\nfrom square import side\n\n\ndef report():\n    return side() + area_of(LIMIT)\n"
       "\n\ndef area_of(s):\n    return side()\n"},
      {"web/greeter.ts",
       "export interface Greeter {\n  greet(name: string): string;\n}\n\nexport const PREFIX = \"hi \";\n\n"
       "export function welcome(g: Greeter): string {\n  return g.greet(PREFIX);\n}\n"},
      {"web/hello.ts",
       "import { Greeter, welcome, PREFIX } from \"./greeter\";\n\nexport class Hello implements Greeter {\n"
       "  greet(name: string): string {\n    return PREFIX + name;\n  }\n}\n\nexport function main(): string {\n"
       "  return welcome(new Hello());\n}\n"},
      {"rs/src/lib.rs",
       "pub mod config;\n\nuse crate::config::Config;\n\npub fn start(c: &Config) -> u32 {\n"
       "    config::limit(c) + config::MAX\n}\n"},
      {"rs/src/config.rs",
       "pub const MAX: u32 = 4;\n\npub struct Config {\n    pub size: u32,\n}\n\npub fn limit(c: &Config) -> u32 {\n"
       "    c.size\n}\n"},
  };
  return files;
}

// The multi-language tree built once for a suite.
class MultiLanguageTreeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(multi_language_tree(), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(built().dir.empty()) << "the multi-language tree did not build"; }
  static const BuiltGeneration& built() { return *built_; }

 private:
  static inline BuiltGeneration* built_ = nullptr;
};

}  // namespace tembic

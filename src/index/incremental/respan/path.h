// The respan path's own steps inside the frame: the edited-file limit and,
// per edited file, the test that the edit only moved spans (the products
// agree on every respan family, the reference rows map their old spans one
// to one, and the file alone seals to rows that keep their texts, kind,
// flags and external ids) with the plan the respan surgery takes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "index/incremental/frame/compose_frame.h"
#include "ingest/products/products_pack.h"
#include "kg/bucket_map.h"
#include "kg/knowledge_graph.h"
#include "index/incremental/respan/surgery.h"
#include "resolve/interner.h"

namespace tembic {

// At most this many edited files; one more declines before any is read.
inline constexpr size_t kRespanMaxEditedFiles = 64;

// What the per-file step reads; the interner takes the names of every
// one-file graph of the build.
struct RespanFileContext {
  const ProductPack& prior_products;
  ShardedInterner& interner;
  std::string source_root;
  const BucketMap& prior_map;
  const KnowledgeGraph& prior_graph;
};

// The plan of one re-extracted file, or none when the edit is not span-only.
// A product family that moved traces "respan: ineligible ({path}): {family}";
// every other refusal is silent.
std::optional<RespanFilePlan> respan_file_plan(const EditedFile& file, const RespanFileContext& ctx);

}  // namespace tembic

// The stream stage of a full build: every file of the manifest, in the work
// order of the layout, through the per-file work of build_stream.h into one
// graph writer and the reference spills, while the products-pack writer
// spools the product records beside it. The stage hands on the filled
// writer, what the link reads, and the pack writer still finishing its pack.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/build_common/stages/link_stage.h"
#include "index/build_common/stages/pack_writer_handle.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/stream_settings.h"
#include "kg/graph_writer.h"
#include "outline/rule_set.h"
#include "resolve/interner.h"

namespace tembic {

class BuildProgress;

struct StreamStageInput {
  std::string staging;    // the staging generation the stream writes into
  std::string root_text;  // the source root as lossy UTF-8
  std::string prior_gen;  // the live generation, whose products are reused
  const Manifest* manifest = nullptr;
  const CompiledRules* rules = nullptr;
  ShardedInterner* interner = nullptr;  // empty at the start; shared with the link
  int64_t prior_manifest_mtime = 0;
  bool verified = false;
  StreamConfig config;
  BuildProgress* progress = nullptr;  // null for none
  const StopRequest* stop = nullptr;  // polled between files and inside a parse
};

struct StreamedTree {
  GraphWriter writer;  // every file's nodes and structural edges, heap still streamed
  uint64_t extracted = 0;  // files extracted afresh
  uint64_t skipped = 0;    // files whose prior product was replayed (not those left out)
  LinkInput link_input;    // the refs spill and the references it also kept
  LinkSpillSet link_spills;  // the five side spills, closed
  PackWriterHandle pack;   // its input closed; joined by the save stage
  bool bucketed = false;   // the layout of this build's stores
};

// The stream stage. On an error the pack writer is closed and joined before
// it returns, and the error is the stream's (a limit, a merge, a spill or the
// stop request's `kInterruptedText`), never the writer's.
Result<StreamedTree> stream_stage(const StreamStageInput& in);

// The scratch files the stream leaves in `staging` (the reference spill and
// its companions, the streamed heap, the pack spool); gone before the commit
// hashes the directory, so that identical trees give identical content ids.
std::string refs_spill_path(const std::string& staging);
void remove_stream_scratch(const std::string& staging);

// The names of the entries of `dir`, each once; an unreadable directory
// gives an empty set.
std::set<std::string> dir_file_names(const std::string& dir);

// Creates "<index_dir>/products", the per-file products directory of older
// builds, and gives the product files this system wrote there; the stream
// replaces them with the products pack, and `remove_legacy_products` removes
// them once the stream has ended.
Result<std::vector<std::string>> list_legacy_products(const std::string& index_dir);
void remove_legacy_products(const std::string& index_dir, const std::vector<std::string>& names);

}  // namespace tembic

// The full build: the self-checks of the languages present (unless the
// build ran them already), then its four
// stages in a staging generation: stream (every file of the manifest into
// one graph writer, the products pack beside it), link (co-change edges,
// references resolved, similar definitions paired, the graph sealed), save
// (the pack joined, the graph and the link's records written, then the
// manifest) and commit. Each stage owns the threads it starts through one
// handle that joins them on every way out.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/build_common/build_options.h"
#include "index/build_common/build_report.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/stream_settings.h"
#include "outline/rule_set.h"
#include "resolve/interner.h"

namespace tembic {

struct FullBuildInput {
  std::string root;       // the canonical source root (or the root as given)
  std::string root_text;  // the same as lossy UTF-8
  std::string index_dir;
  bool verified = false;
  // The self-checks passed already this build (every built-in language and
  // the options' canaries): the full build does not run them again.
  bool checked = false;
  const BuildOptions* options = nullptr;
  const CompiledRules* rules = nullptr;
  ShardedInterner* interner = nullptr;  // empty at the start; shared with the link
  std::string prior_gen;
  const Manifest* manifest = nullptr;
  int64_t prior_manifest_mtime = 0;
  // The stream's settings, read once for the build.
  StreamConfig stream;
  // Where progress is shown; null for none.
  class BuildProgress* progress = nullptr;
  // Polled between files of the stream and between the steps after it; null
  // for none.
  const StopRequest* stop = nullptr;
};

// The full build. Once `in.stop` is raised it ends with `kInterruptedText`
// before its commit. Whatever ends it short of its commit, its staging
// directory is removed.
Result<BuildReport> run_full_build(const FullBuildInput& in);

}  // namespace tembic

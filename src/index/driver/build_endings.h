// The six ways a build ends, each with one signature: it reads the build's
// `EndingInput` and answers a `BuildEnding` (committed, declined, failed).
// The driver tries the unchanged shortcut, which keeps the live generation,
// then, once the self-checks pass, the endings of `kWritingEndings` in
// order: the stamp-only commit carries the live generation with new stamps,
// the three fast paths commit over it, and the full build, which never
// declines, builds the tree anew. The first ending that does not decline
// ends the build. Each runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/stop_request.h"
#include "index/build_common/build_ending.h"
#include "index/build_common/build_options.h"
#include "index/driver/build_prefetch.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/stream_settings.h"
#include "outline/rule_set.h"

namespace tembic {

// What every ending reads: the build's places, its scan and rules, the live
// generation and what was prepared over it.
struct EndingInput {
  std::string root;       // the canonical source root (or the root as given)
  std::string root_text;  // the same as lossy UTF-8
  std::string index_dir;
  std::string prior_gen;  // the live generation (the index directory when none)
  bool verified = false;
  const BuildOptions* options = nullptr;
  const CompiledRules* rules = nullptr;
  const Manifest* manifest = nullptr;        // the scan, with this build's stamp
  const Manifest* prior_manifest = nullptr;  // the live generation's; null when none reads
  int64_t prior_manifest_mtime = 0;
  bool usable_signatures = true;
  // A prior manifest of this stamp in fast-stat mode, with usable
  // signatures: the stamp-only commit and the fast paths may keep it.
  bool may_compose = false;
  StreamConfig stream;
  const StopRequest* stop = nullptr;
  BuildPrefetch* prefetch = nullptr;  // never null; the endings take from it
};

using BuildEndingFn = BuildEnding (*)(const EndingInput& in);

// Unchanged: the live generation is current and loads; nothing is written.
BuildEnding end_unchanged(const EndingInput& in);
// The stamp-only commit (index/driver/stamp_only_commit.h).
BuildEnding end_stamp_only(const EndingInput& in);
// The three fast paths (index/incremental/compose_paths.h), with empty
// options, over the prior graph loaded once.
BuildEnding end_respan(const EndingInput& in);
BuildEnding end_defs_stable(const EndingInput& in);
BuildEnding end_defs_changed(const EndingInput& in);
// The full build (index/full_build/full_build.h), without the prior graph and
// pack that were prepared; never declines.
BuildEnding end_full_build(const EndingInput& in);

// The endings after the unchanged shortcut, in the order they are tried.
inline constexpr BuildEndingFn kWritingEndings[] = {end_stamp_only, end_respan, end_defs_stable, end_defs_changed,
                                                    end_full_build};

}  // namespace tembic

// The build driver: given a source root and an index directory, produces a
// new committed generation of the index or establishes that the live one is
// current. It compiles the rule set, scans the tree into a manifest, computes
// the build stamp and checks the file keys, then ends in the first way that
// applies: unchanged (nothing written), the stamp-only commit, one of the
// incremental fast paths (respan, defs-stable, defs-changed), or the full
// build.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/build/build_report.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/self_check.h"
#include "outline/rule_set.h"

namespace tembic {

// The inputs of a build beyond its two paths. `run_build` leaves all empty.
struct BuildOptions {
  std::vector<RuleSource> rule_sources;
  std::vector<RuleSource> ref_specs;
  std::vector<DynamicCanary> canaries;
  std::optional<RuleSource> injections;

  bool empty() const { return rule_sources.empty() && ref_specs.empty() && canaries.empty() && !injections; }
};

// Every build uses ratio 0.0 with mode 0, under which the policy has no effect.
struct ParseHealthPolicy {
  double max_error_ratio = 0.0;
  uint8_t mode = 0;
};

// What the stamp-only commit and the fast paths are handed.
struct ComposeContext {
  const Manifest* manifest = nullptr;
  const Manifest* prior_manifest = nullptr;
  std::string root_text;
  int64_t prior_manifest_mtime = 0;
  // Whether the prior generation loads; asked only once a commit over it
  // would otherwise go ahead. Empty: not asked.
  std::function<bool()> prior_loads;
  // The largest file re-extracted (stream_file_size_limit of the build's
  // stream budget); a touched file above it declines.
  uint64_t file_size_limit = UINT64_MAX;
};

// Verified mode: TEMBIC_VERIFY_CACHE set to exactly "1".
bool verify_cache_mode();

// Reads TEMBIC_VERIFY_CACHE and builds with empty options.
Result<BuildReport> run_build(const std::string& src, const std::string& index_dir,
                              const StopRequest* stop = nullptr);

// The driver proper; runs on the calling thread from start to end. Reads
// the stream settings once (read_stream_config) for whichever commit follows. A `src`
// that is not a directory and an index directory that `check_index_dir`
// refuses fail it before anything is written. Once `stop` is raised the scan
// and the full build stop within moments with `kInterruptedText`, removing
// their staging directory and leaving `CURRENT` as it was.
Result<BuildReport> build_index(const std::string& src, const std::string& index_dir, bool verified,
                                const BuildOptions& options, const StopRequest* stop = nullptr);

}  // namespace tembic

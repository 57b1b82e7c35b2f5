// The build driver: given a source root and an index directory, produces a
// new committed generation of the index or establishes that the live one is
// current. It compiles the rule set, scans the tree into a manifest, computes
// the build stamp and checks the file keys, then ends in the first way that
// applies (build_endings.h): unchanged (nothing written), the stamp-only
// commit, one of the incremental fast paths (respan, defs-stable,
// defs-changed), or the full build.
#pragma once

#include <string>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/build_common/build_options.h"
#include "index/build_common/build_report.h"

namespace tembic {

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

// BuildEnding: how one way of ending a build answered. Every ending the
// driver tries (the unchanged shortcut, the stamp-only commit, the three
// fast paths, the full build) answers with one: committed with its report,
// declined with its reason (the next ending is tried), or failed with its
// error (the build fails with it). A refusal and an I/O failure stay apart.
// Every ending that stages a generation holds its staging directory in one
// `StagingDir` (index/generation/generation.h), released only by a commit
// that took it: whatever else ends the ending removes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"
#include "index/build_common/build_report.h"

namespace tembic {

struct BuildEnding {
  enum class Kind : uint8_t { Committed, Declined, Failed };
  // Committed: the build ends with `report` (a new generation is live, or
  // the live one was found current and kept). Declined: nothing was
  // published and no staging directory of the ending remains; `reason`
  // says why, for tests and traces only. Failed: an error once the ending
  // began writing a generation; the build fails with `error`.
  Kind kind = Kind::Declined;
  BuildReport report;
  std::string reason;
  Error error;

  BuildEnding() = default;
  // A failure given as `fail(...)`, as a Result takes it.
  BuildEnding(Unexpected<Error> e) : kind(Kind::Failed), error(std::move(e.error)) {}

  static BuildEnding committed(BuildReport r) {
    BuildEnding e;
    e.kind = Kind::Committed;
    e.report = std::move(r);
    return e;
  }
  static BuildEnding declined(std::string why) {
    BuildEnding e;
    e.reason = std::move(why);
    return e;
  }
  static BuildEnding failed(Error err) { return BuildEnding(Unexpected<Error>{std::move(err)}); }
};

}  // namespace tembic

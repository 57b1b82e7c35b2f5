// For tests: a build that captures the plan its defs-changed path handed to
// its surgery.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "index/build/build_report.h"
#include "index/incremental/defs_changed_debug.h"

namespace tembic {

struct DefsChangedTestBuild {
  Result<BuildReport> report;
  std::optional<DefsChangedTestPlan> plan;  // none: the path declined before its surgery
};

// `run_build(src, index_dir)` with the capture set: the build's result and
// the plan of its defs-changed path, when it got as far as the surgery.
DefsChangedTestBuild defs_changed_plan_for_test(const std::string& src, const std::string& index_dir);

}  // namespace tembic

// A build that captures the plan its defs-changed path handed to its
// surgery.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "index/build_common/build_report.h"
#include "index/driver/build_driver.h"
#include "index/incremental/compose_paths.h"

namespace tembic {

struct DefsChangedTestBuild {
  Result<BuildReport> report;
  std::optional<DefsChangedTestPlan> plan;  // none: the path declined before its surgery
};

// `run_build(src, index_dir)` with the capture set: the build's result and
// the plan of its defs-changed path, when it got as far as the surgery.
inline DefsChangedTestBuild defs_changed_plan_for_test(const std::string& src, const std::string& index_dir) {
  DefsChangedTestPlan slot;
  set_defs_changed_plan_capture(&slot);
  DefsChangedTestBuild out{run_build(src, index_dir), std::nullopt};
  set_defs_changed_plan_capture(nullptr);
  if (!slot.prior_dir.empty()) out.plan = std::move(slot);
  return out;
}

}  // namespace tembic

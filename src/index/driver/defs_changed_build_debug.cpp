/*
 * Builds with a local slot set for plan capture; the slot is unset before return, and its empty
 * `prior_dir` means no plan.
 */
#include "index/driver/defs_changed_build_debug.h"

#include "index/driver/build_driver.h"

namespace tembic {

DefsChangedTestBuild defs_changed_plan_for_test(const std::string& src, const std::string& index_dir) {
  DefsChangedTestPlan slot;
  set_defs_changed_plan_capture(&slot);
  DefsChangedTestBuild out{run_build(src, index_dir), std::nullopt};
  set_defs_changed_plan_capture(nullptr);
  if (!slot.prior_dir.empty()) out.plan = std::move(slot);
  return out;
}

}  // namespace tembic

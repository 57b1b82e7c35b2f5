#include "index/incremental/defs_changed_debug.h"

#include <atomic>

#include "index/driver/build_driver.h"

namespace tembic {

namespace {

std::atomic<DefsChangedTestPlan*> g_capture{nullptr};

}  // namespace

void set_defs_changed_plan_capture(DefsChangedTestPlan* slot) { g_capture.store(slot); }

DefsChangedTestPlan* defs_changed_plan_capture() { return g_capture.load(); }

DefsChangedTestBuild defs_changed_plan_for_test(const std::string& src, const std::string& index_dir) {
  DefsChangedTestPlan slot;
  set_defs_changed_plan_capture(&slot);
  DefsChangedTestBuild out{run_build(src, index_dir), std::nullopt};
  set_defs_changed_plan_capture(nullptr);
  if (!slot.prior_dir.empty()) out.plan = std::move(slot);
  return out;
}

}  // namespace tembic

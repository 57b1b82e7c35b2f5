// A build that captures the plan its defs-changed path handed to its
// surgery.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "index/build_common/build_report.h"
#include "index/driver/build_driver.h"
#include "index/incremental/defs_changed/path.h"
#include "index/test_hooks.h"
#include "kg/bucket_map.h"

namespace tembic {

// What the defs-changed path handed its surgery in one build.
struct DefsChangedTestPlan {
  std::string prior_dir;  // the generation the plan was made over
  SealSet seals;          // the records' product bytes already sent to the pack
  DefsChangedPlan plan;
  std::vector<std::string> edited_paths;  // manifest order
  std::vector<std::string> dirty_paths;   // ascending by key
  std::shared_ptr<const BucketMap> successor_map;
};

struct DefsChangedTestBuild {
  Result<BuildReport> report;
  std::optional<DefsChangedTestPlan> plan;  // none: the path declined before its surgery
};

// Where the plan hook moves the plan of the build running now.
inline DefsChangedTestPlan* g_defs_changed_plan_slot = nullptr;

inline void move_defs_changed_plan(const std::string& prior_dir, DefsChangedBuild& built) {
  if (g_defs_changed_plan_slot == nullptr) return;
  *g_defs_changed_plan_slot = DefsChangedTestPlan{prior_dir, std::move(built.seals), std::move(built.plan),
                                                  std::move(built.edited_paths), std::move(built.dirty_paths),
                                                  std::move(built.successor_map)};
}

// `run_build(src, index_dir)` with the plan hook set: the build's result and
// the plan of its defs-changed path, when it got as far as the surgery.
inline DefsChangedTestBuild defs_changed_plan_for_test(const std::string& src, const std::string& index_dir) {
  DefsChangedTestPlan slot;
  g_defs_changed_plan_slot = &slot;
  set_defs_changed_plan_test_hook(move_defs_changed_plan);
  DefsChangedTestBuild out{run_build(src, index_dir), std::nullopt};
  set_defs_changed_plan_test_hook(nullptr);
  g_defs_changed_plan_slot = nullptr;
  if (!slot.prior_dir.empty()) out.plan = std::move(slot);
  return out;
}

}  // namespace tembic

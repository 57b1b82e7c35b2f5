// For tests: what the defs-changed path handed its surgery in one build, and
// the capture that keeps it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/incremental/defs_changed_plan.h"
#include "kg/bucket_map.h"

namespace tembic {

struct DefsChangedTestPlan {
  std::string prior_dir;  // the generation the plan was made over
  SealSet seals;          // the records' product bytes already sent to the pack
  DefsChangedPlan plan;
  std::vector<std::string> edited_paths;  // manifest order
  std::vector<std::string> dirty_paths;   // ascending by key
  std::shared_ptr<const BucketMap> successor_map;
};

// When set, the defs-changed path moves its seal set and plan into `*slot`
// once its surgery has returned, whatever it returned. Not for production
// use.
void set_defs_changed_plan_capture(DefsChangedTestPlan* slot);
DefsChangedTestPlan* defs_changed_plan_capture();

}  // namespace tembic

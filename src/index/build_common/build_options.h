// The inputs a build is given beyond its two paths.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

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

// Verified mode: TEMBIC_VERIFY_CACHE set to exactly "1".
bool verify_cache_mode();

}  // namespace tembic

// The inputs a build is given beyond its two paths, and what the stamp-only
// commit and the fast paths are handed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/self_check.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/products/products_pack.h"
#include "base/stop_request.h"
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
  // Ctrl-C of the build: a raised request stops a fast path before it
  // commits, with the staging generation removed.
  const StopRequest* stop = nullptr;
  // The answer of cochange_inputs_unchanged for this build's source root and
  // index directory, when the driver has asked it already; empty: each path
  // asks.
  std::optional<bool> cochange_unchanged;
  // The touched files re-extracted so far this build, shared by the
  // stamp-only commit and the fast paths; none: each extracts its own.
  TouchedProducts* touched = nullptr;
  // The prior generation's products pack, opened at most once for the
  // stamp-only commit and every fast path (null when it cannot be opened),
  // so a bucket's digest is checked once per build; empty: each opens its
  // own.
  std::function<std::shared_ptr<const ProductPack>()> prior_products;
};

// The prior generation's products pack: the context's shared one where it
// gives one, else opened here; null when it cannot be opened.
std::shared_ptr<const ProductPack> prior_products_of(const ComposeContext& ctx, const std::string& prior_gen);

// Verified mode: TEMBIC_VERIFY_CACHE set to exactly "1".
bool verify_cache_mode();

}  // namespace tembic

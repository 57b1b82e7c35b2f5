// BuildPrefetch: what a build prepares over the live generation for the
// endings that may keep it, made once by the driver and read by each ending.
// Beside the scan it loads the prior graph (without its evidence family,
// which never fails a load and which no ending reads through it), runs the
// self-checks and asks whether the co-change inputs moved; once the scan is
// done and a few files moved, it opens the prior products pack (its bucket
// checks started on the pool, which every pack writer reads) and extracts
// the touched files. Whatever was not prepared early is prepared on first
// ask, at most once. Not safe across threads, except that the work of
// `run_beside` runs its parts side by side, each on state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/parallel.h"
#include "base/result.h"
#include "index/build_common/build_options.h"
#include "index/build_common/compose_inputs.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/products/products_pack.h"
#include "kg/knowledge_graph.h"
#include "outline/rule_set.h"

namespace tembic {

class BuildPrefetch {
 public:
  // Over the live generation `prior_gen` of `index_dir`, for a tree of
  // `root_text` built under `rules` and `options`; files above `size_limit`
  // are not extracted.
  BuildPrefetch(std::string prior_gen, std::string root_text, std::string index_dir, const CompiledRules& rules,
                const BuildOptions& options, uint64_t size_limit);
  BuildPrefetch(const BuildPrefetch&) = delete;
  BuildPrefetch& operator=(const BuildPrefetch&) = delete;
  ~BuildPrefetch();

  // Runs `scan` beside the self-checks, the prior load and the co-change
  // answer, and returns once all four are done.
  void run_beside(const std::function<void()>& scan);
  // After the scan: when 1 to 64 files moved between `prior` and `scanned`,
  // opens the prior products and extracts the touched files.
  void prepare_touched(const Manifest& scanned, const Manifest& prior);

  // Whether the prior generation loads; loaded on first ask.
  bool loads();
  // The answer of `loads` when it was asked; none before.
  std::optional<bool> load_answer() const { return loads_; }
  // The self-checks of the rules (all built-in languages, then the dynamic
  // ones with their canaries); run on first ask.
  Status<> self_checks();
  // Whether they were asked and passed.
  bool self_checks_passed() const { return checks_ && checks_->ok(); }
  // Whether the co-change inputs are unchanged, when asked beside the scan.
  std::optional<bool> cochange_unchanged() const { return cochange_unchanged_; }
  // The prior products pack, opened on first ask; null when it does not open.
  std::shared_ptr<const ProductPack> products();
  // The touched files extracted so far, shared by every ending.
  TouchedProducts* touched() { return &touched_; }
  // The prior graph with its bucket map for the fast paths, made on first
  // ask from the graph `loads` loaded; null when it cannot be made.
  const PriorGraph* prior_graph();

  // The inputs the stamp-only commit and the fast paths read, over the
  // scanned `manifest` and the prior generation's `prior_manifest` (written
  // at `prior_mtime`); its prior load and prior products are this object's.
  ComposeInputs compose_inputs(const Manifest& manifest, const Manifest& prior_manifest, int64_t prior_mtime,
                               const StopRequest* stop);

  // Hands the prior generation's mappings to the release thread, so they
  // are unmapped after the caller has its answer.
  void release_in_background();
  // Drops them here, before a full build.
  void drop();

 private:
  std::string prior_gen_, root_text_, index_dir_;
  const CompiledRules& rules_;
  const BuildOptions& options_;
  uint64_t size_limit_ = UINT64_MAX;
  std::optional<bool> loads_;
  std::optional<KnowledgeGraph> loaded_;
  std::optional<Status<>> checks_;
  std::optional<bool> cochange_unchanged_;
  TouchedProducts touched_;
  // Waited for on destruction, whatever the build returns.
  par::TaskGroup bucket_checks_;
  std::optional<std::shared_ptr<const ProductPack>> products_;
  bool prior_graph_made_ = false;
  std::optional<PriorGraph> prior_graph_;
};

}  // namespace tembic
